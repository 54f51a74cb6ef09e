// The frame: export table, host layout, lookups.
#include <gtest/gtest.h>

#include "harness.h"
#include "layout.h"
#include "standin.h"

namespace L = quorvel::layout;

TEST(Layout, OffsetsAreTheHostsForThisWidth) {
    struct Row { size_t actual, wide, narrow; const char* field; };
    const Row rows[] = {
        {L::kIdName, 32, 16, "ID.name"},
        {L::kIdProperties, 112, 96, "ID.properties"},
        {L::kObjectData, 296, 228, "Object.data"},
        {L::kMeshKey, 144, 112, "Mesh.key"},
        {L::kMeshMvert, 232, 156, "Mesh.mvert"},
        {L::kMeshTotvert, 1280, 1120, "Mesh.totvert"},
        {L::kKeyBlock, 176, 148, "Key.block"},
        {L::kKeyBlockNext, 0, 0, "KeyBlock.next"},
        {L::kKeyBlockTotelem, 32, 24, "KeyBlock.totelem"},
        {L::kKeyBlockData, 40, 32, "KeyBlock.data"},
        {L::kMvertCo, 0, 0, "MVert.co"},
        {L::kPropNext, 0, 0, "IDProperty.next"},
        {L::kPropName, 20, 12, "IDProperty.name"},
        {L::kPropPointer, 88, 80, "IDProperty.data.pointer"},
        {L::kPropGroup, 96, 84, "IDProperty.data.group"},
        {L::kPropVal, 112, 92, "IDProperty.data.val"},
        {L::kPropLen, 120, 100, "IDProperty.len"},
        {L::kMvertStride, 20, 20, "MVert stride"},
        {L::kPropStride, 128, 108, "IDProperty array stride"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.actual, qt::kWide ? r.wide : r.narrow) << r.field;
}

TEST(Exports, EveryNameResolves) {
    for (const std::string& name : qt::exportNames()) EXPECT_NE(qt::lookupSymbol(name.c_str()), nullptr) << name;
}

TEST(VertexCount, CountsAndNulls) {
    host::Scene s;
    void* ob = s.object("OBa", s.mesh("MEa", {0, 0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(qt::api().vertexCount(ob), 3);
    EXPECT_EQ(qt::api().vertexCount(nullptr), 0);
    EXPECT_EQ(qt::api().vertexCount(s.object("OBnone", nullptr)), 0);
    EXPECT_EQ(qt::api().vertexCount(s.object("OBempty", s.mesh("MEempty", {}))), 0);
}

// The frame: export table, host layout, lookups.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "layout.h"
#include "profile_reader.h"
#include "standin.h"

namespace L = quorvel::layout;

namespace {
const host::Bounds kAllBounds[] = {host::Bounds::guardBytes, host::Bounds::fenceAfter, host::Bounds::fenceBefore};
} // namespace

/* The values as measured in each host release (the default profile's as
** the shipped files have always carried them), one table per profile and
** width, against the layout table of this build: the same fields, the same
** values, and the record in the file saying so. */
namespace {
struct Measured {
    const char* field;
    size_t value;
};
struct MeasuredProfile {
    const char* profile;
    int bits;
    const char* release;
    const char* positions;
    const char* layer;
    std::vector<Measured> fields;
};

std::vector<Measured> sharedFields(std::vector<size_t> v) {
    const char* names[] = {"ID.name", "ID.name size", "ID.properties", "Object.data", "Mesh.key", "Mesh.totvert",
                           "Key.block", "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "IDProperty.next",
                           "IDProperty.name", "IDProperty.data.pointer", "IDProperty.data.group",
                           "IDProperty.data.val", "IDProperty.len", "IDProperty array stride", "position stride",
                           "position co"};
    std::vector<Measured> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back({names[i], v[i]});
    return out;
}
std::vector<Measured> plus(std::vector<Measured> a, const std::vector<Measured>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<MeasuredProfile>& measuredProfiles() {
    static const std::vector<MeasuredProfile> all = {
        {"default", 64, "", "mvert", "",
         plus(sharedFields({32, 66, 112, 296, 144, 1280, 176, 0, 32, 40, 0, 20, 88, 96, 112, 120, 128, 20, 0}),
              {{"Mesh.mvert", 232}})},
        {"default", 32, "", "mvert", "",
         plus(sharedFields({16, 66, 96, 228, 112, 1120, 148, 0, 24, 32, 0, 12, 80, 84, 92, 100, 108, 20, 0}),
              {{"Mesh.mvert", 156}})},
        {"2.83", 64, "2.83", "mvert", "",
         plus(sharedFields({32, 66, 128, 344, 176, 1424, 216, 0, 32, 40, 0, 20, 88, 96, 112, 120, 128, 20, 0}),
              {{"Mesh.mvert", 256}})},
        {"2.83", 32, "2.83", "mvert", "",
         plus(sharedFields({16, 66, 112, 260, 136, 1260, 176, 0, 24, 32, 0, 12, 80, 84, 92, 100, 108, 20, 0}),
              {{"Mesh.mvert", 176}})},
        {"3.4", 64, "3.4", "customdata", "",
         plus(sharedFields({40, 66, 136, 376, 208, 224, 248, 0, 32, 40, 0, 20, 88, 96, 112, 120, 136, 16, 0}),
              {{"Mesh.vdata", 240}, {"CustomData.layers", 0}, {"CustomData.typemap", 8},
               {"CustomData.typemap count", 52}, {"CustomData.totlayer", 220}, {"CustomDataLayer size", 112},
               {"CustomDataLayer.type", 0}, {"CustomDataLayer.name", 32}, {"CustomDataLayer.name size", 64},
               {"CustomDataLayer.data", 96}, {"position type", 0}})},
        {"4.3", 64, "4.3", "customdata", "position",
         plus(sharedFields({40, 66, 136, 392, 224, 240, 264, 0, 32, 40, 0, 20, 88, 96, 112, 120, 136, 12, 0}),
              {{"Mesh.vdata", 264}, {"CustomData.layers", 0}, {"CustomData.typemap", 8},
               {"CustomData.typemap count", 53}, {"CustomData.totlayer", 220}, {"CustomDataLayer size", 120},
               {"CustomDataLayer.type", 0}, {"CustomDataLayer.name", 32}, {"CustomDataLayer.name size", 68},
               {"CustomDataLayer.data", 104}, {"position type", 48}})},
        {"5.2", 64, "5.2", "attributes", "position",
         plus(sharedFields({40, 258, 344, 560, 416, 432, 464, 0, 32, 40, 0, 20, 88, 96, 120, 128, 144, 12, 0}),
              {{"Mesh.attributes", 472}, {"AttributeStorage.array", 144}, {"AttributeStorage.count", 8},
               {"Attribute.name", 0}, {"Attribute.name length", 8}, {"Attribute.domain", 32},
               {"Attribute.type", 34}, {"Attribute.data", 40}, {"Attribute.count", 48}, {"position type", 7},
               {"position domain", 0}})},
    };
    return all;
}

const MeasuredProfile* measuredForThisBuild() {
    for (const MeasuredProfile& m : measuredProfiles())
        if (m.profile == std::string(qt::kProfileName) && m.bits == (qt::kWide ? 64 : 32)) return &m;
    return nullptr;
}

struct TableRow {
    const char* field;
    size_t value;
};
std::vector<TableRow> thisTable() {
#define QV_ROW(name, field, value) TableRow{field, L::name},
    return {QUORVEL_PROFILE_FIELDS(QV_ROW)};
#undef QV_ROW
}
} // namespace

TEST(Layout, TheProfileHoldsTheMeasuredValues) {
    const MeasuredProfile* m = measuredForThisBuild();
    ASSERT_NE(m, nullptr) << "no measured values for the profile " << qt::kProfileName;
    std::vector<TableRow> table = thisTable();
    ASSERT_EQ(table.size(), m->fields.size());
    for (const Measured& f : m->fields) {
        auto row = std::find_if(table.begin(), table.end(), [&](const TableRow& r) { return f.field == std::string(r.field); });
        ASSERT_NE(row, table.end()) << f.field << " is not in the table";
        EXPECT_EQ(row->value, f.value) << f.field;
    }
    EXPECT_STREQ(QUORVEL_PROFILE_RELEASE, m->release);
    EXPECT_STREQ(QUORVEL_POSITIONS_NAME, m->positions);
    EXPECT_STREQ(QUORVEL_POSITION_LAYER, m->layer);
    EXPECT_EQ(L::kPropNameSize, 64u);
    EXPECT_EQ(L::kDoubleStride, 8u);
}

/* The fields of one record lie apart: no two of them share a byte, and none
** reaches past the record's stride where it has one.  The sizes are the
** fields' types: an address, a 32-bit int, a double's 8 bytes from
** IDProperty.data.val, the name fields, a ListBase of two addresses, three
** floats, the custom data's type map, a std::string. */
TEST(Layout, FieldsOfARecordDoNotOverlap) {
    std::vector<TableRow> table = thisTable();
    auto has = [&](const char* field) {
        return std::any_of(table.begin(), table.end(), [&](const TableRow& r) { return strcmp(r.field, field) == 0; });
    };
    auto valueOf = [&](const char* field) -> size_t {
        for (const TableRow& r : table)
            if (strcmp(r.field, field) == 0) return r.value;
        ADD_FAILURE() << "no row " << field;
        return 0;
    };
    const size_t address = sizeof(void*);
    struct Field { const char* field; size_t bytes; };
    struct Record { const char* what; std::vector<Field> fields; const char* stride; };
    std::vector<Field> mesh = {{"ID.name", valueOf("ID.name size")}, {"ID.properties", address},
                               {"Mesh.key", address}, {"Mesh.totvert", 4}};
    if (has("Mesh.mvert")) mesh.push_back({"Mesh.mvert", address});
    if (has("Mesh.attributes")) mesh.push_back({"Mesh.attributes", address});
    std::vector<Record> records = {
        {"Object", {{"ID.name", valueOf("ID.name size")}, {"ID.properties", address}, {"Object.data", address}}, nullptr},
        {"Mesh", mesh, nullptr},
        {"Key", {{"Key.block", 2 * address}}, nullptr},
        {"KeyBlock", {{"KeyBlock.next", address}, {"KeyBlock.totelem", 4}, {"KeyBlock.data", address}}, nullptr},
        {"position element", {{"position co", 12}}, "position stride"},
        {"IDProperty",
         {{"IDProperty.next", address}, {"IDProperty.name", 64}, {"IDProperty.data.pointer", address},
          {"IDProperty.data.group", 2 * address}, {"IDProperty.data.val", 8}, {"IDProperty.len", 4}},
         "IDProperty array stride"},
    };
    if (has("Mesh.vdata")) {
        records.push_back({"CustomData",
                           {{"CustomData.layers", address},
                            {"CustomData.typemap", 4 * valueOf("CustomData.typemap count")},
                            {"CustomData.totlayer", 4}},
                           nullptr});
        records.push_back({"CustomDataLayer",
                           {{"CustomDataLayer.type", 4},
                            {"CustomDataLayer.name", valueOf("CustomDataLayer.name size")},
                            {"CustomDataLayer.data", address}},
                           "CustomDataLayer size"});
    }
    if (has("Mesh.attributes")) {
        records.push_back({"AttributeStorage", {{"AttributeStorage.array", address}, {"AttributeStorage.count", 8}}, nullptr});
        records.push_back({"Attribute",
                           {{"Attribute.name", address}, {"Attribute.name length", address}, {"Attribute.domain", 1},
                            {"Attribute.type", 1}, {"Attribute.data", address}, {"Attribute.count", 8}},
                           nullptr});
    }
    for (const Record& rec : records) {
        SCOPED_TRACE(std::string(rec.what) + " in the profile " + qt::kProfileName);
        struct Span { size_t from, to; const char* field; };
        std::vector<Span> spans;
        for (const Field& f : rec.fields) {
            size_t at = valueOf(f.field);
            spans.push_back({at, at + f.bytes, f.field});
        }
        for (size_t a = 0; a < spans.size(); ++a) {
            for (size_t b = a + 1; b < spans.size(); ++b)
                EXPECT_TRUE(spans[a].to <= spans[b].from || spans[b].to <= spans[a].from)
                    << spans[a].field << " [" << spans[a].from << ", " << spans[a].to << ") and " << spans[b].field
                    << " [" << spans[b].from << ", " << spans[b].to << ")";
            if (rec.stride) EXPECT_LE(spans[a].to, valueOf(rec.stride)) << spans[a].field;
        }
    }
}

/* The file says which layout it was built for: the first profile record in
** its bytes holds this build's profile, width, release, position path and
** every field by name (debug information, after the loaded sections, may
** repeat the magic). */
TEST(Layout, TheFileCarriesItsProfileRecord) {
    using quorvel::ProfileRecord;
    const MeasuredProfile* m = measuredForThisBuild();
    ASSERT_NE(m, nullptr);
    std::optional<face::Profile> p = face::readProfileFile(qt::libraryPath());
    ASSERT_TRUE(p.has_value()) << "no profile record";
    EXPECT_EQ(p->version, 2u) << "format version";
    EXPECT_EQ(p->width, qt::kWide ? 64u : 32u);
    EXPECT_EQ(p->profile, m->profile);
    EXPECT_EQ(p->release, m->release);
    EXPECT_EQ(p->positions, m->positions);
    EXPECT_EQ(p->layer, m->layer);
    ASSERT_EQ(p->fields.size(), m->fields.size());
    for (const face::ProfileField& f : p->fields) {
        auto want = std::find_if(m->fields.begin(), m->fields.end(), [&](const Measured& x) { return f.name == x.field; });
        ASSERT_NE(want, m->fields.end()) << "an entry names " << f.name;
        EXPECT_EQ(static_cast<size_t>(f.value), want->value) << f.name;
    }
    /* Every text ends within its field and the rest of the field is zero. */
    auto zeroPadded = [&](size_t at, size_t size, const std::string& what) {
        std::string t = p->record.substr(at, size);
        size_t end = t.find('\0');
        EXPECT_NE(end, std::string::npos) << what << " has no terminator";
        EXPECT_EQ(t.find_first_not_of('\0', end), std::string::npos) << what << " is not zero-padded";
    };
    zeroPadded(offsetof(ProfileRecord, profile), sizeof ProfileRecord::profile, "the profile");
    zeroPadded(offsetof(ProfileRecord, release), sizeof ProfileRecord::release, "the release");
    zeroPadded(offsetof(ProfileRecord, positions), sizeof ProfileRecord::positions, "the positions");
    zeroPadded(offsetof(ProfileRecord, layer), sizeof ProfileRecord::layer, "the layer");
    for (size_t i = 0; i < p->fields.size(); ++i)
        zeroPadded(offsetof(ProfileRecord, entries) + i * sizeof(quorvel::ProfileEntry) +
                       offsetof(quorvel::ProfileEntry, name),
                   sizeof quorvel::ProfileEntry::name, "entry " + std::to_string(i));
}

/* The face's reader: no magic is no record (the default profile); a record
** cut short, or of a format it does not know, is refused, never read past
** the bytes. */
TEST(Layout, TheReaderRefusesARecordItCannotRead) {
    const quorvel::ProfileRecord mine = quorvel::thisProfileRecord();
    const std::string whole(reinterpret_cast<const char*>(&mine), sizeof mine);
    EXPECT_FALSE(face::findProfile("no record here").has_value());
    EXPECT_EQ(face::findProfile("elf" + whole + "more")->profile, qt::kProfileName);
    for (size_t cut : {size_t(16), size_t(30), offsetof(quorvel::ProfileRecord, entries) - 1, sizeof mine - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(face::findProfile(whole.substr(0, cut)), face::ProfileError);
    }
    std::string other = whole;
    other[offsetof(quorvel::ProfileRecord, version)] = 3;
    EXPECT_THROW(face::findProfile(other), face::ProfileError);
}

TEST(VertexCount, CountsAndNulls) {
    host::Scene s;
    void* ob = s.object("OBa", s.mesh("MEa", {0, 0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(qt::api().vertexCount(ob), 3);
    EXPECT_EQ(qt::api().vertexCount(nullptr), 0);
    EXPECT_EQ(qt::api().vertexCount(s.object("OBnone", nullptr)), 0);
    EXPECT_EQ(qt::api().vertexCount(s.object("OBempty", s.mesh("MEempty", {}))), 0);
}

/* The count is Mesh.totvert as it stands: the vertex array is not looked at,
** nothing is printed and nothing changes. */
TEST(VertexCount, IsTheStoredCountUnchanged) {
    for (int32_t count : {7, 100000, INT32_MAX, -1}) {
        host::Scene s(host::Bounds::fenceAfter);
        void* ob = s.object("OBa", s.meshRaw("MEa", count, nullptr));
        std::vector<unsigned char> before = s.snapshot();
        int32_t got = 0;
        std::string out = qt::captureStdout([&] { got = qt::api().vertexCount(ob); });
        EXPECT_EQ(got, count);
        EXPECT_EQ(out, "");
        EXPECT_EQ(s.snapshot(), before);
    }
}

namespace {
/* A main and a guest mesh, the guest with a table of two rows of K slots. */
struct Bind {
    static constexpr int32_t K = 2;
    host::Scene s;
    void* mainOb;
    void* guestOb;
    void* table;
    /* broken: 0 none, 1 the main mesh's positions, 2 the guest's; how
    ** the positions are gone: no array from the start, or taken away. */
    Bind(int broken, bool fromTheStart, bool mainWithoutMesh = false) {
        auto mesh = [&](const char* name, const std::vector<float>& xyz, bool gone) {
            if (gone && fromTheStart) return s.meshRaw(name, static_cast<int32_t>(xyz.size() / 3), nullptr);
            void* me = s.mesh(name, xyz);
            if (gone) host::breakPositions(me, host::PositionFault::noArray);
            return me;
        };
        mainOb = s.object("OBmain", mainWithoutMesh ? nullptr : mesh("MEmain", {0, 0, 0, 1, 0, 0, 0, 2, 0}, broken == 1));
        guestOb = s.object("OBguest", mesh("MEguest", {0.9f, 0, 0, 0, 1.5f, 0}, broken == 2));
        table = s.add(s.add(s.properties(guestOb), s.group("f_oS")), s.influenceTable(2, K, 7.0));
    }
    std::string run() { return qt::captureStdout([&] { qt::api().bindWeights(mainOb, guestOb, K); }); }
    double slot(int32_t i, int32_t j, int32_t value) const {
        return host::value(host::element(host::element(table, i), j), value);
    }
};
} // namespace

/* A mesh that has a vertex count but whose positions cannot be read binds
** as one without vertices, as a missing mesh does: as the main mesh, every
** slot stays empty (index -1, weight 0) with the very lines a main object
** without a mesh gives; as the guest, nothing is printed or written.  The
** count the export gives stays the recorded one. */
TEST(VertexCount, AMeshWhosePositionsCannotBeReadBindsAsOneWithout) {
    const int32_t K = Bind::K;
    const std::string withoutMainMesh = Bind(0, true, true).run();
    for (bool fromTheStart : {true, false}) {
        SCOPED_TRACE(fromTheStart ? "no position array" : "the position array taken away");
        Bind m(1, fromTheStart);
        EXPECT_EQ(qt::api().vertexCount(m.mainOb), 3);
        EXPECT_EQ(m.run(), withoutMainMesh);
        for (int32_t i = 0; i < 2; ++i)
            for (int32_t j = 0; j < K; ++j) {
                EXPECT_EQ(m.slot(i, j, 0), -1.0) << i << "," << j;
                EXPECT_EQ(m.slot(i, j, 1), 0.0) << i << "," << j;
            }
        EXPECT_TRUE(m.s.guardsIntact());

        Bind g(2, fromTheStart);
        EXPECT_EQ(qt::api().vertexCount(g.guestOb), 2);
        const std::vector<unsigned char> before = g.s.snapshot();
        EXPECT_EQ(g.run(), "");
        EXPECT_EQ(g.s.snapshot(), before);
        EXPECT_TRUE(g.s.guardsIntact());
    }
    /* And a readable pair binds: the cases above are the positions' doing. */
    Bind whole(0, true);
    EXPECT_NE(whole.run(), withoutMainMesh);
    EXPECT_EQ(whole.slot(0, 0, 0), 1.0);
}

/* ---- lookups, seen through the exports that make them -----------------------
** The saved-set copier looks up an arbitrary name (the text of sActive) in
** the Mesh group; what it copies shows which member was found. */
namespace {

struct Lookup {
    explicit Lookup(host::Bounds b = host::Bounds::guardBytes) : s(b) {
        mesh = s.mesh("MEa", {0, 0, 0});
        block = s.addKeyBlock(mesh, {-1, -2, -3});
        ob = s.object("OBa", mesh);
    }
    host::Scene s;
    void* mesh;
    void* block;
    void* ob;

    /* Member k of the group is a set whose one vertex is (k+1, k+2, k+3). */
    void* set(void* group, const std::string& name, int k) {
        double v = k + 1;
        return s.add(group, s.positionList(name, std::vector<double>{v, v + 1, v + 2}));
    }
    void* active(void* group, const std::string& name) {
        return s.add(group, s.stringProp("sActive", name, static_cast<int32_t>(name.size() + 1)));
    }
    std::string copy() {
        return qt::captureStdout([&] { qt::api().applySavedSet(ob, 0); });
    }
    /* Which member's values the block now holds, or -1 for none. */
    int copiedMember() const {
        const float* f = host::keyBlockData(block);
        if (f[0] == -1.0f && f[1] == -2.0f && f[2] == -3.0f) return -1;
        return f[1] == f[0] + 1 && f[2] == f[0] + 2 ? static_cast<int>(f[0]) - 1 : -2;
    }
};

std::string nameLine(const std::string& name) { return qt::format(gbk::kActiveSetName, name.c_str()); }

} // namespace

TEST(MemberLookup, NamesMatchExactlyAndTheFirstOfEqualNamesWins) {
    const std::string long63(63, 'n');
    struct Case {
        const char* what;
        std::vector<std::string> members; /* sets, in list order */
        std::string wanted;
        int found; /* index into members, -1 for none */
    };
    const Case cases[] = {
        {"the only member", {"pose"}, "pose", 0},
        {"the second of two", {"fVerts", "fWeight"}, "fWeight", 1},
        {"lower case of a member", {"fVerts", "fWeight"}, "fweight", -1},
        {"upper case of a member", {"pose"}, "POSE", -1},
        {"a member that differs in case", {"Pose"}, "pose", -1},
        {"a prefix of a member", {"poses"}, "pose", -1},
        {"a member that is a prefix", {"pos"}, "pose", -1},
        {"trailing space", {"pose"}, "pose ", -1},
        {"same first byte, the second member", {"pb", "pa"}, "pa", 1},
        {"two of the same name: the earlier", {"pose", "pose"}, "pose", 0},
        {"after another, two of the same name", {"rest", "pose", "pose"}, "pose", 1},
        {"the empty name", {"pose", "rest"}, "", -1},
        {"a name filling the name field", {"n", long63}, long63, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup t;
        void* group = t.s.add(t.s.properties(t.mesh), t.s.group("Mesh"));
        t.active(group, c.wanted);
        for (size_t k = 0; k < c.members.size(); ++k) t.set(group, c.members[k], static_cast<int>(k));
        EXPECT_EQ(t.copy(), nameLine(c.wanted));
        EXPECT_EQ(t.copiedMember(), c.found);
        EXPECT_TRUE(t.s.guardsIntact());
    }
}

/* Mesh and sActive are looked up one level at a time, on the mesh
** datablock's own properties: found nowhere else, and a missing level
** stops the copy with its line, nothing written. */
TEST(MemberLookup, KeysAreFoundOnlyAtTheirOwnLevel) {
    using Build = std::function<void*(Lookup&)>;   /* the scene; gives the object to copy for */
    using Place = std::function<void*(Lookup&)>;   /* where a group goes */
    using After = std::function<void(Lookup&)>;
    const Place objectRoot = [](Lookup& t) { return t.s.properties(t.ob); };
    const Place meshRoot = [](Lookup& t) { return t.s.properties(t.mesh); };
    /* A group named `name` at `where` holding sActive and the set it names;
    ** then `after`. */
    auto complete = [](Place where, const char* name, After after = nullptr) -> Build {
        return [=](Lookup& t) {
            void* group = t.s.add(where(t), t.s.group(name));
            t.active(group, "pose");
            t.set(group, "pose", 0);
            if (after) after(t);
            return t.ob;
        };
    };
    struct Case {
        const char* what;
        Build build;
        std::string expected;
    };
    const Case cases[] = {
        {"Mesh on the object's properties, the mesh's own empty",
         complete(objectRoot, "Mesh", [](Lookup& t) { t.s.properties(t.mesh); }), gbk::kNoSavedSets},
        {"Mesh on the object's, the mesh's own without it",
         complete(objectRoot, "Mesh", [](Lookup& t) { t.s.add(t.s.properties(t.mesh), t.s.intProp("other", 1)); }),
         gbk::kNoSavedSets},
        {"Mesh on the object's, the mesh without properties (a null group)", complete(objectRoot, "Mesh"),
         gbk::kNoSavedSets},
        {"the mesh's properties cut off (a complete Mesh group behind them)",
         complete(meshRoot, "Mesh", [](Lookup& t) { host::setIdProperties(t.mesh, nullptr); }), gbk::kNoSavedSets},
        {"mesh in lower case", complete(meshRoot, "mesh"), gbk::kNoSavedSets},
        {"Meshes, not Mesh", complete(meshRoot, "Meshes"), gbk::kNoSavedSets},
        {"Mesh inside another group",
         complete([](Lookup& t) { return t.s.add(t.s.properties(t.mesh), t.s.group("outer")); }, "Mesh"),
         gbk::kNoSavedSets},
        {"null object", [](Lookup&) { return static_cast<void*>(nullptr); }, gbk::kNoSavedSets},
        {"object without mesh", [](Lookup& t) { return t.s.object("OBb", nullptr); }, gbk::kNoSavedSets},
        {"an empty Mesh group",
         [](Lookup& t) {
             t.s.add(t.s.properties(t.mesh), t.s.group("Mesh"));
             return t.ob;
         },
         gbk::kNoActiveSetName},
        {"a Mesh group without sActive",
         [](Lookup& t) {
             t.set(t.s.add(t.s.properties(t.mesh), t.s.group("Mesh")), "pose", 0);
             return t.ob;
         },
         gbk::kNoActiveSetName},
        {"sActive beside Mesh, not in it",
         [](Lookup& t) {
             void* root = t.s.properties(t.mesh);
             void* group = t.s.add(root, t.s.group("Mesh"));
             t.active(root, "pose");
             t.set(group, "pose", 0);
             return t.ob;
         },
         gbk::kNoActiveSetName},
        {"sactive in lower case",
         [](Lookup& t) {
             void* group = t.s.add(t.s.properties(t.mesh), t.s.group("Mesh"));
             t.s.add(group, t.s.stringProp("sactive", "pose", 5));
             t.set(group, "pose", 0);
             return t.ob;
         },
         gbk::kNoActiveSetName},
        {"the set beside Mesh, not in it",
         [](Lookup& t) {
             void* root = t.s.properties(t.mesh);
             t.active(t.s.add(root, t.s.group("Mesh")), "pose");
             t.set(root, "pose", 0);
             return t.ob;
         },
         nameLine("pose")},
        {"sActive names a missing set",
         [](Lookup& t) {
             void* group = t.s.add(t.s.properties(t.mesh), t.s.group("Mesh"));
             t.active(group, "gone");
             t.set(group, "pose", 0);
             return t.ob;
         },
         nameLine("gone")},
    };
    for (host::Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Lookup t(b);
            void* ob = c.build(t);
            std::vector<unsigned char> before = t.s.snapshot();
            EXPECT_EQ(qt::captureStdout([&] { qt::api().applySavedSet(ob, 0); }), c.expected);
            EXPECT_EQ(t.s.snapshot(), before);
            EXPECT_EQ(t.copiedMember(), -1);
            EXPECT_TRUE(t.s.guardsIntact());
        }
}

/* Rest positions are looked up inside the binding groups only. */
TEST(MemberLookup, RestPositionsOnTheObjectRootAreNotFound) {
    for (bool onGuest : {true, false}) {
        SCOPED_TRACE(onGuest ? "guest fVerts at its root" : "main fVerts at its root, no f_oA");
        host::Scene s;
        void* mainMesh = s.mesh("MEmain", {0, 0, 0});
        s.addKeyBlock(mainMesh, {1, 1, 1});
        void* guestMesh = s.mesh("MEguest", {0, 0, 0});
        void* guestBlock = s.addKeyBlock(guestMesh, {5, 5, 5});
        void* mainOb = s.object("OBmain", mainMesh);
        void* guestOb = s.object("OBguest", guestMesh);
        void* mainRoot = s.properties(mainOb);
        void* guestRoot = s.properties(guestOb);
        if (onGuest) s.add(s.add(mainRoot, s.group("f_oA")), s.positionList("fVerts", std::vector<double>{0, 0, 0}));
        else s.add(mainRoot, s.positionList("fVerts", std::vector<double>{0, 0, 0}));
        void* guestGroup = s.add(guestRoot, s.group("f_oS"));
        s.add(guestGroup, s.influenceTable(1, 1));
        if (onGuest) s.add(guestRoot, s.positionList("fVerts", std::vector<double>{2, 2, 2}));
        else s.add(guestGroup, s.positionList("fVerts", std::vector<double>{2, 2, 2}));

        std::vector<unsigned char> before = s.snapshot();
        std::string out = qt::captureStdout([&] { qt::api().applyWeights(guestOb, 0, mainOb, 0, 1); });
        EXPECT_EQ(out, qt::format(gbk::kApplyNames, "OBguest", "OBmain") + qt::format(gbk::kApplyMainName, "OBmain") +
                           gbk::kApplyNoRecord);
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_EQ(host::keyBlockData(guestBlock)[0], 5.0f);
    }
}

/* Key blocks by key index, through the shape-key reader: block k of the
** three holds the single position (k, k, k) + 0.5.  A block that is not
** found, or has no data, gives -1 and one line; nothing changes. */
TEST(KeyBlockLookup, ByPositionInTheKeysList) {
    using Build = std::function<void*(host::Scene&)>; /* gives the object */
    const Build threeBlocks = [](host::Scene& s) {
        void* mesh = s.mesh("MEa", {0, 0, 0});
        for (int k = 0; k < 3; ++k) {
            float v = static_cast<float>(k) + 0.5f;
            s.addKeyBlock(mesh, {v, v, v});
        }
        return s.object("OBa", mesh);
    };
    struct Case {
        const char* what;
        Build build;
        int32_t key;
        int found; /* block, or -1 */
    };
    const Case cases[] = {
        {"key index 0 is the first block", threeBlocks, 0, 0},
        {"key index 1", threeBlocks, 1, 1},
        {"the last block", threeBlocks, 2, 2},
        {"key index -1", threeBlocks, -1, -1},
        {"key index == block count", threeBlocks, 3, -1},
        {"key index INT32_MIN", threeBlocks, INT32_MIN, -1},
        {"key index INT32_MAX", threeBlocks, INT32_MAX, -1},
        {"null object", [](host::Scene&) { return static_cast<void*>(nullptr); }, 0, -1},
        {"object without mesh", [](host::Scene& s) { return s.object("OBa", nullptr); }, 0, -1},
        {"mesh without key", [](host::Scene& s) { return s.object("OBa", s.mesh("MEa", {0, 0, 0})); }, 0, -1},
        {"key without blocks",
         [](host::Scene& s) {
             void* mesh = s.mesh("MEa", {0, 0, 0});
             s.ensureKey(mesh);
             return s.object("OBa", mesh);
         },
         0, -1},
        {"block without data",
         [](host::Scene& s) {
             void* mesh = s.mesh("MEa", {0, 0, 0});
             s.addKeyBlockRaw(mesh, 1, nullptr);
             return s.object("OBa", mesh);
         },
         0, -1},
    };
    for (host::Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            host::Scene s(b);
            void* ob = c.build(s);
            std::vector<unsigned char> before = s.snapshot();
            float got = 0;
            std::string out = qt::captureStdout([&] { got = qt::api().keyPosition(0, 1, ob, c.key); });
            if (c.found < 0) {
                EXPECT_EQ(qt::bitsOf(got), qt::bitsOf(-1.0f));
                EXPECT_EQ(out, gbk::kNoKeyBlock);
            } else {
                EXPECT_EQ(got, static_cast<float>(c.found) + 0.5f);
                EXPECT_EQ(out, "");
            }
            EXPECT_EQ(s.snapshot(), before);
            EXPECT_TRUE(s.guardsIntact());
        }
}

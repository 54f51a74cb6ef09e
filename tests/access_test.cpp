// The four accessors: the vertex-position reader, the shape-key reader, the
// position writer and the saved-set copier.  Every host record comes from
// host::Scene; guard cases run with records against inaccessible pages, so
// that a read or write past any record or array faults.
#include <gtest/gtest.h>

#include <float.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "layout.h"
#include "standin.h"

namespace L = quorvel::layout;
using host::Bounds;

namespace {

const qt::Api& api() { return qt::api(); }

using qt::bitsOf;
using qt::floatFromBits;

// Results are compared with this as bits, so only an exact -1.0 passes. A stored coordinate of
// -1.0 has the same pattern (kStoredBits holds one), so a caller cannot tell it from a failed read
// by the value alone.
constexpr uint32_t kMinusOne = 0xBF800000u; /* -1.0f */

// The failure tests build a fresh scene for each of these. A fence after an allocation catches an
// index past its end, such as vertex 3 of three; a fence before it catches one below its start,
// such as vertex -1. One run cannot show both.
const Bounds kAllBounds[] = {Bounds::guardBytes, Bounds::fenceAfter, Bounds::fenceBefore};
const char* boundsName(Bounds b) {
    return b == Bounds::guardBytes ? "guard bytes" : b == Bounds::fenceAfter ? "fence after" : "fence before";
}

/* Positions whose bit patterns a conversion or a wrong offset would not
** keep: signed zero, the smallest subnormal, the largest float, a quiet NaN
** with a payload, -1.0 itself, and an inexact third.  (No signalling NaN: the
** 32-bit calling convention returns a float on the x87 stack, whose load
** quietens it.) */
const uint32_t kStoredBits[] = {
    0x80000000u, 0x00000001u, 0x7F7FFFFFu, //
    0x7FC12345u, 0xBF800000u, 0x3EAAAAABu, //
    0xC2F6E979u, 0x00800000u, 0x4B3C614Eu, //
};
// Gives three vertices of three floats, with axis a of vertex v at index 3 * v + a. The values are
// made from bits because a decimal literal could not carry the NaN payload.
std::vector<float> storedPositions() {
    std::vector<float> v;
    for (uint32_t b : kStoredBits) v.push_back(floatFromBits(b));
    return v;
}

/* ---- the vertex-position reader --------------------------------------------- */

TEST(VertexPosition, ReturnsEachCoordinateAsStoredAndChangesNothing) {
    host::Scene s;
    void* mesh = s.mesh("MEa", storedPositions());
    /* The rest of each 20-byte MVert holds a pattern that no stored
    ** coordinate has, so that a wrong stride or offset reads it. */
    unsigned char* verts = static_cast<unsigned char*>(host::meshVerts(mesh));
    // The fill begins after three 4-byte floats and runs up to the next record. With a stride of
    // 20 it covers bytes 12 to 19; with a stride of 12 its length would be zero.
    for (int v = 0; v < 3; ++v) memset(verts + v * L::kPositionStride + 12, 0x5A, L::kPositionStride - 12);
    void* ob = s.object("OBa", mesh);
    // Taken after the last setup write, so that any difference found later comes from the reader.
    std::vector<unsigned char> before = s.snapshot();

    /* vertex 0, axis 2 first: the z of the first vertex */
    const int order[][2] = {{0, 2}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    for (const auto& va : order) {
        float got = 0;
        std::string out = qt::captureStdout([&] { got = api().vertexPosition(va[0], va[1], ob); });
        // Bits are compared because a float comparison would fail for the NaN, which is unequal to
        // itself, and would let +0 pass for -0. Vertex 1 axis 2 is index 5, the inexact third.
        EXPECT_EQ(bitsOf(got), kStoredBits[3 * va[0] + va[1]]) << "vertex " << va[0] << " axis " << va[1];
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_TRUE(s.guardsIntact());
}

/* The way to the positions differs by host release (Mesh.mvert, a custom
** data layer, an attribute); each way it can be broken makes the reader
** give -1 for every vertex, silently, and never follows what it found
** broken.  A fault the profile's way has no place for must leave the
** positions readable. */
TEST(VertexPosition, EveryBrokenWayToThePositionsGivesMinusOne) {
    using F = host::PositionFault;
    // One flag for each way to the positions. The build uses a single way, so a run looks at one
    // of the three columns and the other two have no effect.
    struct Case {
        const char* what;
        F fault;
        bool breaksMvert, breaksCustomData, breaksAttributes;
    };
    const Case cases[] = {
        {"array gone", F::noArray, true, true, true},
        {"layers or storage gone", F::noStorage, false, true, true},
        {"renamed", F::otherName, false, true, true},
        {"retyped", F::otherType, false, true, true},
        {"type map entry gone / other domain", F::noTypeEntry, false, true, true},
        {"entry past the layers / vector ends early", F::typeEntryPastEnd, false, true, true},
        {"attribute count not Mesh.totvert", F::otherCount, false, false, true},
    };
    // None of these is -1, so a coordinate that is still readable cannot be mistaken for a refused
    // one.
    const std::vector<float> xyz = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b) + ", positions " + QUORVEL_POSITIONS_NAME);
            host::Scene s(b);
            void* mesh = s.mesh("MEa", xyz);
            void* ob = s.object("OBa", mesh);
            // The fault goes into a mesh that was complete and already linked to its object, so it
            // is the only thing wrong on the way.
            host::breakPositions(mesh, c.fault);
            // QUORVEL_POSITIONS is fixed at compile time. For the "renamed" case a Mesh.mvert
            // build still expects 1 to 9, because it looks up no layer name, while the other two
            // builds expect -1 nine times.
            bool broken = QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT        ? c.breaksMvert
                          : QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA ? c.breaksCustomData
                                                                              : c.breaksAttributes;
            for (int32_t v = 0; v < 3; ++v)
                for (int32_t a = 0; a < 3; ++a) {
                    float got = 0;
                    std::string out = qt::captureStdout([&] { got = api().vertexPosition(v, a, ob); });
                    EXPECT_EQ(bitsOf(got), broken ? kMinusOne : bitsOf(xyz[3 * v + a])) << v << " " << a;
                    EXPECT_EQ(out, "");
                }
            EXPECT_TRUE(s.guardsIntact());
        }
}

TEST(VertexPosition, OutsideTheMeshGivesMinusOneSilently) {
    using Build = std::function<void*(host::Scene&)>; /* gives the object */
    // Shared by the index cases, so that the object, the mesh and the array are all sound and only
    // the vertex or the axis can be the reason for -1.
    const Build threeVertices = [](host::Scene& s) { return s.object("OBa", s.mesh("MEa", {1, 2, 3, 4, 5, 6, 7, 8, 9})); };
    struct Case {
        const char* what;
        int32_t vertex, axis;
        Build build;
    };
    // Some cases cannot be caught by a fence. With a 20-byte stride, axis 3 of vertex 2 would be
    // bytes 52 to 55, still inside the 60 bytes of three records, so only the returned value shows
    // a missing axis check. The negative count likewise comes with room for three vertices, which
    // leaves the count as the one thing to refuse.
    const Case cases[] = {
        {"null object", 0, 0, [](host::Scene&) { return static_cast<void*>(nullptr); }},
        {"object without mesh", 0, 0, [](host::Scene& s) { return s.object("OBa", nullptr); }},
        {"mesh without vertex array", 0, 0, [](host::Scene& s) { return s.object("OBa", s.meshRaw("MEa", 3, nullptr)); }},
        {"vertex -1", -1, 0, threeVertices},
        {"vertex == totvert", 3, 0, threeVertices},
        {"vertex INT32_MAX", INT32_MAX, 0, threeVertices},
        {"vertex INT32_MIN", INT32_MIN, 2, threeVertices},
        {"axis -1", 0, -1, threeVertices},
        {"axis 3", 2, 3, threeVertices},
        {"axis INT32_MAX", 1, INT32_MAX, threeVertices},
        {"axis INT32_MIN", 1, INT32_MIN, threeVertices},
        {"mesh of no vertices", 0, 0, [](host::Scene& s) { return s.object("OBa", s.meshRaw("MEa", 0, s.bytes(0))); }},
        {"negative vertex count", 0, 0,
         [](host::Scene& s) { return s.object("OBa", s.meshRaw("MEa", -5, s.bytes(3 * L::kPositionStride))); }},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            host::Scene s(b);
            void* ob = c.build(s);
            // The snapshot follows the build step because the builders allocate and link records
            // themselves.
            std::vector<unsigned char> before = s.snapshot();
            float got = 0;
            std::string out = qt::captureStdout([&] { got = api().vertexPosition(c.vertex, c.axis, ob); });
            EXPECT_EQ(bitsOf(got), kMinusOne);
            EXPECT_EQ(out, "");
            EXPECT_EQ(s.snapshot(), before);
            EXPECT_TRUE(s.guardsIntact());
        }
}

/* ---- the shape-key reader ------------------------------------------------------- */

TEST(KeyPosition, ReturnsEachFloatOfTheBlockAsStored) {
    host::Scene s;
    // The mesh's own coordinates are all zero, a pattern that neither block holds, so a reader
    // that took the mesh's positions in place of the key block's would fail at every index.
    void* mesh = s.mesh("MEa", {0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<float> first = storedPositions();
    std::vector<float> second = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    s.addKeyBlock(mesh, first);
    s.addKeyBlock(mesh, second);
    void* ob = s.object("OBa", mesh);
    std::vector<unsigned char> before = s.snapshot();

    // Key indices count from 0 in the order of the addKeyBlock calls. With two blocks of different
    // contents, a reader that ignored the key index would pass for one and fail for the other.
    for (int32_t key = 0; key < 2; ++key)
        for (int32_t v = 0; v < 3; ++v)
            for (int32_t a = 0; a < 3; ++a) {
                float got = 0;
                std::string out = qt::captureStdout([&] { got = api().keyPosition(v, a, ob, key); });
                const std::vector<float>& block = key == 0 ? first : second;
                EXPECT_EQ(bitsOf(got), bitsOf(block[3 * v + a])) << "key " << key << " vertex " << v << " axis " << a;
                EXPECT_EQ(out, "");
            }
    EXPECT_EQ(s.snapshot(), before);
}

TEST(KeyPosition, OutsideTheBlockGivesMinusOneSilently) {
    struct Case {
        const char* what;
        int32_t vertex, axis, totelem;
    };
    // 3 * 715827883 is 2147483649, two more than INT32_MAX; wrapped to 32 bits it is -2147483647,
    // which a check on the product alone, such as "less than 6", would let through. The vertex has
    // to be compared before it is multiplied. Axis 3 of vertex 0 and axis -1 of vertex 1 give
    // indices 3 and 2, both inside the block, so there only the returned value shows the mistake.
    const Case cases[] = {
        {"vertex -1", -1, 0, 2},
        {"vertex == totelem", 2, 0, 2},
        {"vertex whose 3 * vertex overflows", 715827883, 0, 2},
        {"vertex INT32_MAX", INT32_MAX, 2, 2},
        {"vertex INT32_MIN", INT32_MIN, 0, 2},
        {"axis -1", 1, -1, 2},
        {"axis 3", 0, 3, 2},
        {"axis INT32_MIN", 0, INT32_MIN, 2},
        {"block of no positions", 0, 0, 0},
        {"negative totelem", 0, 0, -1},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            host::Scene s(b);
            void* mesh = s.mesh("MEa", {1, 2, 3, 4, 5, 6});
            // A totelem of 0 or -1 gets an array of no bytes. Without the condition, -1 converted
            // to size_t would ask for an enormous allocation.
            size_t floats = c.totelem > 0 ? 3 * static_cast<size_t>(c.totelem) : 0;
            float* data = static_cast<float*>(s.bytes(floats * sizeof(float)));
            // Values from 100 upward differ from the mesh's 1 to 6 and from -1, so a wrong read
            // shows where it came from.
            for (size_t i = 0; i < floats; ++i) data[i] = 100.0f + static_cast<float>(i);
            // The raw form takes the count and the array separately, which is what allows a block
            // whose totelem is -1.
            s.addKeyBlockRaw(mesh, c.totelem, data);
            void* ob = s.object("OBa", mesh);
            std::vector<unsigned char> before = s.snapshot();
            float got = 0;
            std::string out = qt::captureStdout([&] { got = api().keyPosition(c.vertex, c.axis, ob, 0); });
            EXPECT_EQ(bitsOf(got), kMinusOne);
            EXPECT_EQ(out, "");
            EXPECT_EQ(s.snapshot(), before);
        }
}

/* ---- the position writer ---------------------------------------------------------- */

/* Key blocks 0 and 1 of four positions each, filled with distinct floats. */
struct TwoBlocks {
    // Block 0 holds 1000 to 1011 and block 1 holds 2000 to 2011, while the mesh holds 0.5
    // throughout. A float that lands in the wrong block or at the wrong index therefore changes
    // something that can be seen.
    explicit TwoBlocks(Bounds b = Bounds::guardBytes) : s(b) {
        mesh = s.mesh("MEa", std::vector<float>(12, 0.5f));
        for (int k = 0; k < 2; ++k) {
            std::vector<float> v;
            for (int i = 0; i < 12; ++i) v.push_back(static_cast<float>(1000 * (k + 1) + i));
            original[k] = v;
            block[k] = s.addKeyBlock(mesh, v);
        }
        ob = s.object("OBa", mesh);
    }
    host::Scene s;
    void* mesh;
    void* ob;
    void* block[2];
    // Kept outside the scene, so that it can serve both as the expected contents and as the source
    // for restore.
    std::vector<float> original[2];

    std::vector<uint32_t> blockBits(int k) const { return bitsOf(host::keyBlockData(block[k]), 12); }
    // Puts back the whole block, stray writes within it included. blockBits must therefore be
    // checked first; after that, a snapshot comparison covers the rest of the scene.
    void restore(int k) { memcpy(host::keyBlockData(block[k]), original[k].data(), 12 * sizeof(float)); }
};

TEST(KeyPositionWriter, WritesExactlyThreeFloatsBitForBit) {
    /* a signalling NaN too: the writer copies, it does not compute */
    const uint32_t xyzBits[] = {0x7FA00001u, 0x80000000u, 0x00000001u};
    struct Case { int32_t key, vertex; };
    // The first, an inner and the last vertex of both blocks. Vertex 3 ends at float 11, the last
    // of the block, so a fourth float written there would leave the array.
    const Case cases[] = {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 2}, {1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " vertex " + std::to_string(c.vertex));
        TwoBlocks t;
        /* the caller's three floats at an odd address */
        unsigned char* raw = static_cast<unsigned char*>(t.s.bytes(3 * sizeof(float) + 1));
        // The allocation is 13 bytes, so the twelve copied to offset 1 end exactly at its last
        // byte.
        memcpy(raw + 1, xyzBits, sizeof xyzBits);
        const float* xyz = reinterpret_cast<const float*>(raw + 1);
        std::vector<unsigned char> before = t.s.snapshot();

        std::string out = qt::captureStdout([&] { api().writeKeyPosition(t.ob, c.vertex, xyz, c.key); });
        EXPECT_EQ(out, "");
        std::vector<uint32_t> expected = bitsOf(t.original[c.key]);
        // For key 1 and vertex 2 this replaces entries 6, 7 and 8; the other nine must keep their
        // original bits.
        for (int a = 0; a < 3; ++a) expected[3 * c.vertex + a] = xyzBits[a];
        EXPECT_EQ(t.blockBits(c.key), expected);
        /* with the three floats put back, every byte of the scene is as it was */
        t.restore(c.key);
        EXPECT_EQ(t.s.snapshot(), before);
        EXPECT_TRUE(t.s.guardsIntact());
    }
}

TEST(KeyPositionWriter, NoBlockNoDataOrVertexOutsidePrintsAndWritesNothing) {
    using Build = std::function<void*(host::Scene&, void* mesh)>; /* gives the object */
    // Both blocks hold four positions, to match the four-vertex mesh that the loop passes in.
    // Valid vertices are thus 0 to 3 and valid keys 0 and 1.
    const Build twoBlocks = [](host::Scene& s, void* mesh) {
        s.addKeyBlock(mesh, {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
        s.addKeyBlock(mesh, {41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52});
        return s.object("OBa", mesh);
    };
    struct Case {
        const char* what;
        Build build;
        int32_t vertex, key;
        // Set for the one case where the target is sound and the source pointer is null.
        bool nullXyz;
    };
    const Case cases[] = {
        {"null object", [](host::Scene&, void*) { return static_cast<void*>(nullptr); }, 0, 0, false},
        {"object without mesh", [](host::Scene& s, void*) { return s.object("OBa", nullptr); }, 0, 0, false},
        {"mesh without key", [](host::Scene& s, void* mesh) { return s.object("OBa", mesh); }, 0, 0, false},
        {"key index -1", twoBlocks, 0, -1, false},
        {"key index == block count", twoBlocks, 0, 2, false},
        {"block without data",
         [](host::Scene& s, void* mesh) {
             // The block claims four positions but has no array, so vertex 0 passes a check
             // against totelem and only a check of the data pointer can stop the write.
             s.addKeyBlockRaw(mesh, 4, nullptr);
             return s.object("OBa", mesh);
         },
         0, 0, false},
        {"vertex -1", twoBlocks, -1, 0, false},
        {"vertex == totelem", twoBlocks, 4, 1, false},
        {"vertex whose 3 * vertex overflows", twoBlocks, 715827883, 0, false},
        {"vertex INT32_MAX", twoBlocks, INT32_MAX, 0, false},
        {"vertex INT32_MIN", twoBlocks, INT32_MIN, 0, false},
        {"block of no positions",
         [](host::Scene& s, void* mesh) {
             s.addKeyBlockRaw(mesh, 0, s.bytes(0));
             return s.object("OBa", mesh);
         },
         0, 0, false},
        {"null xyz", twoBlocks, 0, 0, true},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            host::Scene s(b);
            void* ob = c.build(s, s.mesh("MEa", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
            // Negative values occur nowhere in the mesh or the blocks, so any of them written
            // there would change the snapshot.
            const float* xyz = c.nullXyz ? nullptr : s.floats({-7, -8, -9});
            std::vector<unsigned char> before = s.snapshot();
            std::string out = qt::captureStdout([&] { api().writeKeyPosition(ob, c.vertex, xyz, c.key); });
            // The writer prints the same line for every cause, so the output does not tell which
            // check refused. The two readers, in contrast, print nothing when they fail.
            EXPECT_EQ(out, gbk::kNoKeyPosition);
            EXPECT_EQ(s.snapshot(), before);
            EXPECT_TRUE(s.guardsIntact());
        }
}

/* ---- the saved-set copier ------------------------------------------------------------ */

/* A mesh of n vertices whose key block 0 holds m positions of distinct
** floats, with a Mesh group on the mesh datablock. */
struct SavedSets {
    // n and m are independent, so the mesh and the block can end at different vertices. The mesh
    // holds -0.5, -1.5 and so on, the block 1000, 1001 and so on, which keeps the two apart from
    // each other and from the saved sets.
    SavedSets(int32_t n, int32_t m, Bounds b = Bounds::guardBytes) : s(b) {
        std::vector<float> xyz;
        for (int32_t i = 0; i < 3 * n; ++i) xyz.push_back(-0.5f - static_cast<float>(i));
        mesh = s.mesh("MEa", xyz);
        for (int32_t i = 0; i < 3 * m; ++i) original.push_back(1000.0f + static_cast<float>(i));
        block = s.addKeyBlock(mesh, original);
        ob = s.object("OBa", mesh);
        // add gives back the member it was handed, so sets is the Mesh group itself and later
        // members go straight into it. The group hangs on the mesh's properties, not on the
        // object's.
        sets = s.add(s.properties(mesh), s.group("Mesh"));
    }
    host::Scene s;
    void* mesh;
    void* block;
    void* ob;
    void* sets;
    std::vector<float> original;
    // Filled by run; expectBlock compares with it and so is meaningful only after a run.
    std::vector<unsigned char> before;

    // The buffer size counts the terminator: "pose" gets 5.
    void* active(const std::string& name) {
        return s.add(sets, s.stringProp("sActive", name, static_cast<int32_t>(name.size() + 1)));
    }
    void* set(const std::string& name, const std::vector<double>& xyz) {
        return s.add(sets, s.positionList(name, xyz));
    }
    // The snapshot is taken here, so a test must finish adding and damaging properties before it
    // calls run. A change made afterwards would look like the copier's work.
    std::string run(int32_t key = 0) {
        before = s.snapshot();
        return qt::captureStdout([&] { api().applySavedSet(ob, key); });
    }
    std::vector<uint32_t> blockBits() const { return bitsOf(host::keyBlockData(block), original.size()); }
    /* The block holds these floats and nothing else in the scene changed. */
    void expectBlock(const std::vector<float>& expected) {
        // The order matters: the block is compared first, then overwritten with its original
        // floats, and only then can the whole scene be compared with the snapshot from before the
        // run.
        EXPECT_EQ(blockBits(), bitsOf(expected));
        // An empty block has nothing to put back, and the pointers involved may be null, which
        // memcpy does not accept even for a length of zero.
        if (!original.empty()) memcpy(host::keyBlockData(block), original.data(), original.size() * sizeof(float));
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_TRUE(s.guardsIntact());
    }
    void expectUnchanged() { expectBlock(original); }
    /* The original block with its first `vertices` positions from xyz. */
    std::vector<float> copied(const std::vector<double>& xyz, int32_t vertices) const {
        std::vector<float> v = original;
        // Needs at least 3 * vertices entries in both xyz and the original block, so callers pass
        // the number of vertices that all of them reach. The cast rounds as the copier is expected
        // to.
        for (int32_t i = 0; i < 3 * vertices; ++i) v[i] = static_cast<float>(xyz[i]);
        return v;
    }
};

std::string nameLine(const std::string& name) { return qt::format(gbk::kActiveSetName, name.c_str()); }

/* Whole-numbered values plus an eighth: exact in a float. */
std::vector<double> positions(int32_t vertices, double base) {
    std::vector<double> v;
    // positions(2, 10) gives 10.125 to 15.125. The eighth sets these values apart from the block's
    // whole numbers and the mesh's halves, so a failed comparison shows which source a float came
    // from.
    for (int32_t i = 0; i < 3 * vertices; ++i) v.push_back(base + i + 0.125);
    return v;
}

TEST(SavedSetCopier, CopiesTheActiveSetIntoTheNamedBlock) {
    SavedSets t(3, 3);
    void* second = t.s.addKeyBlock(t.mesh, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<uint32_t> secondBefore = bitsOf(host::keyBlockData(second), 9);
    // This set goes in ahead of sActive and of the wanted one, so a copier that took the first set
    // of the group rather than the named one would write 500.125 onward.
    t.set("rest", positions(3, 500));
    t.active("pose");
    std::vector<double> pose = positions(3, 10);
    t.set("pose", pose);

    EXPECT_EQ(t.run(0), nameLine("pose"));
    EXPECT_EQ(bitsOf(host::keyBlockData(second), 9), secondBefore);
    t.expectBlock(t.copied(pose, 3));
}

TEST(SavedSetCopier, IntoASecondBlockLeavesTheFirst) {
    SavedSets t(2, 2);
    void* second = t.s.addKeyBlock(t.mesh, {1, 2, 3, 4, 5, 6});
    t.active("pose");
    std::vector<double> pose = positions(2, 10);
    t.set("pose", pose);

    EXPECT_EQ(t.run(1), nameLine("pose"));
    std::vector<float> expected;
    for (double d : pose) expected.push_back(static_cast<float>(d));
    EXPECT_EQ(bitsOf(host::keyBlockData(second), 6), bitsOf(expected));
    // expectBlock would not do here: it puts back block 0 only, and the changed second block would
    // then differ from the snapshot.
    EXPECT_EQ(t.blockBits(), bitsOf(t.original));
}

TEST(SavedSetCopier, EachDoubleBecomesTheNearestFloat) {
    struct Row { double saved; uint32_t nearest; const char* what; };
    // Nine rows fill three vertices, so the row count must stay in step with SavedSets t(3, 3).
    // Floats just above 1 are 2^-23 apart, so 1 + 2^-24 lies halfway between 0x3F800000 and
    // 0x3F800001 and goes to the even one. 1 + 3 * 2^-24 is halfway between ...01 and ...02 and
    // goes up for the same reason. 1e39 becomes infinity, not the largest float.
    const Row rows[] = {
        {0.1, 0x3DCCCCCDu, "0.1"},
        {1.0 + 0x1p-24, 0x3F800000u, "halfway, to the even 1"},
        {1.0 + 3 * 0x1p-24, 0x3F800002u, "halfway, to the even neighbour above"},
        {1.0 + 0x1p-24 + 0x1p-52, 0x3F800001u, "just above halfway"},
        {-2.0 / 3.0, 0xBF2AAAABu, "-2/3"},
        {-0.0, 0x80000000u, "-0"},
        {3.4028234663852886e38, 0x7F7FFFFFu, "largest float"},
        {1e39, 0x7F800000u, "beyond the float range"},
        {1e-45, 0x00000001u, "to the smallest subnormal"},
    };
    SavedSets t(3, 3);
    t.active("pose");
    std::vector<double> pose;
    for (const Row& r : rows) pose.push_back(r.saved);
    t.set("pose", pose);
    EXPECT_EQ(t.run(), nameLine("pose"));
    std::vector<uint32_t> got = t.blockBits();
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(got[i], rows[i].nearest) << rows[i].what;
    /* 0.1 arrives changed in the ninth significant digit */
    EXPECT_EQ(qt::format("%.9g", static_cast<double>(floatFromBits(got[0]))), "0.100000001");
}

/* The copy stops at the first of the three ends: the mesh, the set and the
** key block; what lies beyond stays as it was. */
TEST(SavedSetCopier, CopiesOnlyWhereMeshSetAndBlockAllReach) {
    // copied is the smallest of the other three numbers, as in mesh 4, block 2, set 4, which gives
    // 2. The last three rows put a zero in each place in turn.
    struct Case { const char* what; int32_t mesh, block, set, copied; };
    const Case cases[] = {
        {"all equal", 3, 3, 3, 3},
        {"block longer than the mesh", 2, 4, 4, 2},
        {"set shorter than the mesh", 4, 4, 2, 2},
        {"block shorter than the mesh", 4, 2, 4, 2},
        {"set and block longer than the mesh", 1, 3, 5, 1},
        {"mesh of no vertices", 0, 3, 3, 0},
        {"empty set", 3, 3, 0, 0},
        {"block of no positions", 3, 0, 3, 0},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            SavedSets t(c.mesh, c.block, b);
            t.active("pose");
            std::vector<double> pose = positions(c.set, 10);
            t.set("pose", pose);
            // The name line is expected even where no position is copied, so it says which set was
            // chosen and not that anything was written.
            EXPECT_EQ(t.run(), nameLine("pose"));
            t.expectBlock(t.copied(pose, c.copied));
        }
}

TEST(SavedSetCopier, ElementsWithoutThreeValuesAreSkipped) {
    using Damage = std::function<void(host::Scene&, void* element, const std::vector<double>& pose)>; /* on element 1 */
    struct Case {
        const char* what;
        Damage damage;
        // Element 1 is the middle of three. Vertices 0 and 2 must be copied in every case, which
        // shows that the copier goes on after a bad element and does not close the gap by shifting
        // later ones down.
        bool vertexOneCopied;
    };
    // The remaining doubles keep the values the element had, so a partial copy would show: with
    // two doubles left, not even x and y may reach the block.
    const Case cases[] = {
        {"two doubles", [](host::Scene& s, void* e, const std::vector<double>& p) { s.setDoubles(e, {p[3], p[4]}); },
         false},
        {"no doubles at all",
         [](host::Scene& s, void* e, const std::vector<double>&) {
             s.setDoubles(e, {});
             host::setPropPointer(e, nullptr);
         },
         false},
        {"a length of 3 but no data", [](host::Scene&, void* e, const std::vector<double>&) { host::setPropPointer(e, nullptr); },
         false},
        {"four doubles: the first three count",
         [](host::Scene& s, void* e, const std::vector<double>& p) { s.setDoubles(e, {p[3], p[4], p[5], 99.0}); }, true},
        {"negative length", [](host::Scene&, void* e, const std::vector<double>&) { host::setPropLen(e, -3); }, false},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            SavedSets t(3, 3, b);
            t.active("pose");
            std::vector<double> pose = positions(3, 10);
            void* set = t.set("pose", pose);
            c.damage(t.s, host::element(set, 1), pose);
            EXPECT_EQ(t.run(), nameLine("pose"));
            std::vector<float> expected = t.copied(pose, 3);
            // Floats 3 to 5 go back to the block's own values, 1003 to 1005, because a skipped
            // element leaves its vertex as it was.
            if (!c.vertexOneCopied)
                for (int j = 0; j < 3; ++j) expected[3 + j] = t.original[3 + j];
            t.expectBlock(expected);
        }
}

TEST(SavedSetCopier, ASetWithoutElementStorageWritesNothing) {
    for (Bounds b : kAllBounds) {
        SCOPED_TRACE(boundsName(b));
        SavedSets t(3, 3, b);
        t.active("pose");
        void* set = t.set("pose", positions(3, 10));
        // Only the pointer is cleared after the set was built with three elements, so a copier
        // that trusted the length would follow null.
        host::setPropPointer(set, nullptr);
        EXPECT_EQ(t.run(), nameLine("pose"));
        t.expectUnchanged();
    }
}

TEST(SavedSetCopier, NoBlockAtTheKeyIndexStopsAfterTheNameLine) {
    using Blocks = std::function<void*(host::Scene&, void* mesh)>; /* gives block 0, if any */
    const Blocks oneBlock = [](host::Scene& s, void* mesh) { return s.addKeyBlock(mesh, {11, 12, 13, 14, 15, 16}); };
    struct Case { const char* what; Blocks blocks; int32_t key; };
    const Case cases[] = {
        {"key index -1", oneBlock, -1},
        {"key index == block count", oneBlock, 1},
        {"key index INT32_MIN", oneBlock, INT32_MIN},
        {"block without data",
         [](host::Scene& s, void* mesh) {
             // Block 0 is sound and block 1 has a count of 2 but no array. Key 1 must stop there
             // and not fall back to block 0, which is returned for the check at the end.
             void* kb = s.addKeyBlock(mesh, {11, 12, 13, 14, 15, 16});
             s.addKeyBlockRaw(mesh, 2, nullptr);
             return kb;
         },
         1},
        {"mesh without key", [](host::Scene&, void*) { return static_cast<void*>(nullptr); }, 0},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            // The records are built by hand because SavedSets adds a key block in its constructor,
            // and one case here needs a mesh without any.
            host::Scene s(b);
            void* mesh = s.mesh("MEa", {1, 2, 3, 4, 5, 6});
            void* kb = c.blocks(s, mesh);
            void* sets = s.add(s.properties(mesh), s.group("Mesh"));
            s.add(sets, s.stringProp("sActive", "pose", 5));
            s.add(sets, s.positionList("pose", positions(2, 10)));
            void* ob = s.object("OBa", mesh);
            std::vector<unsigned char> before = s.snapshot();
            std::string out = qt::captureStdout([&] { api().applySavedSet(ob, c.key); });
            // The set exists and would fit, so the missing block is the sole reason for copying
            // nothing. The name must already have been printed by the time that is found out.
            EXPECT_EQ(out, nameLine("pose"));
            EXPECT_EQ(s.snapshot(), before);
            EXPECT_TRUE(s.guardsIntact());
            if (kb) EXPECT_EQ(host::keyBlockData(kb)[0], 11.0f);
        }
}

/* What sActive's text can be: printed as stored and within its buffer, and
** used as a member name only when it is one. */
TEST(SavedSetCopier, TheActiveNameIsPrintedWithinItsBufferAndFindsOnlyASet) {
    // The 64-byte case looks for a set named with 63 of the same letters. A lookup that cut the
    // name to 63 bytes, or compared no further, would wrongly find it.
    const std::string long63(63, 'p'), long64(64, 'p');
    const std::string gbkName = "\xd7\xcb\xca\xc6"; /* 姿势 in GBK */
    struct Case {
        const char* what;
        std::string text;    /* buffer contents */
        int32_t buffer;      /* buffer size (IDProperty.len) */
        bool nullText;       /* data.pointer null */
        std::string setName; /* the one set in the group */
        std::string printed;
        bool copies;
    };
    // The embedded zero needs the explicit length 9 (four letters, the zero, four letters), since
    // a string made from the pointer alone would end at "pose". In the buffer of 4 the letters
    // fill it completely: they are printed, but without a terminator they do not count as the name
    // "pose", although such a set is there.
    const Case cases[] = {
        {"a name of 63 bytes", long63, 64, false, long63, long63, true},
        {"a name of 64 bytes names no member", long64, 65, false, long63, long64, false},
        {"GBK bytes, as stored", gbkName, 5, false, gbkName, gbkName, true},
        {"text after the terminator is no part of the name", std::string("pose\0junk", 9), 9, false, "pose", "pose", true},
        {"no terminator inside the buffer", "pose", 4, false, "pose", "pose", false},
        {"buffer of no bytes", "", 0, false, "pose", "", false},
        {"empty name", "", 1, false, "pose", "", false},
        {"null text prints (null) and finds no set", "", 8, true, "(null)", "(null)", false},
    };
    for (Bounds b : kAllBounds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + boundsName(b));
            SavedSets t(2, 2, b);
            void* active = t.s.add(t.sets, t.s.stringProp("sActive", c.text, c.buffer));
            // Done after the property was built, so a null text still has a buffer size of 8
            // beside it.
            if (c.nullText) host::setPropPointer(active, nullptr);
            std::vector<double> pose = positions(2, 10);
            t.set(c.setName, pose);
            EXPECT_EQ(t.run(), nameLine(c.printed));
            t.expectBlock(c.copies ? t.copied(pose, 2) : t.original);
        }
}

/* sActive naming itself finds the string sActive, which is no set: nothing
** is copied, and its few text bytes are never read as list elements. */
TEST(SavedSetCopier, AnActiveNameNamingItselfCopiesNothing) {
    for (Bounds b : kAllBounds) {
        SCOPED_TRACE(boundsName(b));
        SavedSets t(2, 2, b);
        t.active("sActive");
        t.set("pose", positions(2, 10));
        EXPECT_EQ(t.run(), nameLine("sActive"));
        t.expectUnchanged();
    }
    /* A text buffer that, read as a list element, would pass for one: a
    ** pointer to three doubles and a length of 3 at their offsets. */
    SavedSets t(1, 1);
    // The buffer is as long as one property record, so the pointer and length fields planted below
    // fit inside it.
    std::string text(L::kPropStride, '\0');
    // Eight bytes: the seven letters and their terminator, without which the name would match no
    // member.
    memcpy(&text[0], "sActive", 8);
    void* active = t.s.add(t.sets, t.s.stringProp("sActive", text, static_cast<int32_t>(text.size())));
    // 7, 8 and 9 differ from the block's 1000 to 1002, so following the planted pointer would
    // change the block.
    double* values = t.s.doubles({7.0, 8.0, 9.0});
    char* buffer = static_cast<char*>(host::propPointer(active));
    int32_t three = 3;
    // The pointer's own bytes are copied in, not the doubles. This happens before run takes its
    // snapshot, so the planted bytes count as part of the unchanged scene.
    memcpy(buffer + L::kPropPointer, &values, sizeof values);
    memcpy(buffer + L::kPropLen, &three, sizeof three);
    EXPECT_EQ(t.run(), nameLine("sActive"));
    t.expectUnchanged();
}

} // namespace

/*
** The seed corpus: one small, meaningful tree per export (a few more for
** the binding's failure mode), built as descriptions and encoded into the
** bytes the fuzz targets decode.
**
**   fuzz_seeds <corpus>          writes <corpus>/<target>/<seed>
**   fuzz_seeds --check <corpus>  fails unless every seed file is there, as generated
*/
#include <stdio.h>
#include <string.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model.h"
#include "targets.h"

using namespace fz;

namespace {

/* ---- numbers and names ------------------------------------------------------- */
Num n(int v) { /* a small integer, or its raw bits */
    // Only -16 to 95 go through small; the 123 that partner_address gives oA falls outside and
    // takes the raw path below.
    if (v >= -16 && v <= 95) return small(v);
    // The cast wraps a negative number modulo 2^32, so -17 would travel as 0xFFFFFFEF.
    return raw(static_cast<uint32_t>(v));
}
// Takes the pick itself rather than a number to convert, for values that n cannot express, such as
// fractions and NaN.
Num tableEntry(uint8_t pick) { return Num{pick, 0}; }
Name key(const char* k) { return Name{keyPick(k), {}}; }

/* ---- properties ---------------------------------------------------------------- */
Prop group(const char* name, std::vector<Prop> members) {
    Prop p;
    p.name = key(name);
    p.kind = kGroup;
    p.children = std::move(members);
    return p;
}
Prop integerProp(const char* name, int v) {
    Prop p;
    p.name = key(name);
    p.kind = kInt;
    p.value = n(v);
    return p;
}
Prop doubleProp(const char* name, int v) {
    Prop p;
    p.name = key(name);
    p.kind = kDouble;
    p.value = n(v);
    return p;
}
// The partner is counted from 1, so 2 means in.objects[1], and 0 matches no object. The property
// starts as an integer oS of 0 and then gets the partner set on it.
Prop partnerProp(uint8_t partner) { /* oS holding the address of object partner - 1 */
    Prop p = integerProp("oS", 0);
    p.partner = partner;
    return p;
}
// The stored text leaves out the terminating zero, since strlen does not count it. Extra room is
// recorded in slack and not as characters in the text.
Prop text(const char* name, const char* t, uint8_t slack = 0) {
    Prop p;
    p.name = key(name);
    p.kind = kString;
    p.text.assign(t, t + strlen(t));
    p.slack = slack;
    return p;
}
// Sets no name, because these arrays are used as elements of a list, which are told apart by
// position.
Prop doubles(std::vector<int> values) {
    Prop p;
    p.kind = kDoubles;
    for (int v : values) p.values.push_back(n(v));
    return p;
}
Prop list(const char* name, std::vector<Prop> elements) {
    Prop p;
    p.name = key(name);
    p.kind = kList;
    p.children = std::move(elements);
    return p;
}
Prop positions(const char* name, std::vector<std::array<int, 3>> xyz) {
    Prop p;
    p.name = key(name);
    p.kind = kPositions;
    for (auto& v : xyz) {
        Triple t;
        for (int a = 0; a < 3; ++a) t.v[a] = n(v[a]);
        p.triples.push_back(t);
    }
    return p;
}
/* Per guest vertex, its slots as (main vertex index, weight in eighths). */
Prop influences(std::vector<std::vector<std::pair<Num, int>>> table) {
    Prop p;
    p.name = key("fWeight");
    p.kind = kInfluences;
    for (auto& vertex : table) {
        Entry e;
        // Weights count eighths, so a second value of 4 stands for 0.5. The index stays a Num,
        // which lets a seed store a fraction or NaN there.
        for (auto& s : vertex) e.slots.push_back(Slot{0, s.first, n(s.second)});
        p.entries.push_back(e);
    }
    return p;
}

/* ---- datablocks ------------------------------------------------------------------ */
Vec3 v3(int x, int y, int z) { return Vec3{{n(x), n(y), n(z)}}; }
std::vector<Vec3> v3s(std::vector<std::array<int, 3>> xyz) {
    std::vector<Vec3> out;
    for (auto& v : xyz) out.push_back(v3(v[0], v[1], v[2]));
    return out;
}
// An empty blocks or props argument means the mesh has no key or no properties at all. Nothing
// here compares the length of a block with verts, so the caller must keep them equal.
MeshSpec mesh(const char* name, std::vector<std::array<int, 3>> verts,
              std::vector<std::vector<std::array<int, 3>>> blocks = {}, std::vector<Prop> props = {}) {
    MeshSpec m;
    m.name = key(name);
    m.verts = v3s(verts);
    m.hasKey = !blocks.empty();
    for (auto& b : blocks) {
        Block kb;
        kb.positions = v3s(b);
        m.blocks.push_back(kb);
    }
    // Must be read before the next line moves props away; afterwards the vector can no longer tell
    // whether there were any properties.
    m.hasProps = !props.empty();
    m.root = group("", std::move(props));
    return m;
}
// meshIndex is a position in the input's meshes, and -1 gives an object without a mesh. As in
// mesh, hasProps has to be set before props is moved from.
ObjectSpec object(const char* name, int8_t meshIndex, std::vector<Prop> props = {}) {
    ObjectSpec o;
    o.name = key(name);
    o.mesh = meshIndex;
    o.hasProps = !props.empty();
    o.root = group("", std::move(props));
    return o;
}

/* ---- calls --------------------------------------------------------------------------- */
uint8_t opOf(const Exports& ex, Export e) {
    // An op is the export's position in the target's own list, not its enum value: kKeyPosition is
    // 2 among the accessors, kApplyWeights 1 in the binding. Reordering a list in targets.h
    // therefore changes the seed bytes, and the corpus must be written again.
    for (uint8_t i = 0; i < ex.count; ++i)
        if (ex.list[i] == e) return i;
    // Reached when a seed names an export that its target does not call.
    abort();
}
// args fill a, b and c in the order of the export's own numbers; those left out keep their
// defaults and those after the third are ignored. ob and ob2 are positions in the input's objects.
Call call(const Exports& ex, Export e, uint8_t ob = 0, std::vector<int> args = {}, uint8_t ob2 = 0) {
    Call c;
    c.op = opOf(ex, e);
    c.ob = ob;
    c.ob2 = ob2;
    Num* slots[] = {&c.a, &c.b, &c.c};
    for (size_t i = 0; i < args.size() && i < 3; ++i) *slots[i] = n(args[i]);
    return c;
}

// target and name form the file's path under the corpus folder, so each pair must be unique or one
// seed overwrites another. exports must be the list of that same target, because ops are positions
// in it. The pointer outlives seeds() since the lists have static storage.
struct Seed {
    const char* target;
    const char* name;
    const Exports* exports;
    Input input;
};

const std::vector<std::array<int, 3>> kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

std::vector<Seed> seeds() {
    std::vector<Seed> all;
    const Exports& A = kAccessors;
    const Exports& B = kBookkeepingPrinters;
    const Exports& W = kBinding;

    { /* 5: the vertex count of a three-vertex mesh */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle)};
        in.objects = {object("OBmain", 0)};
        in.calls = {call(A, kVertexCount)};
        all.push_back({"accessors", "vertex_count", &A, in});
    }
    { /* 3: z of vertex 2 */
        Input in;
        in.meshes = {mesh("MEmain", {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}})};
        in.objects = {object("OBmain", 0)};
        // Vertex 2 is (4, 5, 6), so axis 2 selects 6.
        in.calls = {call(A, kVertexPosition, 0, {2, 2})};
        all.push_back({"accessors", "vertex_position", &A, in});
    }
    { /* 2: x of vertex 1 in key block 1 */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle, {kTriangle, {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}}})};
        in.objects = {object("OBmain", 0)};
        // The arguments are vertex, axis and block. Block 1 holds 2 at this place while block 0
        // and the mesh hold 1, so the source of the value can be told from the result.
        in.calls = {call(A, kKeyPosition, 0, {1, 0, 1})};
        all.push_back({"accessors", "key_position", &A, in});
    }
    { /* 4: (0,0,0) to (3,4,12) */
        Input in;
        Call c = call(A, kDistance);
        c.p = v3(0, 0, 0);
        // The squares 9 + 16 + 144 make 169, a distance of exactly 13.
        c.q = v3(3, 4, 12);
        in.calls = {c};
        all.push_back({"accessors", "distance", &A, in});
    }
    { /* 12: vertex 1 of key block 0 set to (7, 8, 9) */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle, {kTriangle})};
        in.objects = {object("OBmain", 0)};
        Call c = call(A, kWriteKeyPosition, 0, {1, 0});
        c.p = v3(7, 8, 9);
        in.calls = {c};
        all.push_back({"accessors", "write_key_position", &A, in});
    }
    { /* 13: the saved set named by Mesh/sActive into key block 0 */
        Input in;
        // The text in sActive must equal the name of the positions property beside it, and that
        // set has one triple for each of the three mesh vertices.
        in.meshes = {mesh("MEmain", kTriangle, {kTriangle},
                          {group("Mesh", {text("sActive", "set0"),
                                          positions("set0", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}})})})};
        in.objects = {object("OBmain", 0)};
        in.calls = {call(A, kApplySavedSet, 0, {0})};
        all.push_back({"accessors", "apply_saved_set", &A, in});
    }

    { /* 6: oA before oS */
        Input in;
        in.objects = {object("OBguest", -1, {integerProp("oA", 123), partnerProp(0)})};
        in.calls = {call(B, kPartnerAddress)};
        all.push_back({"bookkeeping_printers", "partner_address", &B, in});
    }
    { /* 1: recorded 3, mesh of 3 */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle)};
        in.objects = {object("OBmain", 0, {integerProp("iO", 3)})};
        in.calls = {call(B, kMeshChanged)};
        all.push_back({"bookkeeping_printers", "mesh_changed", &B, in});
    }
    { /* 7: reset, then the change test */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle)};
        // The recorded 8 differs from the mesh's three vertices. The second call runs on the tree
        // as the reset left it, so the order of the two matters.
        in.objects = {object("OBmain", 0, {integerProp("iO", 8)})};
        in.calls = {call(B, kResetCount), call(B, kMeshChanged)};
        all.push_back({"bookkeeping_printers", "reset_count", &B, in});
    }
    { /* 14: the probe is there, the count text has room for "3" and more */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle)};
        in.objects = {object("OBmain", 0,
                             {group("f_oA", {group("fWeight", {doubleProp("1", 2)})}), text("sO", "00", 2)})};
        in.calls = {call(B, kRecordCount)};
        all.push_back({"bookkeeping_printers", "record_count", &B, in});
    }
    { /* 8: the name of the object oS holds */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle)};
        // Partner 2 is the second object, OBguest; both objects share mesh 0.
        in.objects = {object("OBmain", 0, {partnerProp(2)}), object("OBguest", 0)};
        in.calls = {call(B, kPrintPartnerName)};
        all.push_back({"bookkeeping_printers", "print_partner_name", &B, in});
    }
    { /* 9: every float of key block 1 */
        Input in;
        in.meshes = {mesh("MEmain", kTriangle, {kTriangle, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}})};
        in.objects = {object("OBmain", 0)};
        in.calls = {call(B, kPrintKeyBlock, 0, {1})};
        all.push_back({"bookkeeping_printers", "print_key_block", &B, in});
    }
    { /* 10: a test list of two arrays, dumped twice */
        Input in;
        in.objects = {object("OBmain", -1, {group("f_oA", {list("test", {doubles({1, 2, 3}), doubles({4})})})})};
        in.calls = {call(B, kPrintTestList), call(B, kPrintTestList)};
        all.push_back({"bookkeeping_printers", "print_test_list", &B, in});
    }

    /* The binding record of a main mesh of four vertices and a guest of
    ** two, K = 2, with shape keys on both. */
    const std::vector<std::array<int, 3>> mainRest = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}};
    // The shape lifts main vertices 0 and 1 by 1 in z and vertices 2 and 3 by 3, so the movement
    // passed to a guest vertex depends on which main vertices influence it.
    const std::vector<std::array<int, 3>> mainShape = {{0, 0, 1}, {2, 0, 1}, {0, 2, 3}, {2, 2, 3}};
    // Each guest vertex lies at distance 1 from two main vertices and at the square root of 5 from
    // the other two: (1, 0, 0) is midway between vertices 0 and 1, (0, 1, 0) between 0 and 2.
    const std::vector<std::array<int, 3>> guestRest = {{1, 0, 0}, {0, 1, 0}};
    // Builds the scene shared by the binding seeds. The main is object 0 and the guest object 1,
    // which the calls below rely on, and table needs one row per guest vertex.
    auto boundPair = [&](std::vector<std::vector<std::pair<Num, int>>> table) {
        Input in;
        in.meshes = {mesh("MEmain", mainRest, {mainRest, mainShape}), mesh("MEguest", guestRest, {guestRest, guestRest})};
        in.objects = {object("OBmain", 0, {group("f_oA", {positions("fVerts", mainRest)})}),
                      object("OBguest", 1, {group("f_oS", {positions("fVerts", guestRest), influences(table)})})};
        return in;
    };
    // Not a table of size zero: it has two rows of two slots, matching the two guest vertices and
    // K = 2, with every index and weight 0.
    const std::vector<std::vector<std::pair<Num, int>>> empty = {{{n(0), 0}, {n(0), 0}}, {{n(0), 0}, {n(0), 0}}};
    { /* 15: bind the guest to the main, K = 2 */
        Input in = boundPair(empty);
        in.calls = {call(W, kBindWeights, 0, {2}, 1)};
        all.push_back({"binding", "bind_weights", &W, in});
    }
    { /* 15 with the third allocation refused */
        Input in = boundPair(empty);
        Call c = call(W, kBindWeights, 0, {2}, 1);
        // The only difference from bind_weights, so the two seeds run the same binding with and
        // without the refusal.
        c.failAt = 3;
        in.calls = {c};
        all.push_back({"binding", "bind_weights_refused", &W, in});
    }
    { /* 11 after 15: the guest's key block 1 follows the main's key block 1 */
        Input in = boundPair(empty);
        // Binding has to come first, because it fills the zeroed slots that the application reads.
        // The application takes the guest as its first object, hence ob 1 and ob2 0, and its
        // arguments are guest block, main block and K.
        in.calls = {call(W, kBindWeights, 0, {2}, 1), call(W, kApplyWeights, 1, {1, 1, 2}, 0)};
        all.push_back({"binding", "bind_then_apply", &W, in});
    }
    { /* 11 over stored influences: 2.9, -0.5, NaN, -1 and one past the end */
        Input in = boundPair({{{tableEntry(14), 4}, {tableEntry(11), 4}},                /* 2.9, -0.5 */
                              {{tableEntry(pick::kNaN), 4}, {n(4), 4}}});                 /* NaN, 4 */
        // No binding runs before this call, which would replace the odd indexes. The main mesh has
        // vertices 0 to 3, so the stored 4 is the first index past its end.
        in.calls = {call(W, kApplyWeights, 1, {1, 1, 2}, 0)};
        all.push_back({"binding", "apply_stored_indexes", &W, in});
    }
    return all;
}

// Encodes a seed and proves that the bytes survive a round trip. The comparison is between
// encodings, not between Input fields; a mismatch ends the program with status 2, in check mode
// too.
std::vector<uint8_t> bytesOf(const Seed& s) {
    std::vector<uint8_t> bytes = encode(s.input, *s.exports);
    /* the decoder must read back what was meant */
    Input back;
    decode(bytes.data(), bytes.size(), *s.exports, back);
    if (encode(back, *s.exports) != bytes) {
        fprintf(stderr, "seed %s/%s does not decode to itself\n", s.target, s.name);
        exit(2);
    }
    return bytes;
}

// Returns false when the file cannot be opened, which main reports like a stale one. Binary mode
// keeps line-end translation from altering the bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (!(argc == 2 || check)) {
        fprintf(stderr, "usage: %s [--check] <corpus folder>\n", argv[0]);
        return 2;
    }
    std::string root = argv[argc - 1];
    // Counts mismatches so that a check reports every bad seed before failing, whereas writing
    // stops at the first file it cannot open. Corpus files that match no seed are not looked at.
    int stale = 0;
    for (const Seed& s : seeds()) {
        std::string path = root + "/" + s.target + "/" + s.name;
        std::vector<uint8_t> bytes = bytesOf(s);
        if (check) {
            std::vector<uint8_t> have;
            if (!readFile(path, have) || have != bytes) {
                fprintf(stderr, "%s is missing or stale: run fuzz_seeds %s\n", path.c_str(), root.c_str());
                ++stale;
            }
            continue;
        }
        // Replaces an existing file but creates no folders, so each target's folder must be there
        // beforehand.
        std::ofstream f(path, std::ios::binary);
        if (!f) {
            fprintf(stderr, "cannot write %s (does the folder exist?)\n", path.c_str());
            return 1;
        }
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    // stale stays 0 when writing, so status 1 here comes only from a check.
    return stale ? 1 : 0;
}

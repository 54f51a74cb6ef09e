// A scene taken out of the real host, bound and applied again through the
// deliverable on stand-in records of the same profile, for a bit-for-bit
// comparison with what the host gave.
//
//   replay SCENE RESULT          the library's report on standard output
//   replay --once SCENE RESULT   one binding for all transfers, as the add-on's
//                                "Transfer all shape keys" does
//
// SCENE, all little-endian, positions as the host's float bits:
//   "qvscene1"  u32 K
//   four names (u32 length, bytes): main object, main mesh, guest object, guest mesh
//   main, then guest: u32 vertices, u32 key blocks, the mesh positions
//     (3 floats a vertex), each key block's positions
//   u32 transfers, each u32 guest key index, u32 main key index
// Each transfer is what the docs' follow() does: bind, then apply the main
// key block to the guest's.  RESULT: after each transfer, the influence table
// (2 doubles a slot, row by row), then the guest's key block (3 floats a
// vertex).  With --once: one binding first and its influence table, then
// for each transfer only the application and the guest's key block.
//
// The binding record is the one docs/examples/binding_record.py builds:
// fVerts of both objects from the mesh positions, an influence table of K
// slots a guest vertex, every value 0.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "quorvel.h"
#include "standin.h"

namespace {

struct Reader {
    FILE* f;
    bool ok = true;
    uint32_t u32() {
        unsigned char b[4] = {};
        ok = ok && fread(b, 1, 4, f) == 4;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::vector<float> floats(size_t n) {
        std::vector<float> v(n);
        ok = ok && fread(v.data(), sizeof(float), n, f) == n;
        return v;
    }
};

int fail(const char* what) {
    fprintf(stderr, "replay: %s\n", what);
    return 1;
}

struct Mesh {
    std::string object, mesh;
    std::vector<float> rest;
    std::vector<std::vector<float>> keys;
};

bool readName(Reader& r, std::string& name) {
    uint32_t n = r.u32();
    if (!r.ok || n > 66) return false;
    name.resize(n);
    return fread(&name[0], 1, n, r.f) == n;
}

bool readMesh(Reader& r, Mesh& m) {
    uint32_t vertices = r.u32(), keys = r.u32();
    if (!r.ok || vertices > (1u << 24) || keys > 64) return false;
    m.rest = r.floats(3 * size_t(vertices));
    for (uint32_t k = 0; k < keys; ++k) m.keys.push_back(r.floats(3 * size_t(vertices)));
    return r.ok;
}

void* build(host::Scene& s, const Mesh& m, std::vector<void*>& blocks) {
    void* mesh = s.mesh(m.mesh, m.rest);
    for (const std::vector<float>& key : m.keys) blocks.push_back(s.addKeyBlock(mesh, key));
    return s.object(m.object, mesh);
}

} // namespace

int main(int argc, char** argv) {
    const bool once = argc == 4 && strcmp(argv[1], "--once") == 0;
    if (once) {
        ++argv;
        --argc;
    }
    if (argc != 3) return fail("usage: replay [--once] SCENE RESULT");
    FILE* in = fopen(argv[1], "rb");
    if (!in) return fail("cannot open the scene");
    Reader r{in};
    char magic[8];
    if (fread(magic, 1, 8, in) != 8 || memcmp(magic, "qvscene1", 8) != 0) return fail("not a scene file");
    const uint32_t K = r.u32();
    Mesh main, guest;
    if (!r.ok || K > 64 || !readName(r, main.object) || !readName(r, main.mesh) || !readName(r, guest.object) ||
        !readName(r, guest.mesh) || !readMesh(r, main) || !readMesh(r, guest))
        return fail("the scene's meshes are damaged");
    std::vector<std::pair<uint32_t, uint32_t>> transfers(r.u32());
    if (!r.ok || transfers.size() > 64) return fail("the scene's transfers are damaged");
    for (auto& t : transfers) {
        t.first = r.u32();
        t.second = r.u32();
        if (t.first >= guest.keys.size()) return fail("a transfer names a guest key block the scene lacks");
    }
    if (!r.ok) return fail("the scene is cut short");
    fclose(in);

    host::Scene s;
    std::vector<void*> mainBlocks, guestBlocks;
    void* mainOb = build(s, main, mainBlocks);
    void* guestOb = build(s, guest, guestBlocks);
    const int32_t m = int32_t(guest.rest.size() / 3);
    s.add(s.add(s.properties(mainOb), s.group("f_oA")), s.positionList("fVerts", main.rest));
    void* guestGroup = s.add(s.properties(guestOb), s.group("f_oS"));
    s.add(guestGroup, s.positionList("fVerts", guest.rest));
    void* table = s.add(guestGroup, s.influenceTable(m, int32_t(K)));

    FILE* out = fopen(argv[2], "wb");
    if (!out) return fail("cannot write the result");
    auto writeTable = [&] {
        for (int32_t i = 0; i < m; ++i)
            for (int32_t j = 0; j < int32_t(K); ++j) {
                void* slot = host::element(host::element(table, i), j);
                double v[2] = {host::value(slot, 0), host::value(slot, 1)};
                fwrite(v, sizeof(double), 2, out);
            }
    };
    if (once) {
        ΔΔ网点权重绑定(mainOb, guestOb, int32_t(K));
        writeTable();
    }
    for (const auto& t : transfers) {
        if (!once) ΔΔ网点权重绑定(mainOb, guestOb, int32_t(K));
        ΔΔ执行权重(guestOb, int32_t(t.first), mainOb, int32_t(t.second), int32_t(K));
        if (!once) writeTable();
        fwrite(host::keyBlockData(guestBlocks[t.first]), sizeof(float), 3 * size_t(m), out);
    }
    fflush(stdout);
    if (fclose(out) != 0) return fail("cannot write the result");
    return 0;
}

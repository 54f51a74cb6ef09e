// The parts of a quorvel-transfer run timed on their own, for the benchmark
// in run-bench.sh: what the tool's run is compared with.
//
//   transfer_parts library MAIN SHAPE GUEST K   the library's bind and apply
//       on host records laid out as the tool lays them out, the report sent
//       to /dev/null (the reading and the records are not timed)
//   transfer_parts gltf MAIN GUEST K   the library's bind and one apply per
//       morph target of MAIN (a .glb or .gltf), on the same records, the
//       report sent to /dev/null (the reading and the records are not timed)
//   transfer_parts obj MAIN SHAPE GUEST RESULT OUT   reading the three OBJ
//       files as the tool reads them and writing the guest at the positions
//       of RESULT (a guest the tool wrote) into OUT (RESULT is read first,
//       not timed)
//
// Prints the seconds of the timed part on standard error.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gltf.h"
#include "library.h"
#include "objfile.h"
#include "transfer_scene.h"

using namespace transfer;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct FileSink : ByteSink {
    int fd;
    std::string buffer;
    explicit FileSink(const char* path) : fd(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        if (fd < 0) perror(path), exit(1);
    }
    void write(const char* data, size_t size) override {
        buffer.append(data, size);
        if (buffer.size() >= (1u << 20)) flush();
    }
    void flush() {
        if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) perror("write"), exit(1);
        buffer.clear();
    }
};

int library(const char* mainPath, const char* shapePath, const char* guestPath, int32_t k) {
    InputMesh main = readObj(mainPath, kPositions), shape = readObj(shapePath, kPositions), guest = readObj(guestPath, kPositions);
    Library lib = loadLibrary(defaultLibraryPath());
    TransferScene rec("main", main.positions, "guest", guest.positions, k);
    rec.setMainShape(shape.positions);
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto t0 = std::chrono::steady_clock::now();
    lib.bindWeights(rec.mainObject(), rec.guestObject(), k);
    lib.applyWeights(rec.guestObject(), TransferScene::kKeyIndex, rec.mainObject(), TransferScene::kKeyIndex, k);
    fflush(stdout);
    fprintf(stderr, "library bind + apply: %.3f s\n", seconds(t0));
    return 0;
}

int gltf(const char* mainPath, const char* guestPath, int32_t k) {
    std::unique_ptr<GltfFile> mf = GltfFile::read(mainPath), gf = GltfFile::read(guestPath);
    GltfMesh m = readMesh(*mf, MeshChoice{"", true, "--main-mesh", false}, false);
    GltfMesh g = readMesh(*gf, MeshChoice{"", false, "--guest-mesh", true}, false);
    std::vector<float> mainRest = m.rest, guestRest = g.rest;
    toWorld(m, mainRest);
    toWorld(g, guestRest);
    std::vector<std::vector<float>> shapes;
    for (size_t t = 0; t < m.targetCount; ++t) {
        std::vector<float> d = targetDeltas(*mf, m, t, nullptr);
        for (size_t i = 0; i < d.size(); ++i) d[i] = m.rest[i] + d[i];
        toWorld(m, d);
        shapes.push_back(std::move(d));
    }
    Library lib = loadLibrary(defaultLibraryPath());
    TransferScene rec("main", mainRest, "guest", guestRest, k);
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    auto t0 = std::chrono::steady_clock::now();
    lib.bindWeights(rec.mainObject(), rec.guestObject(), k);
    double library = seconds(t0);
    for (const std::vector<float>& shape : shapes) {
        rec.setMainShape(shape);
        auto t1 = std::chrono::steady_clock::now();
        lib.applyWeights(rec.guestObject(), TransferScene::kKeyIndex, rec.mainObject(), TransferScene::kKeyIndex, k);
        fflush(stdout);
        library += seconds(t1);
    }
    fprintf(stderr, "library bind + %zu applies: %.3f s\n", shapes.size(), library);
    return 0;
}

int obj(const char* mainPath, const char* shapePath, const char* guestPath, const char* resultPath, const char* outPath) {
    InputMesh result = readObj(resultPath, kPositions);
    auto t0 = std::chrono::steady_clock::now();
    InputMesh main = readObj(mainPath, kPositions), shape = readObj(shapePath, kPositions);
    InputMesh guest = readObj(guestPath, kText);
    FileSink out(outPath);
    writeWithPositions(guest, result.positions, out);
    out.flush();
    if (close(out.fd) != 0) perror(outPath), exit(1);
    fprintf(stderr, "reading and writing the OBJ files: %.3f s (%zu + %zu + %zu vertices)\n", seconds(t0),
            main.vertexCount(), shape.vertexCount(), guest.vertexCount());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && strcmp(argv[1], "library") == 0) return library(argv[2], argv[3], argv[4], atoi(argv[5]));
        if (argc == 5 && strcmp(argv[1], "gltf") == 0) return gltf(argv[2], argv[3], atoi(argv[4]));
        if (argc == 7 && strcmp(argv[1], "obj") == 0) return obj(argv[2], argv[3], argv[4], argv[5], argv[6]);
    } catch (const std::exception& e) {
        fprintf(stderr, "transfer_parts: %s\n", e.what());
        return 1;
    }
    fprintf(stderr, "usage: transfer_parts library MAIN SHAPE GUEST K | gltf MAIN GUEST K | obj MAIN SHAPE GUEST RESULT OUT\n");
    return 2;
}

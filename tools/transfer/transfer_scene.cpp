/*
 * Builds, in one constructor call, the linked records a transfer works on, and then gives copies
 * in and out of them. The position lists and the influence table take their memory from block(),
 * which notes each mapping in blocks_ for the guard check and the unmapping; the remaining records
 * belong to scene_. Fresh pages are filled by several threads on disjoint ranges. Afterwards
 * setMainShape() writes the main's key block, while guestShape() and influence() read straight
 * from the memory the records point to, so they show whatever it holds at that moment.
 */
#include "transfer_scene.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "layout.h"
#include "parallel.h"

namespace L = quorvel::layout;

namespace transfer {
namespace {

// A mapping starts on a page boundary, so a 64-byte guard also leaves the block behind it aligned
// for pointers and doubles. Another size must stay a multiple of their alignment.
constexpr size_t kGuard = 64;
// Not zero, because fresh anonymous pages are zero and a stray write of zeros has to show.
constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kPositionBytes = 3 * sizeof(double);
constexpr size_t kInfluenceBytes = 2 * sizeof(double);
/* Threads that write the records' fresh pages; beyond four the kernel's
** page faults gain little. */
constexpr size_t kFillThreads = 4;
constexpr size_t kFillGrain = 1 << 16; /* records a thread is worth starting for */

// T sets how many bytes are written, so callers name it outright: put<int32_t> writes four bytes
// whatever the argument's type. memcpy spares the record any alignment or aliasing demands.
template <typename T> void put(char* base, size_t offset, T v) { memcpy(base + offset, &v, sizeof v); }

} // namespace

std::string datablockName(const char* code, const std::string& stem) {
    std::string name = std::string(code) + stem;
    /* Leave room for the terminating NUL, and cut on a character boundary
    ** so the library prints no broken UTF-8 sequence. */
    size_t room = L::kIdNameSize - 1;
    if (name.size() > room) {
        // name[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut
        // moves back, so a three-byte character straddling the limit goes entirely. Stopping at 2
        // keeps the type code.
        size_t cut = room;
        while (cut > 2 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

uint64_t TransferScene::tableBytes(uint64_t guestCount, uint64_t k) {
    // One record per guest vertex, then one record and two doubles per slot: with k = 8, nine
    // records and 128 bytes of doubles a vertex. This must follow what influenceTable() allocates;
    // guards and page rounding are not counted.
    return guestCount * L::kPropStride + guestCount * k * (L::kPropStride + kInfluenceBytes);
}

uint64_t TransferScene::bytesFor(uint64_t mainCount, uint64_t guestCount, uint64_t k) {
    uint64_t vertices = mainCount + guestCount;
    /* The two fVerts lists, the meshes' vertex arrays and key block data. */
    return tableBytes(guestCount, k) + vertices * (L::kPropStride + kPositionBytes) +
           vertices * (L::kPositionStride + 3 * sizeof(float));
}

TransferScene::TransferScene(const std::string& mainName, const std::vector<float>& mainRest, const std::string& guestName,
                 const std::vector<float>& guestRest, int32_t influenceCount)
    : mainCount_(static_cast<int32_t>(mainRest.size() / 3)),
      guestCount_(static_cast<int32_t>(guestRest.size() / 3)),
      k_(influenceCount) {
    try {
        void* mainMesh = mainMesh_ = scene_.mesh(datablockName("ME", mainName), mainRest);
        void* guestMesh = guestMesh_ = scene_.mesh(datablockName("ME", guestName), guestRest);
        mainOb_ = scene_.object(datablockName("OB", mainName), mainMesh);
        guestOb_ = scene_.object(datablockName("OB", guestName), guestMesh);
        mainKeyBlock_ = scene_.addKeyBlock(mainMesh, mainRest);
        guestKeyBlock_ = scene_.addKeyBlock(guestMesh, guestRest);

        void* mainGroup = scene_.add(scene_.properties(mainOb_), scene_.group("f_oA"));
        scene_.add(mainGroup, positionList("fVerts", mainRest));

        void* guestGroup = scene_.add(scene_.properties(guestOb_), scene_.group("f_oS"));
        scene_.add(guestGroup, positionList("fVerts", guestRest));
        scene_.add(guestGroup, influenceTable(guestCount_, k_));
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the mappings made so far are
        // released here. The members, scene_ included, are destroyed by the language.
        for (const Block& b : blocks_) munmap(b.base - kGuard, b.size + 2 * kGuard);
        throw;
    }
}

TransferScene::~TransferScene() {
    for (const Block& b : blocks_) munmap(b.base - kGuard, b.size + 2 * kGuard);
}

// Returns the address just past the front guard; unmapping therefore steps back by kGuard and uses
// the full length. The bytes between the guards stay zero and mostly untouched, leaving their page
// faults to the filling threads.
char* TransferScene::block(size_t size) {
    size_t total = size + 2 * kGuard;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(p);
    memset(raw, kGuardByte, kGuard);
    memset(raw + kGuard + size, kGuardByte, kGuard);
    blocks_.push_back({raw + kGuard, size});
    return raw + kGuard;
}

bool TransferScene::guardsIntact() const {
    for (const Block& b : blocks_)
        for (size_t g = 1; g <= kGuard; ++g)
            if (static_cast<unsigned char>(b.base[-static_cast<ptrdiff_t>(g)]) != kGuardByte ||
                static_cast<unsigned char>(b.base[b.size + g - 1]) != kGuardByte)
                return false;
    return scene_.guardsIntact();
}

/* A list of `count` element records in one block, each a double array of
** `values` doubles, all of them in a second block. */
void* TransferScene::list(const std::string& name, size_t count, size_t values, char*& elements, double*& doubles) {
    void* head = scene_.group(name);
    // An empty list gets no blocks: its head holds a null pointer and length 0.
    elements = count ? block(count * L::kPropStride) : nullptr;
    doubles = count ? reinterpret_cast<double*>(block(count * values * sizeof(double))) : nullptr;
    host::setPropPointer(head, elements);
    host::setPropLen(head, static_cast<int32_t>(count));
    parallelFor(count, kFillThreads, kFillGrain, [&](size_t begin, size_t end) {
        for (size_t e = begin; e < end; ++e) {
            char* rec = elements + e * L::kPropStride;
            put<void*>(rec, L::kPropPointer, doubles + e * values);
            put<int32_t>(rec, L::kPropLen, static_cast<int32_t>(values));
        }
    });
    return head;
}

void* TransferScene::positionList(const std::string& name, const std::vector<float>& xyz) {
    char* elements;
    double* doubles;
    void* head = list(name, xyz.size() / 3, 3, elements, doubles);
    // This loop counts coordinates, not records, hence three times the grain: 196608 coordinates
    // are 65536 vertices.
    parallelFor(xyz.size(), kFillThreads, 3 * kFillGrain, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) doubles[i] = xyz[i];
    });
    return head;
}

void* TransferScene::influenceTable(int32_t vertices, int32_t slots) {
    const size_t m = static_cast<size_t>(vertices), k = static_cast<size_t>(slots);
    void* head = scene_.group("fWeight");
    char* entries = m ? block(m * L::kPropStride) : nullptr;
    char* slotRecords = m && k ? block(m * k * L::kPropStride) : nullptr;
    double* values = m && k ? reinterpret_cast<double*>(block(m * k * 2 * sizeof(double))) : nullptr;
    tableValues_ = values;
    host::setPropPointer(head, entries);
    host::setPropLen(head, vertices);
    // The grain is divided by k because each vertex brings k slot records: with k = 8, 8192
    // vertices make 65536 of them. The max keeps k = 0 from dividing by zero.
    parallelFor(m, kFillThreads, kFillGrain / std::max<size_t>(k, 1), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            char* entry = entries + i * L::kPropStride;
            char* first = slotRecords + i * k * L::kPropStride;
            put<void*>(entry, L::kPropPointer, first);
            put<int32_t>(entry, L::kPropLen, slots);
            for (size_t j = 0; j < k; ++j) {
                // Pairs lie vertex by vertex, then slot by slot: with k = 8, vertex 2 and slot 3
                // give doubles 38 and 39. influence() repeats this formula, so the two must change
                // together.
                double* pair = values + 2 * (i * k + j);
                pair[0] = pair[1] = kUnwritten;
                put<void*>(first + j * L::kPropStride, L::kPropPointer, pair);
                put<int32_t>(first + j * L::kPropStride, L::kPropLen, 2);
            }
        }
    });
    return head;
}

std::vector<float> TransferScene::restOf(const void* mesh, int32_t count) {
    const char* verts = static_cast<const char*>(host::meshVerts(mesh));
    std::vector<float> xyz(3 * static_cast<size_t>(count));
    for (size_t v = 0; v < static_cast<size_t>(count); ++v)
        memcpy(&xyz[3 * v], verts + v * L::kPositionStride + L::kPositionCo, 3 * sizeof(float));
    return xyz;
}

void TransferScene::setMainShape(const std::vector<float>& xyz) {
    // The length comes from the mesh, not from xyz, which must hold at least three floats for each
    // main vertex.
    memcpy(host::keyBlockData(mainKeyBlock_), xyz.data(), static_cast<size_t>(mainCount_) * 3 * sizeof(float));
}

std::vector<float> TransferScene::guestShape() const {
    const float* data = host::keyBlockData(guestKeyBlock_);
    return std::vector<float>(data, data + static_cast<size_t>(guestCount_) * 3);
}

Influence TransferScene::influence(int32_t guestVertex, int32_t slot) const {
    /* Where the table's records point, which the library never changes:
    ** it writes values, not addresses. */
    const double* pair = tableValues_ + 2 * (static_cast<size_t>(guestVertex) * static_cast<size_t>(k_) + slot);
    return {pair[0], pair[1]};
}

} // namespace transfer

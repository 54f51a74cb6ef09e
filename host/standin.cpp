/*
 * Builds zero-filled memory records at the offsets given by layout.h, and reads or alters their
 * fields through the free functions at the end. Storage comes from bytes(), which turns to
 * fenced() in a fenced Scene, or from lowBytes(); each enters the block at the same index of four
 * parallel vectors, on which the destructor, guardsIntact() and snapshot() rely. The builders
 * layer on one another: mesh() on meshRaw(), lists and arrays on group(), setList() and
 * setDoubles(). QUORVEL_POSITIONS picks one set of placePositions(), meshVerts() and
 * breakPositions() at compile time, and these must agree on where the positions lie.
 */
#include "standin.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#define QV_HOST_FENCES 1
#define QV_HOST_MAP_LOW 1
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define QV_HOST_FENCES 1
#if defined(__linux__) && defined(__x86_64__)
// mapLowPages() relies on the MAP_32BIT flag of mmap, which Linux honours on x86-64. Where this
// macro stays undefined, lowBytes() returns null in a 64-bit process.
#define QV_HOST_MAP_LOW 1
#endif
#endif

#include "layout.h"

namespace L = quorvel::layout;

namespace host {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QV_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The test is nested
// because a preprocessor without __has_feature could not parse the call in a single condition.
#define QV_HOST_ASAN 1
#endif
#endif

/* Under AddressSanitizer the allocation itself is the guard. */
#ifdef QV_HOST_ASAN
constexpr size_t kGuard = 0;
#else
// A multiple of malloc's usual 16-byte alignment, so a block that starts kGuard bytes into the
// allocation is aligned as well as the allocation itself.
constexpr size_t kGuard = 32;
#endif
// Not zero, so that a stray zero written just outside a block shows up; a stray write of this very
// value does not.
constexpr unsigned char kGuardByte = 0xA5;

// Copies instead of dereferencing a cast pointer, since a block ending at a fence may start at any
// address: 13 bytes before a page boundary is an odd one.
template <typename T> T get(const void* base, size_t offset) {
    T v;
    memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
    return v;
}
template <typename T> void put(void* base, size_t offset, T v) {
    memcpy(static_cast<char*>(base) + offset, &v, sizeof v);
}

// The capacity includes the terminating NUL: with capacity 4, "abc" fits and "abcd" throws. Bytes
// after the NUL are left as they were.
void putName(void* rec, size_t offset, size_t capacity, const std::string& name) {
    if (name.size() >= capacity) throw std::invalid_argument("name too long: " + name);
    memcpy(static_cast<char*>(rec) + offset, name.c_str(), name.size() + 1);
}

/* Appends item to the ListBase at `list`, linking it from the old last
** item's pointer at nextOffset. */
void appendToList(void* list, size_t nextOffset, void* item) {
    // A null last pointer means an empty list; then the first pointer is set instead of a
    // predecessor's link. The item's own next pointer is not written, so it must already be null,
    // as it is in a fresh record. Appending the current last item again would link it to itself
    // and make the list endless.
    void* last = get<void*>(list, L::kListBaseLast);
    if (last) put<void*>(last, nextOffset, item);
    else put<void*>(list, L::kListBaseFirst, item);
    put<void*>(list, L::kListBaseLast, item);
}

/* ---- whole pages from the system ------------------------------------------ */

#ifdef QV_HOST_FENCES
size_t pageSize() {
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

/* Zero-filled, readable and writable; null when refused. */
void* mapPages(size_t size) {
#if defined(_WIN32)
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return map == MAP_FAILED ? nullptr : map;
#endif
}

void unmapPages(void* base, size_t size) {
#if defined(_WIN32)
    (void)size;
    // MEM_RELEASE demands a size of 0 and the exact address VirtualAlloc returned, so base must be
    // the start of the mapping, never a block inside it.
    VirtualFree(base, 0, MEM_RELEASE);
#else
    // munmap rounds the length up to whole pages, so lowBytes() can pass the byte total it asked
    // for rather than a page multiple.
    munmap(base, size);
#endif
}

bool makeInaccessible(void* page, size_t size) {
#if defined(_WIN32)
    // VirtualProtect fails when it has nowhere to store the old protection, so the variable is
    // needed although its value is not used.
    DWORD was;
    return VirtualProtect(page, size, PAGE_NOACCESS, &was) != 0;
#else
    return mprotect(page, size, PROT_NONE) == 0;
#endif
}
#endif

#ifdef QV_HOST_MAP_LOW
/* Pages that end below 2 GiB, so that a 32-bit signed value widened with
** sign gives back any address inside them; null when there is no room. */
void* mapLowPages(size_t size) {
    // The block's end may equal the limit but not pass it, which makes 0x7FFFFFFF the highest
    // usable address, the same as INT32_MAX.
    const uintptr_t limit = 0x80000000u;
#if defined(_WIN32)
    /* No flag asks for low addresses: look for a free range below the
    ** limit and ask for it by address, at the allocation granularity. */
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uintptr_t grain = si.dwAllocationGranularity;
    // Starts one grain up because address 0 cannot be asked for: VirtualAlloc takes null as
    // "anywhere". The size is compared with limit - at, so no sum can overflow here.
    for (uintptr_t at = grain; at < limit && size <= limit - at;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi)) break;
        const uintptr_t start = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
        const uintptr_t end = start + mbi.RegionSize;
        if (mbi.State == MEM_FREE) {
            // Rounds up to the next multiple of the grain. With a grain of 0x10000 and a free
            // range starting at 0x21000, from is 0x30FFF and base becomes 0x30000; the fit must
            // then be tested again, as rounding may have used up the range.
            const uintptr_t from = (at > start ? at : start) + grain - 1;
            const uintptr_t base = from - from % grain;
            if (base + size <= end && base + size <= limit) {
                void* p = VirtualAlloc(reinterpret_cast<void*>(base), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
                // The range may have been taken since the query, or the request refused; the
                // search then goes on with the next region.
                if (p) return p;
            }
        }
        // Moves to the end of the region just queried, or at least one grain on, so the loop
        // advances on every pass.
        at = end > at ? end : at + grain;
    }
    return nullptr;
#else
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    // Checks the result instead of relying on the flag alone; a mapping that ends above the limit
    // is given back and reported as no room.
    if (reinterpret_cast<uintptr_t>(map) + size > limit) {
        munmap(map, size);
        return nullptr;
    }
    return map;
#endif
}
#endif

} // namespace

// Where page protection is missing, the request falls back to guard bytes, so bytes() does not
// reach the branch of fenced() that throws. Callers that count on a fault must know that they get
// guardsIntact() instead.
Scene::Scene(Bounds bounds) : bounds_(bounds) {
#ifndef QV_HOST_FENCES
    bounds_ = Bounds::guardBytes; /* no page protection here: guard bytes only */
#endif
}

Scene::~Scene() {
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (!guarded_[i]) continue; /* fenced: one of mappings_ */
        // blocks_ holds the address handed to the caller; the allocation itself begins kGuard
        // bytes earlier, and only that address may be freed or unmapped.
        char* raw = static_cast<char*>(blocks_[i]) - kGuard;
#ifdef QV_HOST_MAP_LOW
        // A nonzero size marks a block from mapLowPages(), which must go back to the system and
        // not to free().
        if (mapped_[i]) {
            unmapPages(raw, mapped_[i]);
            continue;
        }
#endif
        free(raw);
    }
#ifdef QV_HOST_FENCES
    for (const Mapping& m : mappings_) unmapPages(m.base, m.size);
#endif
}

/* count bytes against an inaccessible page: one mapping of whole pages with
** the fence page at the end (fenceAfter) or at the start (fenceBefore). */
void* Scene::fenced(size_t count) {
#ifdef QV_HOST_FENCES
    size_t page = pageSize();
    // With 4096-byte pages, 100 bytes take one data page and 4096 bytes take two. The spare room
    // lies on the side away from the fence, so small overruns on that side go unnoticed.
    size_t data = (count / page + 1) * page; /* at least one page, even for 0 bytes */
    size_t total = data + page;
    void* map = mapPages(total);
    if (!map) throw std::bad_alloc();
    char* base = static_cast<char*>(map);
    // Recorded before the fence is protected, so that the destructor still unmaps the pages if
    // protection fails and the exception leaves the Scene alive.
    mappings_.push_back(Mapping{map, total});
    bool after = bounds_ == Bounds::fenceAfter;
    char* fence = after ? base + data : base;
    if (!makeInaccessible(fence, page)) throw std::runtime_error("cannot protect a fence page");
    // For 100 bytes and 4096-byte pages, fenceAfter gives base + 3996, whose last byte touches the
    // fence at base + 4096. fenceBefore gives base + 4096, directly behind the fence page at base.
    char* p = after ? fence - count : fence + page; /* new pages come zeroed */
    blocks_.push_back(p);
    sizes_.push_back(count);
    // False keeps guardsIntact() from reading guard bytes that do not exist, which would touch the
    // fence, and tells the destructor that mappings_ owns the memory.
    guarded_.push_back(false);
    mapped_.push_back(0);
    return p;
#else
    (void)count;
    throw std::logic_error("no page fences on this platform");
#endif
}

void* Scene::bytes(size_t count) {
    if (bounds_ != Bounds::guardBytes) return fenced(count);
    // For 12 bytes and a guard of 32, the allocation is 76 bytes: guards at 0 to 31 and 44 to 75,
    // the caller's block at 32 to 43.
    size_t total = count + 2 * kGuard;
    char* raw = static_cast<char*>(malloc(total));
    // malloc(0) may return null without having failed, and the total is 0 only when kGuard is 0
    // and no bytes are asked for.
    if (!raw && total == 0) raw = static_cast<char*>(malloc(1)); /* a distinct address */
    if (!raw) throw std::bad_alloc();
    memset(raw, kGuardByte, kGuard);
    memset(raw + kGuard, 0, count);
    memset(raw + kGuard + count, kGuardByte, kGuard);
    blocks_.push_back(raw + kGuard);
    sizes_.push_back(count);
    mapped_.push_back(0);
    guarded_.push_back(true);
    return raw + kGuard;
}

void* Scene::lowBytes(size_t count) {
    // With 4-byte pointers any address fits a 32-bit value, so ordinary storage will do.
    if (sizeof(void*) == 4) return bytes(count);
#ifdef QV_HOST_MAP_LOW
    size_t total = count + 2 * kGuard;
    // A mapping of length 0 is refused by the system, so an empty request without guards still
    // asks for one byte.
    if (total == 0) total = 1;
    char* raw = static_cast<char*>(mapLowPages(total));
    if (!raw) return nullptr;
    memset(raw, kGuardByte, kGuard);
    memset(raw + kGuard, 0, count);
    memset(raw + kGuard + count, kGuardByte, kGuard);
    blocks_.push_back(raw + kGuard);
    sizes_.push_back(count);
    // The nonzero total is both the length to unmap and the mark by which the destructor tells
    // this block from a malloc one.
    mapped_.push_back(total);
    guarded_.push_back(true);
    return raw + kGuard;
#else
    return nullptr;
#endif
}

bool Scene::guardsIntact() const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (!guarded_[i]) continue; /* a fence faults instead */
        const unsigned char* b = static_cast<const unsigned char*>(blocks_[i]);
        // Walks outwards on both sides at once: g = 1 checks the byte just before the block and
        // the one just after it. With kGuard at 0 the loop does not run, and the result is true.
        for (size_t g = 1; g <= kGuard; ++g)
            if (b[-static_cast<ptrdiff_t>(g)] != kGuardByte || b[sizes_[i] + g - 1] != kGuardByte)
                return false;
    }
    return true;
}

// Joins the blocks in creation order, without guard bytes: after blocks of 12 and 8 bytes, the
// second starts at index 12. Compare two snapshots only if nothing was allocated in between, since
// each new block lengthens the result.
std::vector<unsigned char> Scene::snapshot() const {
    std::vector<unsigned char> all;
    for (size_t i = 0; i < blocks_.size(); ++i) {
        const unsigned char* b = static_cast<const unsigned char*>(blocks_[i]);
        all.insert(all.end(), b, b + sizes_[i]);
    }
    return all;
}

float* Scene::floats(const std::vector<float>& values) {
    float* p = static_cast<float*>(bytes(values.size() * sizeof(float)));
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes. The caller still gets a non-null address.
    if (!values.empty()) memcpy(p, values.data(), values.size() * sizeof(float));
    return p;
}

double* Scene::doubles(const std::vector<double>& values) {
    double* p = static_cast<double*>(bytes(values.size() * sizeof(double)));
    if (!values.empty()) memcpy(p, values.data(), values.size() * sizeof(double));
    return p;
}

// The zero fill matters here: fields the builders do not write read as null pointers and zero
// counts, which the list and key code takes to mean "none yet".
void* Scene::record(size_t size) { return bytes(size); }

/* ---- datablocks ----------------------------------------------------------- */

/* The host's way of keeping positions, laid out as the profile's table
** says (layout.h), with neighbours that must not be taken for them: a
** layer or attribute of the same type under another name, and one of the
** same name on another type or domain. */
#if QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT
void Scene::placePositions(void* me, int32_t, void* positions) { put<void*>(me, L::kMeshMvert, positions); }

#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA
namespace {
constexpr int32_t kLayers = 3; /* the decoy, the positions, a layer of the next type */
constexpr int32_t kPositionLayerIndex = 1;
} // namespace

void Scene::placePositions(void* me, int32_t, void* positions) {
    char* data = static_cast<char*>(me) + L::kMeshVdata;
    char* layers = static_cast<char*>(bytes(kLayers * L::kCdLayerSize));
    const int32_t type = static_cast<int32_t>(L::kPositionType);
    struct Layer { int32_t type; const char* name; void* data; };
    // The decoy comes before the positions and shares their type, so code that takes the first
    // layer of the type without comparing names gets the wrong array.
    const Layer made[kLayers] = {{type, "qv_decoy", bytes(3 * L::kPositionStride)},
                                 {type, L::kPositionLayer, positions},
                                 {type + 1, L::kPositionLayer, bytes(3 * L::kPositionStride)}};
    for (int32_t i = 0; i < kLayers; ++i) {
        char* layer = layers + static_cast<size_t>(i) * L::kCdLayerSize;
        put<int32_t>(layer, L::kCdLayerType, made[i].type);
        putName(layer, L::kCdLayerName, L::kCdLayerNameSize, made[i].name);
        put<void*>(layer, L::kCdLayerData, made[i].data);
    }
    put<void*>(data, L::kCdLayers, layers);
    put<int32_t>(data, L::kCdTotlayer, kLayers);
    // Each 4-byte entry holds the index of the first layer of its type, or -1 for none. The
    // position type gets 0, the decoy, although the positions are at 1; the next type gets 2, if
    // the table reaches that far.
    for (size_t t = 0; t < L::kCdTypemapCount; ++t) put<int32_t>(data, L::kCdTypemap + 4 * t, -1);
    put<int32_t>(data, L::kCdTypemap + 4 * L::kPositionType, 0);
    if (L::kPositionType + 1 < L::kCdTypemapCount) put<int32_t>(data, L::kCdTypemap + 4 * (L::kPositionType + 1), 2);
}

namespace {
// Goes straight to the known index without a search by name or type, so it still finds the layer
// after breakPositions() renamed or retyped it. It needs the layer array, so it must not be used
// after noStorage.
char* positionLayer(const void* mesh) {
    const char* data = static_cast<const char*>(mesh) + L::kMeshVdata;
    return get<char*>(data, L::kCdLayers) + kPositionLayerIndex * L::kCdLayerSize;
}
} // namespace

#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_ATTRIBUTES
namespace {
constexpr int32_t kAttributes = 2; /* one of the edge domain named alike, the positions */
constexpr int32_t kPositionAttributeIndex = 1;
} // namespace

void Scene::placePositions(void* me, int32_t totvert, void* positions) {
    void* storage = record(L::kAttributeStorageSize);
    char* vector = static_cast<char*>(bytes(kAttributes * sizeof(void*)));
    for (int32_t i = 0; i < kAttributes; ++i) {
        void* attribute = record(L::kAttributeSize);
        char* name = static_cast<char*>(bytes(L::kPositionLayerLength + 1));
        memcpy(name, L::kPositionLayer, L::kPositionLayerLength + 1);
        put<void*>(attribute, L::kAttrName, name);
        put<size_t>(attribute, L::kAttrNameLength, L::kPositionLayerLength);
        // Both attributes carry the same name and type; only the domain tells them apart, and the
        // wrong one comes first.
        put<uint8_t>(attribute, L::kAttrDomain, static_cast<uint8_t>(i == kPositionAttributeIndex ? L::kPositionDomain : 1));
        put<uint8_t>(attribute, L::kAttrType, static_cast<uint8_t>(L::kPositionType));
        put<void*>(attribute, L::kAttrData, i == kPositionAttributeIndex ? positions : bytes(3 * L::kPositionStride));
        put<int64_t>(attribute, L::kAttrCount, i == kPositionAttributeIndex ? totvert : 3);
        put<void*>(vector, static_cast<size_t>(i) * sizeof(void*), attribute);
    }
    put<void*>(storage, L::kAttrArray, vector);
    put<int64_t>(storage, L::kAttrCountAll, kAttributes);
    put<void*>(me, L::kMeshAttributes, storage);
}

namespace {
// Follows mesh, storage and pointer vector to the fixed index, ignoring name, domain and count. It
// therefore works after most faults, but not after noStorage, which clears the first pointer.
char* positionAttribute(const void* mesh) {
    char* storage = get<char*>(mesh, L::kMeshAttributes);
    return get<char*>(get<char*>(storage, L::kAttrArray), kPositionAttributeIndex * sizeof(void*));
}
} // namespace
#endif

// Stores totvert and the pointer without comparing them, so a count that does not match the array,
// or a null array, can be built on purpose. The array is not taken over: one from outside the
// Scene stays the caller's to free, and must outlive its use.
void* Scene::meshRaw(const std::string& name, int32_t totvert, void* positions) {
    void* me = record(L::kMeshSize);
    putName(me, L::kIdName, L::kIdNameSize, name);
    put<int32_t>(me, L::kMeshTotvert, totvert);
    placePositions(me, totvert, positions);
    return me;
}

void* Scene::mesh(const std::string& name, const std::vector<float>& xyz) {
    // Each vertex takes 3 floats: 6 values make 2 vertices, 7 throw. Only the coordinates are
    // copied into each element; when the stride is larger than 12 bytes, the rest stays zero.
    if (xyz.size() % 3) throw std::invalid_argument("positions come in triples");
    size_t n = xyz.size() / 3;
    char* verts = static_cast<char*>(bytes(n * L::kPositionStride));
    for (size_t v = 0; v < n; ++v)
        memcpy(verts + v * L::kPositionStride + L::kPositionCo, &xyz[3 * v], 3 * sizeof(float));
    return meshRaw(name, static_cast<int32_t>(n), verts);
}

void* Scene::object(const std::string& name, void* mesh) {
    void* ob = record(L::kObjectSize);
    putName(ob, L::kIdName, L::kIdNameSize, name);
    put<void*>(ob, L::kObjectData, mesh);
    return ob;
}

void* Scene::lowObject(const std::string& name, void* mesh) {
    void* ob = lowBytes(L::kObjectSize);
    if (!ob) return nullptr;
    putName(ob, L::kIdName, L::kIdNameSize, name);
    put<void*>(ob, L::kObjectData, mesh);
    return ob;
}

void* Scene::ensureKey(void* mesh) {
    void* key = get<void*>(mesh, L::kMeshKey);
    if (!key) {
        key = record(L::kKeySize);
        put<void*>(mesh, L::kMeshKey, key);
    }
    return key;
}

// The count is not compared with the mesh's totvert, so blocks that disagree with the mesh can be
// made. New blocks go to the end, which keeps the order of the calls.
void* Scene::addKeyBlockRaw(void* mesh, int32_t totelem, void* data) {
    void* key = ensureKey(mesh);
    void* kb = record(L::kKeyBlockSize);
    put<int32_t>(kb, L::kKeyBlockTotelem, totelem);
    put<void*>(kb, L::kKeyBlockData, data);
    appendToList(static_cast<char*>(key) + L::kKeyBlock, L::kKeyBlockNext, kb);
    return kb;
}

void* Scene::addKeyBlock(void* mesh, const std::vector<float>& xyz) {
    if (xyz.size() % 3) throw std::invalid_argument("positions come in triples");
    // Key positions are packed, 3 floats per vertex, and not spaced by kPositionStride as mesh
    // positions are.
    return addKeyBlockRaw(mesh, static_cast<int32_t>(xyz.size() / 3), floats(xyz));
}

/* ---- custom properties ---------------------------------------------------- */

void* Scene::properties(void* id) {
    void* root = get<void*>(id, L::kIdProperties);
    if (!root) {
        root = group("");
        put<void*>(id, L::kIdProperties, root);
    }
    return root;
}

// The starting point of the other property builders too: a zeroed record with just its name set.
// No type mark is written, so nothing in the record tells an int from a double or a list.
void* Scene::group(const std::string& name) {
    void* p = record(L::kPropSize);
    putName(p, L::kPropName, L::kPropNameSize, name);
    return p;
}

// The member must not be in a group already, since a record has a single next pointer.
void* Scene::add(void* group, void* member) {
    appendToList(static_cast<char*>(group) + L::kPropGroup, L::kPropNext, member);
    return member;
}

void* Scene::intProp(const std::string& name, int32_t value) {
    void* p = group(name);
    put<int32_t>(p, L::kPropVal, value); /* len stays 0, as the host leaves it */
    return p;
}

void* Scene::doubleProp(const std::string& name, double value) {
    void* p = group(name);
    put<double>(p, L::kPropVal, value); /* len stays 0, as the host leaves it */
    return p;
}

void* Scene::stringProp(const std::string& name, const std::string& text, int32_t bufferSize) {
    void* p = group(name);
    // A zero or negative size still gives a non-null buffer of 0 bytes, while the length field
    // below keeps the size as given, so -1 is stored as -1.
    char* buf = static_cast<char*>(bytes(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0));
    if (bufferSize > 0) {
        // With a size of 4, "abcdef" is stored as "abcd" without a NUL, and "ab" as "ab" followed
        // by zeros. Readers must go by the length, not by a terminator.
        size_t n = text.size() < static_cast<size_t>(bufferSize) ? text.size() : static_cast<size_t>(bufferSize);
        memcpy(buf, text.data(), n);
        if (n < static_cast<size_t>(bufferSize)) buf[n] = 0;
    }
    put<void*>(p, L::kPropPointer, buf);
    put<int32_t>(p, L::kPropLen, bufferSize);
    return p;
}

// Replaces the pointer and length, whatever the record held before. The old array is not freed; it
// remains a block of the Scene and part of its snapshots until the end.
void Scene::setDoubles(void* prop, const std::vector<double>& values) {
    put<void*>(prop, L::kPropPointer, doubles(values));
    put<int32_t>(prop, L::kPropLen, static_cast<int32_t>(values.size()));
}

void* Scene::doubleArray(const std::string& name, const std::vector<double>& values) {
    void* p = group(name);
    setDoubles(p, values);
    return p;
}

void Scene::setList(void* prop, int32_t count) {
    // A negative count reserves no elements but is written to the length as it stands, which
    // allows records with an impossible length.
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    put<void*>(prop, L::kPropPointer, bytes(n * L::kPropStride));
    put<int32_t>(prop, L::kPropLen, count);
}

void* Scene::list(const std::string& name, int32_t count) {
    void* p = group(name);
    setList(p, count);
    return p;
}

void* Scene::positionList(const std::string& name, const std::vector<double>& xyz) {
    if (xyz.size() % 3) throw std::invalid_argument("positions come in triples");
    int32_t n = static_cast<int32_t>(xyz.size() / 3);
    void* l = list(name, n);
    for (int32_t v = 0; v < n; ++v)
        setDoubles(element(l, v), {xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]});
    return l;
}

void* Scene::positionList(const std::string& name, const std::vector<float>& xyz) {
    // Widening float to double is exact, so narrowing the values again gives back the same floats.
    return positionList(name, std::vector<double>(xyz.begin(), xyz.end()));
}

void* Scene::influenceTable(int32_t vertices, int32_t slots, double fill) {
    void* table = list("fWeight", vertices);
    for (int32_t i = 0; i < vertices; ++i) {
        void* entry = element(table, i);
        setList(entry, slots);
        // For 2 vertices and 3 slots this makes one list of 2 entries, two lists of 3 and six
        // arrays of 2 doubles.
        for (int32_t j = 0; j < slots; ++j) setDoubles(element(entry, j), {fill, fill});
    }
    return table;
}

/* ---- fields ----------------------------------------------------------------- */

int32_t addressValue(const void* p) {
    /* In a 32-bit process every address is its own 32-bit value. */
    int64_t a = static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
    // In a 64-bit process 0x7FFFFFFF passes and 0x80000000 throws, because it would come back from
    // the sign-extending conversion as a different address.
    if (a < INT32_MIN || a > INT32_MAX) throw std::invalid_argument("address does not fit a 32-bit partner value");
    return static_cast<int32_t>(a);
}

void* objectMesh(const void* ob) { return get<void*>(ob, L::kObjectData); }
void* meshKey(const void* mesh) { return get<void*>(mesh, L::kMeshKey); }
#if QUORVEL_POSITIONS == QUORVEL_POSITIONS_MVERT
void* meshVerts(const void* mesh) { return get<void*>(mesh, L::kMeshMvert); }
void breakPositions(void* mesh, PositionFault fault) {
    if (fault == PositionFault::noArray) put<void*>(mesh, L::kMeshMvert, nullptr);
}
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_CUSTOMDATA
void* meshVerts(const void* mesh) { return get<void*>(positionLayer(mesh), L::kCdLayerData); }
void breakPositions(void* mesh, PositionFault fault) {
    char* data = static_cast<char*>(mesh) + L::kMeshVdata;
    char* layer = positionLayer(mesh);
    switch (fault) {
    case PositionFault::noArray: put<void*>(layer, L::kCdLayerData, nullptr); break;
    case PositionFault::noStorage: put<void*>(data, L::kCdLayers, nullptr); break;
    case PositionFault::otherName: putName(layer, L::kCdLayerName, L::kCdLayerNameSize, "qv_other"); break;
    // Adds 2 because type + 1 is already the type of the third layer.
    case PositionFault::otherType: put<int32_t>(layer, L::kCdLayerType, static_cast<int32_t>(L::kPositionType) + 2); break;
    case PositionFault::noTypeEntry: put<int32_t>(data, L::kCdTypemap + 4 * L::kPositionType, -1); break;
    // kLayers is one past the last index: with 3 layers, the entry says 3 where 2 is the highest.
    case PositionFault::typeEntryPastEnd: put<int32_t>(data, L::kCdTypemap + 4 * L::kPositionType, kLayers); break;
    case PositionFault::otherCount: break; /* the layers keep no count of their own */
    }
}
#elif QUORVEL_POSITIONS == QUORVEL_POSITIONS_ATTRIBUTES
void* meshVerts(const void* mesh) { return get<void*>(positionAttribute(mesh), L::kAttrData); }
void breakPositions(void* mesh, PositionFault fault) {
    char* attribute = positionAttribute(mesh);
    switch (fault) {
    case PositionFault::noArray: put<void*>(attribute, L::kAttrData, nullptr); break;
    case PositionFault::noStorage: put<void*>(mesh, L::kMeshAttributes, nullptr); break;
    // Shortens the stored length by one and leaves the characters alone, so a comparison that
    // honours the length sees a different name.
    case PositionFault::otherName: put<size_t>(attribute, L::kAttrNameLength, L::kPositionLayerLength - 1); break;
    case PositionFault::otherType: put<uint8_t>(attribute, L::kAttrType, static_cast<uint8_t>(L::kPositionType + 1)); break;
    case PositionFault::noTypeEntry: put<uint8_t>(attribute, L::kAttrDomain, static_cast<uint8_t>(L::kPositionDomain + 1)); break;
    case PositionFault::typeEntryPastEnd: {
        char* storage = get<char*>(mesh, L::kMeshAttributes);
        // A count equal to the attribute's index ends the vector just before it: only the decoy at
        // index 0 remains counted.
        put<int64_t>(storage, L::kAttrCountAll, kPositionAttributeIndex);
        break;
    }
    case PositionFault::otherCount:
        put<int64_t>(attribute, L::kAttrCount, get<int64_t>(attribute, L::kAttrCount) + 1);
        break;
    }
}
#endif
void setMeshVertCount(void* mesh, int32_t totvert) { put<int32_t>(mesh, L::kMeshTotvert, totvert); }
void* idProperties(const void* id) { return get<void*>(id, L::kIdProperties); }
void setIdProperties(void* id, void* group) { put<void*>(id, L::kIdProperties, group); }

int32_t keyBlockCount(const void* kb) { return get<int32_t>(kb, L::kKeyBlockTotelem); }
float* keyBlockData(const void* kb) { return get<float*>(kb, L::kKeyBlockData); }

void* propPointer(const void* prop) { return get<void*>(prop, L::kPropPointer); }
void setPropPointer(void* prop, void* pointer) { put<void*>(prop, L::kPropPointer, pointer); }
int32_t propLen(const void* prop) { return get<int32_t>(prop, L::kPropLen); }
void setPropLen(void* prop, int32_t len) { put<int32_t>(prop, L::kPropLen, len); }
int32_t propInt(const void* prop) { return get<int32_t>(prop, L::kPropVal); }
void setPropInt(void* prop, int32_t value) { put<int32_t>(prop, L::kPropVal, value); }
std::string propName(const void* prop) {
    const char* n = static_cast<const char*>(prop) + L::kPropName;
    // Stops at the field size, so a name that fills the field without a NUL is still read within
    // its bounds.
    return std::string(n, strnlen(n, L::kPropNameSize));
}
void setPropName(void* prop, const std::string& name) { putName(prop, L::kPropName, L::kPropNameSize, name); }

// k must lie from 0 to the length minus 1. The elements are records in one array, found by stride
// and not through next pointers, so this does not walk the members of a group.
void* element(const void* list, int32_t k) {
    return static_cast<char*>(propPointer(list)) + static_cast<size_t>(k) * L::kPropStride;
}
double value(const void* prop, int32_t k) {
    return get<double>(propPointer(prop), static_cast<size_t>(k) * sizeof(double));
}
// Writes to the array the pointer refers to at this moment, so properties sharing an array all see
// the change.
void setValue(void* prop, int32_t k, double v) {
    put<double>(propPointer(prop), static_cast<size_t>(k) * sizeof(double), v);
}

} // namespace host

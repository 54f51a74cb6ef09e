/*
** What a fuzz input describes: meshes with vertex arrays and shape-key
** blocks, objects, custom-property trees on both, and a sequence of export
** calls with their arguments.  One description, two directions: visit()
** with a Reader draws every choice from the fuzzer's bytes (through
** FuzzedDataProvider); visit() with a Writer turns a description built in
** code back into bytes that decode to it, which is how the seed corpus is
** made.
**
** The tree keeps the host's promises and nothing more.  Every count the
** library cannot check against its storage (Mesh.totvert against the
** vertex array, KeyBlock.totelem against the data, IDProperty.len against
** the elements, values or bytes behind it) is at most what was allocated;
** it may be smaller, zero or negative, and the storage may be null.  And a
** property the library reads as a list (or as a list's values) has storage
** of that kind: which ones those are follows from its name and parent, see
** roleOf().  Everything else is free: names at the wrong level, duplicate
** names, stored values that are NaN, infinite, fractional or out of range,
** strings with or without terminator, indexes and counts of any value.
*/
#ifndef QUORVEL_FUZZ_MODEL_H
#define QUORVEL_FUZZ_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace fz {

/* ---- the two directions ---------------------------------------------------- */

class Reader {
public:
    static constexpr bool kReading = true;
    Reader(const uint8_t* data, size_t size) : fdp_(data, size) {}
    template <typename T> void range(T& v, T lo, T hi) { v = fdp_.ConsumeIntegralInRange<T>(lo, hi); }

private:
    FuzzedDataProvider fdp_;
};

/* Emits, for each value, the bytes FuzzedDataProvider consumes for that
** range (taken from the end of the data, most significant first), so that
** decoding the result gives the same values in the same order. */
class Writer {
public:
    static constexpr bool kReading = false;
    template <typename T> void range(T& v, T lo, T hi) {
        uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        uint64_t value = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
        if (value > span) abort(); /* a seed outside the range it is read with */
        int count = 0;
        for (size_t offset = 0; offset < sizeof(T) * 8 && (span >> offset) > 0; offset += 8) ++count;
        for (int i = count - 1; i >= 0; --i) tail_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(tail_.rbegin(), tail_.rend()); }

private:
    std::vector<uint8_t> tail_; /* in the order they are consumed */
};

/* ---- numbers ------------------------------------------------------------------
** A number is a pick from a table of values that matter (per domain), a
** small integer, or raw bits. */
struct Num {
    uint8_t pick = 0;
    uint64_t bits = 0;
};
constexpr uint8_t kRawPick = 240;
constexpr uint8_t kSmallPick = 128; /* kSmallPick + s is the integer s - 16 */

inline Num small(int s) { return Num{static_cast<uint8_t>(kSmallPick + s + 16), 0}; }
inline Num raw(uint64_t bits) { return Num{kRawPick, bits}; }

float coordinate(const Num& n);   /* vertex and key-block floats */
double position(const Num& n);   /* doubles of rest positions and saved sets */
double storedIndex(const Num& n); /* value 0 of an influence */
double storedWeight(const Num& n);
int32_t integer(const Num& n);    /* counts, indexes, K, int properties */

/* Picks for table entries the seeds use by name. */
namespace pick {
constexpr uint8_t kNaN = 0, kInf = 1, kNegInf = 2;
}

/* ---- names ----------------------------------------------------------------- */
struct Name {
    uint8_t pick = 0;            /* an entry of kKeys, or custom, or 64 bytes with no terminator */
    std::vector<uint8_t> custom; /* up to 63 bytes, zeros allowed */
};
extern const char* const kKeys[];
extern const uint8_t kKeyCount;
constexpr uint8_t kCustomName = 250;
constexpr uint8_t kFullName = 251;
uint8_t keyPick(const char* key); /* the pick of a key of kKeys */
std::string nameBytes(const Name& n, size_t field); /* what goes into a name field */

/* ---- custom properties ------------------------------------------------------ */
enum Kind : uint8_t { kGroup, kInt, kDouble, kString, kDoubles, kList, kPositions, kInfluences, kKinds };

/* How the library may read a property, from its name and parent: the
** storage kinds it can take without breaking the host's promises. */
enum Role : uint8_t {
    kFree,         /* read at most as text or a value: any kind */
    kRoot,         /* an ID.properties group */
    kMainGroup,    /* f_oA */
    kGuestGroup,   /* f_oS */
    kSavedSets,    /* Mesh */
    kListOfValues, /* fVerts, test, a saved set, an influence-table entry */
    kListOfLists,  /* the influence table */
    kValues,       /* an element of a list of values */
    kPartner,      /* oS: its value is an object address, 0 or a live object */
};
Role roleOf(Role parent, const std::string& name, bool firstActive);

/* A count stored next to storage: as allocated, smaller, or a fixed value
** no larger than the storage (any value when there is no storage). */
struct Len {
    uint8_t mode = 0; /* 0 as allocated, 1 smaller by `arg`, 2 integer(value) */
    uint8_t arg = 1;
    Num value;
};
int32_t lenFor(const Len& len, int64_t allocated, bool nullStorage);

struct Triple {         /* one element of a position list */
    uint8_t defect = 0; /* 0-3 whole; 4 null values; 5 two values; 6 len 2 over three; 7 four values */
    Num v[3];
};
struct Slot {           /* one influence */
    uint8_t defect = 0; /* 0-3 whole; 4 null values; 5 one value; 6 three values */
    Num index, weight;
};
struct Entry {          /* one guest vertex of an influence table */
    uint8_t defect = 0; /* 0-3 whole; 4 null storage; 5 len one short; 6 len 0 */
    std::vector<Slot> slots;
};

struct Prop {
    Name name;
    Kind kind = kGroup;
    Role role = kFree;          /* derived while visiting, never encoded */
    Num value;                  /* kInt: integer(); kDouble: position() */
    uint8_t partner = 0;        /* kPartner: 0 none, 1..4 object, 5 the meshless object */
    bool nullStorage = false;
    Len len;
    std::vector<uint8_t> text;  /* kString: bytes, then a terminator and slack if asked */
    bool terminated = true;
    uint8_t slack = 0;
    std::vector<Num> values;    /* kDoubles */
    std::vector<Prop> children; /* kGroup members, kList elements */
    std::vector<Triple> triples;
    std::vector<Entry> entries;
};

/* ---- datablocks -------------------------------------------------------------- */
struct Vec3 {
    Num c[3];
};
struct Block {
    bool nullData = false;
    std::vector<Vec3> positions;
    Len totelem;
};
struct MeshSpec {
    Name name;
    bool nullVerts = false;
    std::vector<Vec3> verts;
    Len totvert;
    bool hasKey = false;
    std::vector<Block> blocks;
    bool hasProps = false;
    Prop root;
};
struct ObjectSpec {
    Name name;
    int8_t mesh = -1; /* index into the meshes, -1 none */
    bool hasProps = false;
    Prop root;
};

/* ---- calls --------------------------------------------------------------------- */
enum Export : uint8_t {
    kMeshChanged = 1, kKeyPosition, kVertexPosition, kDistance, kVertexCount, kPartnerAddress,
    kResetCount, kPrintPartnerName, kPrintKeyBlock, kPrintTestList, kApplyWeights,
    kWriteKeyPosition, kApplySavedSet, kRecordCount, kBindWeights,
};
/* An object argument: 0-3 an object (null past the last), 4 null, 5 the
** object without mesh data. */
constexpr uint8_t kNullObject = 4;
constexpr uint8_t kMeshlessObject = 5;

struct Call {
    uint8_t op = 0;   /* index into the target's exports */
    uint8_t ob = 0, ob2 = 0;
    Num a, b, c;
    uint8_t points = 0; /* bit 0: first point null, bit 1: second point null */
    Vec3 p, q;
    uint8_t failAt = 0; /* binding: 0 no failure, else the failAt-th allocation fails */
    uint8_t fill = 0;   /* binding: what fresh scratch memory holds */
};

struct Input {
    std::vector<MeshSpec> meshes;
    std::vector<ObjectSpec> objects;
    std::vector<Call> calls;
};

/* The exports a target calls; Call::op indexes this list. */
struct Exports {
    const Export* list;
    uint8_t count;
};

/* Limits that keep one input fast. */
constexpr size_t kMaxMeshes = 3, kMaxObjects = 4, kMaxCalls = 8;
constexpr size_t kMaxVerts = 40, kMaxBlocks = 4, kMaxChildren = 8, kMaxElements = 40;
constexpr size_t kMaxSlots = 12, kMaxValues = 8, kMaxText = 72, kMaxDepth = 5;
constexpr int kNodeBudget = 400;

void decode(const uint8_t* data, size_t size, const Exports& ex, Input& in);
std::vector<uint8_t> encode(const Input& in, const Exports& ex);

} // namespace fz

#endif

/*
** Weight application: the guest's key block gets, for every guest vertex,
** its rest position plus the weighted displacements of its main vertices
** from their rest positions to the main key block:
**
**   guest[i] = rest[i] + sum over slots j of w(i,j) * (mainKey[k] - mainRest[k])
**
** Pass 1 writes every rest position, pass 2 adds the displacements in slot
** order, one float operation at a time; a different order gives different
** floats.  A NaN is stored as the one NaN of definedNaN (fields.h), so
** that which operand's NaN an addition passes on cannot show.  Nothing of
** the binding record is ever written.
*/
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ahead.h"
#include "config.h"
#include "environment.h"
#include "property_names.h"
#include "layout.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "fields.h"
#include "scratch.h"

#if QUORVEL_HUGE_PAGES
#include <sys/mman.h>
#endif

using namespace quorvel;

namespace {

/* A stored main vertex index, truncated toward zero; -1 for a value that
** is not a number or whose truncation leaves the 32-bit range. */
int32_t indexFromDouble(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return -1;
    return static_cast<int32_t>(value);
}

struct BindingRecord {
    void* mainGroup = nullptr;
    void* mainRest = nullptr;
    void* guestRest = nullptr;
    void* table = nullptr;
};

/* The parts of the binding record, looked up once per call; all of them
** missing unless both objects have custom properties. */
BindingRecord findBindingRecord(const void* guestOb, const void* mainOb) {
    BindingRecord r;
    void* mainRoot = idProperties(mainOb);
    void* guestRoot = idProperties(guestOb);
    if (!mainRoot || !guestRoot) return r;
    r.mainGroup = findMember(mainRoot, property::kMainGroup);
    r.mainRest = findMember(findMember(mainRoot, property::kMainGroup), property::kRestPositions);
    void* guestGroup = findMember(guestRoot, property::kGuestGroup);
    r.guestRest = findMember(guestGroup, property::kRestPositions);
    r.table = findMember(guestGroup, property::kWeights);
    return r;
}

void writeRestPositions(void* guestData, int32_t m, const void* guestRest) {
    for (int32_t i = 0; i < m; ++i) {
        void* rest = elementValues(listElement(guestRest, i), 3);
        if (!rest) continue;
        for (int a = 0; a < 3; ++a)
            storeKeyFloat(guestData, 3 * static_cast<int64_t>(i) + a,
                          definedNaN(static_cast<float>(loadValue(rest, a))));
    }
}

/* ---- the main displacements, gathered ---------------------------------------
** Per influence pass 2 reads three host records of the main vertex it
** names, in no order: the rest element, its doubles and the key floats,
** each on a page of its own.  From a few million vertices on, those pages'
** translations no longer stay in the caches and every read waits for a
** page walk from memory: read so, the pass takes 13 times as long at 4M
** vertices as at 1M.  So where the influences are not few beside the main
** vertices, pass 2 first takes every main vertex's displacement, key
** minus rest, the very subtractions of addInfluence, walking the main
** records in the order they lie, into one table of 16 bytes a vertex; an
** influence then reads one place of it.  The floats are the same: the same operations on the
** same operands, done earlier.  That holds while pass 2 changes none of
** the main records: it writes only the guest key block, so the table is
** not taken when that shares bytes with the main key block (one block as
** guest and main); nor when the heap refuses it. */
struct MainDisplacement {
    float d[3];
    uint32_t present; /* the rest element and its values are there */
};
static_assert(sizeof(MainDisplacement) == 16, "a displacement is one aligned block of 16 bytes");

struct MainShape {
    const void* data;  /* main key block floats */
    int32_t count;     /* its positions */
    const void* rest;  /* f_oA/fVerts, or null */
    const MainDisplacement* gathered; /* count of them, or null */
};

/* Main vertex k's key position minus its rest position, as pass 2 adds it;
** false, with d left as it was, when its rest element or values are absent. */
QUORVEL_ALWAYS_INLINE bool readDisplacement(const MainShape& main, int32_t k, float d[3]) {
    void* rest = elementValues(listElement(main.rest, k), 3);
    if (!rest) return false;
    for (int a = 0; a < 3; ++a) {
        float r = static_cast<float>(loadValue(rest, a));
        d[a] = loadKeyFloat(main.data, 3 * static_cast<int64_t>(k) + a) - r;
    }
    return true;
}

/* Whether the table pays: each of the m × K influences saves some page
** walks, the table costs a walk over every main vertex in order. */
bool gatheringPays(const MainShape& main, int32_t m, int32_t K) {
    return main.rest && main.count > 0 && K > 0 && m > 0 && 4 * static_cast<int64_t>(m) * K >= main.count;
}

bool sharesBytes(const void* a, uint64_t aBytes, const void* b, uint64_t bBytes) {
    uint64_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + bBytes && b0 < a0 + aBytes;
}

/* The table is read at random: at 4M vertices it is 64 MB, and on pages of
** 4 KB most of its reads would wait for a page walk again.  Where the
** kernel gives huge pages on request it is asked for them (the block
** aligned to one, its tail rounded up to a whole one). */
#if QUORVEL_HUGE_PAGES
constexpr size_t kHugePage = size_t(2) << 20;
#endif

void* allocRandomTable(int32_t count) {
    const uint64_t bytes = tableBytes(TableShape{count, 1, sizeof(MainDisplacement)});
#if QUORVEL_HUGE_PAGES
    if (bytes == kScratchTooLarge || bytes > SIZE_MAX - kHugePage) return nullptr;
    const size_t whole = (static_cast<size_t>(bytes) + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, whole) != 0) return nullptr;
    madvise(block, whole, MADV_HUGEPAGE); /* a hint: refused, the pages are small */
    return block;
#else
    return bytes == kScratchTooLarge ? nullptr : malloc(static_cast<size_t>(bytes));
#endif
}

/* The table for pass 2, or null where it goes to the host records. */
MainDisplacement* gatherDisplacements(const MainShape& main, const void* guestData, int32_t m, int32_t K) {
    if (!gatheringPays(main, m, K)) return nullptr;
    if (sharesBytes(guestData, 3 * sizeof(float) * static_cast<uint64_t>(m), main.data,
                    3 * sizeof(float) * static_cast<uint64_t>(main.count)))
        return nullptr;
    auto* table = static_cast<MainDisplacement*>(allocRandomTable(main.count));
    if (!table) return nullptr;
    constexpr int32_t kAhead = 8;
    for (int32_t k = 0; k < main.count; ++k) {
        if (k + kAhead < main.count) {
            const void* ahead = elementValues(listElement(main.rest, k + kAhead), 3);
            if (ahead) prefetchSpan(ahead, 3 * layout::kDoubleStride);
        }
        MainDisplacement& g = table[k];
        g.present = readDisplacement(main, k, g.d);
    }
    return table;
}

/* Adds one influence of guest vertex i; an influence that names no main
** vertex present in both the rest positions and the key block adds nothing. */
QUORVEL_ALWAYS_INLINE void addInfluence(Report& report, void* guestData, int32_t i, const void* influence,
                                        const MainShape& main) {
    int32_t index = indexFromDouble(loadValue(influence, 0));
    double stored = loadValue(influence, 1);
    float weight = static_cast<float>(stored);
#if QUORVEL_APPLY_WEIGHT_LINES
    reportLine<msg::kApplyWeight>(report, printable(stored), printable(weight));
#else
    (void)report;
#endif
    if (index < 0 || index >= main.count) return;
    float displacement[3];
    if (main.gathered) {
        const MainDisplacement& gathered = main.gathered[index];
        if (!gathered.present) return;
        for (int a = 0; a < 3; ++a) displacement[a] = gathered.d[a];
    } else if (!readDisplacement(main, index, displacement)) {
        return;
    }
    for (int a = 0; a < 3; ++a) {
        int64_t g = 3 * static_cast<int64_t>(i) + a;
        float t = displacement[a] * weight;
        storeKeyFloat(guestData, g, loadKeyFloat(guestData, g) + t);
    }
}

/* How many of the first K influences of a vertex's list can be present:
** past the end of its elements every one is absent and adds nothing, so
** the slots are walked no further, however large K is. */
int32_t presentSlots(const void* influences, int32_t K) {
    if (!propPointer(influences)) return 0;
    int32_t len = propLen(influences);
    return len < K ? len : K;
}

/* The slots pass 2 walks for guest vertex i, and its influence list:
** kAbsentElement when the vertex's rest element or list is absent (the
** pass says so), 0 when its rest values or the main rest positions are
** (every influence of the vertex is passed over, silently), else the
** present ones.  The walk ahead takes the same decision from here. */
constexpr int32_t kAbsentElement = -1;
int32_t walkedSlots(const BindingRecord& r, const MainShape& main, int32_t i, int32_t K, const void** influences) {
    void* rest = listElement(r.guestRest, i);
    *influences = listElement(r.table, i);
    if (!rest || !*influences) return kAbsentElement;
    if (!elementValues(rest, 3) || !main.rest) return 0;
    int32_t slots = presentSlots(*influences, K);
    return slots > 0 ? slots : 0; /* a negative K walks nothing, and says nothing */
}

/* ---- looking ahead ----------------------------------------------------------
** Pass 2 reads, per influence, records the host scattered over memory: the
** influence's record and values (in guest order, near one another), then,
** at the main vertex it names (in no order at all), that vertex's rest
** position record, its three doubles and its key block floats.  Each is a
** cache miss that the next depends on, and the addition waits for all of
** them.  So the pass walks the same influences a few steps ahead of itself
** and asks for each record in turn, a stage at a time: the influence's
** record, then its values, then the main vertex's rest record and key
** floats, then the rest doubles; each stage reads only what the stage
** before fetched and the next needs.
**
** The walk ahead only asks for memory: the addition reads every record
** again itself, with its own tests, so what the host's records hold (and
** what the additions write into the guest key) is read in the order the
** pass always read it.  It follows exactly the tests the pass makes
** (listElement, elementValues, the index's range), so it never loads
** through an absent element or values or outside a host array; a prefetch
** never faults, whatever its address.  With the gathered displacements the
** main vertex's stage asks for its place in the table instead, and the
** last stage has nothing left to ask for. */

/* How many slot positions ahead each stage works. */
constexpr uint32_t kAheadRestValues = 8;
constexpr uint32_t kAheadMainVertex = 16;
constexpr uint32_t kAheadValues = 24;
constexpr uint32_t kAheadRecord = 32;
constexpr uint32_t kRing = 64; /* a power of two above kAheadRecord */
constexpr int32_t kAheadVertices = 4; /* guest vertices ahead of the walk */

struct LookAhead {
    const BindingRecord* r;
    const MainShape* main;
    int32_t m, K;
    int32_t i;       /* the next guest vertex the walk enters */
    int32_t j;       /* the next slot of the vertex it is in */
    int32_t slots;   /* the slots walked of that vertex */
    const void* influences;
    uint32_t pushed; /* slot positions the walk has reached */
    /* per slot position, what the last stage left for the next: an
    ** influence record, then its values, then a main rest record; null
    ** once a test fails */
    const void* at[kRing];
};

/* The next slot position's influence record, in the order of pass 2;
** null past the last. */
const void* nextInfluence(LookAhead& a) {
    while (a.j >= a.slots) {
        if (a.i >= a.m) return nullptr;
        /* the walk's own tests read a vertex's two element records: asked
        ** for a few vertices before it reaches them */
        if (a.m - a.i > kAheadVertices) { /* no sum that could pass the int range */
            const void* rest = listElement(a.r->guestRest, a.i + kAheadVertices);
            const void* influences = listElement(a.r->table, a.i + kAheadVertices);
            if (rest) prefetchElement(rest);
            if (influences) prefetchElement(influences);
        }
        int32_t slots = walkedSlots(*a.r, *a.main, a.i++, a.K, &a.influences);
        a.slots = slots > 0 ? slots : 0;
        a.j = 0;
    }
    return listElement(a.influences, a.j++);
}

/* One slot position further: each stage takes the position its distance
** ahead of the pass. */
QUORVEL_ALWAYS_INLINE void stepAhead(LookAhead& a) {
    const void* record = nextInfluence(a);
    if (record) prefetchElement(record);
    uint32_t h = a.pushed++;
    a.at[h % kRing] = record;

    if (h >= kAheadRecord - kAheadValues) {
        const void*& slot = a.at[(h - (kAheadRecord - kAheadValues)) % kRing];
        const void* values = elementValues(slot, 2);
        if (values) prefetchSpan(values, 2 * layout::kDoubleStride);
        slot = values;
    }
    if (h >= kAheadRecord - kAheadMainVertex) {
        const void*& slot = a.at[(h - (kAheadRecord - kAheadMainVertex)) % kRing];
        const void* rest = nullptr;
        if (slot) {
            int32_t index = indexFromDouble(loadValue(slot, 0));
            const bool namesVertex = index >= 0 && index < a.main->count;
            if (namesVertex && a.main->gathered) {
                QUORVEL_PREFETCH(a.main->gathered + index); /* aligned: one cache line */
            } else if (namesVertex) {
                rest = listElement(a.main->rest, index);
                if (rest) prefetchElement(rest);
                prefetchSpan(bytesAt(a.main->data, 3 * sizeof(float) * static_cast<size_t>(index)), 3 * sizeof(float));
            }
        }
        slot = rest;
    }
    if (h >= kAheadRecord - kAheadRestValues) {
        const void* rest = elementValues(a.at[(h - (kAheadRecord - kAheadRestValues)) % kRing], 3);
        if (rest) prefetchSpan(rest, 3 * layout::kDoubleStride);
    }
}

/* Its lines (one per influence in quorvel64) go through a Report. */
void addDisplacements(void* guestData, int32_t m, const BindingRecord& r, MainShape main, int32_t K) {
    MainDisplacement* gathered = gatherDisplacements(main, guestData, m, K);
    main.gathered = gathered;
    Report report;
    beginReport(report);
    LookAhead ahead;
    ahead.r = &r;
    ahead.main = &main;
    ahead.m = m;
    ahead.K = K;
    ahead.i = 0;
    ahead.j = 0;
    ahead.slots = 0;
    ahead.influences = nullptr;
    ahead.pushed = 0;
    for (uint32_t p = 0; p < kAheadRecord; ++p) stepAhead(ahead);
    for (int32_t i = 0; i < m; ++i) {
        const void* influences;
        int32_t slots = walkedSlots(r, main, i, K, &influences);
        if (slots == kAbsentElement) reportLine<msg::kApplyNoElement>(report);
        for (int32_t j = 0; j < slots; ++j) {
            stepAhead(ahead);
            void* influence = elementValues(listElement(influences, j), 2);
            if (influence) addInfluence(report, guestData, i, influence, main);
        }
        /* A NaN stays a NaN through every later addition, so the vertex's
        ** floats are made the one NaN once its slots are added: where
        ** slots were walked, pass 1 wrote its rest position. */
        if (slots > 0)
            for (int a = 0; a < 3; ++a) {
                int64_t g = 3 * static_cast<int64_t>(i) + a;
                storeKeyFloat(guestData, g, definedNaN(loadKeyFloat(guestData, g)));
            }
    }
    endReport(report);
    free(gathered);
}

QUORVEL_OPAQUE void applyWeights(void* guestOb, int32_t guestKeyIndex, void* mainOb, int32_t mainKeyIndex,
                                 int32_t influenceCount) {
    void* mainBlock = findKeyBlock(mainOb, mainKeyIndex);
    void* guestBlock = findKeyBlock(guestOb, guestKeyIndex);
    void* mainData = keyBlockData(mainBlock);
    void* guestData = keyBlockData(guestBlock);
    /* A block without data is as good as none: there is nothing to follow. */
    if (!mainOb || !guestOb || !mainData || !guestData) {
        say(msg::kApplyNoKeyBlock);
        return;
    }
    Text guestName = idNameText(guestOb);
    Text mainName = idNameText(mainOb);
    say(msg::kApplyNames, guestName.len, guestName.bytes, mainName.len, mainName.bytes);

    int32_t m = iΔΔ返回网点数(guestOb);
    if (keyBlockCount(guestBlock) < m) m = keyBlockCount(guestBlock);

    BindingRecord r = findBindingRecord(guestOb, mainOb);
    /* The main's name again once both have properties, whatever the
    ** lookups found. */
    if (idProperties(mainOb) && idProperties(guestOb)) say(msg::kApplyMainName, mainName.len, mainName.bytes);
    if (!r.guestRest || !r.table || !r.mainGroup) {
        say(msg::kApplyNoRecord);
        return;
    }
    MainShape main{mainData, keyBlockCount(mainBlock), r.mainRest, nullptr};
    writeRestPositions(guestData, m, r.guestRest);
    addDisplacements(guestData, m, r, main, influenceCount);
}

} // namespace

void ΔΔ执行权重(void* guestOb, int32_t guestKeyIndex, void* mainOb, int32_t mainKeyIndex,
               int32_t influenceCount) {
    DefinedEnvironment environment;
    applyWeights(guestOb, guestKeyIndex, mainOb, mainKeyIndex, influenceCount);
}

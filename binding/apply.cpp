/*
** Weight application: the guest's key block gets, for every guest vertex,
** its rest position plus the weighted displacements of its main vertices
** from their rest positions to the main key block:
**
**   guest[i] = rest[i] + sum over slots j of w(i,j) * (mainKey[k] - mainRest[k])
**
** Pass 1 writes every rest position, pass 2 adds the displacements in slot
** order, one float operation at a time; a different order gives different
** floats.  A NaN is stored as the one NaN of definedNaN (record.h), so
** that which operand's NaN an addition passes on cannot show.  Nothing of
** the binding record is ever written.
*/
#include <stdio.h>

#include "ahead.h"
#include "config.h"
#include "environment.h"
#include "keys.h"
#include "layout.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "record.h"

using namespace quorvel;

namespace {

/* A stored main vertex index, truncated toward zero; -1 for a value that
** is not a number or whose truncation leaves the 32-bit range. */
int32_t indexFromDouble(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return -1;
    return static_cast<int32_t>(value);
}

struct Record {
    void* mainGroup = nullptr;
    void* mainRest = nullptr;
    void* guestRest = nullptr;
    void* table = nullptr;
};

/* The parts of the binding record, looked up once per call; all of them
** missing unless both objects have custom properties. */
Record findRecord(const void* guestOb, const void* mainOb) {
    Record r;
    void* mainRoot = idProperties(mainOb);
    void* guestRoot = idProperties(guestOb);
    if (!mainRoot || !guestRoot) return r;
    r.mainGroup = findMember(mainRoot, key::kMainGroup);
    r.mainRest = findMember(findMember(mainRoot, key::kMainGroup), key::kRestPositions);
    void* guestGroup = findMember(guestRoot, key::kGuestGroup);
    r.guestRest = findMember(guestGroup, key::kRestPositions);
    r.table = findMember(guestGroup, key::kWeights);
    return r;
}

void writeRestPositions(void* guestData, int32_t n, const void* guestRest) {
    for (int32_t i = 0; i < n; ++i) {
        void* rest = elementValues(listElement(guestRest, i), 3);
        if (!rest) continue;
        for (int a = 0; a < 3; ++a)
            storeKeyFloat(guestData, 3 * static_cast<int64_t>(i) + a,
                          definedNaN(static_cast<float>(loadValue(rest, a))));
    }
}

struct MainShape {
    const void* data;  /* main key block floats */
    int32_t count;     /* its positions */
    const void* rest;  /* f_oA/fVerts, or null */
};

/* Adds one influence of guest vertex i; an influence that names no main
** vertex present in both the rest positions and the key block adds nothing. */
QUORVEL_ALWAYS_INLINE void addInfluence(Report& report, void* guestData, int32_t i, const void* influence,
                                        const MainShape& main) {
    int32_t index = indexFromDouble(loadValue(influence, 0));
    double stored = loadValue(influence, 1);
    float weight = static_cast<float>(stored);
#if QUORVEL_WIDE
    reportLine(report, msg::kApplyWeight, printable(stored), printable(weight));
#else
    (void)report;
#endif
    if (index < 0 || index >= main.count) return;
    void* rest = elementValues(listElement(main.rest, index), 3);
    if (!rest) return;
    for (int a = 0; a < 3; ++a) {
        int64_t g = 3 * static_cast<int64_t>(i) + a;
        float r = static_cast<float>(loadValue(rest, a));
        float t = loadKeyFloat(main.data, 3 * static_cast<int64_t>(index) + a) - r;
        t = t * weight;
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
int32_t walkedSlots(const Record& r, const MainShape& main, int32_t i, int32_t K, const void** influences) {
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
** never faults, whatever its address. */

/* How many slot positions ahead each stage works. */
constexpr uint32_t kAheadRestValues = 6;
constexpr uint32_t kAheadMainVertex = 12;
constexpr uint32_t kAheadValues = 18;
constexpr uint32_t kAheadRecord = 24;
constexpr uint32_t kRing = 32; /* a power of two above kAheadRecord */

struct LookAhead {
    const Record* r;
    const MainShape* main;
    int32_t n, K;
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
        if (a.i >= a.n) return nullptr;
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
            if (index >= 0 && index < a.main->count) {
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
void addDisplacements(void* guestData, int32_t n, const Record& r, const MainShape& main, int32_t K) {
    Report report;
    beginReport(report);
    LookAhead ahead;
    ahead.r = &r;
    ahead.main = &main;
    ahead.n = n;
    ahead.K = K;
    ahead.i = 0;
    ahead.j = 0;
    ahead.slots = 0;
    ahead.influences = nullptr;
    ahead.pushed = 0;
    for (uint32_t p = 0; p < kAheadRecord; ++p) stepAhead(ahead);
    for (int32_t i = 0; i < n; ++i) {
        const void* influences;
        int32_t slots = walkedSlots(r, main, i, K, &influences);
        if (slots == kAbsentElement) reportLine(report, msg::kApplyNoElement);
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

    int32_t n = iΔΔ返回网点数(guestOb);
    if (keyBlockCount(guestBlock) < n) n = keyBlockCount(guestBlock);

    Record r = findRecord(guestOb, mainOb);
    /* The main's name again once both have properties, whatever the
    ** lookups found. */
    if (idProperties(mainOb) && idProperties(guestOb)) say(msg::kApplyMainName, mainName.len, mainName.bytes);
    if (!r.guestRest || !r.table || !r.mainGroup) {
        say(msg::kApplyNoRecord);
        return;
    }
    MainShape main{mainData, keyBlockCount(mainBlock), r.mainRest};
    writeRestPositions(guestData, n, r.guestRest);
    addDisplacements(guestData, n, r, main, influenceCount);
}

} // namespace

void ΔΔ执行权重(void* guestOb, int32_t guestKeyIndex, void* mainOb, int32_t mainKeyIndex,
               int32_t influenceCount) {
    DefinedEnvironment environment;
    applyWeights(guestOb, guestKeyIndex, mainOb, mainKeyIndex, influenceCount);
}

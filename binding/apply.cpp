/*
** Weight application: the guest's key block gets, for every guest vertex,
** its rest position plus the weighted displacements of its main vertices
** from their rest positions to the main key block:
**
**   guest[i] = rest[i] + sum over slots j of w(i,j) * (mainKey[k] - mainRest[k])
**
** Pass 1 writes every rest position, pass 2 adds the displacements in slot
** order, one float operation at a time; a different order gives different
** floats.  Nothing of the binding record is ever written.
*/
#include <stdio.h>

#include "keys.h"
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
            storeKeyFloat(guestData, 3 * static_cast<int64_t>(i) + a, static_cast<float>(loadValue(rest, a)));
    }
}

struct MainShape {
    const void* data;  /* main key block floats */
    int32_t count;     /* its positions */
    const void* rest;  /* f_oA/fVerts, or null */
};

/* Adds one influence of guest vertex i; an influence that names no main
** vertex present in both the rest positions and the key block adds nothing. */
void addInfluence(Report& report, void* guestData, int32_t i, const void* influence, const MainShape& main) {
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

/* Its lines (one per influence in quorvel64) go through a Report. */
void addDisplacements(void* guestData, int32_t n, const Record& r, const MainShape& main, int32_t K) {
    Report report;
    beginReport(report);
    for (int32_t i = 0; i < n; ++i) {
        void* rest = listElement(r.guestRest, i);
        void* influences = listElement(r.table, i);
        if (!rest || !influences) {
            reportLine(report, msg::kApplyNoElement);
            continue;
        }
        /* Without its rest values or the main rest positions every
        ** influence of the vertex is passed over, silently. */
        if (!elementValues(rest, 3) || !main.rest) continue;
        int32_t slots = presentSlots(influences, K);
        for (int32_t j = 0; j < slots; ++j) {
            void* influence = elementValues(listElement(influences, j), 2);
            if (influence) addInfluence(report, guestData, i, influence, main);
        }
    }
    endReport(report);
}

} // namespace

void ΔΔ执行权重(void* guestOb, int32_t guestKeyIndex, void* mainOb, int32_t mainKeyIndex,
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

/*
** Weight binding: every guest vertex is bound to its K nearest main
** vertices, each with a normalised inverse-distance weight.  One report
** line per influence, then the influences go into f_oS/fWeight.
**
** All scratch memory is taken before anything is printed or written, so a
** refused allocation leaves the host records and the console as they were
** but for one line.  Host records are written only in the last step.
*/
#include <stdio.h>

#include "config.h"
#include "environment.h"
#include "property_names.h"
#include "lookup.h"
#include "messages.h"
#include "output.h"
#include "quorvel.h"
#include "positions.h"
#include "fields.h"
#include "scratch.h"
#include "search.h"

using namespace quorvel;

namespace {

struct Binding {
    int32_t n = 0; /* main vertices */
    int32_t m = 0; /* guest vertices */
    int32_t K = 0; /* influences per guest vertex */
    float* guestPositions = nullptr; /* m × 3 */
    NearestSearch search{};
    /* the slot tables: m rows of K, row i for guest vertex i at i × K;
    ** a slot's value is its distance until the report is out, then its
    ** weight (weighRow turns each row over in place) */
    int32_t* slotIndex = nullptr;
    float* slotValue = nullptr;
};

void release(Binding& b) {
    b.guestPositions = static_cast<float*>(freeTable(b.guestPositions));
    releaseNearestSearch(b.search);
    b.slotIndex = static_cast<int32_t*>(freeTable(b.slotIndex));
    b.slotValue = static_cast<float*>(freeTable(b.slotValue));
}

/* Everything the call needs, up front, in the tables bindingScratchBytes
** counts; false when any block is refused. */
bool allocate(Binding& b) {
    b.guestPositions = static_cast<float*>(allocScratch(Scratch::kGuestPositions, b.n, b.m, b.K));
    bool searching = allocNearestSearch(b.search, b.n, b.m, b.K);
    b.slotIndex = static_cast<int32_t*>(allocScratch(Scratch::kSlotIndex, b.n, b.m, b.K));
    b.slotValue = static_cast<float*>(allocScratch(Scratch::kSlotValue, b.n, b.m, b.K));
    return b.guestPositions && searching && b.slotIndex && b.slotValue;
}

/* Where row i of a slot table begins. */
inline size_t rowOf(const Binding& b, int32_t i) { return static_cast<size_t>(i) * static_cast<size_t>(b.K); }

/* m × K lines: through a Report, which writes them a chunk at a time and
** has written them all before it returns. */
void printReport(const Binding& b) {
    Report report;
    beginReport(report);
    for (int32_t i = 0; i < b.m; ++i) {
        const int32_t* index = b.slotIndex + rowOf(b, i);
        const float* distance = b.slotValue + rowOf(b, i);
        for (int32_t j = 0; j < b.K; ++j)
            reportLine<msg::kBindLine>(report, index[j], static_cast<double>(distance[j]), i, j);
        reportLine<msg::kBindVertexEnd>(report);
    }
    endReport(report);
}

/* weight_j = (1 / (d_j / sum)) / total, in float, over the filled slots
** (a prefix: once a slot finds nothing, so do the later ones).  The order
** 1 / (d / sum) is deliberate; sum / d rounds differently.  The weights
** replace the row's distances, each inverse taking the place of the
** distance it came from until the total of them is known. */
void weighRow(const Binding& b, int32_t i) {
    const int32_t* index = b.slotIndex + rowOf(b, i);
    float* row = b.slotValue + rowOf(b, i); /* distances in, weights out */
    int32_t filled = 0;
    while (filled < b.K && index[filled] != kEmptyIndex) ++filled;

    float sum = 0.0f;
    for (int32_t j = 0; j < filled; ++j) sum = sum + row[j];
    float total = 0.0f;
    for (int32_t j = 0; j < filled; ++j) {
        float r = row[j] / sum;
        float t = 1.0f / r;
        row[j] = t;
        total = total + t;
    }
    for (int32_t j = 0; j < filled; ++j) row[j] = row[j] / total;
    for (int32_t j = filled; j < b.K; ++j) row[j] = 0.0f;
}

/* Writes values 0 and 1 of every influence the table has room for; short
** or absent parts of the table are passed over without a word. */
void storeInfluences(const Binding& b, const void* table) {
    for (int32_t i = 0; i < b.m; ++i) {
        void* entry = listElement(table, i);
        if (!entry) continue;
        const int32_t* index = b.slotIndex + rowOf(b, i);
        const float* weight = b.slotValue + rowOf(b, i);
        for (int32_t j = 0; j < b.K; ++j) {
            void* values = elementValues(listElement(entry, j), 2);
            if (!values) continue;
            storeValue(values, 0, static_cast<double>(index[j]));
            storeValue(values, 1, static_cast<double>(weight[j]));
        }
    }
}

int32_t countOrZero(int32_t count) { return count > 0 ? count : 0; }

QUORVEL_OPAQUE void bindWeights(void* mainOb, void* guestOb, int32_t influenceCount) {
    void* guestGroup = findMember(idProperties(guestOb), property::kGuestGroup);

    Binding b;
    b.n = bindableVertexCount(mainOb);
    b.m = bindableVertexCount(guestOb);
    b.K = countOrZero(influenceCount);
    if (!allocate(b)) {
        release(b);
        say(msg::kBindOutOfMemory);
        return;
    }

    /* The main positions go straight into the search's own block. */
    fillMainPoints(mainOb, b.n, mainPoints(b.search));
    fillPositionTable(guestOb, b.m, b.guestPositions);
    findAllNearest(b.search, b.n, b.guestPositions, b.m, b.K, b.slotIndex, b.slotValue);
    printReport(b);
    for (int32_t i = 0; i < b.m; ++i) weighRow(b, i);

    void* table = findMember(guestGroup, property::kWeights);
    if (table) storeInfluences(b, table);
    else say(msg::kNoInfluenceTable);
    release(b);
}

} // namespace

void ΔΔ网点权重绑定(void* mainOb, void* guestOb, int32_t influenceCount) {
    DefinedEnvironment environment;
    bindWeights(mainOb, guestOb, influenceCount);
}

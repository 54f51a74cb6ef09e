/*
 * Runs the decoded calls against a built scene and aborts when an export changes host memory it
 * may not touch or leaves a wrong result. Before a call, Runner walks the records to collect the
 * byte ranges that may change, then snapshots the scene's blocks; afterwards checkWrites()
 * compares the two byte by byte. Some exports get a further check of the values they leave.
 * Binding has its own procedure, with a refused allocation or with two runs that must agree. The
 * calls of one input share a scene, so each starts from what the earlier ones left.
 */
#include "run.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build.h"
#include "hooks.h"
#include "layout.h"
#include "quorvel.h"

namespace L = quorvel::layout;

namespace fz {
namespace {

/* ---- an independent walk of the host records -------------------------------
** Written from the layout alone, not from the library's lookups, so that a
** wrong lookup in the library shows as a write in the wrong place. */
template <typename T> T field(const void* base, size_t offset) {
    // Copying the bytes avoids any demand on alignment or on the type the record was declared
    // with.
    T v;
    memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
    return v;
}
void* rootOf(const void* id) { return id ? field<void*>(id, L::kIdProperties) : nullptr; }
void* meshOf(const void* ob) { return ob ? field<void*>(ob, L::kObjectData) : nullptr; }
int32_t vertsOf(const void* ob) {
    void* me = meshOf(ob);
    return me ? field<int32_t>(me, L::kMeshTotvert) : 0;
}
// Unlike rootOf() and meshOf(), this and pointerOf() need a non-null record, so callers test the
// property first.
int32_t lenOf(const void* prop) { return field<int32_t>(prop, L::kPropLen); }
char* pointerOf(const void* prop) { return field<char*>(prop, L::kPropPointer); }

void* member(const void* group, const char* key) {
    if (!group) return nullptr;
    size_t want = strlen(key);
    // Follows the list from its first member, so with duplicate names the earliest one is
    // returned.
    for (void* m = field<void*>(group, L::kPropGroup + L::kListBaseFirst); m; m = field<void*>(m, L::kPropNext)) {
        const char* name = static_cast<const char*>(m) + L::kPropName;
        // The name may fill its field without a terminator, so its length is bounded by the field
        // size. Comparing lengths first keeps "f_o" from matching "f_oA".
        if (strnlen(name, L::kPropNameSize) == want && memcmp(name, key, want) == 0) return m;
    }
    return nullptr;
}
// Null covers a missing list, an index outside 0 to len - 1, and a list without storage, so
// callers can test the result alone.
void* element(const void* list, int64_t k) {
    if (!list || k < 0 || k >= lenOf(list) || !pointerOf(list)) return nullptr;
    return pointerOf(list) + k * L::kPropStride;
}
/* How many elements a list can have present: none without storage. */
int32_t stored(const void* list) { return list && pointerOf(list) ? lenOf(list) : 0; }
void* keyBlock(const void* ob, int32_t index) {
    void* me = meshOf(ob);
    void* key = me ? field<void*>(me, L::kMeshKey) : nullptr;
    if (!key || index < 0) return nullptr;
    void* kb = field<void*>(key, L::kKeyBlock + L::kListBaseFirst);
    // Takes index steps along the chain, so index 2 follows two links from the first block. A
    // chain that ends early gives null.
    for (; kb && index > 0; --index) kb = field<void*>(kb, L::kKeyBlockNext);
    return kb;
}
char* dataOf(const void* kb) { return kb ? field<char*>(kb, L::kKeyBlockData) : nullptr; }
int32_t totelemOf(const void* kb) { return field<int32_t>(kb, L::kKeyBlockTotelem); }

/* ---- what a call may change ------------------------------------------------------ */
struct Range {
    const char* begin;
    const char* end;
};

// Ranges are added first, then seal() sorts them, and only then may contains() be used, because
// its binary search needs them ordered by start.
class Allowed {
public:
    void add(const void* p, int64_t bytes) {
        // Dropping null pointers and sizes of zero or less lets callers pass a count straight from
        // a record: a negative one permits nothing.
        if (p && bytes > 0) ranges_.push_back({static_cast<const char*>(p), static_cast<const char*>(p) + bytes});
    }
    void seal() {
        std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    }
    bool contains(const char* p) const {
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), p,
                                   [](const char* q, const Range& r) { return q < r.begin; });
        // The candidate is the last range starting at or before p. With [0,100) and [10,20), byte
        // 50 finds [10,20) and misses, and the loop below then finds it in [0,100).
        if (it != ranges_.begin() && p < std::prev(it)->end) return true;
        /* ranges may overlap; a miss is rare enough to look at all of them */
        for (const Range& r : ranges_)
            if (r.begin <= p && p < r.end) return true;
        return false;
    }

private:
    std::vector<Range> ranges_;
};

using Snapshot = std::vector<std::vector<char>>;

// Copies every block in the scene's own numbering, which restore() and checkWrites() use to pair
// each copy with its block.
Snapshot take(const host::Scene& s) {
    Snapshot snap(s.blockCount());
    for (size_t i = 0; i < snap.size(); ++i) {
        const char* b = static_cast<const char*>(s.block(i));
        snap[i].assign(b, b + s.blockSize(i));
    }
    return snap;
}
void restore(host::Scene& s, const Snapshot& snap) {
    // Writes the bytes back in place, so pointers into the blocks stay valid. Empty copies are
    // skipped because their data pointer may be null.
    for (size_t i = 0; i < snap.size(); ++i)
        if (!snap[i].empty()) memcpy(s.block(i), snap[i].data(), snap[i].size());
}

[[noreturn]] void finding(const char* what, const char* export_) {
    fprintf(stderr, "quorvel fuzz: %s (%s)\n", what, export_);
    abort();
}

// Compares values, not accesses: a byte counts as written only if it differs from the snapshot.
void checkWrites(const host::Scene& s, const Snapshot& before, const Allowed& allowed, const char* export_) {
    for (size_t i = 0; i < before.size(); ++i) {
        const char* now = static_cast<const char*>(s.block(i));
        const std::vector<char>& was = before[i];
        // Unchanged blocks are passed over with one comparison; only a changed block is searched
        // byte by byte for the offset to report.
        if (was.empty() || memcmp(now, was.data(), was.size()) == 0) continue;
        for (size_t k = 0; k < was.size(); ++k)
            if (now[k] != was[k] && !allowed.contains(now + k)) {
                fprintf(stderr, "quorvel fuzz: byte %zu of block %zu (%zu bytes) changed\n", k, i, was.size());
                finding("write outside the values the export may change", export_);
            }
    }
}

/* ---- the calls -------------------------------------------------------------------------- */
class Runner {
public:
    Runner(World& w) : w_(w), s_(w.scene) {}

    void call(const Call& c, Export e) {
        switch (e) {
        case kMeshChanged: readOnly("meshChanged", [&] { (void)bΔΔ网格点是否改变(ob(c)); }); break;
        case kKeyPosition:
            readOnly("keyPosition", [&] { (void)fΔΔ根据索引返回SK位置(integer(c.a), integer(c.b), ob(c), integer(c.c)); });
            break;
        case kVertexPosition:
            readOnly("vertexPosition", [&] { (void)fΔΔ根据索引返回网点位置(integer(c.a), integer(c.b), ob(c)); });
            break;
        case kDistance: {
            // The points are created before readOnly() takes its snapshot, so their memory belongs
            // to the state being compared.
            const float* p = c.points & 1 ? nullptr : point(c.p);
            const float* q = c.points & 2 ? nullptr : point(c.q);
            readOnly("distance", [&] { (void)fΔΔ求两点对角线长(p, q); });
            break;
        }
        case kVertexCount: readOnly("vertexCount", [&] { (void)iΔΔ返回网点数(ob(c)); }); break;
        case kPartnerAddress: readOnly("partner", [&] { (void)oΔΔ返回记录另一物体指针(ob(c)); }); break;
        case kResetCount: resetCount(c); break;
        case kPrintPartnerName: readOnly("printPartnerName", [&] { ΔΔ打印另物名(ob(c)); }); break;
        case kPrintKeyBlock: readOnly("printKeyBlock", [&] { ΔΔ打印坐标(ob(c), integer(c.a)); }); break;
        case kPrintTestList: printTestList(c); break;
        case kApplyWeights: applyWeights(c); break;
        case kWriteKeyPosition: writeKeyPosition(c); break;
        case kApplySavedSet: applySavedSet(c); break;
        case kRecordCount: recordCount(c); break;
        case kBindWeights: bindWeights(c); break;
        }
    }

private:
    void* ob(const Call& c) const { return w_.object(c.ob); }
    void* ob2(const Call& c) const { return w_.object(c.ob2); }
    // Uses coordinate(), so a point can hold NaN, infinities or any raw bit pattern.
    float* point(const Vec3& v) {
        return s_.floats({coordinate(v.c[0]), coordinate(v.c[1]), coordinate(v.c[2])});
    }

    // An empty Allowed permits no change at all, so a single altered byte in any block is a
    // finding.
    template <class F> void readOnly(const char* name, F f) { writes(name, Allowed(), f); }
    // Takes the permissions ready-made, because they have to be worked out from the records as
    // they were before f() runs.
    template <class F> void writes(const char* name, Allowed allowed, F f) {
        allowed.seal();
        Snapshot before = take(s_);
        f();
        checkWrites(s_, before, allowed, name);
    }

    void resetCount(const Call& c) {
        // Looked up before the call and reused after it. If iO is absent, nothing may change and
        // there is no result to check.
        void* recorded = member(rootOf(ob(c)), "iO");
        Allowed a;
        if (recorded) a.add(static_cast<char*>(recorded) + L::kPropVal, 4);
        writes("resetCount", a, [&] { ΔΔ删除记录点数(ob(c)); });
        if (recorded && field<int32_t>(recorded, L::kPropVal) != -1) finding("iO is not -1 after the reset", "resetCount");
    }

    void printTestList(const Call& c) {
        void* list = member(member(rootOf(ob(c)), "f_oA"), "test");
        Allowed a;
        std::vector<std::pair<char*, int32_t>> arrays;
        if (list)
            for (int32_t i = 0; i < lenOf(list); ++i) {
                void* e = element(list, i);
                // Inside the index range, element() returns null only when the list has no
                // storage, so no later index could succeed either.
                if (!e) break;
                if (pointerOf(e) && lenOf(e) > 0) {
                    a.add(pointerOf(e), 8 * static_cast<int64_t>(lenOf(e)));
                    arrays.push_back({pointerOf(e), lenOf(e)});
                }
            }
        writes("printTestList", a, [&] { ΔΔ打印记录(ob(c)); });
        // The pointers and lengths were saved before the call, so the check covers exactly the
        // values that were present then. A double takes 8 bytes, so value 2 is at offset 16.
        for (auto& arr : arrays)
            for (int32_t j = 0; j < arr.second; ++j)
                if (field<double>(arr.first, 8 * static_cast<size_t>(j)) != 68.7)
                    finding("a test value is not 68.7 after the dump", "printTestList");
    }

    void applyWeights(const Call& c) {
        // Here the first object is the guest and the second the main one; bindWeights() takes them
        // the other way round.
        void* guest = ob(c);
        void* main = ob2(c);
        void* gb = keyBlock(guest, integer(c.a));
        void* mb = keyBlock(main, integer(c.b));
        Allowed a;
        if (guest && main && dataOf(gb) && dataOf(mb)) {
            // Only the guest's block may change, and only as far as both counts reach: 10 vertices
            // and 6 positions allow 6 * 12 = 72 bytes. A negative minimum is dropped by add().
            int64_t n = std::min(vertsOf(guest), totelemOf(gb));
            a.add(dataOf(gb), 12 * n);
        }
        writes("applyWeights", a, [&] { ΔΔ执行权重(guest, integer(c.a), main, integer(c.b), integer(c.c)); });
    }

    void writeKeyPosition(const Call& c) {
        void* kb = keyBlock(ob(c), integer(c.b));
        int32_t v = integer(c.a);
        const float* xyz = c.points & 1 ? nullptr : point(c.p);
        Allowed a;
        // The vertex index is checked against the block's own count, not the mesh's. Outside it
        // nothing may change, so the export must leave such a call without effect.
        bool inside = dataOf(kb) && v >= 0 && v < totelemOf(kb);
        if (inside) a.add(dataOf(kb) + 12 * static_cast<int64_t>(v), 12);
        writes("writeKeyPosition", a, [&] { ΔΔ把记录的位置应用到SK(ob(c), v, xyz, integer(c.b)); });
        // Compared as bytes, since NaN is unequal to itself as a float and 0.0 equals -0.0. With a
        // null point there is nothing to compare against.
        if (inside && xyz && memcmp(dataOf(kb) + 12 * static_cast<int64_t>(v), xyz, 12) != 0)
            finding("the position written differs from the one given", "writeKeyPosition");
    }

    void applySavedSet(const Call& c) {
        void* kb = keyBlock(ob(c), integer(c.a));
        Allowed a;
        // The test on dataOf() also guards totelemOf(), which cannot take a null block.
        if (dataOf(kb)) a.add(dataOf(kb), 12 * static_cast<int64_t>(std::min(vertsOf(ob(c)), totelemOf(kb))));
        writes("applySavedSet", a, [&] { ΔΔ把记录的位置应用到SK2(ob(c), integer(c.a)); });
    }

    void recordCount(const Call& c) {
        void* root = rootOf(ob(c));
        void* probe = member(member(member(root, "f_oA"), "fWeight"), "1");
        void* text = member(root, "sO");
        Allowed a;
        // The text may change only when f_oA, fWeight and "1" are all found along the path; its
        // limit is the recorded length. Otherwise the call must leave the scene as it was.
        if (probe && text && pointerOf(text)) a.add(pointerOf(text), lenOf(text));
        writes("recordCount", a, [&] { ΔΔ物记录点数(ob(c)); });
    }

    /* The influence values binding may write: values 0 and 1 of every
    ** influence of guest vertex i < m and slot j < K that is present. */
    Allowed influenceValues(void* guest, int32_t K) {
        Allowed a;
        void* table = member(member(rootOf(guest), "f_oS"), "fWeight");
        // The smaller count wins: with 5 vertices, a table of 3, K = 4 and entries of 2
        // influences, guests 0 to 2 and slots 0 and 1 are covered.
        int32_t m = std::min(vertsOf(guest), stored(table));
        for (int32_t i = 0; i < m; ++i) {
            void* entry = element(table, i);
            int32_t slots = std::min(K, stored(entry));
            for (int32_t j = 0; j < slots; ++j) {
                void* slot = element(entry, j);
                // The 16 bytes are two doubles. An influence with fewer than two values gets no
                // permission at all, not even for value 0.
                if (slot && pointerOf(slot) && lenOf(slot) >= 2) a.add(pointerOf(slot), 16);
            }
        }
        return a;
    }

    /* The search is exhaustive by design (m x K passes over n vertices,
    ** each nearer candidate scanning K chosen entries) and every row of
    ** every table is an allocation of its own, so a binding whose work
    ** would dwarf the per-input time is not made.  Sizes whose first
    ** allocation is refused (kAllocationLimit) stay in: they fail at once. */
    static bool affordable(int64_t m, int64_t n, int64_t K) {
        // With 8-byte pointers, a count above 2097152 exceeds the 16 MiB limit.
        auto refused = [](int64_t count, int64_t size) { return count * size > static_cast<int64_t>(kAllocationLimit); };
        if (refused(n, sizeof(void*))) return true; /* the main table comes first */
        // Comes before the test on m because the main table, with a row for each vertex, is
        // already built when the guest table is refused.
        if (n > 512) return false;
        if (refused(m, sizeof(void*))) return true;
        if (m > 512) return false;
        if (m == 0 || K <= 0) return true;
        if (refused(K, 4)) return true;
        // The first factor bounds the number of rows, the second the search. For m = n = 40, K =
        // 40 gives 2689600 and is run, while K = 50 gives 4182000 and is skipped.
        return m * K <= 100000 && static_cast<double>(m) * K * (n + 1) * (K + 1) <= 4e6;
    }

    void bindWeights(const Call& c) {
        void* main = ob(c);
        void* guest = ob2(c);
        int32_t K = integer(c.a);
        // Negative vertex counts are treated as zero for the estimate only; the export still sees
        // the recorded ones.
        if (!affordable(std::max(vertsOf(guest), 0), std::max(vertsOf(main), 0), K)) return;
        // Collected once, before anything is written, and valid for both runs below because the
        // second starts from restored records.
        Allowed allowed = influenceValues(guest, K);
        allowed.seal();
        Snapshot before = take(s_);

        if (c.failAt) {
            /* One allocation refused: nothing written, one line at most. */
            beginCapture();
            // Armed after the capture starts and disarmed before it ends, so the string
            // endCapture() returns is not built while allocations are being counted.
            arm(c.failAt, c.fill);
            ΔΔ网点权重绑定(main, guest, K);
            bool failed = disarm();
            std::string out = endCapture();
            if (failed) {
                // A refused allocation allows no change whatsoever, not even in the influence
                // values that a full run may write.
                if (take(s_) != before) finding("host records changed after a refused allocation", "bindWeights");
                if (std::count(out.begin(), out.end(), '\n') > 1) finding("more than one line after a refused allocation", "bindWeights");
                return;
            }
            // Reached when the binding made fewer allocations than failAt and none was over the
            // limit, so the normal write rules apply.
            checkWrites(s_, before, allowed, "bindWeights");
            return;
        }

        /* Twice, over fresh memory filled differently: the same lines and
        ** the same host records, or something read memory it never set. */
        beginCapture();
        arm(0, c.fill);
        ΔΔ网点权重绑定(main, guest, K);
        disarm();
        std::string first = endCapture();
        checkWrites(s_, before, allowed, "bindWeights");
        Snapshot after = take(s_);

        // Without this the second run would start from the first one's results, and a difference
        // could come from the input instead of from uninitialised memory.
        restore(s_, before);
        beginCapture();
        // The complement differs in every bit: 0x00 becomes 0xFF, 0x5A becomes 0xA5. Any byte read
        // before it is set therefore has another value in this run.
        arm(0, static_cast<uint8_t>(~c.fill));
        ΔΔ网点权重绑定(main, guest, K);
        disarm();
        std::string second = endCapture();
        if (second != first) finding("binding prints differently over differently filled memory", "bindWeights");
        // Equality with the first result also covers the write limits, since that result has
        // already passed checkWrites().
        if (take(s_) != after) finding("binding writes differently over differently filled memory", "bindWeights");
    }

    World& w_;
    host::Scene& s_;
};

} // namespace

// The same ex has to be used for decoding and for the calls, because op is an index into its list.
// The World is declared before the Runner, which keeps references into it.
void fuzzOne(const uint8_t* data, size_t size, const Exports& ex) {
    Input in;
    decode(data, size, ex, in);
    World w;
    build(in, w);
    Runner run(w);
    for (const Call& c : in.calls) run.call(c, ex.list[c.op]);
}

} // namespace fz

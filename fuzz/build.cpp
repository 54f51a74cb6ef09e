/*
 * Builds the host records that one input describes, sound or deliberately malformed, inside a
 * World. Builder::run works in a fixed order: meshes, then objects pointing at them, then names,
 * then partner values, and properties last, because a property may store a partner value. The
 * property tree is built by recursion between fill and members, with fill also calling itself for
 * list elements. Stored lengths are kept apart from real storage sizes throughout, so the two can
 * disagree where the input asks for it.
 */
#include "build.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "layout.h"

namespace L = quorvel::layout;

namespace fz {
namespace {

// memcpy lets a value of any type go to any byte offset, without regard to alignment or aliasing.
template <typename T> void put(void* base, size_t offset, T v) { memcpy(static_cast<char*>(base) + offset, &v, sizeof v); }

// Writes a terminating zero only when the field has room for one, so a name that fills the field
// is left unterminated. Relies on nameBytes returning no more than field bytes.
void putName(void* rec, size_t offset, size_t field, const Name& n) {
    std::string bytes = nameBytes(n, field);
    memcpy(static_cast<char*>(rec) + offset, bytes.data(), bytes.size());
    if (bytes.size() < field) static_cast<char*>(rec)[offset + bytes.size()] = 0;
}

/* ---- partner objects ---------------------------------------------------------
** A partner address must survive a round trip through a 32-bit signed
** property value.  In the 64-bit build that means an object below 2 GiB: a
** copy of the object's record at the very end of a low page, followed by an
** inaccessible page, so that reading past the record faults. */
#if UINTPTR_MAX > 0xFFFFFFFFu
char* lowPages() {
    // Mapped once, on first use, and shared by every later build in the process.
    static char* pages = [] {
        long page = sysconf(_SC_PAGESIZE);
        // Two pages per slot, one for the copy and one for its guard, with one slot beyond
        // kMaxObjects for the meshless object. With 4096-byte pages, slot 1 is readable from 8192
        // and guarded from 12288.
        void* p = mmap(nullptr, 2 * page * (kMaxObjects + 1), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) abort();
        for (size_t i = 0; i <= kMaxObjects; ++i)
            mprotect(static_cast<char*>(p) + (2 * i + 1) * page, page, PROT_NONE);
        return static_cast<char*>(p);
    }();
    return pages;
}

// Gives 0 for a null object. Otherwise the value is the address of a snapshot, so later writes to
// the object's own record don't reach it. The next build overwrites the same slot, which makes
// values from an earlier World refer to the newer objects.
int32_t partnerValue(const void* ob, size_t slot) {
    if (!ob) return 0;
    long page = sysconf(_SC_PAGESIZE);
    char* end = lowPages() + (2 * slot + 1) * page;
    char* copy = end - L::kObjectSize;
    memcpy(copy, ob, L::kObjectSize);
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(copy));
}
#else
// Pointers have 32 bits here, so the object's own address fits and no copy is needed.
int32_t partnerValue(const void* ob, size_t) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(ob)); }
#endif

class Builder {
public:
    explicit Builder(World& w) : w_(w), s_(w.scene) {}

    void run(const Input& in) {
        w_.meshless = s_.object("OBnone", nullptr);
        std::vector<void*> meshes;
        for (const MeshSpec& m : in.meshes) meshes.push_back(mesh(m));
        // Sized to the maximum so that unused places are null. The loop below indexes it
        // unchecked, so the input must hold no more than kMaxObjects objects.
        w_.objects.assign(kMaxObjects, nullptr);
        for (size_t i = 0; i < in.objects.size(); ++i) {
            const ObjectSpec& o = in.objects[i];
            // A negative or too large mesh index gives an object without a mesh.
            void* me = o.mesh >= 0 && static_cast<size_t>(o.mesh) < meshes.size() ? meshes[o.mesh] : nullptr;
            void* ob = s_.object("", me);
            putName(ob, L::kIdName, L::kIdNameSize, o.name);
            w_.objects[i] = ob;
        }
        /* Names are in place: the partner copies can be taken.  Then the
        ** properties, whose oS values refer to them. */
        for (size_t i = 0; i < kMaxObjects; ++i) w_.partners[i + 1] = partnerValue(w_.objects[i], i);
        // Uses the extra slot after the ordinary objects. partners[0] isn't written here and keeps
        // its initial 0, the value a null object would also give.
        w_.partners[kMeshlessObject] = partnerValue(w_.meshless, kMaxObjects);
        for (size_t i = 0; i < in.objects.size(); ++i)
            if (in.objects[i].hasProps) members(s_.properties(w_.objects[i]), in.objects[i].root);
        for (size_t i = 0; i < in.meshes.size(); ++i)
            if (in.meshes[i].hasProps) members(s_.properties(meshes[i]), in.meshes[i].root);
    }

private:
    void* mesh(const MeshSpec& m) {
        void* verts = nullptr;
        if (!m.nullVerts) {
            // Only the three coordinates of each vertex are written below. The rest of each stride
            // stays as s_.bytes returned it.
            char* v = static_cast<char*>(s_.bytes(m.verts.size() * L::kPositionStride));
            for (size_t i = 0; i < m.verts.size(); ++i)
                for (int a = 0; a < 3; ++a) {
                    float c = coordinate(m.verts[i].c[a]);
                    // For vertex 2 and axis 1 the offset is 2 * kPositionStride + kPositionCo + 4.
                    memcpy(v + i * L::kPositionStride + L::kPositionCo + a * sizeof(float), &c, sizeof c);
                }
            verts = v;
        }
        // lenFor gets the true vertex count and the null flag besides the requested length, as the
        // stored count may differ from the storage.
        void* me = s_.meshRaw("", lenFor(m.totvert, static_cast<int64_t>(m.verts.size()), m.nullVerts), verts);
        putName(me, L::kIdName, L::kIdNameSize, m.name);
        if (m.hasKey) {
            // Done before the loop, so a mesh can have a key with no blocks at all.
            s_.ensureKey(me);
            for (const Block& b : m.blocks) {
                float* data = nullptr;
                if (!b.nullData) {
                    std::vector<float> xyz;
                    for (const Vec3& p : b.positions)
                        for (const Num& c : p.c) xyz.push_back(coordinate(c));
                    data = s_.floats(xyz);
                }
                // The count is in positions, not floats: two positions make six floats in data and
                // pass 2 here.
                s_.addKeyBlockRaw(me, lenFor(b.totelem, static_cast<int64_t>(b.positions.size()), b.nullData), data);
            }
        }
        return me;
    }

    // Each child of a group is a separate record linked in by s_.add, unlike list elements, which
    // lie side by side in one array.
    void members(void* group, const Prop& p) {
        for (const Prop& c : p.children) {
            void* rec = s_.group("");
            fill(rec, c);
            s_.add(group, rec);
        }
    }

    // len is stored as given and need not equal values.size(). The defect cases below depend on
    // that.
    void doubles(void* rec, const std::vector<double>& values, int32_t len) {
        host::setPropPointer(rec, s_.doubles(values));
        host::setPropLen(rec, len);
    }
    // Attaches one block of count records and returns it for the caller to fill, record k starting
    // at k * kPropStride. Only the stored length goes through lenFor, so filling by the true count
    // stays inside the block.
    char* records(void* rec, size_t count, const Prop& p) {
        char* storage = static_cast<char*>(s_.bytes(count * L::kPropStride));
        host::setPropPointer(rec, storage);
        host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(count), false));
        return storage;
    }

    void fill(void* rec, const Prop& p) {
        putName(rec, L::kPropName, L::kPropNameSize, p.name);
        switch (p.kind) {
        case kGroup: members(rec, p); break;
        case kInt:
            put<int32_t>(rec, L::kPropVal, integer(p.value));
            host::setPropLen(rec, 1);
            break;
        case kDouble:
            put<double>(rec, L::kPropVal, position(p.value));
            host::setPropLen(rec, 1);
            break;
        case kString: {
            // "abc" with slack 2 takes 6 bytes when terminated and 3 when not, where slack is
            // ignored. No zero is stored explicitly: bytes after the text are as s_.bytes returned
            // them.
            size_t size = p.text.size() + (p.terminated ? 1 + p.slack : 0);
            if (p.nullStorage) {
                host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(size), true));
                break;
            }
            char* buf = static_cast<char*>(s_.bytes(size));
            if (!p.text.empty()) memcpy(buf, p.text.data(), p.text.size());
            host::setPropPointer(rec, buf);
            host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(size), false));
            break;
        }
        case kDoubles: {
            // The length is still set, but the storage pointer is left untouched. The other array
            // kinds treat nullStorage the same way.
            if (p.nullStorage) {
                host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(p.values.size()), true));
                break;
            }
            std::vector<double> v;
            for (const Num& n : p.values) v.push_back(position(n));
            doubles(rec, v, lenFor(p.len, static_cast<int64_t>(v.size()), false));
            break;
        }
        case kList: {
            if (p.nullStorage) {
                host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(p.children.size()), true));
                break;
            }
            char* storage = records(rec, p.children.size(), p);
            // Elements are filled in place by the same function, so lists can nest and hold any
            // kind.
            for (size_t k = 0; k < p.children.size(); ++k) fill(storage + k * L::kPropStride, p.children[k]);
            break;
        }
        case kPositions: {
            if (p.nullStorage) {
                host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(p.triples.size()), true));
                break;
            }
            char* storage = records(rec, p.triples.size(), p);
            for (size_t k = 0; k < p.triples.size(); ++k) triple(storage + k * L::kPropStride, p.triples[k]);
            break;
        }
        case kInfluences: {
            if (p.nullStorage) {
                host::setPropLen(rec, lenFor(p.len, static_cast<int64_t>(p.entries.size()), true));
                break;
            }
            char* storage = records(rec, p.entries.size(), p);
            for (size_t k = 0; k < p.entries.size(); ++k) entry(storage + k * L::kPropStride, p.entries[k]);
            break;
        }
        default: abort();
        }
        // Comes after the switch so that it replaces the value the kind has just written. The
        // remainder keeps the index within the six partners: 7 picks entry 1, the first object.
        if (p.role == kPartner) put<int32_t>(rec, L::kPropVal, w_.partners[p.partner % 6]);
    }

    // Defects 5 and 7 have lengths that match their storage but aren't 3, while 6 stores three
    // values and claims two. Any number outside 4 to 7 gives a plain triple.
    void triple(void* rec, const Triple& t) {
        double x = position(t.v[0]), y = position(t.v[1]), z = position(t.v[2]);
        switch (t.defect) {
        case 4: host::setPropLen(rec, 3); break; /* values storage null */
        case 5: doubles(rec, {x, y}, 2); break;
        case 6: doubles(rec, {x, y, z}, 2); break;
        case 7: doubles(rec, {x, y, z, 0.0}, 4); break;
        default: doubles(rec, {x, y, z}, 3); break;
        }
    }

    void entry(void* rec, const Entry& e) {
        size_t count = e.slots.size();
        if (e.defect == 4) {
            host::setPropLen(rec, static_cast<int32_t>(count));
            return;
        }
        char* storage = static_cast<char*>(s_.bytes(count * L::kPropStride));
        host::setPropPointer(rec, storage);
        int32_t len = static_cast<int32_t>(count);
        // An entry with no slots gets length -1 here.
        if (e.defect == 5) len -= 1;
        if (e.defect == 6) len = 0;
        host::setPropLen(rec, len);
        // Runs over the real count, not len, so slots beyond a shortened length are still filled
        // in.
        for (size_t j = 0; j < count; ++j) {
            void* slot = storage + j * L::kPropStride;
            const Slot& s = e.slots[j];
            double index = storedIndex(s.index), weight = storedWeight(s.weight);
            switch (s.defect) {
            // Claims two values without attaching storage for them.
            case 4: host::setPropLen(slot, 2); break;
            case 5: doubles(slot, {index}, 1); break;
            case 6: doubles(slot, {index, weight, 0.0}, 3); break;
            default: doubles(slot, {index, weight}, 2); break;
            }
        }
    }

    World& w_;
    host::Scene& s_;
};

} // namespace

// The Builder holds only references, so everything it made stays in w when it goes.
void build(const Input& in, World& w) { Builder(w).run(in); }

} // namespace fz

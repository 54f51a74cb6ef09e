/*
 * Turns fuzzer bytes into an Input and an Input back into bytes through one template, Visitor,
 * whose io_ object either stores a drawn value or emits the existing one. Both directions have to
 * make the same range() calls in the same order, so a count, flag or pick is handled before the
 * fields that depend on it. A property's role is worked out on the way down from its parent and
 * name, and it limits the kinds the property may have. One node budget, shared by the whole input,
 * bounds the trees. The functions ahead of Visitor turn stored picks into numbers, names, roles
 * and lengths.
 */
#include "model.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace fz {

/* ---- numbers ------------------------------------------------------------------ */
namespace {

// The first three entries must stay NaN, infinity and minus infinity here and in the three double
// tables below, because pick::kNaN, kInf and kNegInf are the indexes 0, 1 and 2. Reordering or
// resizing a table also changes what an already encoded pick means.
const float kCoordinates[] = {
    NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 0.5f, 3.0f, 4.0f, 12.0f, 13.0f,
    0.1f, 1e-5f, 5e-6f, 1e-45f, 1.17549435e-38f, 99999.99f, 100000.0f, 100000.01f, 1e20f, -1e20f,
    3.40282347e38f, -3.40282347e38f, 1e-20f, 65536.0f, 1.5f, -2.5f,
};
// 3.5e38 and 1e300 are finite as doubles but beyond the range of a float, and 5e-324 and 1e-310
// are subnormal doubles that become zero as floats.
const double kPositionValues[] = {
    NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, 4.0, 12.0, 13.0, 0.1, 1e-5,
    68.7, 1e300, -1e300, 5e-324, 1e-310, 3.4028235677973366e38, 3.5e38, 99999.99, 100000.0,
    1e20, 1.5, -2.5,
};
// Several entries sit on either side of a truncation limit: 2147483647.5 truncates to INT32_MAX,
// while 2147483648.0 no longer fits in int32_t; -0.9999999 truncates to 0, but -1.0 stays
// negative.
const double kIndexes[] = {
    NAN, INFINITY, -INFINITY, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, -1.0, -2.0, -0.5, -0.9999999,
    0.9999999, 2.9, -1.5, 2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0,
    -2147483648.5, -2147483648.9999998, -2147483649.0, 1e10, -1e10, 1e300, 5e-324, -0.0,
    39.0, 40.0, 41.0, 63.0, 64.0,
};
const double kWeights[] = {
    NAN, INFINITY, -INFINITY, 0.0, 1.0, 0.5, 0.25, 0.75, -1.0, 2.0, 1e-45, 1e300, 0.1,
    1.0 / 3.0, -0.0, 1e-40, 3.5e38,
};
// Neighbouring entries differ in whether a product fits: 3 * 715827882 is 2147483646, within
// int32_t, while 3 * 715827883 is 2147483649, beyond it.
const int32_t kIntegers[] = {
    INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 0x40000000, 0x3FFFFFFF, 715827882,
    715827883, -715827883, 0x55555556, 67108864, 67108865, 1 << 20, -(1 << 20),
};

// Picks below kSmallPick are taken modulo the table size, so each of them is valid for a table of
// any length: with the 29 coordinates, pick 30 gives entry 1, infinity. On false, out is left
// unset and the caller has to fill it.
template <typename T, size_t N> bool fromTable(const T (&table)[N], const Num& n, T& out) {
    if (n.pick >= kSmallPick) return false;
    out = table[n.pick % N];
    return true;
}
// Meant for picks from 128 to 239, which give -16 to 95; pick 144 is 0. Callers rule out table
// picks and raw picks first.
int smallOf(const Num& n) { return static_cast<int>(n.pick) - kSmallPick - 16; }

} // namespace

// A raw pick uses the low 32 bits as the float's representation, not as a number to convert, so
// NaN payloads and subnormals can be reached too.
float coordinate(const Num& n) {
    float v;
    if (fromTable(kCoordinates, n, v)) return v;
    if (n.pick < kRawPick) return static_cast<float>(smallOf(n));
    uint32_t bits = static_cast<uint32_t>(n.bits);
    memcpy(&v, &bits, sizeof v);
    return v;
}

double position(const Num& n) {
    double v;
    if (fromTable(kPositionValues, n, v)) return v;
    if (n.pick < kRawPick) return smallOf(n);
    memcpy(&v, &n.bits, sizeof v);
    return v;
}

double storedIndex(const Num& n) {
    double v;
    if (fromTable(kIndexes, n, v)) return v;
    if (n.pick < kRawPick) return smallOf(n);
    memcpy(&v, &n.bits, sizeof v);
    return v;
}

double storedWeight(const Num& n) {
    double v;
    if (fromTable(kWeights, n, v)) return v;
    // Eighths are exact in binary, so small picks give weights from -2.0 to 11.875 without
    // rounding; pick 148 gives 4 / 8.0 = 0.5.
    if (n.pick < kRawPick) return smallOf(n) / 8.0;
    memcpy(&v, &n.bits, sizeof v);
    return v;
}

int32_t integer(const Num& n) {
    int32_t v;
    if (fromTable(kIntegers, n, v)) return v;
    if (n.pick < kRawPick) return smallOf(n);
    return static_cast<int32_t>(static_cast<uint32_t>(n.bits));
}

/* ---- names ---------------------------------------------------------------------- */
const char* const kKeys[] = {
    "", "f_oA", "f_oS", "fVerts", "fWeight", "test", "1", "oA", "oS", "iO", "sO", "Mesh",
    "sActive", "set0", "set1", "OBmain", "OBguest", "MEmain", "MEguest",
    /* near misses: case, a trailing byte, a prefix, a longer text */
    "fverts", "F_oA", "fWeight ", "f_o", "1 ", "0", "iO\x7f", "sActiv", "Mesh2",
    "\xce\x94\xce\x94", "\xa6\xa4\xa6\xa4",
};
// Must stay at or below kCustomName (250), or the last keys would share their picks with custom
// and full names. The count also enters the modulo below, so adding a key can change how existing
// inputs decode.
const uint8_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// For seeds built in code: a key missing from the table stops the program instead of silently
// becoming another name.
uint8_t keyPick(const char* key) {
    for (uint8_t i = 0; i < kKeyCount; ++i)
        if (strcmp(kKeys[i], key) == 0) return i;
    abort();
}

std::string nameBytes(const Name& n, size_t field) {
    if (n.pick == kCustomName) {
        std::string s(n.custom.begin(), n.custom.end());
        // One byte of the field is kept for a terminator. Zeros inside the custom bytes are kept,
        // so the string may be longer than the C string a reader sees.
        return s.size() < field ? s : s.substr(0, field - 1);
    }
    if (n.pick == kFullName) { /* the whole field, no terminator anywhere */
        std::string s(field, 'x');
        for (size_t i = 0; i < n.custom.size() && i < field; ++i)
            if (n.custom[i]) s[i] = static_cast<char>(n.custom[i]);
        return s;
    }
    return kKeys[n.pick % kKeyCount];
}

/* ---- roles ------------------------------------------------------------------------ */
Role roleOf(Role parent, const std::string& name, bool firstActive) {
    // A key has its special role only under the right parent: "fVerts" is a list of values inside
    // f_oA or f_oS, but free directly under the root.
    switch (parent) {
    case kRoot:
        if (name == "f_oA") return kMainGroup;
        if (name == "f_oS") return kGuestGroup;
        if (name == "Mesh") return kSavedSets;
        if (name == "oS") return kPartner;
        return kFree;
    case kMainGroup:
        return name == "fVerts" || name == "test" ? kListOfValues : kFree;
    case kGuestGroup:
        if (name == "fVerts") return kListOfValues;
        if (name == "fWeight") return kListOfLists;
        return kFree;
    case kSavedSets:
        /* sActive may name any member, the first sActive included */
        return name == "sActive" && firstActive ? kFree : kListOfValues;
    // Below a free property, or a list stored as a group, no name is special, so the whole subtree
    // is free.
    default:
        return kFree;
    }
}

namespace {

// Goes one level down: the elements of a list of lists are lists of values, whose elements are
// values in turn.
Role elementRole(Role list) {
    if (list == kListOfValues) return kValues;
    if (list == kListOfLists) return kListOfValues;
    return kFree;
}

/* Kinds whose storage holds what the role's reader takes from it: a list
** is read as records, its values as doubles; text and single values can
** be read from anything. */
const Kind kAnyKind[] = {kGroup, kInt, kDouble, kString, kDoubles, kList, kPositions, kInfluences};
// kString and kDoubles are left out because their storage is bytes or bare doubles, which would be
// misread as property records.
const Kind kListKinds[] = {kGroup, kInt, kDouble, kList, kPositions, kInfluences};
// kPositions is left out as well: its elements hold doubles, and here each element is itself read
// as a list of records.
const Kind kListOfListKinds[] = {kGroup, kInt, kDouble, kList, kInfluences};
const Kind kValueKinds[] = {kGroup, kInt, kDouble, kDoubles, kList, kPositions, kInfluences};

struct Kinds {
    const Kind* list;
    uint8_t count;
};
// The counts are computed from the arrays themselves; once only the pointer in Kinds is left,
// sizeof could no longer give them.
Kinds kindsFor(Role r) {
    switch (r) {
    case kListOfValues: return {kListKinds, sizeof kListKinds / sizeof(Kind)};
    case kListOfLists: return {kListOfListKinds, sizeof kListOfListKinds / sizeof(Kind)};
    case kValues: return {kValueKinds, sizeof kValueKinds / sizeof(Kind)};
    default: return {kAnyKind, sizeof kAnyKind / sizeof(Kind)};
    }
}

} // namespace

// Computed in 64 bits so that the subtraction cannot wrap. Mode 1 may go below zero: 3 allocated
// with arg 8 gives -5.
int32_t lenFor(const Len& len, int64_t allocated, bool nullStorage) {
    int64_t v;
    if (len.mode == 0) v = allocated;
    else if (len.mode == 1) v = allocated - len.arg;
    else {
        v = integer(len.value);
        // With storage present, the count is cut to what was allocated: 95 over 10 elements
        // becomes 10, while -16 stays. Without storage there is nothing to overrun, so the value
        // is kept.
        if (!nullStorage && v > allocated) v = allocated;
    }
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

/* ---- the visit ------------------------------------------------------------------------
** Each field is read (Reader) or written (Writer) in one fixed order. */
namespace {

// IO is Reader or Writer. The visiting code is shared, and IO::kReading marks the few places where
// reading must resize or derive something that writing already has.
template <class IO> class Visitor {
public:
    explicit Visitor(IO& io) : io_(io) {}

    void input(Input& in, const Exports& ex) {
        seq(in.meshes, kMaxMeshes, [&](MeshSpec& m) { mesh(m); });
        seq(in.objects, kMaxObjects, [&](ObjectSpec& o) { object(o); });
        seq(in.calls, kMaxCalls, [&](Call& c) { call(c, ex); });
    }

private:
    template <typename T> void r(T& v, T lo, T hi) { io_.range(v, lo, hi); }
    void flag(bool& b) {
        uint8_t x = b ? 1 : 0;
        r(x, uint8_t(0), uint8_t(1));
        b = x != 0;
    }
    // The count goes first, then the items. A writer whose container holds more than max aborts in
    // range(), since no such count could be read back.
    template <class V, class F> void seq(V& items, size_t max, F each) {
        uint32_t n = static_cast<uint32_t>(items.size());
        r(n, uint32_t(0), static_cast<uint32_t>(max));
        if (IO::kReading) items.resize(n);
        for (auto& item : items) each(item);
    }

    void num(Num& n) {
        r(n.pick, uint8_t(0), uint8_t(255));
        // The bits are coded only for raw picks, so a table or small number costs one byte.
        // Clearing them otherwise keeps both directions in the same state.
        if (n.pick >= kRawPick) r(n.bits, uint64_t(0), UINT64_MAX);
        else n.bits = 0;
    }
    void vec3(Vec3& v) {
        for (Num& c : v.c) num(c);
    }
    void name(Name& n) {
        r(n.pick, uint8_t(0), uint8_t(255));
        if (n.pick == kCustomName || n.pick == kFullName) {
            seq(n.custom, 63, [&](uint8_t& b) { r(b, uint8_t(0), uint8_t(255)); });
        } else {
            n.custom.clear();
            // Reduces the pick to a real key index, for example 252 % 30 = 12, "sActive". Writing
            // leaves the pick alone, as nameBytes() applies the same modulo.
            if (IO::kReading) n.pick = static_cast<uint8_t>(n.pick % kKeyCount);
        }
    }
    void len(Len& l) {
        r(l.mode, uint8_t(0), uint8_t(2));
        if (l.mode == 1) r(l.arg, uint8_t(1), uint8_t(8));
        if (l.mode == 2) num(l.value);
    }
    // Returns zero once the budget is spent or the depth reaches kMaxDepth, which ends the
    // recursion. The result is the upper bound of a coded count, so reading and writing must reach
    // this point with equal budget and depth.
    size_t room(size_t max, int depth) const { return budget_ > 0 && depth < static_cast<int>(kMaxDepth) ? max : 0; }

    /* A group member: its role follows from the parent's and its name. */
    void members(std::vector<Prop>& children, Role parent, int depth) {
        bool seenActive = false;
        seq(children, room(kMaxChildren, depth), [&](Prop& p) {
            name(p.name);
            // Going through c_str() cuts the name at its first zero, so custom bytes "test", 0,
            // "z" take the role of "test".
            std::string n = nameBytes(p.name, 64).c_str(); /* as the library compares it */
            bool firstActive = parent == kSavedSets && n == "sActive" && !seenActive;
            // Set after firstActive is computed, so only the first sActive of a group is free and
            // later duplicates must be lists of values.
            if (parent == kSavedSets && n == "sActive") seenActive = true;
            p.role = roleOf(parent, n, firstActive);
            body(p, depth + 1);
        });
    }

    void body(Prop& p, int depth) {
        // Charged before the children are visited. A sequence already granted may take the budget
        // below zero; its members then find no room for children.
        --budget_;
        Kinds kinds = kindsFor(p.role);
        uint8_t k = 0;
        if (!IO::kReading) {
            while (k < kinds.count && kinds.list[k] != p.kind) ++k;
            if (k == kinds.count) abort(); /* a seed with a kind its place cannot hold */
        }
        // The kind is coded as an index into the role's list, not as the enum value. Reading
        // accepts a full byte and reduces it: 9 with the six list kinds gives 3, kList.
        r(k, uint8_t(0), uint8_t(255));
        if (IO::kReading) p.kind = kinds.list[k % kinds.count];

        switch (p.kind) {
        case kGroup: members(p.children, p.role, depth); break;
        case kInt:
        case kDouble: num(p.value); break;
        case kString: storage(p); break;
        case kDoubles:
            storage(p);
            if (!p.nullStorage) seq(p.values, kMaxValues, [&](Num& v) { num(v); });
            break;
        case kList:
            storage(p);
            if (!p.nullStorage) {
                Role er = elementRole(p.role);
                seq(p.children, room(kMaxElements, depth), [&](Prop& e) {
                    name(e.name);
                    e.role = er;
                    body(e, depth + 1);
                });
            }
            break;
        case kPositions:
            storage(p);
            if (!p.nullStorage)
                seq(p.triples, room(kMaxElements, depth), [&](Triple& t) {
                    r(t.defect, uint8_t(0), uint8_t(7));
                    for (Num& v : t.v) num(v);
                    --budget_;
                });
            break;
        case kInfluences:
            storage(p);
            if (!p.nullStorage)
                seq(p.entries, room(kMaxElements, depth), [&](Entry& e) {
                    r(e.defect, uint8_t(0), uint8_t(7));
                    // The slots are sized before this entry is charged. Single slots cost no
                    // budget; kMaxSlots bounds them instead.
                    seq(e.slots, room(kMaxSlots, depth), [&](Slot& s) {
                        r(s.defect, uint8_t(0), uint8_t(7));
                        num(s.index);
                        num(s.weight);
                    });
                    --budget_;
                });
            break;
        default: abort();
        }
        if (p.role == kPartner) r(p.partner, uint8_t(0), uint8_t(5));
    }

    void storage(Prop& p) {
        flag(p.nullStorage);
        len(p.len);
        if (p.kind == kString && !p.nullStorage) {
            textOf(p);
            flag(p.terminated);
            r(p.slack, uint8_t(0), uint8_t(8));
        }
    }
    void textOf(Prop& p) {
        /* the text is a name-like pick: a key, custom bytes, or a long run */
        Name t;
        // Writing has to recover a pick from plain bytes: a text equal to a key uses that key, and
        // any other goes out as custom bytes, which limits it to 63.
        if (!IO::kReading) {
            std::string s(p.text.begin(), p.text.end());
            t.pick = kCustomName;
            for (uint8_t i = 0; i < kKeyCount; ++i)
                if (s == kKeys[i]) t.pick = i;
            if (t.pick == kCustomName) t.custom = p.text;
        }
        name(t);
        if (IO::kReading) {
            std::string s = nameBytes(t, kMaxText);
            p.text.assign(s.begin(), s.end());
        }
    }

    void mesh(MeshSpec& m) {
        name(m.name);
        flag(m.nullVerts);
        if (!m.nullVerts) seq(m.verts, kMaxVerts, [&](Vec3& v) { vec3(v); });
        len(m.totvert);
        flag(m.hasKey);
        if (m.hasKey)
            seq(m.blocks, kMaxBlocks, [&](Block& b) {
                flag(b.nullData);
                // A block may hold up to four positions more than a mesh can have vertices, so
                // either count can be the larger one.
                if (!b.nullData) seq(b.positions, kMaxVerts + 4, [&](Vec3& v) { vec3(v); });
                len(b.totelem);
            });
        flag(m.hasProps);
        if (m.hasProps) root(m.root);
    }
    void object(ObjectSpec& o) {
        name(o.name);
        r(o.mesh, int8_t(-1), static_cast<int8_t>(kMaxMeshes - 1));
        flag(o.hasProps);
        if (o.hasProps) root(o.root);
    }
    void root(Prop& p) {
        p.kind = kGroup;
        p.role = kRoot;
        members(p.children, kRoot, 0);
    }

    void objectArg(uint8_t& ob) { r(ob, uint8_t(0), kMeshlessObject); }
    void call(Call& c, const Exports& ex) {
        // The export list must not be empty, since count - 1 is the upper bound. Only the
        // arguments the chosen export uses are coded after it.
        r(c.op, uint8_t(0), static_cast<uint8_t>(ex.count - 1));
        switch (ex.list[c.op]) {
        case kMeshChanged:
        case kVertexCount:
        case kPartnerAddress:
        case kResetCount:
        case kPrintPartnerName:
        case kPrintTestList:
        case kRecordCount: objectArg(c.ob); break;
        case kKeyPosition: num(c.a), num(c.b), objectArg(c.ob), num(c.c); break;
        case kVertexPosition: num(c.a), num(c.b), objectArg(c.ob); break;
        case kDistance:
            r(c.points, uint8_t(0), uint8_t(3));
            vec3(c.p), vec3(c.q);
            break;
        case kPrintKeyBlock:
        case kApplySavedSet: objectArg(c.ob), num(c.a); break;
        case kApplyWeights: objectArg(c.ob), num(c.a), objectArg(c.ob2), num(c.b), num(c.c); break;
        case kWriteKeyPosition:
            objectArg(c.ob), num(c.a), r(c.points, uint8_t(0), uint8_t(1)), vec3(c.p), num(c.b);
            break;
        case kBindWeights:
            objectArg(c.ob), objectArg(c.ob2), num(c.a);
            r(c.failAt, uint8_t(0), uint8_t(255));
            r(c.fill, uint8_t(0), uint8_t(255));
            break;
        }
    }

    IO& io_;
    // Not reset between meshes and objects: large trees on the first mesh leave less for the rest.
    int budget_ = kNodeBudget;
};

} // namespace

// Expects a freshly constructed Input, because fields that are skipped keep their defaults. When
// the data runs out, each further value is the low end of its range, so the remaining counts
// become zero.
void decode(const uint8_t* data, size_t size, const Exports& ex, Input& in) {
    Reader rd(data, size);
    Visitor<Reader> v(rd);
    v.input(in, ex);
}

std::vector<uint8_t> encode(const Input& in, const Exports& ex) {
    // The visit works on a copy because it also sets roles and clears unused bits and custom
    // bytes, even when writing.
    Input copy = in;
    Writer w;
    Visitor<Writer> v(w);
    v.input(copy, ex);
    return w.bytes();
}

} // namespace fz

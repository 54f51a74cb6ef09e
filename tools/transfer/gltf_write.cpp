/* Writing a glTF guest again with new morph targets, everything else of
** its file carried over (gltf.h). */
#include "gltf.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "failure.h"
#include "gltf_common.h"
#include "memory.h"
#include "wholefile.h"

namespace transfer {
using namespace gltf_common;
namespace {

// Lowest byte first whatever the host's own order, as the .glb header and chunk headers need:
// 0x01020304 goes out as 04 03 02 01.
void putU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Takes a plain, decoded path: a "%" in it becomes "%25", so text that is already encoded would be
// encoded twice. "/" is kept, which lets a whole relative path go through in one call. Bytes are
// judged one at a time, so a space gives "%20" and a UTF-8 letter outside ASCII gives one "%XX"
// for each of its bytes.
std::string percentEncode(const std::string& path) {
    static const char* keep = "-._~!$&'()*+,;=@/";
    std::string out;
    for (unsigned char c : path) {
        if (isalnum(c) || strchr(keep, c)) out.push_back(static_cast<char>(c));
        else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

/* Lexically: "." and ".." taken out of an absolute path. */
std::vector<std::string> segments(const std::string& abs) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= abs.size()) {
        size_t slash = abs.find('/', start);
        if (slash == std::string::npos) slash = abs.size();
        std::string seg = abs.substr(start, slash - start);
        if (seg == "..") {
            // At the root there is nothing to take off and ".." has no effect: "/a/../../b/./c"
            // gives b, c.
            if (!out.empty()) out.pop_back();
        } else if (!seg.empty() && seg != ".") {
            out.push_back(seg);
        }
        start = slash + 1;
    }
    return out;
}

} // namespace

std::string uriOfName(const std::string& name) { return percentEncode(name); }

// Both vectors hold x, y, z per vertex in the same order, and `moved` must be at least as long as
// `rest`. For a transformed mesh the difference is multiplied by a 3x3 matrix stored row by row.
// No translation is needed, since it cancels when two points are subtracted.
std::vector<float> meshDeltas(const GltfMesh& m, const std::vector<float>& rest, const std::vector<float>& moved) {
    std::vector<float> d(rest.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = moved[i] - rest[i];
    if (!m.transformed) return d;
    const double* inv = m.inverseLinear;
    for (size_t v = 0; v < d.size() / 3; ++v) {
        // Read out before the loop writes, because the result goes back into the same three places
        // and each row needs all the old values.
        double x = d[3 * v], y = d[3 * v + 1], z = d[3 * v + 2];
        for (int r = 0; r < 3; ++r) d[3 * v + r] = static_cast<float>(inv[3 * r] * x + inv[3 * r + 1] * y + inv[3 * r + 2] * z);
    }
    return d;
}

/* ---- the guest written again --------------------------------------------- */

namespace {

// Old alone is a kept target, shape alone an added one. Both together mean a replacement: the new
// shape's positions and name, with the weights and animation values of the old index.
struct Entry {
    long old = -1;   /* the guest's own target at this index, or -1 */
    long shape = -1; /* the new target here, or -1 */
};

/* A URI of the guest as the output needs it: the same when the output lies
** in the guest's folder, else the path from the output's folder. */
struct UriMover {
    bool moves = false;
    std::string from, to; /* real folders of the guest and the output */
    std::string operator()(const std::string& uri) const {
        std::string path;
        // A data URI, one with a scheme, one with a query or fragment, one that does not decode
        // and an absolute path come back unchanged, as they either do not depend on the folder or
        // cannot be taken apart as a plain path.
        if (!moves || isDataUri(uri) || hasScheme(uri) || uri.find_first_of("?#") != std::string::npos ||
            !percentDecode(uri, path) || path.empty() || path[0] == '/')
            return uri;
        std::vector<std::string> target = segments(from + "/" + path), here = segments(to);
        size_t same = 0;
        while (same + 1 < target.size() && same < here.size() && target[same] == here[same]) ++same;
        std::string rel;
        for (size_t i = same; i < here.size(); ++i) rel += "../";
        for (size_t i = same; i < target.size(); ++i) rel += target[i] + (i + 1 < target.size() ? "/" : "");
        return percentEncode(rel);
    }
};

} // namespace

// Settles the order of the targets first, then how much of the old tail can go, since accessor,
// view and buffer numbers depend on both. Only then are the new bytes laid out and the JSON
// edited, and the output is written last. A dry run goes through the same layout and checks, fills
// in the same counts and throws the same Failures, but writes nothing. `bin` is needed for a real
// .gltf run only.
GltfWritten writeGuest(GltfFile& guest, const GltfMesh& m, const std::vector<NewTarget>& targets, bool replaceAll,
                       const GltfOutput& output, ByteSink& out, ByteSink* bin, bool dryRun) {
    JsonText& j = guest.json();
    /* A dry run leaves the text as it was, whatever it finds. */
    struct Undo {
        JsonText& j;
        bool on;
        ~Undo() {
            if (on) j.dropEdits();
        }
    } undo{j, dryRun};
    const std::string& path = guest.path();
    const JsonNode* mesh = guest.item("meshes", m.mesh, "the guest mesh");
    const size_t oldCount = m.targetCount;
    GltfWritten w;

    /* Which target goes where. */
    std::vector<Entry> entries;
    if (!replaceAll) {
        for (size_t t = 0; t < oldCount; ++t) entries.push_back({static_cast<long>(t), -1});
        // A new target replaces every old one of its name that is not yet taken, and each counts
        // in `replaced`. A nameless one, or a second one of the same name, finds no free match and
        // is appended. Old smile, blink with new blink, frown gives the entries {0,-1}, {1,0},
        // {-1,1}: one kept, one replaced, one added.
        for (size_t s = 0; s < targets.size(); ++s) {
            bool replaced = false;
            if (!targets[s].name.empty())
                for (size_t t = 0; t < oldCount; ++t)
                    if (entries[t].shape < 0 && m.targetNames[t] == targets[s].name) {
                        entries[t].shape = static_cast<long>(s);
                        replaced = true;
                        ++w.replaced;
                    }
            if (!replaced) {
                entries.push_back({-1, static_cast<long>(s)});
                ++w.added;
            }
        }
        w.kept = oldCount - w.replaced;
    } else {
        for (size_t s = 0; s < targets.size(); ++s) entries.push_back({-1, static_cast<long>(s)});
        w.added = targets.size();
        w.dropped = oldCount;
    }

    /* Where the new bytes go: the buffer that becomes the .glb's binary
    ** chunk, or the .gltf's new buffer file; `prefix` is what that buffer
    ** holds before them. */
    const JsonNode* buffers = guest.top("buffers");
    const size_t bufferCount = j.size(buffers);
    const BufferData* chunk = guest.binaryChunk();
    // In a .glb the first buffer stands for the binary chunk when it has no uri. With a uri its
    // bytes come from there and the chunk is not its data.
    bool bufferZeroIsChunk = guest.binary() && bufferCount > 0 && !j.get(j.at(buffers, 0), "uri") && chunk;
    size_t carrier;
    BufferData prefix;
    if (output.binary) {
        // The binary chunk can only be the data of buffer 0, so a .glb output has to put the new
        // bytes there. Whatever buffer 0 held, even if it came from a file of its own, goes in
        // front of them so that the old views keep their offsets.
        carrier = 0;
        if (bufferZeroIsChunk) prefix = *chunk;
        else if (bufferCount > 0) prefix = guest.buffer(0);
    } else if (bufferZeroIsChunk) {
        carrier = 0;
        prefix = *chunk;
    } else {
        // The number a buffer appended to the list will get. The prefix stays empty, and the
        // guest's other buffers are left as they are.
        carrier = bufferCount;
    }

    /* What only the replaced targets and the replaced animation outputs
    ** used goes, where it lies at the end of the accessors, the views and
    ** the carrier's bytes, as everything this tool appended does: a run on
    ** its own output then gives that output again, byte for byte.  What
    ** lies before something kept stays, since dropping it would renumber
    ** the rest of the file. */
    bool reuseLast = false;
    const JsonNode* accessorsNode = guest.top("accessors");
    const JsonNode* viewsNode = guest.top("bufferViews");
    size_t accessorBase = j.size(accessorsNode), viewBase = j.size(viewsNode);
    {
        auto index = [&](const JsonNode* n) { return size_t(n->value->get<double>()); };
        // Two separate marks, since one accessor may serve several users. It can go only if it is
        // droppable and not used: one shared by a replaced target and a kept one carries both
        // marks and stays. One that carries neither stays as well.
        std::vector<bool> droppable(accessorBase, false), used(accessorBase, false);
        const JsonNode* meshes = guest.top("meshes");
        for (size_t mi = 0; mi < j.size(meshes); ++mi) {
            const JsonNode* prims = j.get(j.at(meshes, mi), "primitives");
            for (size_t p = 0; p < j.size(prims); ++p) {
                const JsonNode* prim = j.at(prims, p);
                const JsonNode* attrs = j.get(prim, "attributes");
                for (size_t a = 0; a < j.size(attrs); ++a) used[index(j.kid(attrs, a))] = true;
                if (const JsonNode* ind = j.get(prim, "indices")) used[index(ind)] = true;
                const JsonNode* ts = j.get(prim, "targets");
                for (size_t t = 0; t < j.size(ts); ++t) {
                    // True for a target of this mesh that will not be in the output: all of them
                    // with replaceAll, else those whose entry also has a new shape. The targets of
                    // other meshes count as used.
                    bool gone = mi == m.mesh && (replaceAll || [&] {
                        for (const Entry& e : entries)
                            if (e.old == long(t)) return e.shape >= 0;
                        return false;
                    }());
                    const JsonNode* target = j.at(ts, t);
                    for (size_t a = 0; a < j.size(target); ++a) (gone ? droppable : used)[index(j.kid(target, a))] = true;
                }
            }
        }
        const JsonNode* skins = guest.top("skins");
        for (size_t i = 0; i < j.size(skins); ++i)
            if (const JsonNode* ibm = j.get(j.at(skins, i), "inverseBindMatrices")) used[index(ibm)] = true;
        const JsonNode* anims = guest.top("animations");
        for (size_t a = 0; a < j.size(anims); ++a) {
            const JsonNode* channels = j.get(j.at(anims, a), "channels");
            const JsonNode* samplers = j.get(j.at(anims, a), "samplers");
            std::vector<int> mine(j.size(samplers), 0); /* 1 ours, 2 someone else's too */
            for (size_t c = 0; c < j.size(channels); ++c) {
                const JsonNode* ch = j.at(channels, c);
                const JsonNode* sampler = j.get(ch, "sampler");
                if (!sampler) continue;
                const JsonNode* target = j.get(ch, "target");
                const JsonNode* node = j.get(target, "node");
                const JsonNode* tpath = j.get(target, "path");
                bool ours = node && tpath && tpath->value->get<std::string>() == "weights" &&
                            std::find(m.nodes.begin(), m.nodes.end(), index(node)) != m.nodes.end();
                // The bits add up over the channels: a sampler that drives our weights and
                // something else ends at 3. Only exactly 1 lets its output go. A sampler that no
                // channel uses stays at 0, and its output counts as used.
                mine[index(sampler)] |= ours ? 1 : 2;
            }
            for (size_t sm = 0; sm < j.size(samplers); ++sm) {
                const JsonNode* sampler = j.at(samplers, sm);
                if (const JsonNode* in = j.get(sampler, "input")) used[index(in)] = true;
                if (const JsonNode* out2 = j.get(sampler, "output")) (mine[sm] == 1 ? droppable : used)[index(out2)] = true;
            }
        }
        /* An extension may name accessors and views where this tool does
        ** not look for them: then nothing is dropped. */
        bool extensions = false;
        for (const char* array : {"meshes", "nodes", "accessors", "bufferViews", "animations", "skins", "images"}) {
            const JsonNode* a = guest.top(array);
            for (size_t i = 0; i < j.size(a); ++i)
                if (j.textOf(j.at(a, i)).find("\"extensions\"") != std::string::npos) extensions = true;
        }
        // Walks back from the end and stops at the first accessor that has to stay. Of ten
        // accessors with 7, 8 and 9 droppable but 8 also used, only 9 goes and keep is 9. Accessor
        // 7 stays, because removing it would shift the numbers after it.
        size_t keep = accessorBase;
        while (!extensions && keep > 0 && droppable[keep - 1] && !used[keep - 1]) --keep;
        std::vector<bool> viewUsed(viewBase, false), viewDroppable(viewBase, false);
        for (size_t i = 0; i < j.size(accessorsNode); ++i) {
            const JsonNode* a = j.at(accessorsNode, i);
            auto mark = [&](const JsonNode* v) {
                // Accessors before `keep` hold on to their views, those from `keep` on release
                // theirs. A view with both kinds of accessor is marked twice and stays.
                if (v) (i >= keep ? viewDroppable : viewUsed)[index(v)] = true;
            };
            mark(j.get(a, "bufferView"));
            const JsonNode* sparse = j.get(a, "sparse");
            mark(j.get(j.get(sparse, "indices"), "bufferView"));
            mark(j.get(j.get(sparse, "values"), "bufferView"));
        }
        const JsonNode* images = guest.top("images");
        for (size_t i = 0; i < j.size(images); ++i)
            if (const JsonNode* v = j.get(j.at(images, i), "bufferView")) viewUsed[index(v)] = true;
        size_t keepViews = viewBase;
        while (keep < accessorBase && keepViews > 0 && viewDroppable[keepViews - 1] && !viewUsed[keepViews - 1]) --keepViews;
        /* The bytes: the carrier's tail that only the views dropped held. */
        if (keepViews < viewBase && bufferZeroIsChunk && carrier == 0 && prefix.bytes) {
            // cut becomes the lowest start of the dropped views, keptEnd the highest end of the
            // kept ones. The tail goes only if no kept view reaches past the cut. With kept views
            // up to byte 1198 and dropped ones from 1200, the prefix shrinks to 1200, and the two
            // padding bytes stay, so the new bytes start where the dropped ones did.
            uint64_t cut = prefix.size, keptEnd = 0;
            for (size_t v = 0; v < viewBase; ++v) {
                const JsonNode* view = j.at(viewsNode, v);
                if (index(j.get(view, "buffer")) != 0) {
                    if (v >= keepViews) cut = 0; /* some of what goes lies elsewhere: no bytes dropped */
                    continue;
                }
                const JsonNode* off = j.get(view, "byteOffset");
                uint64_t begin = off ? index(off) : 0, end = begin + index(j.get(view, "byteLength"));
                if (v >= keepViews) cut = std::min(cut, begin);
                else keptEnd = std::max(keptEnd, end);
            }
            if (cut >= keptEnd && cut > 0) prefix.size = cut;
        }
        /* A .gltf's buffer of its own that only the views dropped use (the
        ** one an earlier run wrote) gives its place to the new one. */
        if (keepViews < viewBase && !output.binary && carrier == bufferCount && bufferCount > 0) {
            size_t last = bufferCount - 1;
            bool onlyDropped = !(bufferZeroIsChunk && last == 0);
            // Both directions have to hold: each dropped view lies in the last buffer, and each
            // kept view lies in another. One view that breaks this leaves the buffer alone.
            for (size_t v = 0; v < viewBase && onlyDropped; ++v) {
                bool inLast = index(j.get(j.at(viewsNode, v), "buffer")) == last;
                if (inLast != (v >= keepViews)) onlyDropped = false;
            }
            if (onlyDropped) {
                carrier = last;
                reuseLast = true;
            }
        }
        // From here on these are the numbers of the first new accessor and the first new view.
        // What the guest had from there on is overwritten when the arrays are edited below.
        accessorBase = keep;
        viewBase = keepViews;
    }
    // Rounded up to four bytes, so that new floats start at an offset that suits their size.
    // writeCarrier fills the gap with the same number of zeros.
    const size_t base = align4(prefix.bytes ? prefix.size : 0);
    std::vector<std::string> newAccessors, newViews;
    struct Piece {
        const unsigned char* data;
        size_t size;
    };
    std::vector<Piece> pieces;
    // Pieces point into these vectors. When the outer vector grows, the inner ones are moved and
    // keep their storage, so the pointers stay good. The content of an inner vector must not be
    // resized once its piece is added.
    std::vector<std::vector<unsigned char>> owned; /* bytes made here (animation outputs) */
    size_t blob = 0;
    // Notes where the bytes are and does not copy them, so the data has to live until the output
    // is written. The view gets the true size while blob moves on by the padded one: 10 bytes
    // leave the next piece 12 further on. Returns the number the view will have in the output.
    auto addData = [&](const unsigned char* data, size_t size, bool vertices) {
        Json view = Json::object();
        view["buffer"] = carrier;
        view["byteOffset"] = base + blob;
        view["byteLength"] = size;
        if (vertices) view["target"] = 34962;
        newViews.push_back(jsonText(view));
        pieces.push_back({data, size});
        blob += align4(size);
        return viewBase + newViews.size() - 1;
    };

    /* The new targets: one accessor per shape and part. */
    const size_t P = m.parts.size();
    // Shape by shape, and within it part by part. targetAccessor computes its numbers from this
    // order, so each pair must add exactly one accessor, in a dry run too, and nothing else may be
    // added before this loop is done.
    for (size_t s = 0; s < targets.size(); ++s) {
        if (targets[s].deltas.size() != m.rest.size() && !dryRun) throw std::logic_error("deltas of another vertex count");
        static const float kNone[3] = {0, 0, 0};
        for (size_t p = 0; p < P; ++p) {
            const GltfMesh::Part& part = m.parts[p];
            if (dryRun) {
                /* Only the layout counts: no data, and no bounds. */
                size_t view = addData(reinterpret_cast<const unsigned char*>(kNone), part.count * 12, true);
                newAccessors.push_back("{\"bufferView\":" + num(view) + "}");
                continue;
            }
            const float* d = &targets[s].deltas[3 * part.first];
            float lo[3], hi[3];
            // Starts from the first vertex and not from zero, so that bounds which do not include
            // zero come out right. This takes a part to have at least one vertex. glTF asks for
            // min and max on POSITION accessors.
            for (int a = 0; a < 3; ++a) lo[a] = hi[a] = d[a];
            for (size_t v = 0; v < part.count; ++v)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], d[3 * v + a]);
                    hi[a] = std::max(hi[a], d[3 * v + a]);
                }
            size_t view = addData(reinterpret_cast<const unsigned char*>(d), part.count * 12, true);
            Json acc = Json::object();
            acc["bufferView"] = view;
            acc["componentType"] = kFloat;
            acc["count"] = part.count;
            acc["type"] = "VEC3";
            /* The float's exact value as a double: any reader gets its bits back. */
            acc["min"] = {double(lo[0]), double(lo[1]), double(lo[2])};
            acc["max"] = {double(hi[0]), double(hi[1]), double(hi[2])};
            newAccessors.push_back(jsonText(acc));
        }
    }
    // With accessorBase 10 and two parts, shape 1 on part 0 is accessor 10 + 1 * 2 + 0 = 12.
    auto targetAccessor = [&](size_t shape, size_t part) { return accessorBase + shape * P + part; };

    /* Each primitive's targets. */
    const JsonNode* prims = j.get(mesh, "primitives");
    // Primitives of the same part name the same accessor, so their deltas are stored once. A new
    // target holds POSITION only: the normals or tangents of one it replaces are not carried over.
    // A kept target is copied as text, with all its attributes.
    for (size_t p = 0; p < j.size(prims); ++p) {
        const JsonNode* prim = j.at(prims, p);
        const JsonNode* old = j.get(prim, "targets");
        std::string list = "[";
        for (size_t e = 0; e < entries.size(); ++e) {
            if (e) list += ",";
            if (entries[e].shape >= 0)
                list += "{\"POSITION\":" + num(targetAccessor(size_t(entries[e].shape), m.partOfPrimitive[p])) + "}";
            else
                list += j.textOf(j.at(old, size_t(entries[e].old)));
        }
        list += "]";
        // The names further down are still looked up through the guest's old targets after this
        // call. That works only while an edit leaves the node tree as it was read, until edited()
        // builds the new text.
        if (old) j.replace(old, list);
        else j.addMember(prim, "targets", list);
    }

    /* What counts targets grows with them. */
    auto reindexed = [&](const JsonNode* weights, const std::string& who) {
        if (!weights->value->is_array() || j.size(weights) != oldCount)
            throw Failure(path + ": " + who + " has " + num(j.size(weights)) + " values for " + num(oldCount) + " targets");
        std::string list = "[";
        for (size_t e = 0; e < entries.size(); ++e)
            list += (e ? "," : "") + (entries[e].old >= 0 ? j.textOf(j.at(weights, size_t(entries[e].old))) : std::string("0"));
        return list + "]";
    };
    if (const JsonNode* weights = j.get(mesh, "weights")) j.replace(weights, reindexed(weights, m.label + " weights"));
    for (size_t n : m.nodes) {
        const JsonNode* node = guest.item("nodes", n, "the guest's node");
        if (const JsonNode* weights = j.get(node, "weights"))
            j.replace(weights, reindexed(weights, guest.nameOf("nodes", n) + " weights"));
    }

    /* Names, in the mesh's extras: every one given and none twice, since
    ** importers look their keys up by name.  A kept target without one is
    ** named as importers show it: its accessor's name, else target_<N>. */
    {
        const JsonNode* extras = j.get(mesh, "extras");
        const JsonNode* names = j.get(extras, "targetNames");
        std::vector<std::string> given(entries.size());
        std::vector<bool> made(entries.size(), false);
        for (size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].shape >= 0) given[e] = targets[size_t(entries[e].shape)].name;
            else given[e] = m.targetNames[size_t(entries[e].old)];
            if (!given[e].empty()) continue;
            made[e] = true;
            size_t t = size_t(entries[e].old);
            const JsonNode* target = j.at(j.get(j.at(j.get(mesh, "primitives"), m.parts[0].primitives[0]), "targets"), t);
            const JsonNode* acc = j.get(target, "POSITION");
            const JsonNode* accName = acc ? j.get(j.at(guest.top("accessors"), size_t(acc->value->get<double>())), "name") : nullptr;
            given[e] = accName && accName->value->is_string() && !accName->value->get<std::string>().empty()
                           ? accName->value->get<std::string>()
                           : "target_" + num(t);
        }
        // Only names made up above are changed here; those from the guest or the caller stay as
        // given, even if two are equal. If "target_2" is taken, "target_2.1" is tried, then
        // "target_2.2", each against all other entries.
        for (size_t e = 0; e < entries.size(); ++e) {
            if (!made[e]) continue;
            auto taken = [&](const std::string& name) {
                for (size_t o = 0; o < entries.size(); ++o)
                    if (o != e && given[o] == name) return true;
                return false;
            };
            if (!taken(given[e])) continue;
            const std::string stem = given[e];
            for (size_t n = 1; taken(given[e]); ++n) given[e] = stem + "." + num(n);
        }
        std::string list = "[";
        for (size_t e = 0; e < entries.size(); ++e) {
            if (e) list += ",";
            // A name the guest wrote goes back as its own JSON text, so its escapes do not change.
            // The others are written out anew.
            const JsonNode* kept = entries[e].shape < 0 && !made[e] ? j.at(names, size_t(entries[e].old)) : nullptr;
            list += kept ? j.textOf(kept) : jsonText(Json(given[e]));
        }
        list += "]";
        if (!extras) j.addMember(mesh, "extras", "{\"targetNames\":" + list + "}");
        else if (!extras->value->is_object())
            throw Failure(path + ": the extras of " + m.label + " are not an object, so the targets' names have no place");
        else if (names) j.replace(names, list);
        else j.addMember(extras, "targetNames", list);
    }

    /* Morph-weight animations of the mesh's nodes: each output gets its
    ** values for the new order, one new accessor per old one. */
    std::map<size_t, size_t> newOutput; /* old accessor -> new */
    const JsonNode* animations = guest.top("animations");
    for (size_t a = 0; a < j.size(animations); ++a) {
        const JsonNode* anim = j.at(animations, a);
        const JsonNode* channels = j.get(anim, "channels");
        const JsonNode* samplers = j.get(anim, "samplers");
        std::string who = guest.nameOf("animations", a);
        // Collected over all channels before any sampler is touched. A sampler that also drives
        // another target cannot be rewritten, since the new number of values per key would be
        // wrong for that one.
        std::vector<bool> ours(j.size(samplers), false), others(j.size(samplers), false);
        for (size_t c = 0; c < j.size(channels); ++c) {
            const JsonNode* ch = j.at(channels, c);
            if (!j.size(samplers)) throw Failure(path + ": " + who + " has channels but no samplers");
            size_t s = guest.whole(ch, "sampler", j.size(samplers) - 1, who + " channel " + num(c), true);
            const JsonNode* target = j.get(ch, "target");
            const JsonNode* node = j.get(target, "node");
            const JsonNode* tpath = j.get(target, "path");
            bool weights = tpath && tpath->value->is_string() && tpath->value->get<std::string>() == "weights";
            bool mine = weights && node && node->value->is_number_unsigned() &&
                        std::find(m.nodes.begin(), m.nodes.end(), node->value->get<size_t>()) != m.nodes.end();
            (mine ? ours : others)[s] = true;
        }
        for (size_t s = 0; s < ours.size(); ++s) {
            if (!ours[s]) continue;
            if (others[s])
                throw Failure(path + ": sampler " + num(s) + " of " + who +
                              " drives the morph weights of the guest and something else too");
            const JsonNode* sampler = j.at(samplers, s);
            std::string sw = "sampler " + num(s) + " of " + who;
            const JsonNode* outNode = j.get(sampler, "output");
            size_t outAcc = guest.whole(sampler, "output", kMaxCount, sw, true);
            auto known = newOutput.find(outAcc);
            if (known == newOutput.end()) {
                GltfFile::Accessor acc = guest.accessor(outAcc, "output of " + sw);
                // A set is one value per old target. Cubic spline outputs pass as well: glTF
                // stores their in-tangents, values and out-tangents as three full sets per key,
                // and each set is reordered in the same way.
                if (acc.components != 1 || oldCount == 0 || acc.count % oldCount)
                    throw Failure(path + ": accessor " + num(outAcc) + " (output of " + sw + ") has " + num(acc.count) +
                                  " values, not a whole number of sets of " + num(oldCount) + " weights");
                std::vector<unsigned char> old = guest.elements(acc, "output of " + sw);
                size_t size = acc.componentSize(), sets = acc.count / oldCount;
                // Filled with zeros, so a new target stays at rest in the whole animation. Two old
                // targets, three entries and the values a0 a1 b0 b1 give a0 a1 0 b0 b1 0. Whole
                // components are copied as bytes, so no value is converted or rounded.
                std::vector<unsigned char> now(sets * entries.size() * size, 0);
                for (size_t k = 0; k < sets; ++k)
                    for (size_t e = 0; e < entries.size(); ++e)
                        if (entries[e].old >= 0)
                            memcpy(&now[(k * entries.size() + e) * size], &old[(k * oldCount + size_t(entries[e].old)) * size], size);
                owned.push_back(std::move(now));
                size_t view = addData(owned.back().data(), owned.back().size(), false);
                Json a2 = Json::object();
                a2["bufferView"] = view;
                a2["componentType"] = acc.componentType;
                if (acc.normalized) a2["normalized"] = true;
                a2["count"] = sets * entries.size();
                a2["type"] = "SCALAR";
                newAccessors.push_back(jsonText(a2));
                known = newOutput.emplace(outAcc, accessorBase + newAccessors.size() - 1).first;
            }
            j.replace(outNode, num(known->second));
        }
    }

    /* The buffer that carries the new bytes. */
    const size_t carrierLength = base + blob;
    if (output.binary) {
        if (bufferCount == 0) {
            j.addMember(j.root(), "buffers", "[{\"byteLength\":" + num(carrierLength) + "}]");
        } else {
            const JsonNode* zero = j.at(buffers, 0);
            if (j.get(zero, "uri")) {
                // The bytes of the file now lie in the chunk, so the uri has to go. The buffer's
                // other members are kept.
                Json copy = *zero->value;
                copy.erase("uri");
                copy["byteLength"] = carrierLength;
                j.replace(zero, jsonText(copy));
            } else {
                j.replace(j.get(zero, "byteLength"), num(carrierLength));
            }
        }
    } else if (carrier == 0) {
        const JsonNode* zero = j.at(buffers, 0);
        j.replace(j.get(zero, "byteLength"), num(carrierLength));
        j.addMember(zero, "uri", jsonText(Json(output.binUri)));
    } else {
        std::string item = "{\"byteLength\":" + num(carrierLength) + ",\"uri\":" + jsonText(Json(output.binUri)) + "}";
        if (reuseLast) j.replace(j.at(buffers, carrier), item);
        else if (buffers) j.append(buffers, {item});
        else j.addMember(j.root(), "buffers", "[" + item + "]");
    }
    for (const char* array : {"accessors", "bufferViews"}) {
        const std::vector<std::string>& items = array[0] == 'a' ? newAccessors : newViews;
        // The tail starts at the same base the new numbers were counted from, so the first item
        // lands on exactly that number. Without such an array in the guest one is made, but not an
        // empty one, which glTF does not allow.
        if (const JsonNode* a = guest.top(array)) j.replaceTail(a, array[0] == 'a' ? accessorBase : viewBase, items);
        else if (!items.empty()) {
            std::string list = "[";
            for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + items[i];
            j.addMember(j.root(), array, list + "]");
        }
    }

    /* Relative URIs, from where the output lies. */
    UriMover mover;
    mover.from = realDir(guest.folder());
    mover.to = realDir(dirOf(output.path));
    // If either folder comes back empty no path between them can be worked out, and the URIs stay
    // as they are.
    mover.moves = !mover.from.empty() && !mover.to.empty() && mover.from != mover.to;
    for (const char* array : {"buffers", "images"}) {
        const JsonNode* a = guest.top(array);
        for (size_t i = 0; i < j.size(a); ++i) {
            if (array[0] == 'b' && i == carrier && (output.binary || carrier == 0 || reuseLast)) continue; /* rewritten above */
            const JsonNode* uri = j.get(j.at(a, i), "uri");
            if (!uri || !uri->value->is_string()) continue;
            std::string u = uri->value->get<std::string>(), moved = mover(u);
            // Only a URI that really changes is edited, so the others keep the guest's spelling.
            if (moved != u) j.replace(uri, jsonText(Json(moved)));
        }
    }

    // Has to come after the last edit: the text's length goes into the .glb header below.
    std::string text = j.edited();
    const char zeros[4] = {0, 0, 0, 0};
    // Must follow the layout addData assumed: prefix, zeros up to base, then the pieces in the
    // order they were added, each padded to four bytes. Otherwise the views' offsets would point
    // at the wrong bytes.
    auto writeCarrier = [&](ByteSink& sink) {
        if (prefix.bytes) sink.write(reinterpret_cast<const char*>(prefix.data()), prefix.size);
        sink.write(zeros, base - (prefix.bytes ? prefix.size : 0));
        for (const Piece& piece : pieces) {
            sink.write(reinterpret_cast<const char*>(piece.data), piece.size);
            sink.write(zeros, align4(piece.size) - piece.size);
        }
    };
    if (output.binary) {
        while (text.size() % 4) text.push_back(' ');
        std::string trailing = guest.trailingChunks();
        // 12 bytes of file header and 8 in front of each of the two chunks: 1000 bytes of text and
        // 400 of data with nothing trailing give 1428. Summed in 64 bits, so that a total too
        // large for the header's 32-bit field is seen and not wrapped. The check comes before the
        // dry run's return, so that a dry run reports it too.
        uint64_t total = 12 + 8 + uint64_t(text.size()) + 8 + carrierLength + trailing.size();
        if (total > UINT32_MAX)
            throw Failure(output.path + ": would be " + num(total) + " bytes, more than a .glb holds (4 GiB); write a .gltf");
        if (dryRun) return w;
        std::string head;
        putU32(head, kGlbMagic);
        putU32(head, 2);
        putU32(head, static_cast<uint32_t>(total));
        putU32(head, static_cast<uint32_t>(text.size()));
        putU32(head, kChunkJson);
        out.write(head.data(), head.size());
        out.write(text.data(), text.size());
        std::string binHead;
        putU32(binHead, static_cast<uint32_t>(carrierLength));
        putU32(binHead, kChunkBin);
        out.write(binHead.data(), binHead.size());
        writeCarrier(out);
        out.write(trailing.data(), trailing.size());
    } else {
        if (dryRun) return w;
        out.write(text.data(), text.size());
        if (!bin) throw std::logic_error("a .gltf output without its buffer file");
        writeCarrier(*bin);
    }
    return w;
}

} // namespace transfer

/* Reading glTF 2.0: the container, its buffers and accessors, and one mesh
** with its targets, placed by its node (gltf.h). */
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

// Capping each number of the file at this also keeps 64-bit sums from wrapping: in checkLayout the
// largest product is a stride of 252 times a count of 2^53, about 2^61, well below 2^64.
const size_t kMaxBytes = size_t(1) << 53;   /* what a JSON number holds exactly */
const size_t kMaxVertices = size_t(1) << 28;

// Puts the bytes together lowest first, so the result depends neither on the host's byte order nor
// on the alignment of `at`: the bytes 67 6C 54 46 give 0x46546C67, kGlbMagic. There is no bounds
// check; the caller must know that at + 4 lies within the string.
uint32_t u32(const std::string& s, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The name must be longer than the suffix, so a file called just ".glb" has no match. Case is
// ignored: "A.GLB" matches ".glb".
bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

/* The path a relative file URI names under `folder`, or "" with why. */
std::string fileOfUri(const std::string& uri, const std::string& folder, std::string& why) {
    // The checks run in a fixed order: scheme and "?#" on the URI as written, then absolute paths
    // and ".." on the decoded path. Links are not followed here; loadBuffer checks where the file
    // really lies.
    std::string path;
    if (hasScheme(uri)) {
        why = "is not a file in the glTF file's folder (it has a scheme)";
        return "";
    }
    // Looked for before decoding, so a literal '?' or '#' is refused while "%3F" still names a
    // file with a question mark in its name.
    if (uri.find_first_of("?#") != std::string::npos || !percentDecode(uri, path) || path.empty()) {
        why = "is not a plain relative file URI";
        return "";
    }
    // Tested after decoding, so "%2Fdata.bin" is refused as absolute just as "/data.bin" is.
    if (path[0] == '/') {
        why = "is an absolute path; only files in the glTF file's folder or below are read";
        return "";
    }
    // Each segment between slashes is compared whole: "a..b.bin" passes, while "../x.bin" is
    // refused, and so is "a/../x.bin", although it would end up inside the folder. "%2E%2E" is
    // already ".." by now.
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") {
            why = "leads out of the glTF file's folder; only files in it or below are read";
            return "";
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return folder == "." ? path : folder + "/" + path;
}

// Collects 6 bits per character in acc and writes a byte whenever 8 or more are waiting. "TWFu"
// has the values 19, 22, 5, 46: after the second, 12 bits hold 1238, and 1238 >> 4 is 77, 'M'; the
// rest gives "an". Bits already written are shifted out of the top of acc in time and masked off
// until then. Spaces and line breaks are refused, missing padding is not, and fewer than 8 bits
// left at the end are dropped.
bool base64Decode(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Once padding has begun, only more padding may follow; "TQ==TQ==" is refused rather than cut
    // short.
    for (; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

// Returns 0 for a type it does not know, 5124 among them; callers use that 0 as their test for an
// undefined type, and must make it before they divide by the size.
size_t componentBytes(int type) {
    switch (type) {
    case 5120:
    case 5121: return 1;
    case 5122:
    case 5123: return 2;
    case 5125:
    case 5126: return 4;
    default: return 0;
    }
}

// Returns 0 for an unknown name; the match is exact, so "vec3" is unknown. VEC4 and MAT2 both give
// 4, so code that cares about the padding of matrix columns must look at the name as well, as
// checkLayout does.
int componentsOf(const std::string& type) {
    static const std::pair<const char*, int> kTypes[] = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4},
                                                         {"MAT2", 4},   {"MAT3", 9}, {"MAT4", 16}};
    for (const auto& t : kTypes)
        if (type == t.first) return t.second;
    return 0;
}


/* The JSON pointer of a member or item, as RFC 6901 writes it. */
std::string pointerStep(const std::string& key) {
    // Escapes character by character, so the '~' that an escape brings in is not escaped again:
    // the key "a/b~c" becomes "/a~1b~0c".
    std::string out = "/";
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

/* Every value the tool reads, or that points at something the tool reads
** or appends to, is checked for its type and, for an index, for what it
** names, before anything else looks at the file: a value of the wrong type
** must stop the run, not be taken for an empty list, and an index past the
** end of its array would name what the tool appends.  One line names the
** value by its JSON pointer. */
class ShapeCheck {
public:
    // Keeps references only: the JSON and the path must outlive the object. parseContainer uses it
    // as a temporary, which meets that.
    ShapeCheck(const JsonText& j, const std::string& path) : j_(j), path_(path) {}

    // A member that is absent passes; whether it is required is decided later, by checkLayout for
    // views and accessors and by the reading methods for the rest. What this run establishes is
    // that a member checked here, if present, has its type, and that an index points at an
    // existing item, so later code can call get<double>() or get<std::string>() on it without
    // asking again.
    void run() {
        const JsonNode* root = j_.root();
        // These arrays come first because everything below walks them or measures indices against
        // their size; each() hands out their items as objects without testing them again.
        for (const char* a : {"scenes", "nodes", "meshes", "accessors", "bufferViews", "buffers", "images", "animations",
                              "skins", "textures", "materials", "samplers", "cameras"})
            arrayOf(root, a, 'o', "");
        object(root, "asset", "");
        arrayOf(root, "extensionsUsed", 's', "");
        arrayOf(root, "extensionsRequired", 's', "");
        index(root, "scene", "scenes", "");
        each("scenes", [&](const JsonNode* n, const std::string& at) { indices(n, "nodes", "nodes", at); });
        each("nodes", [&](const JsonNode* n, const std::string& at) {
            indices(n, "children", "nodes", at);
            index(n, "mesh", "meshes", at);
            index(n, "skin", "skins", at);
            index(n, "camera", "cameras", at);
            for (const char* k : {"matrix", "translation", "rotation", "scale", "weights"}) arrayOf(n, k, 'n', at);
            string(n, "name", at);
        });
        each("meshes", [&](const JsonNode* n, const std::string& at) {
            string(n, "name", at);
            arrayOf(n, "weights", 'n', at);
            // Extras may be any JSON value by the format, so targetNames is looked at only when
            // extras is an object. Its items may be null as well as strings; readMesh turns a null
            // into an empty name.
            if (const JsonNode* extras = j_.get(n, "extras"))
                if (extras->value->is_object()) arrayOf(extras, "targetNames", 'S', at + "/extras");
            const JsonNode* prims = arrayOf(n, "primitives", 'o', at);
            for (size_t p = 0; p < j_.size(prims); ++p) {
                const JsonNode* prim = j_.at(prims, p);
                std::string pa = at + "/primitives/" + num(p);
                accessorMap(object(prim, "attributes", pa), pa + "/attributes");
                index(prim, "indices", "accessors", pa);
                index(prim, "material", "materials", pa);
                // Only the type is settled here; that mode is at most 6 is checked in
                // meshPolygons, when the indices are used.
                whole(prim, "mode", pa);
                object(prim, "extensions", pa);
                const JsonNode* targets = arrayOf(prim, "targets", 'o', pa);
                for (size_t t = 0; t < j_.size(targets); ++t)
                    accessorMap(j_.at(targets, t), pa + "/targets/" + num(t));
            }
        });
        each("accessors", [&](const JsonNode* n, const std::string& at) {
            index(n, "bufferView", "bufferViews", at);
            for (const char* k : {"byteOffset", "componentType", "count"}) whole(n, k, at);
            string(n, "type", at);
            string(n, "name", at);
            typed(n, "normalized", 'b', at);
            arrayOf(n, "min", 'n', at);
            arrayOf(n, "max", 'n', at);
            if (const JsonNode* sparse = object(n, "sparse", at)) {
                std::string sa = at + "/sparse";
                whole(sparse, "count", sa);
                for (const char* part : {"indices", "values"}) {
                    const JsonNode* q = object(sparse, part, sa);
                    std::string qa = sa + pointerStep(part);
                    index(q, "bufferView", "bufferViews", qa);
                    whole(q, "byteOffset", qa);
                    whole(q, "componentType", qa);
                }
            }
        });
        each("bufferViews", [&](const JsonNode* n, const std::string& at) {
            index(n, "buffer", "buffers", at);
            for (const char* k : {"byteOffset", "byteLength", "byteStride", "target"}) whole(n, k, at);
        });
        each("buffers", [&](const JsonNode* n, const std::string& at) {
            string(n, "uri", at);
            whole(n, "byteLength", at);
        });
        each("images", [&](const JsonNode* n, const std::string& at) {
            string(n, "uri", at);
            index(n, "bufferView", "bufferViews", at);
        });
        each("textures", [&](const JsonNode* n, const std::string& at) {
            index(n, "source", "images", at);
            index(n, "sampler", "samplers", at);
        });
        each("skins", [&](const JsonNode* n, const std::string& at) {
            index(n, "inverseBindMatrices", "accessors", at);
            index(n, "skeleton", "nodes", at);
            indices(n, "joints", "nodes", at);
        });
        each("animations", [&](const JsonNode* n, const std::string& at) {
            // A channel's sampler is an index into its own animation's samplers, not into the
            // file's top-level "samplers", so index() cannot check it. With 2 samplers here, 0 and
            // 1 pass and 2 stops the run.
            const JsonNode* samplers = arrayOf(n, "samplers", 'o', at);
            for (size_t s = 0; s < j_.size(samplers); ++s) {
                std::string sa = at + "/samplers/" + num(s);
                index(j_.at(samplers, s), "input", "accessors", sa);
                index(j_.at(samplers, s), "output", "accessors", sa);
                string(j_.at(samplers, s), "interpolation", sa);
            }
            const JsonNode* channels = arrayOf(n, "channels", 'o', at);
            for (size_t c = 0; c < j_.size(channels); ++c) {
                const JsonNode* ch = j_.at(channels, c);
                std::string ca = at + "/channels/" + num(c);
                if (const JsonNode* s = whole(ch, "sampler", ca))
                    if (s->value->get<double>() >= double(j_.size(samplers)))
                        fail(ca + "/sampler", "is " + j_.textOf(s) + ", but " + at + " has " + num(j_.size(samplers)) +
                                                  " samplers");
                const JsonNode* target = object(ch, "target", ca);
                index(target, "node", "nodes", ca + "/target");
                string(target, "path", ca + "/target");
            }
            string(n, "name", at);
        });
    }

private:
    // The pointer may contain keys taken from the file, so it goes through printable() before it
    // reaches a message.
    [[noreturn]] void fail(const std::string& at, const std::string& what) const {
        throw Failure(path_ + ": " + printable(at) + " " + what);
    }
    static const char* kind(const Json& v) {
        switch (v.type()) {
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::null: return "null";
        default: return "a number";
        }
    }
    // The letters are those of fits(), and the two switches must stay in step: a letter added to
    // one alone would fall to the whole-number case in the other. 'i' is the letter used for whole
    // numbers.
    static const char* wanted(char t) {
        switch (t) {
        case 'o': return "an object";
        case 'a': return "an array";
        case 's': return "a string";
        case 'S': return "a string or null";
        case 'b': return "a boolean";
        case 'n': return "a number";
        default: return "a whole number from 0 to 2^53";
        }
    }
    bool fits(const Json& v, char t) const {
        switch (t) {
        case 'o': return v.is_object();
        case 'a': return v.is_array();
        case 's': return v.is_string();
        case 'S': return v.is_string() || v.is_null();
        case 'b': return v.is_boolean();
        case 'n': return v.is_number() && isfinite(v.get<double>());
        // The parser may hold a whole number as unsigned, signed or floating, so 16, and 16.0 too,
        // pass while 16.5 and -1 do not. The integer forms are compared as integers: 2^53 + 1 made
        // a double would round to 2^53 and slip under the limit. After this check, get<double>()
        // on the value is exact.
        default:
            if (v.is_number_unsigned()) return v.get<uint64_t>() <= kMaxBytes;
            if (v.is_number_integer()) return v.get<int64_t>() >= 0 && uint64_t(v.get<int64_t>()) <= kMaxBytes;
            if (v.is_number_float()) {
                double d = v.get<double>();
                return d >= 0 && d <= double(kMaxBytes) && d == floor(d);
            }
            return false;
        }
    }
    // Numbers and strings are quoted as they stand, such as a count of "12" in quotes, because the
    // value itself shows the mistake; for objects, arrays, booleans and null the kind is enough.
    void mustBe(const JsonNode* n, char t, const std::string& at) const {
        if (fits(*n->value, t)) return;
        const Json& v = *n->value;
        fail(at, (v.is_number() || v.is_string() ? "is " + printable(jsonText(v)) : std::string("is ") + kind(v)) +
                     ", not " + wanted(t));
    }
    // Returns null only for an absent key; a value of the wrong type throws, so callers may use a
    // non-null result as the type they asked for.
    const JsonNode* typed(const JsonNode* n, const char* key, char t, const std::string& at) const {
        const JsonNode* v = j_.get(n, key);
        if (v) mustBe(v, t, at + pointerStep(key));
        return v;
    }
    const JsonNode* object(const JsonNode* n, const char* key, const std::string& at) const { return typed(n, key, 'o', at); }
    const JsonNode* string(const JsonNode* n, const char* key, const std::string& at) const { return typed(n, key, 's', at); }
    const JsonNode* whole(const JsonNode* n, const char* key, const std::string& at) const { return typed(n, key, 'i', at); }
    /* An array whose every item is of type t. */
    const JsonNode* arrayOf(const JsonNode* n, const char* key, char t, const std::string& at) const {
        const JsonNode* a = typed(n, key, 'a', at);
        for (size_t i = 0; i < j_.size(a); ++i) mustBe(j_.at(a, i), t, at + pointerStep(key) + "/" + num(i));
        return a;
    }
    // The type comes first, so that the comparison below works on a whole number no greater than
    // 2^53, where a double is exact. The last valid index is one below the size: with 3 meshes, 2
    // passes and 3 is refused.
    void names(const JsonNode* v, const char* array, const std::string& at) const {
        mustBe(v, 'i', at);
        size_t have = j_.size(j_.get(j_.root(), array));
        if (v->value->get<double>() >= double(have))
            fail(at, "names " + std::string(array) + "[" + j_.textOf(v) + "], which does not exist (there " +
                         (have == 1 ? "is 1" : "are " + num(have)) + ")");
    }
    void index(const JsonNode* n, const char* key, const char* array, const std::string& at) const {
        if (const JsonNode* v = j_.get(n, key)) names(v, array, at + pointerStep(key));
    }
    void indices(const JsonNode* n, const char* key, const char* array, const std::string& at) const {
        const JsonNode* a = typed(n, key, 'a', at);
        for (size_t i = 0; i < j_.size(a); ++i) names(j_.at(a, i), array, at + pointerStep(key) + "/" + num(i));
    }
    /* Attributes and targets: names to accessors. */
    void accessorMap(const JsonNode* n, const std::string& at) const {
        // Null when a primitive has no attributes. The keys themselves are not restricted, since a
        // file may bring attributes of its own; what matters is that each value names an accessor.
        if (!n) return;
        for (size_t i = 0; i < n->kidCount; ++i) {
            const JsonNode* kid = j_.kid(n, i);
            names(kid, "accessors", at + pointerStep(*kid->key));
        }
    }
    // Passes fn each item with its JSON pointer, such as "/nodes/4", which the checks extend with
    // the member's name for their messages.
    template <class F> void each(const char* array, F fn) const {
        const JsonNode* a = j_.get(j_.root(), array);
        for (size_t i = 0; i < j_.size(a); ++i) fn(j_.at(a, i), "/" + std::string(array) + "/" + num(i));
    }

    const JsonText& j_;
    const std::string& path_;
};

} // namespace

// Makes text from a file fit for a message on one line: control characters are written out, a line
// feed as \x0A, and only the first 80 bytes are shown, with "..." after them if there were more.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < 80; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (s.size() > 80) out += "...";
    return out;
}

// obj stands for everything else, a name without a suffix included, so this result alone does not
// say that the name ends in ".obj". formatOf asks that separately.
MeshFormat formatByName(const std::string& path) {
    if (endsWith(path, ".glb")) return MeshFormat::glb;
    if (endsWith(path, ".gltf")) return MeshFormat::gltf;
    return MeshFormat::obj;
}

// The name decides when it has one of the three suffixes; only otherwise are the first 64 bytes
// looked at. A file that cannot be opened or read counts as obj here, without an error.
MeshFormat formatOf(const std::string& path) {
    MeshFormat byName = formatByName(path);
    if (byName != MeshFormat::obj || endsWith(path, ".obj")) return byName;
    // The path may name anything: O_NONBLOCK keeps the open from waiting for a writer on a FIFO,
    // and O_NOCTTY keeps a terminal from becoming the controlling one. The S_ISREG test below then
    // leaves whatever is not a regular file unread.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return MeshFormat::obj;
    struct stat st;
    char head[64];
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, head, sizeof head) : 0;
    close(fd);
    if (n >= 4 && memcmp(head, "glTF", 4) == 0) return MeshFormat::glb;
    // The first character that is not white space decides: '{' means glTF JSON, anything else ends
    // the search. A failed read gives n = -1 and an empty one 0, so the loop does not run and the
    // result is obj.
    for (ssize_t i = 0; i < n; ++i) {
        if (head[i] == '{') return MeshFormat::gltf;
        if (!isspace(static_cast<unsigned char>(head[i]))) break;
    }
    return MeshFormat::obj;
}

/* ---- the file ------------------------------------------------------------ */

std::unique_ptr<GltfFile> GltfFile::read(const std::string& path) {
    // path_ must be set before parseContainer, which uses it in its messages and to compare the
    // name's suffix with the contents. The bytes are held by a shared pointer because the binary
    // chunk, handed out as a buffer, is a range of them and not a copy.
    std::unique_ptr<GltfFile> f(new GltfFile);
    f->path_ = path;
    f->folder_ = dirOf(path);
    f->bytes_ = std::make_shared<std::string>(readWholeFile(path, path));
    f->parseContainer();
    return f;
}

// Goes from the outside in: chunk sizes, then the JSON text, the version, the types and indices
// (ShapeCheck), the extensions and last the layout of views and accessors. Each stage relies on
// the ones before it; checkLayout, for instance, converts numbers without testing their type. No
// external buffer is opened here; that waits until buffer() is called.
void GltfFile::parseContainer() {
    const std::string& b = *bytes_;
    std::string text;
    // The contents decide, not the name: a binary container under a ".gltf" name is read as
    // binary. The reverse, a ".glb" name without the magic number, is an error.
    binary_ = b.size() >= 4 && u32(b, 0) == kGlbMagic;
    if (!binary_ && formatByName(path_) == MeshFormat::glb)
        throw Failure(path_ + ": not a glTF binary file (it does not begin with \"glTF\")");
    if (binary_) {
        // 20 bytes are the 12 of the file header and the 8 of the first chunk's header, the
        // furthest that the fixed reads below go.
        if (b.size() < 20) throw Failure(path_ + ": a glTF binary file too short for its header");
        uint32_t version = u32(b, 4), length = u32(b, 8);
        if (version != 2) throw Failure(path_ + ": glTF binary version " + num(version) + "; this tool reads glTF 2.0");
        // Once these agree, `length` can stand for the end of the file in all the bounds below.
        if (length != b.size())
            throw Failure(path_ + ": its header says " + num(length) + " bytes, but the file has " + num(b.size()));
        // Held in 64 bits so that the sums below cannot wrap: a stated length of 0xFFFFFFFF plus
        // 20 would come out as 19 in 32 bits and pass the check.
        uint64_t jsonLength = u32(b, 12);
        if (u32(b, 16) != kChunkJson) throw Failure(path_ + ": the first chunk of a glTF binary file must be its JSON");
        if (20 + jsonLength > length) throw Failure(path_ + ": the JSON chunk runs past the end of the file");
        if (jsonLength % 4)
            throw Failure(path_ + ": the JSON chunk is " + num(jsonLength) + " bytes; glTF pads every chunk to a multiple of 4");
        text = b.substr(20, jsonLength);
        /* Padding: spaces as the format says, NULs as some writers do. */
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
        // With a JSON chunk of 1000 bytes, next is 1020; a binary chunk's header takes 1020 to
        // 1027 and its data starts at 1028. If that holds 400 bytes, afterBin_ becomes 1428.
        size_t next = 20 + jsonLength;
        // Set before the binary chunk is looked for, so that trailingChunks also has the right
        // start in a file without one.
        afterBin_ = next;
        // Only the chunk directly after the JSON is taken as the binary one. A chunk of another
        // type there is left to the loop below as a trailing chunk, and that loop refuses any JSON
        // or binary chunk it meets later.
        if (next + 8 <= length && u32(b, next + 4) == kChunkBin) {
            uint64_t binLength = u32(b, next);
            if (next + 8 + binLength > length) throw Failure(path_ + ": the binary chunk runs past the end of the file");
            if (binLength % 4)
                throw Failure(path_ + ": the binary chunk is " + num(binLength) +
                              " bytes; glTF pads every chunk to a multiple of 4");
            // Shares ownership of the file's bytes, so a BufferData made from bin_ needs no copy
            // and keeps the bytes alive by itself.
            bin_.bytes = bytes_;
            bin_.offset = next + 8;
            bin_.size = binLength;
            hasBin_ = true;
            afterBin_ = next + 8 + binLength;
        }
        /* The chunks after these are carried over into a .glb as they are:
        ** each must be whole, and of a kind no reader takes for its own. */
        for (uint64_t at = afterBin_; at < length;) {
            // At least 8 bytes must remain before u32 may read the size and type. As `at` moves on
            // by 8 or more each time, the loop ends even for chunks of size 0.
            if (at + 8 > length)
                throw Failure(path_ + ": " + num(length - at) + " bytes at byte " + num(at) + " are no chunk (a chunk's header has 8)");
            uint64_t size = u32(b, at), type = u32(b, at + 4);
            if (at + 8 + size > length)
                throw Failure(path_ + ": the chunk at byte " + num(at) + " is " + num(size) + " bytes long, past the end of the file");
            if (size % 4)
                throw Failure(path_ + ": the chunk at byte " + num(at) + " is " + num(size) +
                              " bytes; glTF pads every chunk to a multiple of 4");
            if (type == kChunkJson || type == kChunkBin)
                throw Failure(path_ + ": a second " + (type == kChunkJson ? "JSON" : "binary") + " chunk at byte " + num(at) +
                              "; a glTF binary file has one of each at most");
            at += 8 + size;
        }
    } else {
        text = b;
    }
    json_ = std::make_unique<JsonText>(std::move(text), path_);
    const JsonNode* root = json_->root();
    // The asset is examined before ShapeCheck has run, so the types are tested by hand here. That
    // way a file that is no glTF 2.0 at all is told so, instead of getting a complaint about some
    // member.
    if (!root->value->is_object()) throw Failure(path_ + ": not a glTF file (its JSON is not an object)");
    const JsonNode* asset = json_->get(root, "asset");
    const JsonNode* version = json_->get(asset, "version");
    if (!version || !version->value->is_string())
        throw Failure(path_ + ": not a glTF 2.0 file (no asset.version)");
    std::string v = version->value->get<std::string>();
    // Any minor version of 2 is let in: "2.0" and "2.1" pass, while "1.0", "20" and a bare "2." do
    // not. A newer file that cannot be read by a 2.0 reader says so in minVersion, which is
    // therefore held to exactly "2.0".
    if (v.compare(0, 2, "2.") != 0 || v.size() < 3)
        throw Failure(path_ + ": glTF version " + printable(v) + "; this tool reads glTF 2.0");
    if (const JsonNode* minimum = json_->get(asset, "minVersion"))
        if (!minimum->value->is_string() || minimum->value->get<std::string>() != "2.0")
            throw Failure(path_ + ": needs a glTF reader of version " + printable(jsonText(*minimum->value)) +
                          "; this tool reads glTF 2.0");
    // Must come before the extension lists and checkLayout: both convert JSON values without
    // testing their type, and checkLayout follows indices without testing their range.
    ShapeCheck(*json_, path_).run();
    // These are not in kCarried either, so they would be refused anyway; testing them first gives
    // a message that names what is in the way. Only extensionsRequired is tested, so a file that
    // merely uses one of them as an option gets through.
    static const std::pair<const char*, const char*> kRefused[] = {
        {"KHR_draco_mesh_compression", "Draco-compressed meshes"},
        {"EXT_meshopt_compression", "meshopt-compressed buffers"},
        {"KHR_meshopt_compression", "meshopt-compressed buffers"},
        {"KHR_mesh_quantization", "quantized positions"},
    };
    /* Extensions that change nothing of how meshes, accessors, views and
    ** buffers are stored: a file that requires one is read and carried
    ** over all the same.  Any other that a file requires could change what
    ** its data means, and is refused. */
    static const char* const kCarried[] = {
        "KHR_materials_anisotropy", "KHR_materials_clearcoat", "KHR_materials_dispersion",
        "KHR_materials_emissive_strength", "KHR_materials_ior", "KHR_materials_iridescence",
        "KHR_materials_pbrSpecularGlossiness", "KHR_materials_sheen", "KHR_materials_specular",
        "KHR_materials_transmission", "KHR_materials_unlit", "KHR_materials_variants", "KHR_materials_volume",
        "KHR_texture_transform", "KHR_texture_basisu", "EXT_texture_webp", "EXT_texture_avif", "MSFT_texture_dds",
        "KHR_lights_punctual", "KHR_xmp_json_ld", "KHR_techniques_webgl"};
    const JsonNode* used = json_->get(root, "extensionsUsed");
    if (const JsonNode* required = json_->get(root, "extensionsRequired"))
        for (size_t i = 0; i < json_->size(required); ++i) {
            std::string name = json_->at(required, i)->value->get<std::string>();
            for (const auto& r : kRefused)
                if (name == r.first)
                    throw Failure(path_ + ": needs " + r.first + " (" + r.second +
                                  "), which changes how positions are stored; this tool reads and writes plain float "
                                  "positions only");
            // The format wants a required extension listed in extensionsUsed too. This is checked
            // before kCarried, so an unlisted extension is reported as unlisted even if the tool
            // knows it.
            bool listed = false;
            for (size_t u = 0; u < json_->size(used); ++u)
                if (json_->at(used, u)->value->get<std::string>() == name) listed = true;
            if (!listed)
                throw Failure(path_ + ": /extensionsRequired/" + num(i) + " names " + printable(name) +
                              ", which extensionsUsed does not list");
            if (std::find_if(std::begin(kCarried), std::end(kCarried), [&](const char* k) { return name == k; }) ==
                std::end(kCarried))
                throw Failure(path_ + ": needs the extension " + printable(name) +
                              ", which this tool does not know; what it changes could make the file mean something else");
        }
    checkLayout();
}

/* The format's rules on where every accessor's and view's bytes lie, from
** the JSON alone, for every one of them: those the tool reads and those it
** keeps alike, since a kept one that breaks them would make its output
** as invalid as its input. */
void GltfFile::checkLayout() const {
    // Works on the sizes the JSON states and loads no buffer; that a buffer really has its stated
    // bytes is checked in loadBuffer. Views are checked before accessors, whose bounds are
    // measured against their view.
    const JsonText& j = *json_;
    // The conversions here and below rest on ShapeCheck: a value present is a whole number from 0
    // to 2^53. `otherwise` is what an absent member counts as.
    auto number = [&](const JsonNode* n, const char* key, uint64_t otherwise) {
        const JsonNode* v = j.get(n, key);
        return v ? uint64_t(v->value->get<double>()) : otherwise;
    };
    const JsonNode* buffers = top("buffers");
    const JsonNode* views = top("bufferViews");
    for (size_t i = 0; i < j.size(views); ++i) {
        const JsonNode* v = j.at(views, i);
        std::string at = "/bufferViews/" + num(i);
        if (!j.get(v, "buffer") || !j.get(v, "byteLength")) throw Failure(path_ + ": " + at + " needs buffer and byteLength");
        uint64_t offset = number(v, "byteOffset", 0), length = number(v, "byteLength", 0);
        if (length == 0) throw Failure(path_ + ": " + at + "/byteLength is 0; a view holds 1 byte or more");
        if (const JsonNode* stride = j.get(v, "byteStride")) {
            uint64_t s = uint64_t(stride->value->get<double>());
            // An explicit stride of 0 is refused here, so in the accessor checks below a stride of
            // 0 can only mean that the view has none and its elements are packed.
            if (s < 4 || s > 252 || s % 4)
                throw Failure(path_ + ": " + at + "/byteStride is " + num(s) + "; glTF allows 4 to 252, a multiple of 4");
        }
        // A buffer without a byteLength counts as having 0 bytes, so any view of it fails the
        // check below.
        const JsonNode* buffer = j.at(buffers, size_t(number(v, "buffer", 0)));
        uint64_t have = number(buffer, "byteLength", 0);
        if (offset + length > have)
            throw Failure(path_ + ": " + at + " reaches byte " + num(offset + length) + " of buffer " +
                          num(size_t(number(v, "buffer", 0))) + ", which has " + num(have));
    }
    const JsonNode* accessors = top("accessors");
    for (size_t i = 0; i < j.size(accessors); ++i) {
        const JsonNode* a = j.at(accessors, i);
        std::string at = "/accessors/" + num(i);
        if (!j.get(a, "componentType") || !j.get(a, "count") || !j.get(a, "type"))
            throw Failure(path_ + ": " + at + " needs componentType, count and type");
        int ctype = int(number(a, "componentType", 0));
        size_t csize = componentBytes(ctype);
        // Ends the run before csize is used as a divisor in the alignment checks.
        if (csize == 0) throw Failure(path_ + ": " + at + "/componentType is " + num(size_t(ctype)) + ", which glTF does not define");
        int comps = componentsOf(j.get(a, "type")->value->get<std::string>());
        if (!comps) throw Failure(path_ + ": " + at + "/type is not SCALAR, VEC2, VEC3, VEC4, MAT2, MAT3 or MAT4");
        uint64_t count = number(a, "count", 0);
        if (count == 0) throw Failure(path_ + ": " + at + "/count is 0; an accessor has 1 element or more");
        /* Matrix columns start on 4-byte boundaries. */
        uint64_t esize = comps == 4 && j.get(a, "type")->value->get<std::string>() == "MAT2" && csize == 1 ? 8
                         : comps == 9 && csize == 1 ? 12 : comps == 9 && csize == 2 ? 24 : uint64_t(comps) * csize;
        uint64_t offset = number(a, "byteOffset", 0);
        if (const JsonNode* view = j.get(a, "bufferView")) {
            size_t vi = size_t(view->value->get<double>());
            const JsonNode* v = j.at(views, vi);
            uint64_t viewOffset = number(v, "byteOffset", 0), viewLength = number(v, "byteLength", 0);
            uint64_t stride = number(v, "byteStride", 0);
            // Both the offset in the view and the place in the buffer must be aligned. Floats at
            // offset 4 of a view that starts at byte 2 pass the first test and fail the second,
            // since 6 is no multiple of 4.
            if (offset % csize || (viewOffset + offset) % csize)
                throw Failure(path_ + ": " + at + " starts at byte " + num(viewOffset + offset) + " of its buffer (byteOffset " +
                              num(offset) + "), not on a multiple of its component's " + num(csize) + " bytes");
            if (stride && stride < esize)
                throw Failure(path_ + ": " + at + ": its elements of " + num(esize) + " bytes do not fit its view's stride of " +
                              num(stride));
            if (stride % csize)
                throw Failure(path_ + ": " + at + ": its view's stride of " + num(stride) +
                              " bytes is no multiple of its component's " + num(csize));
            // The last element needs its own bytes but not the gap after it: 3 elements of 12
            // bytes at a stride of 16 from offset 0 need 16 * 2 + 12 = 44 bytes, not 48. count is
            // at least 1 by now, so count - 1 cannot wrap.
            uint64_t need = offset + (stride ? stride : esize) * (count - 1) + esize;
            if (need > viewLength)
                throw Failure(path_ + ": " + at + " reaches byte " + num(need) + " of buffer view " + num(vi) + ", which has " +
                              num(viewLength));
        } else if (j.get(a, "byteOffset")) {
            throw Failure(path_ + ": " + at + " has a byteOffset but no bufferView");
        }
        // Sparse data is allowed with or without a bufferView; without one the elements it
        // replaces are zeros, as elements() makes them.
        if (const JsonNode* sparse = j.get(a, "sparse")) {
            std::string sa = at + "/sparse";
            const JsonNode* indices = j.get(sparse, "indices");
            const JsonNode* values = j.get(sparse, "values");
            if (!j.get(sparse, "count") || !indices || !values || !j.get(indices, "bufferView") ||
                !j.get(indices, "componentType") || !j.get(values, "bufferView"))
                throw Failure(path_ + ": " + sa + " needs count, indices (bufferView, componentType) and values (bufferView)");
            uint64_t scount = number(sparse, "count", 0);
            if (scount == 0 || scount > count)
                throw Failure(path_ + ": " + sa + "/count is " + num(scount) + "; it must be from 1 to the accessor's " + num(count));
            int itype = int(number(indices, "componentType", 0));
            size_t isize = itype == 5121 ? 1 : itype == 5123 ? 2 : itype == 5125 ? 4 : 0;
            if (!isize)
                throw Failure(path_ + ": " + sa + "/indices has component type " + num(size_t(itype)) +
                              "; glTF allows 5121, 5123, 5125");
            struct Part { const JsonNode* n; const char* name; uint64_t size, align; };
            // Both parts are packed, which is why a stride is refused below, but each has its own
            // unit. For 10 replaced VEC3 floats with 5123 indices, the indices take 20 bytes
            // aligned to 2 and the values 120 bytes aligned to 4.
            for (const Part& p : {Part{indices, "indices", isize * scount, isize}, Part{values, "values", esize * scount, csize}}) {
                size_t vi = size_t(number(p.n, "bufferView", 0));
                const JsonNode* v = j.at(views, vi);
                uint64_t o = number(p.n, "byteOffset", 0);
                std::string pa = sa + "/" + p.name;
                if (j.get(v, "byteStride"))
                    throw Failure(path_ + ": " + pa + ": buffer view " + num(vi) + " has a byteStride, which sparse data may not");
                if ((number(v, "byteOffset", 0) + o) % p.align)
                    throw Failure(path_ + ": " + pa + " starts at byte " + num(number(v, "byteOffset", 0) + o) +
                                  " of its buffer, not on a multiple of its component's " + num(p.align) + " bytes");
                if (o + p.size > number(v, "byteLength", 0))
                    throw Failure(path_ + ": " + pa + " reaches byte " + num(o + p.size) + " of buffer view " + num(vi) +
                                  ", which has " + num(number(v, "byteLength", 0)));
            }
        }
    }
}

// Does not return null: an index past the end or an item that is not an object throws, with `who`
// telling which part of the file or program asked.
const JsonNode* GltfFile::item(const char* array, size_t i, const std::string& who) const {
    const JsonNode* n = json_->at(top(array), i);
    if (!n || !n->value->is_object())
        throw Failure(path_ + ": " + who + " names " + array + "[" + num(i) + "], which " +
                      (n ? "is not an object" : "does not exist"));
    return n;
}

// Reads one whole number from 0 to `limit`. An absent key gives `otherwise`, or an error if
// `required`. A value that is present but wrong throws even when the key is optional.
size_t GltfFile::whole(const JsonNode* n, const char* key, size_t limit, const std::string& who, bool required,
                       size_t otherwise) const {
    const JsonNode* v = json_->get(n, key);
    if (!v) {
        if (required) throw Failure(path_ + ": " + who + " has no " + key);
        return otherwise;
    }
    const Json& j = *v->value;
    // A value that is not a number leaves d at -1, so it fails the same range test and gets the
    // same message. The test is written so that a NaN fails it too.
    double d = -1;
    if (j.is_number_unsigned()) d = static_cast<double>(j.get<uint64_t>());
    else if (j.is_number_integer()) d = static_cast<double>(j.get<int64_t>());
    else if (j.is_number_float()) d = j.get<double>();
    if (!(d >= 0 && d <= static_cast<double>(limit) && d == floor(d)))
        throw Failure(path_ + ": " + who + "." + key + " is " + printable(jsonText(j)) + ", not a whole number from 0 to " +
                      num(limit));
    return static_cast<size_t>(d);
}

// Gives "'Body' (mesh 2)" for a named item and "mesh 2" for one without a name, so the number is
// there in either case and can tell two items of one name apart. An array missing from kWord is
// called by its own key.
std::string GltfFile::nameOf(const char* array, size_t i) const {
    static const std::map<std::string, std::string> kWord = {{"meshes", "mesh"}, {"nodes", "node"},
                                                            {"animations", "animation"}, {"accessors", "accessor"},
                                                            {"buffers", "buffer"}, {"bufferViews", "buffer view"}};
    auto w = kWord.find(array);
    std::string word = w == kWord.end() ? array : w->second;
    const JsonNode* name = json_->get(json_->at(top(array), i), "name");
    if (name && name->value->is_string()) return "'" + printable(name->value->get<std::string>()) + "' (" + word + " " + num(i) + ")";
    return word + " " + num(i);
}

// Loads a buffer at its first use and keeps it. The slots hold pointers, so a later resize moves
// the pointers but not the BufferData, and the reference returned stays good after the lock is
// released. Pass an index already checked against "buffers": the slots are made before loadBuffer
// looks it up.
const BufferData& GltfFile::buffer(size_t i) const {
    /* The main's targets are read on several threads. */
    std::lock_guard<std::mutex> lock(buffersLock_);
    if (buffers_.size() <= i) buffers_.resize(i + 1);
    // Loaded under the lock, so two threads that want the same buffer read it once, and a thread
    // that wants another one waits. If loadBuffer throws, the slot stays empty and the next call
    // tries again.
    if (!buffers_[i]) buffers_[i] = std::make_unique<BufferData>(loadBuffer(i, "buffer " + num(i)));
    return *buffers_[i];
}

// The data comes from one of three places: the binary chunk when there is no uri, a base64 data
// URI, or a file in or below the glTF file's folder. In each case the source may hold more than
// byteLength but not less, and the size handed on is byteLength.
BufferData GltfFile::loadBuffer(size_t i, const std::string& who) const {
    const JsonNode* b = item("buffers", i, who);
    size_t length = whole(b, "byteLength", kMaxBytes, who, true);
    const JsonNode* uri = json_->get(b, "uri");
    BufferData d;
    if (!uri) {
        // Only buffer 0 may stand for the binary chunk; any other buffer without a uri has no data
        // anywhere.
        if (!(binary_ && i == 0 && hasBin_))
            throw Failure(path_ + ": " + who + " has no data: no uri, and it is not the binary chunk of a .glb");
        d = bin_;
        if (length > d.size)
            throw Failure(path_ + ": " + who + " is " + num(length) + " bytes, but the binary chunk has " + num(d.size));
        // The chunk is padded to a multiple of 4, so it may be longer than the buffer: 398 stated
        // bytes lie in a chunk of 400, and the 2 of padding are cut off here.
        d.size = length;
        return d;
    }
    if (!uri->value->is_string()) throw Failure(path_ + ": " + who + ".uri is not a string");
    std::string u = uri->value->get<std::string>();
    auto bytes = std::make_shared<std::string>();
    if (isDataUri(u)) {
        // The shortest head accepted is "data:;base64", 5 + 7 = 12 characters, so the comma cannot
        // stand before position 12. The test also keeps comma - 7 from wrapping below zero.
        size_t comma = u.find(',');
        if (comma == std::string::npos || comma < 12 || u.compare(comma - 7, 7, ";base64") != 0)
            throw Failure(path_ + ": " + who + " is a data URI without base64 data");
        if (!base64Decode(u.substr(comma + 1), *bytes)) throw Failure(path_ + ": " + who + ": its data URI is not valid base64");
    } else {
        std::string why;
        std::string file = fileOfUri(u, folder_, why);
        if (file.empty()) throw Failure(path_ + ": " + who + " URI '" + printable(u) + "' " + why);
        /* A link in the folder may lead anywhere: what counts is where the
        ** file really is. */
        std::string real = realDir(file), home = realDir(folder_);
        if (real.empty()) throw Failure(path_ + ": " + who + " (" + printable(file) + "): cannot open: " + strerror(errno));
        // The folder is compared with its closing slash, so that "/work/model2/a.bin" is not taken
        // to lie in "/work/model". Both paths have been resolved first, so a glTF file that is
        // itself reached through a linked folder still finds its buffers.
        if (home.empty() || real.compare(0, home.size() + 1, home == "/" ? "/" : home + "/") != 0)
            throw Failure(path_ + ": " + who + " URI '" + printable(u) + "' leads, through a link, to " + printable(real) +
                          ", outside the glTF file's folder; only files in it or below are read");
        *bytes = readWholeFile(file, path_ + ": " + who + " (" + printable(file) + ")");
    }
    if (length > bytes->size())
        throw Failure(path_ + ": " + who + " is " + num(length) + " bytes, but its data has " + num(bytes->size()));
    d.bytes = bytes;
    d.offset = 0;
    d.size = length;
    return d;
}

// The bytes from the end of the binary chunk, or of the JSON chunk if there is none, to the end of
// the file, headers included. parseContainer has checked that they are whole chunks. Empty for a
// text file.
std::string GltfFile::trailingChunks() const {
    if (!binary_) return "";
    return bytes_->substr(afterBin_);
}

// Lists paths by name only: nothing is opened or checked for existence, and paths that are
// absolute or contain ".." are listed as well, though fileOfUri would refuse them for a buffer.
// Data URIs, URIs with a scheme and those that do not decode name no local file and are passed
// over.
std::vector<std::string> GltfFile::referencedFiles() const {
    std::vector<std::string> files;
    for (const char* array : {"buffers", "images"}) {
        const JsonNode* a = top(array);
        for (size_t i = 0; i < json_->size(a); ++i) {
            const JsonNode* uri = json_->get(json_->at(a, i), "uri");
            if (!uri || !uri->value->is_string()) continue;
            std::string u = uri->value->get<std::string>(), path, why;
            if (isDataUri(u) || hasScheme(u) || !percentDecode(u, path) || path.empty()) continue;
            files.push_back(path[0] == '/' ? path : folder_ + "/" + path);
        }
    }
    return files;
}

/* ---- accessors ------------------------------------------------------------ */

size_t GltfFile::Accessor::componentSize() const { return componentBytes(componentType); }

// Reads only the description from the JSON and loads no buffer, which is what lets readMesh count
// vertices before any memory is taken. The data is fetched by elements() with the Accessor
// returned here.
GltfFile::Accessor GltfFile::accessor(size_t index, const std::string& who) const {
    const JsonNode* a = item("accessors", index, who);
    std::string me = "accessor " + num(index) + " (" + who + ")";
    Accessor r;
    r.index = index;
    r.componentType = static_cast<int>(whole(a, "componentType", 99999, me, true));
    if (componentBytes(r.componentType) == 0 || r.componentType == 5124)
        throw Failure(path_ + ": " + me + " has component type " + num(r.componentType) + ", which glTF does not define");
    r.count = whole(a, "count", kMaxCount, me, true);
    if (r.count == 0) throw Failure(path_ + ": " + me + " has no elements (count 0)");
    const JsonNode* type = json_->get(a, "type");
    r.components = type && type->value->is_string() ? componentsOf(type->value->get<std::string>()) : 0;
    if (!r.components) throw Failure(path_ + ": " + me + " has no valid type (SCALAR, VEC2, ... MAT4)");
    const JsonNode* normalized = json_->get(a, "normalized");
    r.normalized = normalized && normalized->value->is_boolean() && normalized->value->get<bool>();
    return r;
}

// Returns count * elementSize() bytes, packed in element order whatever the stride in the file,
// with sparse replacements already put in. The order is: check the views, check that there is
// room, copy or fill with zeros, then lay the sparse values over the result.
std::vector<unsigned char> GltfFile::elements(const Accessor& a, const std::string& who) const {
    const JsonNode* n = item("accessors", a.index, who);
    std::string me = "accessor " + num(a.index) + " (" + who + ")";
    if (a.components > 4) throw Failure(path_ + ": " + me + " is a matrix, where a vector or scalar belongs");
    const size_t esize = a.elementSize();
    std::vector<unsigned char> out;

    /* The bytes [offset, offset + bytes) of a buffer view, checked. */
    auto viewBytes = [&](size_t view, uint64_t offset, uint64_t bytes, size_t* stride,
                         const std::string& what) -> const unsigned char* {
        std::string vw = "buffer view " + num(view) + " (of " + what + ")";
        const JsonNode* v = item("bufferViews", view, me);
        size_t buf = whole(v, "buffer", kMaxCount, vw, true);
        uint64_t viewOffset = whole(v, "byteOffset", kMaxBytes, vw, false);
        uint64_t viewLength = whole(v, "byteLength", kMaxBytes, vw, true);
        // Only the accessor's own view is asked for its stride; the sparse parts pass null, as
        // checkLayout has refused a stride on their views.
        if (stride) {
            *stride = whole(v, "byteStride", 252, vw, false, 0);
            if (*stride && (*stride < 4 || *stride % 4)) throw Failure(path_ + ": " + vw + " has byteStride " + num(*stride) + "; glTF allows 4 to 252, a multiple of 4");
        }
        // This may open and read a file, the first time the buffer is wanted. Its size is measured
        // against the data really there, so the pointer returned below covers the bytes asked for.
        // It stays good after the lambda ends, because buffer() keeps what it has loaded.
        const BufferData& data = buffer(buf);
        if (viewOffset + viewLength > data.size)
            throw Failure(path_ + ": " + vw + " reaches byte " + num(viewOffset + viewLength) + " of buffer " + num(buf) +
                          ", which has " + num(data.size));
        if (offset + bytes > viewLength)
            throw Failure(path_ + ": " + what + " reaches byte " + num(offset + bytes) + " of " + vw + ", which has " +
                          num(viewLength));
        return data.data() + viewOffset + offset;
    };

    /* The elements and, for positions, the floats made of them. */
    auto room = [&] { checkRoomFor(2 * uint64_t(a.count) * esize, path_ + ": " + me + ", " + num(a.count) + " elements,"); };
    if (json_->get(n, "bufferView")) {
        size_t view = whole(n, "bufferView", kMaxCount, me, true);
        uint64_t offset = whole(n, "byteOffset", kMaxBytes, me, false);
        /* The stride is known once the view is read; the bytes needed
        ** depend on it, so the view is looked at twice. */
        size_t stride = 0;
        viewBytes(view, 0, 0, &stride, me);
        if (stride == 0) stride = esize;
        if (stride < esize)
            throw Failure(path_ + ": " + me + ": its elements of " + num(esize) + " bytes do not fit its view's stride of " +
                          num(stride));
        // The stride is 0 in the file when elements are packed and has been replaced by esize
        // above. For 100 positions interleaved with normals, stride 24 and size 12, this is 24 *
        // 99 + 12 = 2388 bytes.
        uint64_t need = uint64_t(stride) * (a.count - 1) + esize;
        const unsigned char* p = viewBytes(view, offset, need, nullptr, me);
        room();
        out.resize(a.count * esize);
        // Packed data is copied in one go. Otherwise each element is copied by itself and the
        // bytes between them, which belong to other attributes, are skipped.
        if (stride == esize) memcpy(out.data(), p, a.count * esize);
        else
            for (size_t e = 0; e < a.count; ++e) memcpy(&out[e * esize], p + e * stride, esize);
    } else if (json_->get(n, "byteOffset")) {
        throw Failure(path_ + ": " + me + " has a byteOffset but no bufferView");
    } else {
        /* No data of its own: zeros, but for what sparse puts in. */
        room();
        out.resize(a.count * esize, 0);
    }

    if (const JsonNode* sparse = json_->get(n, "sparse")) {
        std::string sp = me + ".sparse";
        // The limit is the accessor's count, since no element can be replaced twice.
        size_t count = whole(sparse, "count", a.count, sp, true);
        if (count == 0) throw Failure(path_ + ": " + sp + ".count is 0");
        const JsonNode* indices = json_->get(sparse, "indices");
        const JsonNode* values = json_->get(sparse, "values");
        if (!indices || !values) throw Failure(path_ + ": " + sp + " needs indices and values");
        int itype = static_cast<int>(whole(indices, "componentType", 99999, sp + ".indices", true));
        size_t isize = itype == 5121 ? 1 : itype == 5123 ? 2 : itype == 5125 ? 4 : 0;
        if (!isize) throw Failure(path_ + ": " + sp + ".indices has component type " + num(itype) + "; glTF allows 5121, 5123, 5125");
        const unsigned char* ip =
            viewBytes(whole(indices, "bufferView", kMaxCount, sp + ".indices", true),
                      whole(indices, "byteOffset", kMaxBytes, sp + ".indices", false), uint64_t(count) * isize, nullptr,
                      sp + ".indices");
        const unsigned char* vp =
            viewBytes(whole(values, "bufferView", kMaxCount, sp + ".values", true),
                      whole(values, "byteOffset", kMaxBytes, sp + ".values", false), uint64_t(count) * esize, nullptr,
                      sp + ".values");
        // Holds the index before, to check the order. It says nothing for s = 0, hence the s > 0
        // test below: without it a first index of 0 would be refused as not greater than 0.
        uint32_t last = 0;
        for (size_t s = 0; s < count; ++s) {
            uint32_t index = 0;
            // Puts the index together from isize little-endian bytes: 2C 01 with isize 2 gives
            // 0x012C, 300.
            for (size_t k = 0; k < isize; ++k) index |= uint32_t(ip[s * isize + k]) << (8 * k);
            // This must stand before the memcpy below, which writes to the place the index names.
            // Strictly increasing also rules out duplicates: 2, 5, 5 is refused at its third
            // entry.
            if (index >= a.count)
                throw Failure(path_ + ": " + sp + " index " + num(index) + " is out of range: the accessor has " + num(a.count) +
                              " elements");
            if (s > 0 && index <= last)
                throw Failure(path_ + ": " + sp + " index " + num(index) + " (number " + num(s) + ") follows " + num(last) +
                              "; glTF needs them strictly increasing");
            last = index;
            memcpy(&out[size_t(index) * esize], vp + s * esize, esize);
        }
    }
    return out;
}

// The one way by which base positions and target deltas are both read, so the two follow the same
// rules: plain VEC3 floats, every one finite, three per element in the result.
std::vector<float> GltfFile::positions(size_t index, const std::string& who) const {
    Accessor a = accessor(index, who);
    /* The host counts vertices in 32 bits, and a binding's table of more
    ** than this many would not fit in memory anyway. */
    if (a.count > kMaxVertices)
        throw Failure(path_ + ": accessor " + num(index) + " (" + who + ") has " + num(a.count) +
                      " elements, more vertices than one binding takes (" + num(kMaxVertices) + ")");
    if (a.components != 3 || a.componentType != kFloat || a.normalized)
        throw Failure(path_ + ": accessor " + num(index) + " (" + who +
                      ") is not a VEC3 of 32-bit floats, as glTF positions are (quantized positions need "
                      "KHR_mesh_quantization, which this tool does not read)");
    std::vector<unsigned char> bytes = elements(a, who);
    std::vector<float> xyz(a.count * 3);
    // The checks above make an element 3 * 4 bytes, so both vectors have the same size in bytes.
    // They are copied as they are, which needs a host that stores floats little-endian as glTF
    // does.
    memcpy(xyz.data(), bytes.data(), bytes.size());
    // i counts floats, so the element is i / 3: float 7 is the y of element 2.
    for (size_t i = 0; i < xyz.size(); ++i)
        if (!isfinite(xyz[i]))
            throw Failure(path_ + ": accessor " + num(index) + " (" + who + "): element " + num(i / 3) + " has " +
                          (isnan(xyz[i]) ? "a NaN" : "an infinite") + " coordinate");
    return xyz;
}

/* ---- meshes --------------------------------------------------------------- */

namespace {

void identity(double m[16]) {
    // The multiples of 5, namely 0, 5, 10 and 15, are the diagonal of a 4 x 4 matrix.
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

/* c = a * b, column-major 4 x 4. */
void multiply(const double a[16], const double b[16], double c[16]) {
    // The product is built in r and copied at the end, so c may be the same array as a or b.
    // worldMatrix depends on that when it multiplies into `world` itself.
    double r[16];
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = s;
        }
    memcpy(c, r, sizeof r);
}

} // namespace

// Turns a vertex number of the whole mesh into one the file's author can find. For a part with
// first 100 and count 50, vertex 120 is vertex 20 of the part's first primitive. Other primitives
// that share the positions are not named.
std::string GltfMesh::whereIs(size_t v) const {
    for (const Part& p : parts)
        if (v >= p.first && v < p.first + p.count)
            return "vertex " + num(v - p.first) + " of primitive " + num(p.primitives[0]) + " of " + label;
    return "vertex " + num(v) + " of " + label;
}

// Looks at primitive 0 only. That the other primitives have the same number of targets is not
// checked until readMesh reads the mesh.
static size_t targetsOf(const GltfFile& f, size_t mesh) {
    const JsonText& j = f.json();
    const JsonNode* prims = j.get(j.at(f.top("meshes"), mesh), "primitives");
    return j.size(j.get(j.at(prims, 0), "targets"));
}

// Tries in turn: the name given, the name taken as a number, the only mesh there is, and, if the
// choice allows it, the mesh with the most targets. When none of these settles it, the error lists
// the meshes so that the user can pick one.
size_t chooseMesh(const GltfFile& f, const MeshChoice& choice) {
    const JsonText& j = f.json();
    const JsonNode* meshes = f.top("meshes");
    size_t n = j.size(meshes);
    if (n == 0) throw Failure(f.path() + ": has no meshes");
    auto candidates = [&](const std::vector<size_t>& which) {
        std::string s;
        for (size_t i : which) {
            size_t t = targetsOf(f, i);
            s += (s.empty() ? "" : ", ") + f.nameOf("meshes", i) + " with " + num(t) + (t == 1 ? " target" : " targets");
        }
        return s;
    };
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    if (!choice.name.empty()) {
        std::vector<size_t> named;
        for (size_t i = 0; i < n; ++i) {
            const JsonNode* name = j.get(j.at(meshes, i), "name");
            if (name && name->value->is_string() && name->value->get<std::string>() == choice.name) named.push_back(i);
        }
        // A name wins over a number: if a mesh is called "3", the choice "3" means that mesh and
        // not the fourth one.
        if (named.size() == 1) return named[0];
        if (named.size() > 1)
            throw Failure(f.path() + ": " + num(named.size()) + " meshes are named '" + printable(choice.name) + "': " +
                          candidates(named) + "; give " + choice.option + " the number of one");
        // Fewer than 10 digits, at most 999999999, so atol cannot overflow. A longer number or one
        // past the last mesh ends in the same error as an unknown name.
        bool digits = choice.name.find_first_not_of("0123456789") == std::string::npos && choice.name.size() < 10;
        if (digits && static_cast<size_t>(atol(choice.name.c_str())) < n) return static_cast<size_t>(atol(choice.name.c_str()));
        throw Failure(f.path() + ": no mesh named '" + printable(choice.name) + "' (" + choice.option + "); it has " +
                      candidates(all));
    }
    if (n == 1) return 0;
    if (choice.mostTargets) {
        // `ties` counts the meshes that share the highest number so far and starts again at 1 when
        // a higher one appears. Targets of 5, 52 and 3 choose mesh 1; 5, 52 and 52 leave ties at 2
        // and choose none. Meshes without targets tie at 0, which is why most > 0 is asked for as
        // well.
        size_t best = 0, most = 0, ties = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t t = targetsOf(f, i);
            if (t > most) most = t, best = i, ties = 1;
            else if (t == most) ++ties;
        }
        if (ties == 1 && most > 0) return best;
    }
    throw Failure(f.path() + ": has " + num(n) + " meshes: " + candidates(all) + "; choose one with " + choice.option);
}

std::vector<std::string> meshTargetNames(const GltfFile& f, const MeshChoice& choice) {
    const JsonText& j = f.json();
    size_t mesh = chooseMesh(f, choice);
    const JsonNode* names = j.get(j.get(j.at(f.top("meshes"), mesh), "extras"), "targetNames");
    std::vector<std::string> out;
    // Runs over the targets and not the names, so the result has one entry for each target: a
    // short or missing name list gives empty names at the end, and surplus names are ignored.
    for (size_t t = 0; t < targetsOf(f, mesh); ++t) {
        const JsonNode* name = j.at(names, t);
        out.push_back(name && name->value->is_string() ? name->value->get<std::string>() : "");
    }
    return out;
}

/* The node's transform in its parent's space. */
static void localMatrix(const GltfFile& f, size_t node, double m[16]) {
    const JsonText& j = f.json();
    const JsonNode* nd = f.item("nodes", node, "the mesh's node chain");
    std::string who = f.nameOf("nodes", node);
    // Returns false and leaves `out` alone when the key is absent, so the defaults set by the
    // caller stand. ShapeCheck has looked at the items' type but not at how many there are; that
    // is checked here.
    auto numbers = [&](const char* key, size_t n, double* out) {
        const JsonNode* a = j.get(nd, key);
        if (!a) return false;
        if (!a->value->is_array() || a->value->size() != n)
            throw Failure(f.path() + ": " + who + "." + key + " is not " + num(n) + " numbers");
        for (size_t i = 0; i < n; ++i) {
            const Json& v = (*a->value)[i];
            if (!v.is_number() || !isfinite(v.get<double>()))
                throw Failure(f.path() + ": " + who + "." + key + " holds " + printable(jsonText(v)) + ", not a finite number");
            out[i] = v.get<double>();
        }
        return true;
    };
    identity(m);
    // A matrix in the file is column-major like m, so its 16 numbers go in as they are. The format
    // does not let a node have both forms, and there is no telling which one would count.
    if (numbers("matrix", 16, m)) {
        if (j.get(nd, "translation") || j.get(nd, "rotation") || j.get(nd, "scale"))
            throw Failure(f.path() + ": " + who + " has both a matrix and translation, rotation or scale");
        return;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    numbers("translation", 3, t);
    numbers("rotation", 4, q);
    numbers("scale", 3, s);
    // The file stores a quaternion as x, y, z, w, and these are the formulas for one of unit
    // length. r is row-major: a quarter turn about z, (0, 0, 0.7071, 0.7071), gives r[0] = 0 and
    // r[3] = 1, which takes the x axis to y.
    double x = q[0], y = q[1], z = q[2], w = q[3];
    double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                   2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                   2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    // Turns the row-major r into the column-major m. Scaling whole columns makes the scale act
    // first, then the rotation; the translation in the last column acts after both.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) m[col * 4 + row] = r[row * 3 + col] * s[col];
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
}

static void worldMatrix(const GltfFile& f, size_t node, double world[16]) {
    const JsonText& j = f.json();
    const JsonNode* nodes = f.top("nodes");
    size_t n = j.size(nodes);
    // The file gives only children, so the way up is worked out first: parent[c] is the node that
    // lists c, and -1 marks a root.
    std::vector<long> parent(n, -1);
    for (size_t p = 0; p < n; ++p) {
        const JsonNode* kids = j.get(j.at(nodes, p), "children");
        for (size_t c = 0; c < j.size(kids); ++c) {
            const JsonNode* kid = j.at(kids, c);
            const Json& v = *kid->value;
            if (!v.is_number_unsigned() || v.get<uint64_t>() >= n)
                throw Failure(f.path() + ": " + f.nameOf("nodes", p) + " has a child " + printable(jsonText(v)) + " that is no node");
            size_t child = v.get<size_t>();
            // With a second parent there would be two ways up and so two places in the world. A
            // node that lists one child twice ends here as well.
            if (parent[child] != -1 || child == p)
                throw Failure(f.path() + ": " + f.nameOf("nodes", child) + " is the child of more than one node");
            parent[child] = static_cast<long>(p);
        }
    }
    identity(world);
    size_t steps = 0;
    // Starts at the node itself and climbs to the root. Each parent's matrix goes on the left, so
    // a point is moved by the node's own transform first and by the root's last.
    for (long at = static_cast<long>(node); at != -1; at = parent[static_cast<size_t>(at)]) {
        // A chain without a loop visits at most n nodes, so step n + 1 proves one. A loop can get
        // past the parent check above: if node 0 lists 1 and node 1 lists 0, each has just one
        // parent.
        if (++steps > n) throw Failure(f.path() + ": the nodes above " + f.nameOf("nodes", node) + " form a loop");
        double local[16];
        localMatrix(f, static_cast<size_t>(at), local);
        multiply(local, world, world);
    }
}

// Builds the mesh in stages: count the vertices, read the positions into `rest`, one range for
// each distinct accessor, collect names and nodes, and last work out the placement unless
// meshSpace is set. The positions in `rest` stay as stored; toWorld applies the placement later.
GltfMesh readMesh(const GltfFile& f, const MeshChoice& choice, bool meshSpace) {
    const bool guest = choice.guest;
    const JsonText& j = f.json();
    GltfMesh m;
    m.mesh = chooseMesh(f, choice);
    m.label = f.nameOf("meshes", m.mesh);
    const JsonNode* mesh = f.item("meshes", m.mesh, "the mesh chosen");
    const JsonNode* prims = j.get(mesh, "primitives");
    if (j.size(prims) == 0) throw Failure(f.path() + ": " + m.label + " has no primitives");
    // From POSITION accessor to index in m.parts. Primitives that name the same accessor share one
    // part, so their vertices are stored and numbered once.
    std::map<size_t, size_t> partOf;
    {
        /* The vertex count is in the JSON: a mesh too large to bind is
        ** refused before its positions take any memory. */
        std::map<size_t, size_t> counts;
        // Keyed by accessor, as the parts are: three primitives over one accessor of 1000 elements
        // count as 1000 vertices and not 3000. A primitive without positions is passed over here
        // and reported in the loop below.
        for (size_t p = 0; p < j.size(prims); ++p) {
            const JsonNode* pos = j.get(j.get(j.at(prims, p), "attributes"), "POSITION");
            if (!pos) continue;
            size_t acc = size_t(pos->value->get<double>());
            counts[acc] = f.accessor(acc, "POSITION of primitive " + num(p) + " of " + m.label).count;
        }
        uint64_t total = 0;
        for (const auto& c : counts) total += c.second;
        if (total > choice.maxVertices)
            throw Failure(f.path() + ": " + m.label + " has " + num(total) +
                          " vertices, more vertices than one binding takes (" + num(choice.maxVertices) +
                          (choice.guest ? " for a guest at this K)" : ")"));
    }
    for (size_t p = 0; p < j.size(prims); ++p) {
        const JsonNode* prim = j.at(prims, p);
        std::string who = "primitive " + num(p) + " of " + m.label;
        if (!prim->value->is_object()) throw Failure(f.path() + ": " + who + " is not an object");
        // parseContainer stops only files that require this extension. A primitive may also carry
        // it as an option beside plain data, and such a file gets as far as here.
        if (guest && j.get(j.get(prim, "extensions"), "KHR_draco_mesh_compression"))
            throw Failure(f.path() + ": " + who + " is Draco-compressed (KHR_draco_mesh_compression): its decoder decides "
                          "the vertex order, which targets added beside it cannot follow");
        const JsonNode* attributes = j.get(prim, "attributes");
        if (!j.get(attributes, "POSITION")) throw Failure(f.path() + ": " + who + " has no positions (no POSITION attribute)");
        size_t acc = f.whole(attributes, "POSITION", kMaxCount, who + " attributes", true);
        // Primitive 0 sets the number of targets and the others must match it, since target t is
        // looked up in each primitive by the same number.
        size_t targets = j.size(j.get(prim, "targets"));
        if (p == 0) m.targetCount = targets;
        else if (targets != m.targetCount)
            throw Failure(f.path() + ": " + who + " has " + num(targets) + " morph targets, primitive 0 " +
                          num(m.targetCount) + "; glTF needs the same in every primitive");
        auto known = partOf.find(acc);
        if (known != partOf.end()) {
            // The primitive adds no vertices, but it still gets its entry in partOfPrimitive: that
            // list must have one entry for each primitive, in order, because meshPolygons indexes
            // it by primitive.
            m.parts[known->second].primitives.push_back(p);
            m.partOfPrimitive.push_back(known->second);
            continue;
        }
        std::vector<float> xyz = f.positions(acc, "POSITION of " + who);
        // `first` is the number of vertices already in `rest`, so the part must be made before its
        // positions are appended. After a part of 100 vertices, the next one has first = 100 and
        // its floats start at rest[300].
        GltfMesh::Part part{acc, m.rest.size() / 3, xyz.size() / 3, {p}};
        partOf[acc] = m.parts.size();
        m.partOfPrimitive.push_back(m.parts.size());
        m.parts.push_back(part);
        m.rest.insert(m.rest.end(), xyz.begin(), xyz.end());
    }
    const JsonNode* names = j.get(j.get(mesh, "extras"), "targetNames");
    for (size_t t = 0; t < m.targetCount; ++t) {
        const JsonNode* name = j.at(names, t);
        m.targetNames.push_back(name && name->value->is_string() ? name->value->get<std::string>() : "");
        /* Replaced by name, a second target of one name would be lost or
        ** merged with the first. */
        if (guest && !m.targetNames[t].empty())
            for (size_t o = 0; o < t; ++o)
                if (m.targetNames[o] == m.targetNames[t])
                    throw Failure(f.path() + ": /meshes/" + num(m.mesh) + "/extras/targetNames/" + num(t) + " is '" +
                                  printable(m.targetNames[t]) + "', the name of target " + num(o) +
                                  " too; a target's name must be its own");
    }
    const JsonNode* nodes = f.top("nodes");
    for (size_t n = 0; n < j.size(nodes); ++n) {
        const JsonNode* nd = j.at(nodes, n);
        const JsonNode* me = j.get(nd, "mesh");
        // Collects all the nodes that use the mesh, in file order. One of them with a skin is
        // enough to mark the mesh as skinned.
        if (me && me->value->is_number_unsigned() && me->value->get<uint64_t>() == m.mesh) {
            m.nodes.push_back(n);
            if (j.get(nd, "skin")) m.skinned = true;
        }
    }
    // The placement starts as none at all, so each early return below leaves a result that is
    // consistent: the identity, with transformed left unset.
    identity(m.world);
    for (int i = 0; i < 9; ++i) m.inverseLinear[i] = (i % 4 == 0) ? 1.0 : 0.0;
    if (meshSpace) return m;
    // With two nodes the same vertex would have two places, and with none it has no place, so
    // exactly one is needed. This is asked before the skin is considered, so a skinned mesh must
    // have one node too.
    if (m.nodes.size() != 1) {
        std::string which;
        for (size_t n : m.nodes) which += (which.empty() ? "" : ", ") + f.nameOf("nodes", n);
        throw Failure(f.path() + ": " + m.label + " is used by " +
                      (m.nodes.empty() ? std::string("no node") : num(m.nodes.size()) + " nodes (" + which + ")") +
                      ", so it has no one place in the world; --mesh-space binds the meshes as they are stored");
    }
    /* A skinned mesh is placed by its joints, not by its node. */
    if (m.skinned) return m;
    worldMatrix(f, m.nodes[0], m.world);
    double id[16];
    identity(id);
    // Compared exactly and without a tolerance, so even a tiny offset counts as a transform. For
    // an exact identity the flag stays false and toWorld leaves the floats as they were read.
    m.transformed = memcmp(m.world, id, sizeof id) != 0;
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
            if (m.world[col * 4 + row] != id[col * 4 + row]) m.transformed = true;
    if (!m.transformed) return m;
    const double* w = m.world;
    // Names the upper 3 x 3 part row by row, (a b c), (d e f), (g h i), out of the column-major w;
    // hence the steps of 4 within a row. ff is the f, as that name already means the file.
    double a = w[0], b = w[4], c = w[8], d = w[1], e = w[5], ff = w[9], g = w[2], h = w[6], i = w[10];
    double det = a * (e * i - ff * h) - b * (d * i - ff * g) + c * (d * h - e * g);
    double big = 0;
    for (double v : {a, b, c, d, e, ff, g, h, i}) big = std::max(big, fabs(v));
    // The determinant grows with the cube of the scale, so it is measured against the largest
    // entry cubed: a uniform scale of 0.001 gives 1e-9 against 1e-9 and passes, while a scale of 0
    // on one axis fails. The negated comparison also catches an all-zero matrix. The bottom row
    // must be 0 0 0 1 because toWorld computes no fourth coordinate.
    if (!isfinite(det) || !(fabs(det) > 1e-12 * big * big * big) || w[3] != 0 || w[7] != 0 || w[11] != 0 || w[15] != 1)
        throw Failure(f.path() + ": the world transform of " + f.nameOf("nodes", m.nodes[0]) + " (which places " + m.label +
                      ") is singular or not affine; --mesh-space binds the meshes as they are stored");
    // The cofactors over the determinant, stored row by row. So inverseLinear is row-major, while
    // world is column-major; code that uses both must index them differently.
    double inv[9] = {(e * i - ff * h) / det, (c * h - b * i) / det, (b * ff - c * e) / det,
                     (ff * g - d * i) / det, (a * i - c * g) / det, (c * d - a * ff) / det,
                     (d * h - e * g) / det,  (b * g - a * h) / det, (a * e - b * d) / det};
    memcpy(m.inverseLinear, inv, sizeof inv);
    return m;
}

// Returns target t's deltas in the layout of m.rest, three floats for each vertex of the mesh, as
// stored and not placed in the world. Parts for which the target has no positions stay zero.
// anyPositions may be null; otherwise it tells whether any part had some, which zeros alone would
// not show.
std::vector<float> targetDeltas(const GltfFile& f, const GltfMesh& m, size_t t, bool* anyPositions) {
    const JsonText& j = f.json();
    const JsonNode* prims = j.get(j.at(f.top("meshes"), m.mesh), "primitives");
    std::vector<float> out(m.rest.size(), 0.0f);
    if (anyPositions) *anyPositions = false;
    for (const GltfMesh::Part& part : m.parts) {
        /* Primitives that share positions must share their deltas too. */
        std::vector<std::pair<size_t, long>> accessors; /* primitive, POSITION accessor or -1 */
        for (size_t p : part.primitives) {
            const JsonNode* target = j.at(j.get(j.at(prims, p), "targets"), t);
            if (!target || !target->value->is_object())
                throw Failure(f.path() + ": target " + num(t) + " of primitive " + num(p) + " of " + m.label + " is not an object");
            // -1 marks a target without POSITION, which the format allows: it may move only
            // normals, for instance.
            long acc = j.get(target, "POSITION")
                           ? static_cast<long>(f.whole(target, "POSITION", kMaxCount,
                                                       "target " + num(t) + " of primitive " + num(p) + " of " + m.label, true))
                           : -1;
            accessors.push_back({p, acc});
        }
        bool read = false;
        // The first primitive's accessor is read into `out`, and the others are held against it.
        // With accessors 7, 7 and 9, number 7 is read once, the second is skipped as the same, and
        // 9 is read and compared. A mix of primitives with and without positions is refused, as
        // the shared vertices would need two different deltas.
        for (const auto& [p, acc] : accessors) {
            const auto& first = accessors[0];
            if (acc < 0 && first.second < 0) continue;
            auto differ = [&] {
                return Failure(f.path() + ": primitives " + num(first.first) + " and " + num(p) + " of " + m.label +
                               " share their positions but not the positions of target " + num(t));
            };
            if (acc < 0 || first.second < 0) throw differ();
            if (read && acc == first.second) continue;
            std::string who = "POSITION of target " + num(t) + " of primitive " + num(p) + " of " + m.label;
            std::vector<float> d = f.positions(size_t(acc), who);
            // Must come before the memcmp and memcpy below, which take the size from d but the
            // place from the part; a longer d would run into the next part's range.
            if (d.size() != 3 * part.count)
                throw Failure(f.path() + ": accessor " + num(size_t(acc)) + " (" + who + ") has " + num(d.size() / 3) +
                              " elements for the " + num(part.count) + " vertices of the primitive");
            if (read) {
                // Two accessors may hold copies of the same deltas, so the contents are compared
                // bit by bit before the primitives are said to differ. Here 0.0 and -0.0 do count
                // as different.
                if (memcmp(d.data(), &out[3 * part.first], d.size() * sizeof(float)) != 0) throw differ();
                continue;
            }
            memcpy(&out[3 * part.first], d.data(), d.size() * sizeof(float));
            read = true;
            if (anyPositions) *anyPositions = true;
        }
    }
    return out;
}

// Gives the surface as triangles in the vertex numbers of m.rest, primitive by primitive in file
// order. It needs m as readMesh filled it from the same file, for parts and partOfPrimitive.
Polygons meshPolygons(const GltfFile& f, const GltfMesh& m) {
    const JsonText& j = f.json();
    const JsonNode* prims = j.get(j.at(f.top("meshes"), m.mesh), "primitives");
    Polygons out;
    for (size_t p = 0; p < j.size(prims); ++p) {
        const JsonNode* prim = j.at(prims, p);
        const GltfMesh::Part& part = m.parts[m.partOfPrimitive[p]];
        std::string who = "indices of primitive " + num(p) + " of " + m.label;
        size_t mode = f.whole(prim, "mode", 6, "primitive " + num(p) + " of " + m.label, false, 4);
        // Modes 0 to 3 are points and lines, which have no surface; they are left out without an
        // error. An absent mode means 4, separate triangles.
        if (mode < 4) continue;
        std::vector<uint32_t> index;
        if (j.get(prim, "indices")) {
            GltfFile::Accessor a = f.accessor(f.whole(prim, "indices", kMaxCount, "primitive " + num(p), true), who);
            if (a.components != 1 || !(a.componentType == 5121 || a.componentType == 5123 || a.componentType == 5125))
                throw Failure(f.path() + ": accessor " + num(a.index) + " (" + who + ") is not a SCALAR of unsigned integers");
            std::vector<unsigned char> bytes = f.elements(a, who);
            size_t size = a.componentSize();
            index.resize(a.count);
            for (size_t e = 0; e < a.count; ++e) {
                uint32_t v = 0;
                for (size_t k = 0; k < size; ++k) v |= uint32_t(bytes[e * size + k]) << (8 * k);
                // The file's indices count from 0 within the primitive's own positions, so they
                // are held against the part and not the whole mesh. triangle() adds part.first
                // later: without this check an index too large would land in another part's
                // vertices.
                if (v >= part.count)
                    throw Failure(f.path() + ": accessor " + num(a.index) + " (" + who + "): index " + num(v) +
                                  " is out of range: the primitive has " + num(part.count) + " vertices");
                index[e] = v;
            }
        } else {
            // Without indices the vertices are used in the order they are stored, which is the
            // same as the indices 0, 1, 2 and so on.
            index.resize(part.count);
            for (size_t e = 0; e < part.count; ++e) index[e] = static_cast<uint32_t>(e);
        }
        auto triangle = [&](uint32_t a, uint32_t b, uint32_t c) {
            for (uint32_t v : {a, b, c}) out.corners.push_back(static_cast<int32_t>(part.first + v));
            // Stores where the triangle's corners end: each one adds 3 corners, so the entries
            // pushed here are 3, 6, 9 and so on over all the primitives.
            out.start.push_back(static_cast<uint32_t>(out.corners.size()));
        };
        // Mode 4 takes each three indices and ignores one or two left over. In a strip each index
        // makes a triangle with the two before it, and every other one has its first two swapped
        // to keep the same side facing out: 0 1 2 3 gives (0,1,2) and (2,1,3). A fan turns about
        // its first index: (0,1,2) and (0,2,3).
        if (mode == 4)
            for (size_t e = 0; e + 2 < index.size(); e += 3) triangle(index[e], index[e + 1], index[e + 2]);
        else if (mode == 5)
            for (size_t e = 0; e + 2 < index.size(); ++e)
                e % 2 ? triangle(index[e + 1], index[e], index[e + 2]) : triangle(index[e], index[e + 1], index[e + 2]);
        else
            for (size_t e = 1; e + 1 < index.size(); ++e) triangle(index[0], index[e], index[e + 1]);
    }
    return out;
}

// Moves positions in place, translation included, so it is meant for points and not for deltas.
// xyz must follow the layout of m.rest, since whereIs names a vertex by its number in the mesh.
void toWorld(const GltfMesh& m, std::vector<float>& xyz) {
    if (!m.transformed) return;
    const double* w = m.world;
    for (size_t v = 0; v < xyz.size() / 3; ++v) {
        // All three coordinates are taken out before the loop writes the first one back, as each
        // row of the result needs the old x, y and z. The sums are made in double and narrowed at
        // the end, where a value too large for a float turns infinite and is caught below.
        double x = xyz[3 * v], y = xyz[3 * v + 1], z = xyz[3 * v + 2];
        for (int r = 0; r < 3; ++r) {
            float out = static_cast<float>(w[r] * x + w[4 + r] * y + w[8 + r] * z + w[12 + r]);
            if (!isfinite(out))
                throw Failure(m.label + ": " + m.whereIs(v) + " lies out of the range of a 32-bit float once placed in the world");
            xyz[3 * v + r] = out;
        }
    }
}

} // namespace transfer

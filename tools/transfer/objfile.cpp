#include "objfile.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "failure.h"
#include "wholefile.h"

namespace transfer {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

/* Lines end at "\n", "\r\n" or a lone "\r", as in the readers that wrote
** most OBJ files; line numbers in messages count them the same way. */
const char* lineEnd(const char* p, const char* end) {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    return p;
}
const char* nextLine(const char* eol, const char* end) {
    if (eol < end && *eol == '\r' && eol + 1 < end && eol[1] == '\n') return eol + 2;
    return eol < end ? eol + 1 : eol;
}

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}
const char* tokenEnd(const char* p, const char* end) {
    while (p < end && !isBlank(*p)) ++p;
    return p;
}

class Reader {
public:
    Reader(const std::string& path, const std::string& text, unsigned keep, InputMesh& mesh)
        : path_(path), text_(text), keep_(keep), mesh_(mesh) {}

    void run() {
        const char* const base = text_.data();
        const char* const end = base + text_.size();
        /* A UTF-8 byte-order mark is no part of the first line: read as
        ** part of its keyword, it would hide the line's vertex. */
        const char* first = text_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? base + 3 : base;
        for (const char* p = first; p < end;) {
            const char* eol = lineEnd(p, end);
            ++line_;
            checkBytes(p, eol);
            line(p, eol);
            p = nextLine(eol, end);
        }
        const size_t vertices = mesh_.positions.size() / 3;
        if (vertices == 0) throw Failure(path_ + ": no vertices (no 'v' lines)");
        /* A positive index may name a vertex that a later line defines; it
        ** is checked against the whole file here. */
        for (int kind = 0; kind < 3; ++kind) {
            const Forward& f = forward_[kind];
            size_t have = kind == 0 ? vertices : counts_[kind];
            if (f.index > have)
                fail(f.line, std::string(kName[kind]) + " index " + std::to_string(f.index) + " is out of range: the file has " +
                                 std::to_string(have) + " " + kPlural[kind]);
        }
    }

private:
    static constexpr const char* kName[3] = {"vertex", "texture coordinate", "normal"};
    static constexpr const char* kPlural[3] = {"vertices", "texture coordinates", "normals"};

    [[noreturn]] void fail(size_t line, const std::string& why) const {
        throw Failure(path_ + ":" + std::to_string(line) + ": " + why);
    }
    static std::string quoted(const char* b, const char* e) {
        const size_t kMax = 40;
        std::string s;
        for (const char* p = b; p < e && p < b + kMax; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02X", c);
                s += buf;
            } else {
                s.push_back(*p);
            }
        }
        return "'" + s + (static_cast<size_t>(e - b) > kMax ? "...'" : "'");
    }

    /* OBJ is text: blanks, printable characters and, in names and
    ** comments, UTF-8.  A control byte (a NUL, say) is no part of any
    ** line, and readers disagree on what it ends. */
    void checkBytes(const char* p, const char* eol) const {
        for (const char* q = p; q < eol; ++q) {
            unsigned char c = static_cast<unsigned char>(*q);
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "0x%02X", c);
                fail(line_, "byte " + std::string(buf) + " at column " + std::to_string(q - p + 1) +
                                " is no OBJ text (a control character)");
            }
        }
    }

    void line(const char* p, const char* eol) {
        p = skipBlanks(p, eol);
        const char* kw = p;
        const char* kwEnd = tokenEnd(p, eol);
        size_t n = static_cast<size_t>(kwEnd - kw);
        if (n == 1 && *kw == 'v') return vertex(kwEnd, eol);
        if (n == 1 && (*kw == 'f' || *kw == 'l' || *kw == 'p')) return element(*kw, kwEnd, eol);
        if (n == 2 && kw[0] == 'v' && kw[1] == 't') ++counts_[1];
        else if (n == 2 && kw[0] == 'v' && kw[1] == 'n') ++counts_[2];
    }

    void vertex(const char* p, const char* eol) {
        for (int a = 0; a < 3; ++a) {
            p = skipBlanks(p, eol);
            const char* e = tokenEnd(p, eol);
            if (p == e) fail(line_, "a vertex needs three numbers x y z");
            mesh_.positions.push_back(number(p, e));
            p = e;
        }
    }

    /* One coordinate, read once: std::from_chars rounds correctly to the
    ** nearest float.  It takes no "+" and reads "nan" and "inf", which are
    ** no coordinates; hex needs a format it is not given, so "0x1p3" stops
    ** at the "x" and is refused as trailing text. */
    float number(const char* b, const char* e) const {
        const char* p = b;
        if (*p == '+') ++p;
        bool negative = p < e && *p == '-';
        const char* digits = negative ? p + 1 : p;
        if (digits == e || !(isDigit(*digits) || *digits == '.') || (p != b && negative))
            fail(line_, quoted(b, e) + " is not a finite decimal number");
        float value = 0;
        std::from_chars_result r = std::from_chars(p, e, value, std::chars_format::general);
        if (r.ptr != e || r.ec == std::errc::invalid_argument) fail(line_, quoted(b, e) + " is not a decimal number");
        if (r.ec == std::errc::result_out_of_range) {
            /* from_chars leaves the value alone both when it overflows and
            ** when it rounds to zero; only the first is an error. */
            if (decimalExponent(digits, e) >= 0) fail(line_, quoted(b, e) + " is out of the range of a 32-bit float");
            value = negative ? -0.0f : 0.0f;
        }
        if (!isfinite(value)) fail(line_, quoted(b, e) + " is not a finite decimal number");
        return value;
    }

    /* The power of ten of the leading digit of a decimal number that
    ** from_chars has already accepted, saturating far beyond the float
    ** range either way: enough to tell an overflow from an underflow. */
    static long decimalExponent(const char* p, const char* e) {
        long lead = 0, place = 0;
        bool found = false, fraction = false;
        for (; p < e && (isDigit(*p) || *p == '.'); ++p) {
            if (*p == '.') {
                fraction = true;
                continue;
            }
            if (fraction) ++place;
            if (!found && *p != '0') {
                found = true;
                lead = fraction ? -place : 0;
            } else if (found && !fraction && lead < 100000) {
                ++lead;
            }
        }
        long exponent = 0;
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            bool minus = p < e && *p == '-';
            if (p < e && (*p == '-' || *p == '+')) ++p;
            for (; p < e && isDigit(*p); ++p)
                if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
            if (minus) exponent = -exponent;
        }
        return lead + exponent;
    }

    /* f, l and p lines: each reference is v, v/vt, v//vn or v/vt/vn. */
    void element(char kind, const char* p, const char* eol) {
        size_t corners = 0;
        for (;;) {
            p = skipBlanks(p, eol);
            if (p == eol) break;
            const char* e = tokenEnd(p, eol);
            const char* part = p;
            for (int k = 0; k < 3 && part <= e; ++k) {
                const char* slash = part;
                while (slash < e && *slash != '/') ++slash;
                if (k == 0 && slash == part) fail(line_, quoted(p, e) + " is not a vertex reference");
                if (slash != part) {
                    long index = reference(k, part, slash, p, e);
                    if (k == 0 && kind == 'f' && (keep_ & kFaces)) mesh_.faces.corners.push_back(static_cast<int32_t>(index));
                }
                part = slash + 1;
                if (slash == e) break;
                if (k == 2) fail(line_, quoted(p, e) + " is not a vertex reference");
            }
            ++corners;
            p = e;
        }
        if (kind != 'f') return;
        if (corners < 3) fail(line_, "a face needs at least three vertices");
        if (keep_ & kFaces) {
            if (mesh_.faces.corners.size() > std::numeric_limits<uint32_t>::max())
                throw Failure(path_ + ": too many face corners");
            mesh_.faces.start.push_back(static_cast<uint32_t>(mesh_.faces.corners.size()));
        }
    }

    /* A 1-based index, or a negative one counting back from the last of
    ** its kind so far; gives the 0-based index. */
    long reference(int kind, const char* b, const char* e, const char* tb, const char* te) {
        long value = 0;
        const char* p = b;
        if (*p == '+' && p + 1 < e && isDigit(p[1])) ++p;
        std::from_chars_result r = std::from_chars(p, e, value);
        if (r.ptr != e || r.ec != std::errc() || p == e)
            fail(line_, (b == tb && e == te ? "" : "in " + quoted(tb, te) + ", ") + quoted(b, e) + " is not a " + kName[kind] +
                            " index");
        if (value == 0) fail(line_, std::string(kName[kind]) + " index 0: OBJ counts from 1");
        size_t sofar = kind == 0 ? mesh_.positions.size() / 3 : counts_[kind];
        if (value < 0) {
            if (static_cast<unsigned long>(-(value + 1)) >= sofar)
                fail(line_, std::string(kName[kind]) + " index " + std::to_string(value) + " is out of range: " +
                                std::to_string(sofar) + " " + kPlural[kind] + " come before it");
            return static_cast<long>(sofar) + value;
        }
        if (static_cast<unsigned long>(value) > std::numeric_limits<int32_t>::max())
            fail(line_, std::string(kName[kind]) + " index " + std::to_string(value) + " is out of range");
        Forward& f = forward_[kind];
        if (static_cast<size_t>(value) > f.index) f = {static_cast<size_t>(value), line_};
        return value - 1;
    }

    struct Forward { size_t index = 0, line = 0; };

    const std::string& path_;
    const std::string& text_;
    unsigned keep_;
    InputMesh& mesh_;
    size_t line_ = 0;
    size_t counts_[3] = {0, 0, 0}; /* vertices are counted by positions */
    Forward forward_[3];
};

} // namespace

/* A fast 64-bit mix of the bytes: not proof against a forger, but no edit
** of a file between two reads of it goes unseen. */
uint64_t digestOf(const std::string& text) {
    const uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = 0x243F6A8885A308D3ull ^ text.size();
    const char* p = text.data();
    size_t n = text.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 32);
}

InputMesh readObj(const std::string& path, unsigned keep) {
    std::string text = readWholeFile(path, path);
    uint64_t digest = digestOf(text);
    InputMesh mesh = parseObj(path, std::move(text), keep);
    mesh.digest = digest;
    return mesh;
}

void readAgain(InputMesh& mesh, unsigned keep) {
    keep &= ~mesh.kept;
    if (!keep) return;
    std::string text = readWholeFile(mesh.path, mesh.path);
    if (digestOf(text) != mesh.digest) throw Failure(mesh.path + ": changed while the run was using it");
    /* The same bytes: only the polygons need reading again. */
    if (keep & kFaces) mesh.faces = parseObj(mesh.path, text, kFaces).faces;
    if (keep & kText) mesh.text = std::move(text);
    mesh.kept |= keep;
}

void forgetText(InputMesh& mesh) {
    if (!mesh.digest) return; /* text given in memory stays */
    std::string().swap(mesh.text);
    mesh.kept &= ~kText;
}

InputMesh parseObj(const std::string& path, std::string text, unsigned keep) {
    InputMesh mesh;
    mesh.path = path;
    Reader(path, text, keep, mesh).run();
    mesh.positions.shrink_to_fit();
    mesh.faces.start.shrink_to_fit();
    mesh.faces.corners.shrink_to_fit();
    if (keep & kText) mesh.text = std::move(text);
    mesh.kept = keep;
    return mesh;
}

/* Calls fn(begin, end, vertex) for every `v` line of the text, in order, as
** the reader finds them, with the line's bounds and the vertex's number. */
template <typename F> void eachVertexLine(const std::string& text, F&& fn) {
    const char* const end = text.data() + text.size();
    size_t v = 0;
    const char* first = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.data() + 3 : text.data();
    for (const char* p = first; p < end;) {
        const char* eol = lineEnd(p, end);
        const char* kw = skipBlanks(p, eol);
        if (kw < eol && *kw == 'v' && tokenEnd(kw, eol) == kw + 1) {
            if (!fn(p, eol, v)) return;
            ++v;
        }
        p = nextLine(eol, end);
    }
}

size_t InputMesh::lineOf(size_t v) const {
    size_t line = 0;
    const char* const base = text.data();
    eachVertexLine(text, [&](const char* begin, const char*, size_t vertex) {
        if (vertex < v) return true;
        for (const char* p = base; p < begin; ++p)
            if (*p == '\n' || (*p == '\r' && !(p + 1 < begin && p[1] == '\n'))) ++line;
        return false;
    });
    return line + 1;
}

size_t floatText(float f, char* out) {
    /* The shortest digits that read back as f, laid out as %g lays out at
    ** least six significant digits, as the tool always wrote them.  A
    ** subnormal float holds fewer than six digits, so there %g's own six
    ** may differ from the shortest ones padded: ask %g itself. */
    if (fpclassify(f) == FP_SUBNORMAL) {
        char buf[32];
        for (int digits = 6; digits <= 9; ++digits) {
            snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
            if (strtof(buf, nullptr) == f) break;
        }
        size_t n = strlen(buf);
        memcpy(out, buf, n);
        return n;
    }
    char sci[32];
    std::to_chars_result r = std::to_chars(sci, sci + sizeof sci - 1, f, std::chars_format::scientific);
    *r.ptr = '\0';
    const char* p = sci;
    const char* end = r.ptr;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[16];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exponent = atoi(p + 1);
    while (n > 1 && digits[n - 1] == '0') --n;
    const int precision = n > 6 ? n : 6;
    if (exponent >= -4 && exponent < precision) {
        if (exponent < 0) {
            *o++ = '0';
            *o++ = '.';
            for (int z = -1; z > exponent; --z) *o++ = '0';
            for (int i = 0; i < n; ++i) *o++ = digits[i];
        } else {
            for (int i = 0; i <= exponent; ++i) *o++ = i < n ? digits[i] : '0';
            if (n > exponent + 1) {
                *o++ = '.';
                for (int i = exponent + 1; i < n; ++i) *o++ = digits[i];
            }
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            for (int i = 1; i < n; ++i) *o++ = digits[i];
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        int a = exponent < 0 ? -exponent : exponent;
        if (a >= 10) {
            *o++ = static_cast<char>('0' + a / 10);
            *o++ = static_cast<char>('0' + a % 10);
        } else {
            *o++ = '0';
            *o++ = static_cast<char>('0' + a);
        }
    }
    return static_cast<size_t>(o - out);
}

std::string floatText(float f) {
    char buf[32];
    return std::string(buf, floatText(f, buf));
}

size_t writeWithPositions(const InputMesh& mesh, const std::vector<float>& xyz, ByteSink& out) {
    const char* copied = mesh.text.data();
    size_t rewritten = 0;
    char number[32];
    eachVertexLine(mesh.text, [&](const char* begin, const char* eol, size_t v) {
        const float* now = &xyz[3 * v];
        if (!movedBits(&mesh.positions[3 * v], now)) return true;
        ++rewritten;
        const char* p = tokenEnd(skipBlanks(begin, eol), eol); /* past the "v" */
        for (int a = 0; a < 3; ++a) {
            p = skipBlanks(p, eol);
            const char* e = tokenEnd(p, eol);
            out.write(copied, static_cast<size_t>(p - copied));
            out.write(number, floatText(now[a], number));
            copied = p = e;
        }
        return true;
    });
    out.write(copied, static_cast<size_t>(mesh.text.data() + mesh.text.size() - copied));
    return rewritten;
}

} // namespace transfer

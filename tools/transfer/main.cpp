/*
** quorvel-transfer: the library's main job from the command line.
**
** Reads a main mesh at rest, one or more shapes of it and a guest mesh
** (OBJ files, or glTF 2.0 files whose morph targets are the shapes), builds
** the host records the way the host's caller does, binds the guest to the
** main mesh once through the deliverable and carries every shape across,
** writing the guest in each new shape as OBJ, or as one glTF file with a
** morph target per shape.  The library's console report goes to a log
** file; the terminal gets a short summary, and an SVG preview shows what
** moved.
*/
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "binding/scratch.h"
#include "example.h"
#include "failure.h"
#include "gltf.h"
#include "interrupts.h"
#include "library.h"
#include "memory.h"
#include "objfile.h"
#include "parallel.h"
#include "paths.h"
#include "preview.h"
#include "progress.h"
#include "transfer_scene.h"
#include "staged.h"

using namespace transfer;

namespace {

const char* const kTool = "quorvel-transfer";
/* Where the built-in example goes when no --out is given. */
const char* const kExampleDir = "quorvel-default";

struct Options {
    std::string main, guest, out, log, svg, lib, k = "4", view = "front";
    std::string mainMesh, guestMesh;
    std::vector<std::string> shapes;
    bool noLog = false, noSvg = false, strict = false, meshSpace = false, replaceTargets = false;
};

/* A mistake in the options rather than in a file: exit status 2. */
struct UsageError : Failure {
    using Failure::Failure;
};

/* ---- names and paths ------------------------------------------------------ */

bool endsWithObj(const std::string& s) {
    return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".obj") == 0;
}

std::string stem(const std::string& path) {
    std::string name = baseName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The tags as they are, or shape1, shape2, ... for all when two are alike. */
std::vector<std::string> numberedOnClash(std::vector<std::string> tags) {
    for (size_t i = 0; i < tags.size(); ++i)
        for (size_t j = i + 1; j < tags.size(); ++j)
            if (tags[i] == tags[j]) {
                for (size_t n = 0; n < tags.size(); ++n) tags[n] = "shape" + std::to_string(n + 1);
                return tags;
            }
    return tags;
}

/* One short name per shape for the output file names: the shape file's
** stem, less the main file's stem in front ("body.smile.obj" with main
** "body.obj" gives "smile").  Shapes whose names clash are numbered. */
std::vector<std::string> shapeTags(const std::string& mainPath, const std::vector<std::string>& shapePaths) {
    std::vector<std::string> tags;
    std::string m = stem(mainPath) + ".";
    for (const std::string& p : shapePaths) {
        std::string s = stem(p);
        if (s.size() > m.size() && s.compare(0, m.size(), m) == 0) s = s.substr(m.size());
        tags.push_back(s);
    }
    return numberedOnClash(tags);
}

/* File names from a glTF main's target names: nothing that leaves the
** folder or the line, and one name each (else numbered as above). */
std::vector<std::string> targetTags(const std::vector<std::string>& names) {
    std::vector<std::string> tags;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string s = names[i];
        for (char& c : s)
            if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
        if (s.size() > 100) {
            size_t cut = 100;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            s.resize(cut);
        }
        if (s.empty() || s == "." || s == "..") s = "shape" + std::to_string(i + 1);
        tags.push_back(s);
    }
    return numberedOnClash(tags);
}

bool endsWithCase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

/* The name of every output, as the options and the inputs make them. */
struct OutputNames {
    std::vector<std::string> outputs; /* one per shape; one in all for a glTF guest */
    std::string bin;                  /* a .gltf output's new buffer file */
    std::string log, svg;             /* empty: none (--no-log, --no-svg); log "-": standard output */
    std::string exampleDir;           /* where the built-in example's inputs go */
    bool makeExampleDir = false;
};

OutputNames planOutputs(const Options& o, bool builtIn, const std::string& guestPath, MeshFormat guestFormat,
                 const std::vector<std::string>& tags) {
    OutputNames plan;
    std::string base;
    bool intoDirectory;
    if (o.out.empty()) {
        intoDirectory = true;
        base = joinPath(builtIn ? kExampleDir : ".", stem(guestPath));
        plan.makeExampleDir = builtIn && !isDirectory(kExampleDir);
    } else if (o.out.back() == '/' || isDirectory(o.out)) {
        if (!isDirectory(o.out)) throw UsageError("--out " + o.out + ": no such directory");
        intoDirectory = true;
        base = joinPath(o.out, stem(guestPath));
    } else {
        intoDirectory = false;
        base = endsWithObj(o.out) ? o.out.substr(0, o.out.size() - 4) : o.out;
    }
    if (guestFormat != MeshFormat::obj) {
        /* One file with a target per shape, as the output's name says. */
        std::string output;
        if (intoDirectory) {
            output = base + ".out" + (guestFormat == MeshFormat::glb ? ".glb" : ".gltf");
        } else {
            output = o.out;
            if (!endsWithCase(output, ".glb") && !endsWithCase(output, ".gltf"))
                throw UsageError("--out " + o.out + ": a glTF guest is written as glTF; name a .glb or .gltf file (or a directory)");
            base = output.substr(0, output.rfind('.'));
        }
        plan.outputs.push_back(output);
        if (endsWithCase(output, ".gltf")) plan.bin = output.substr(0, output.size() - 5) + ".bin";
    } else {
        for (const std::string& tag : tags)
            plan.outputs.push_back(!intoDirectory && tags.size() == 1 ? o.out : base + "." + tag + ".obj");
    }
    /* The library's report is some hundred bytes per influence (most of a
    ** gigabyte for a million guest vertices at K = 8): written only when
    ** asked for, the summary being what a run says by default. */
    if (!o.noLog) plan.log = o.log;
    if (!o.noSvg) plan.svg = o.svg.empty() ? base + ".svg" : o.svg;
    plan.exampleDir = dirName(base);
    return plan;
}

GltfOutput gltfOutput(const OutputNames& plan) {
    GltfOutput output;
    output.path = plan.outputs[0];
    output.binary = plan.bin.empty();
    output.binPath = plan.bin;
    output.binUri = plan.bin.empty() ? "" : uriOfName(baseName(plan.bin));
    return output;
}

/* No file is written twice in one run, and no input is overwritten. */
void checkDistinct(const std::vector<OutputTarget>& outputs, const std::vector<std::string>& inputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (outputs[i].sameAs(outputs[j]))
                throw UsageError(outputs[i].named + ": would be written twice; choose other --out, --log or --svg names");
        for (const std::string& in : inputs) {
            struct stat st;
            if (stat(in.c_str(), &st) == 0 && outputs[i].isFile(st))
                throw UsageError(outputs[i].named + ": is an input; choose another output name");
        }
    }
}

/* ---- options -------------------------------------------------------------- */

int32_t parseInfluenceCount(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long k = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || k < 1 || k > 64)
        throw UsageError("-k " + text + ": the influence count must be a whole number from 1 to 64");
    return static_cast<int32_t>(k);
}

View parseView(const std::string& text) {
    if (text == "front") return View::Front;
    if (text == "side") return View::Side;
    if (text == "top") return View::Top;
    throw UsageError("--view " + text + ": choose front, side or top");
}

/* ---- what moved ----------------------------------------------------------- */

struct Motion {
    std::vector<float> distance; /* per vertex */
    size_t moved = 0;            /* vertices whose position changed in any bit */
    double mean = 0, max = 0;
};

Motion motion(const std::vector<float>& rest, const std::vector<float>& now) {
    Motion m;
    size_t n = rest.size() / 3;
    m.distance.resize(n);
    double sum = 0;
    for (size_t v = 0; v < n; ++v) {
        double dx = double(now[3 * v]) - rest[3 * v];
        double dy = double(now[3 * v + 1]) - rest[3 * v + 1];
        double dz = double(now[3 * v + 2]) - rest[3 * v + 2];
        double d = sqrt(dx * dx + dy * dy + dz * dz);
        m.distance[v] = static_cast<float>(d);
        if (movedBits(&rest[3 * v], &now[3 * v])) ++m.moved;
        sum += d;
        if (d > m.max) m.max = d;
    }
    m.mean = n ? sum / n : 0;
    return m;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* What the run is doing, for a message that would otherwise say nothing
of where it stopped (an allocation that failed). */
std::string g_doing;

/* The tool's own lines: on standard output, or on standard error when
** standard output carries the library's report or an output.  A write that
** fails fails the run. */
FILE* g_summary = stdout;
bool g_stdoutClosed = false; /* started with no standard output at all */

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    if (g_summary == stdout && g_stdoutClosed) throw Failure("standard output: cannot write: it is closed");
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_summary, fmt, ap);
    va_end(ap);
    errno = 0;
    if (fflush(g_summary) != 0 || ferror(g_summary))
        throw Failure(std::string(g_summary == stdout ? "standard output" : "standard error") + ": cannot write: " +
                      strerror(errno ? errno : EIO));
}

/* A finding worth a line that does not stop the run, unless --strict. */
void warn(bool strict, const std::string& what) {
    if (strict) throw Failure(what + " (--strict)");
    fprintf(stderr, "%s: warning: %s\n", kTool, what.c_str());
}

/* The host's counts are 32-bit integers, and the influence table has one
** record per guest vertex and slot. */
void checkCounts(const InputMesh& main, const InputMesh& guest, int32_t k) {
    const size_t kMaxVertices = 1u << 28;
    if (main.vertexCount() > kMaxVertices || guest.vertexCount() * size_t(k) > kMaxVertices)
        throw Failure((main.vertexCount() > kMaxVertices ? main.path : guest.path) + ": too many vertices for one binding");
}

/* ---- memory --------------------------------------------------------------- */

/* What the rest of the run will add to what the process holds once the
** meshes are read: the host records, and beside them first the library's
** scratch tables while it binds (the figure the binding's own allocations
** are sized by), then the guest's text read again; the results of every
** shape, kept for the preview.  The counts are within checkCounts's. */
uint64_t bytesStillNeeded(uint64_t mainCount, uint64_t guestCount, uint64_t k, uint64_t shapes, uint64_t guestFile,
                          bool preview) {
    uint64_t records = TransferScene::bytesFor(mainCount, guestCount, k);
    uint64_t binding = quorvel::bindingScratchBytes(int32_t(mainCount), int32_t(guestCount), int32_t(k));
    if (binding == quorvel::kScratchTooLarge) return binding;
    uint64_t results = shapes * (guestCount * 12 + (guestCount + mainCount) * 4);
    uint64_t picture = preview ? (64u << 20) : 0;
    return records + std::max(binding, guestFile) + results + picture;
}

void checkMemory(const InputMesh& main, const InputMesh& guest, int32_t k, size_t shapes, bool preview, bool readAgain,
                 uint64_t more) {
    struct stat st;
    uint64_t guestFile = readAgain && stat(guest.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t still = bytesStillNeeded(main.vertexCount(), guest.vertexCount(), k, shapes, guestFile, preview);
    uint64_t need = still == quorvel::kScratchTooLarge ? still : residentBytes() + more + still;
    MemoryRoom room = memoryRoom();
    if (need <= room.bytes) return;
    throw Failure(guest.path + ": binding " + std::to_string(guest.vertexCount()) + " guest vertices to " +
                  std::to_string(main.vertexCount()) + " at K = " + std::to_string(k) + " needs about " + byteText(need) +
                  " of memory (the influence table alone " + byteText(TransferScene::tableBytes(guest.vertexCount(), k)) +
                  "), but this process may have " + byteText(room.bytes) + ", " + room.limit +
                  "; lower -k or bind a smaller guest");
}

/* ---- the run: plan the outputs, read, bind, apply, write, commit ---------- */

/* A directory the run made for the built-in example, taken away again if
** the run fails or is interrupted: the staged files in it go first. */
struct MadeDirectory {
    std::string path;
    void made(const std::string& p) {
        path = p;
        keepDirectory(p);
    }
    void keep() {
        if (!path.empty()) dropDirectory();
        path.clear();
    }
    ~MadeDirectory() {
        if (path.empty()) return;
        rmdir(path.c_str());
        dropDirectory();
    }
};

/* What the options ask for and the name of every output: settled before
** anything is read but a glTF main's JSON, whose target names name the
** outputs. */
struct RunPlan {
    bool builtIn = false;
    MeshFormat guestFormat = MeshFormat::obj;
    bool mainGltf = false, guestGltf = false;
    int32_t k = 0;
    View view = View::Front;
    Example example; /* the built-in example's meshes */
    std::string mainPath, guestPath;
    std::vector<std::string> shapePaths;
    std::unique_ptr<GltfFile> mainFile; /* a glTF main's JSON; its buffers are read with the rest */
    MeshChoice mainChoice;
    std::vector<std::string> targetNames; /* as the guest's new targets are named */
    std::vector<std::string> tags;        /* as the outputs are named, one per shape */
    OutputNames files;
    bool logToStdout = false; /* --log - */

    /* What the meshes are read for besides their positions. */
    unsigned drawn() const { return files.svg.empty() ? kPositions : kFaces; }
};

RunPlan planRun(const Options& o) {
    RunPlan p;
    p.builtIn = o.main.empty() && o.shapes.empty() && o.guest.empty();
    const MeshFormat mainFormat = p.builtIn ? MeshFormat::obj : formatOf(o.main);
    p.guestFormat = p.builtIn ? MeshFormat::obj : formatOf(o.guest);
    p.mainGltf = mainFormat != MeshFormat::obj;
    p.guestGltf = p.guestFormat != MeshFormat::obj;
    if (p.mainGltf && !o.shapes.empty())
        throw UsageError("--main-shape " + o.shapes[0] + ": the shapes of a glTF main are its morph targets; --main-shape goes "
                         "with an OBJ main");
    if (!p.builtIn && (o.main.empty() || (o.shapes.empty() && !p.mainGltf) || o.guest.empty()))
        throw UsageError("--main, --main-shape and --guest go together: give all three, or none for the built-in example"
                         " (a glTF main brings its shapes as morph targets)");
    if (!o.mainMesh.empty() && !p.mainGltf) throw UsageError("--main-mesh " + o.mainMesh + ": only a glTF main has meshes to choose from");
    if (!o.guestMesh.empty() && !p.guestGltf) throw UsageError("--guest-mesh " + o.guestMesh + ": only a glTF guest has meshes to choose from");
    if (o.replaceTargets && !p.guestGltf) throw UsageError("--replace-targets: only a glTF guest has morph targets to replace");
    p.k = parseInfluenceCount(o.k);
    p.view = parseView(o.view);
    if (o.out == "-") throw UsageError("--out -: the outputs go to files; only --log - writes to standard output");
    if (o.svg == "-") throw UsageError("--svg -: the preview goes to a file; only --log - writes to standard output");

    p.shapePaths = o.shapes;
    p.mainPath = o.main;
    p.guestPath = o.guest;
    if (p.builtIn) {
        p.example = builtInExample();
        p.mainPath = p.example.mainName;
        p.shapePaths = {p.example.shapeName};
        p.guestPath = p.example.guestName;
    }
    p.mainChoice = MeshChoice{o.mainMesh, true, "--main-mesh", false};
    if (p.mainGltf) {
        p.mainFile = GltfFile::read(p.mainPath);
        std::vector<std::string> names = meshTargetNames(*p.mainFile, p.mainChoice);
        if (names.empty())
            throw Failure(p.mainPath + ": " + p.mainFile->nameOf("meshes", chooseMesh(*p.mainFile, p.mainChoice)) +
                          " has no morph targets, so there is no shape to carry");
        for (size_t t = 0; t < names.size(); ++t)
            p.targetNames.push_back(names[t].empty() ? "shape" + std::to_string(t + 1) : names[t]);
        /* One name each, as the OBJ outputs are numbered. */
        p.targetNames = numberedOnClash(p.targetNames);
        p.tags = targetTags(p.targetNames);
    } else {
        p.tags = shapeTags(p.mainPath, p.shapePaths);
        p.targetNames = p.tags;
    }
    p.files = planOutputs(o, p.builtIn, p.guestPath, p.guestFormat, p.tags);
    p.logToStdout = p.files.log == "-";
    return p;
}

/* Where each output lands, by what it is. */
struct OutputTargets {
    std::vector<OutputTarget> meshes; /* one per shape; one in all for a glTF guest */
    std::optional<OutputTarget> bin;  /* a .gltf output's new buffer */
    std::optional<OutputTarget> log;  /* not for --log - nor --no-log */
    std::optional<OutputTarget> svg;
    std::vector<OutputTarget> example; /* the built-in example's inputs: main, shape, guest */

    /* Every one, in the order they are checked in and staged. */
    std::vector<OutputTarget> all() const {
        std::vector<OutputTarget> list = meshes;
        for (const std::optional<OutputTarget>* t : {&bin, &log, &svg})
            if (*t) list.push_back(**t);
        list.insert(list.end(), example.begin(), example.end());
        return list;
    }
};

/* The outputs as they are written, each in its staged file until commit. */
struct Outputs {
    std::vector<std::unique_ptr<Staged>> meshes;
    std::unique_ptr<Staged> bin, log, svg;
    std::vector<std::unique_ptr<Staged>> example;
};

/* Every output is checked before any work: no two alike, none on an input.
** The built-in example's directory is made here, so that its outputs can
** be resolved in it. */
OutputTargets planTargets(const RunPlan& p, MadeDirectory& madeDir) {
    if (p.builtIn && p.files.makeExampleDir) {
        if (mkdir(kExampleDir, 0777) != 0) throw Failure(std::string(kExampleDir) + ": cannot create: " + strerror(errno));
        madeDir.made(kExampleDir);
    }
    OutputTargets t;
    for (const std::string& path : p.files.outputs) t.meshes.push_back(resolveOutput(path));
    if (!p.files.bin.empty()) t.bin = resolveOutput(p.files.bin);
    if (!p.files.log.empty() && !p.logToStdout) t.log = resolveOutput(p.files.log);
    if (!p.files.svg.empty()) t.svg = resolveOutput(p.files.svg);
    if (p.builtIn)
        for (const std::string& name : {p.example.mainName, p.example.shapeName, p.example.guestName})
            t.example.push_back(resolveOutput(joinPath(p.files.exampleDir, name)));
    std::vector<std::string> inputs;
    if (!p.builtIn) {
        inputs = p.shapePaths;
        inputs.push_back(p.mainPath);
        inputs.push_back(p.guestPath);
    }
    const std::vector<OutputTarget> all = t.all();
    checkDistinct(all, inputs);
    for (const OutputTarget& target : all)
        if (target.kind == OutputTarget::ownStream && target.streamFd == 1) g_summary = stderr;
    if (p.logToStdout) g_summary = stderr;
    return t;
}

Outputs stageOutputs(const OutputTargets& t) {
    catchInterrupts(t.all().size());
    auto staged = [](const std::optional<OutputTarget>& target) {
        return target ? std::make_unique<Staged>(*target) : std::unique_ptr<Staged>();
    };
    Outputs out;
    for (const OutputTarget& target : t.meshes) out.meshes.push_back(std::make_unique<Staged>(target));
    out.bin = staged(t.bin);
    out.log = staged(t.log);
    out.svg = staged(t.svg);
    for (const OutputTarget& target : t.example) out.example.push_back(std::make_unique<Staged>(target));
    return out;
}

/* One step of the run: named for a message that would otherwise not say
** where it stopped (an allocation that failed), and shown on a terminal
** while it runs long. */
class Steps {
public:
    explicit Steps(bool terminal) : progress_(terminal) {}
    template <class Fn>
    void operator()(const std::string& what, Fn&& fn) {
        g_doing = what;
        progress_.begin(what);
        try {
            fn();
        } catch (...) {
            progress_.cut();
            throw;
        }
        progress_.end();
    }

private:
    Progress progress_;
};

/* The meshes as read: a glTF one placed where its node places it. */
struct Inputs {
    InputMesh main, guest;
    std::vector<InputMesh> shapes;
    std::unique_ptr<GltfFile> guestFile;
    GltfMesh mainMesh, guestMesh; /* of glTF files */
};

/* A glTF mesh is bound where its node places it; its polygons are read at
** once (the file stays in memory), and its text is never read again. */
void fromGltf(const GltfFile& f, const GltfMesh& m, unsigned drawn, InputMesh& mesh) {
    mesh.path = f.path();
    mesh.positions = m.rest;
    toWorld(m, mesh.positions);
    if (drawn & kFaces) mesh.faces = meshPolygons(f, m);
    mesh.kept = kFaces | kText;
}

/* The main mesh's shapes from a glTF main's morph targets: each as a reader
** of the file shows it at weight 1. */
void readTargets(const GltfFile& f, const GltfMesh& m, const std::string& mainPath, std::vector<InputMesh>& shapes) {
    shapes.resize(m.targetCount);
    parallelFor(shapes.size(), 4, 1, [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            bool any = false;
            std::vector<float> d = targetDeltas(f, m, t, &any);
            std::string label = mainPath + " target " + std::to_string(t) +
                                (m.targetNames[t].empty() ? "" : " ('" + printable(m.targetNames[t]) + "')");
            if (!any) throw Failure(label + " of " + m.label + ": a morph target without positions (no POSITION)");
            for (size_t i = 0; i < d.size(); ++i) d[i] = m.rest[i] + d[i];
            toWorld(m, d);
            shapes[t].path = label;
            shapes[t].positions = std::move(d);
        }
    });
}

/* Everything is read and checked before anything is written.  The text
** and the polygons of an OBJ guest are read again after the binding (the
** file must be what it was), so that they take no memory beside the host
** records and the library's tables while it binds. */
Inputs readInputs(const Options& o, RunPlan& p, const OutputTargets& targets, Outputs& out, Steps& step) {
    Inputs in;
    const unsigned drawn = p.drawn();
    if (p.builtIn) {
        const Example& e = p.example;
        in.main = parseObj(joinPath(p.files.exampleDir, e.mainName), e.mainText, drawn);
        in.shapes.push_back(parseObj(joinPath(p.files.exampleDir, e.shapeName), e.shapeText, kPositions));
        in.guest = parseObj(joinPath(p.files.exampleDir, e.guestName), e.guestText, drawn | kText);
        const std::string* texts[] = {&e.mainText, &e.shapeText, &e.guestText};
        for (size_t i = 0; i < 3; ++i) out.example[i]->write(*texts[i]);
    } else {
        step("reading " + p.mainPath + " and " + p.guestPath, [&] {
            std::vector<std::function<void()>> jobs;
            if (p.mainGltf) {
                jobs.push_back([&] {
                    in.mainMesh = readMesh(*p.mainFile, p.mainChoice, o.meshSpace);
                    fromGltf(*p.mainFile, in.mainMesh, drawn, in.main);
                    readTargets(*p.mainFile, in.mainMesh, p.mainPath, in.shapes);
                });
            } else {
                jobs.push_back([&] { in.main = readObj(p.mainPath, kPositions); });
                in.shapes.resize(p.shapePaths.size());
                for (size_t i = 0; i < p.shapePaths.size(); ++i)
                    jobs.push_back([&, i] { in.shapes[i] = readObj(p.shapePaths[i], kPositions); });
            }
            if (p.guestGltf) {
                jobs.push_back([&] {
                    in.guestFile = GltfFile::read(p.guestPath);
                    in.guestMesh = readMesh(*in.guestFile,
                                            MeshChoice{o.guestMesh, false, "--guest-mesh", true, (size_t(1) << 28) / size_t(p.k)},
                                            o.meshSpace);
                    fromGltf(*in.guestFile, in.guestMesh, drawn, in.guest);
                });
            } else {
                jobs.push_back([&] { in.guest = readObj(p.guestPath, kPositions); });
            }
            parallelFor(jobs.size(), 4, 1, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) jobs[i]();
            });
        });
        /* No output lands on a file the inputs' URIs name. */
        std::vector<std::string> named;
        for (GltfFile* f : {p.mainFile.get(), in.guestFile.get()})
            if (f)
                for (const std::string& file : f->referencedFiles()) named.push_back(file);
        checkDistinct(targets.all(), named);
        p.mainFile.reset();
        /* What would stop the guest's writing is found now, not after the
        ** binding: weights and animation outputs of the wrong length, say. */
        if (p.guestGltf) {
            struct Nowhere : ByteSink {
                void write(const char*, size_t) override {}
            } nowhere;
            std::vector<NewTarget> names;
            for (const std::string& name : p.targetNames) names.push_back({name, {}});
            writeGuest(*in.guestFile, in.guestMesh, names, o.replaceTargets, gltfOutput(p.files), nowhere, &nowhere, true);
        }
        checkCounts(in.main, in.guest, p.k);
        /* A glTF guest's new targets are all kept until its file is written. */
        uint64_t kept = p.guestGltf ? uint64_t(in.shapes.size()) * in.guest.positions.size() * sizeof(float) : 0;
        checkMemory(in.main, in.guest, p.k, in.shapes.size(), !p.files.svg.empty(), !p.guestGltf, kept);
    }
    for (const InputMesh& s : in.shapes)
        if (s.vertexCount() != in.main.vertexCount())
            throw Failure(s.path + ": " + std::to_string(s.vertexCount()) + " vertices, but the main mesh " + in.main.path +
                          " has " + std::to_string(in.main.vertexCount()) + "; a shape needs the same vertices in the same order");
    checkCounts(in.main, in.guest, p.k);
    return in;
}

void sayInputs(const Options& o, const RunPlan& p, const Inputs& in, const Library& lib) {
    if (p.builtIn) say("%s: the built-in example (its inputs are written beside the outputs)\n", kTool);
    auto placed = [&](const GltfMesh& m) {
        return ", " + m.label + (m.transformed ? ", placed by its node" : m.skinned && !o.meshSpace ? ", skinned: as stored" : "") +
               (m.targetCount ? ", " + std::to_string(m.targetCount) + " morph targets" : "");
    };
    say("library   %s\n", lib.path.c_str());
    say("main      %zu vertices  %s%s\n", in.main.vertexCount(), in.main.path.c_str(),
        p.mainGltf ? placed(in.mainMesh).c_str() : "");
    say("guest     %zu vertices  %s%s\n", in.guest.vertexCount(), in.guest.path.c_str(),
        p.guestGltf ? placed(in.guestMesh).c_str() : "");
}

/* The library's console report: into the log's staged file, onto standard
** output itself (--log -), or into the null device (--no-log). */
class Report {
public:
    Report(Staged* log, bool toStdout) : sink_(log), toStdout_(toStdout) {
        if (toStdout_ || sink_) return;
        OutputTarget null;
        null.kind = OutputTarget::discard;
        null.named = "/dev/null";
        nowhere_ = std::make_unique<Staged>(null);
        sink_ = nowhere_.get();
    }
    /* A line of the tool's own among the library's. */
    void text(const std::string& text) {
        if (!toStdout_) return sink_->write(text);
        fputs(text.c_str(), stdout);
    }
    /* A call of the library, its report going where this one goes. */
    void during(const std::function<void()>& call) {
        if (!toStdout_) return withStdoutTo(sink_->fd(), sink_->path(), call);
        call();
        errno = 0;
        if (fflush(stdout) != 0 || ferror(stdout))
            throw Failure(std::string("standard output: cannot write the library's report: ") + strerror(errno ? errno : EIO));
    }

private:
    std::unique_ptr<Staged> nowhere_;
    Staged* sink_;
    bool toStdout_;
};

/* "vertex 7 of primitive 1 (...)" in a glTF guest, "vertex 8, line 12" in
** an OBJ one (read with its text). */
std::string guestVertex(const RunPlan& p, const Inputs& in, size_t v) {
    if (p.guestGltf) return in.guestMesh.whereIs(v);
    return "vertex " + std::to_string(v + 1) + ", line " + std::to_string(in.guest.lineOf(v));
}

/* The host records built from the meshes, and the guest bound to the main
** mesh in them.  The meshes give up their positions while the library
** binds and get them back from the records. */
std::unique_ptr<TransferScene> bindGuest(const Options& o, const RunPlan& p, Inputs& in, const Library& lib, Report& report,
                                   Steps& step) {
    const int32_t k = p.k;
    std::unique_ptr<TransferScene> scene;
    step("building the host records", [&] {
        scene = std::make_unique<TransferScene>(stem(in.main.path), in.main.positions, stem(in.guest.path), in.guest.positions, k);
    });
    std::vector<float>().swap(in.main.positions);
    std::vector<float>().swap(in.guest.positions);
    if (lib.vertexCount(scene->mainObject()) != scene->mainCount() || lib.vertexCount(scene->guestObject()) != scene->guestCount())
        throw Failure("--lib " + lib.path + ": reads other vertex counts than the host records hold; is it built for this address width?");

    report.text("# quorvel-transfer: the library's console report (GBK text)\n# bind: main " + in.main.path + ", guest " +
                in.guest.path + ", K = " + std::to_string(k) + "\n");
    auto t0 = std::chrono::steady_clock::now();
    step("binding", [&] { report.during([&] { lib.bindWeights(scene->mainObject(), scene->guestObject(), k); }); });
    double bindSeconds = secondsSince(t0);

    size_t empty = 0, unwritten = 0, alone = 0, firstAlone = 0;
    for (int32_t i = 0; i < scene->guestCount(); ++i) {
        int32_t emptyHere = 0;
        for (int32_t j = 0; j < k; ++j) {
            double index = scene->influence(i, j).index;
            if (index == -1.0) ++emptyHere;
            else if (!(index >= 0 && index < scene->mainCount())) ++unwritten;
        }
        empty += size_t(emptyHere);
        if (emptyHere == k && alone++ == 0) firstAlone = size_t(i);
    }
    if (unwritten)
        throw Failure("--lib " + lib.path + ": left " + std::to_string(unwritten) + " influences without a main vertex");
    in.main.positions = scene->mainRest();
    in.guest.positions = scene->guestRest();
    if (!p.guestGltf) step("reading " + in.guest.path + " again", [&] { readAgain(in.guest, p.drawn() | kText); });
    say("bind      %.3f s: K = %d, %zu influences, %zu empty (index -1)\n", bindSeconds, k,
        size_t(scene->guestCount()) * k, empty);
    if (alone)
        warn(o.strict, in.guest.path + ": " + std::to_string(alone) + " of " + std::to_string(in.guest.vertexCount()) +
                           " guest vertices have no influence at all, no main vertex within reach (the first is " +
                           guestVertex(p, in, firstAlone) + "); they stay where they are");
    return scene;
}

struct ShapeResult {
    Motion main, guest;
    std::vector<float> guestShape;
    double seconds = 0;
};

/* Each shape carried to the guest through the records. */
std::vector<ShapeResult> applyShapes(const RunPlan& p, const Inputs& in, const Library& lib, TransferScene& scene, Report& report,
                                     Steps& step) {
    std::vector<ShapeResult> results(in.shapes.size());
    for (size_t s = 0; s < in.shapes.size(); ++s) {
        ShapeResult& r = results[s];
        const InputMesh& shape = in.shapes[s];
        scene.setMainShape(shape.positions);
        report.text("\n# apply: shape " + shape.path + "\n");
        auto t0 = std::chrono::steady_clock::now();
        step("applying " + shape.path, [&] {
            report.during([&] {
                lib.applyWeights(scene.guestObject(), TransferScene::kKeyIndex, scene.mainObject(), TransferScene::kKeyIndex, p.k);
            });
        });
        r.seconds = secondsSince(t0);
        r.guestShape = scene.guestShape();
        /* Huge coordinates can add up past the float range; an "inf" in the
        ** output would make a file that no OBJ reader takes. */
        for (size_t i = 0; i < r.guestShape.size(); ++i)
            if (!isfinite(r.guestShape[i]))
                throw Failure(shape.path + ": guest " +
                              (p.guestGltf ? in.guestMesh.whereIs(i / 3) + " (" + in.guest.path + ")"
                                           : "vertex " + std::to_string(i / 3 + 1) + " (" + in.guest.path + " line " +
                                                 std::to_string(in.guest.lineOf(i / 3)) + ")") +
                              " moves out of the range of a 32-bit float");
    }
    if (!scene.guardsIntact()) throw Failure("--lib " + lib.path + ": wrote outside the host records it was given");
    return results;
}

void drawPreview(const RunPlan& p, Inputs& in, const Library& lib, const std::vector<ShapeResult>& results, Staged& svg,
                 Steps& step) {
    InputMesh &main = in.main, &guest = in.guest;
    step("reading " + main.path + " again", [&] { readAgain(main, kFaces); });
    readAgain(guest, kFaces);
    Preview pv;
    pv.view = p.view;
    pv.heading = guest.path + " carried along with " + main.path + " (K = " + std::to_string(p.k) + ")";
    pv.note = std::string(viewDescription(p.view)) + ", orthographic; library " + baseName(lib.path);
    const Colour mainColour{0.50, 0.63, 0.86}, guestColour{0.42, 0.74, 0.52};
    char text[160];
    for (size_t s = 0; s < in.shapes.size(); ++s) {
        const ShapeResult& r = results[s];
        const InputMesh& shape = in.shapes[s];
        PreviewRow row;
        row.movedScale = std::max(r.main.max, r.guest.max);
        snprintf(text, sizeof text, "%s, %zu vertices", baseName(main.path).c_str(), main.vertexCount());
        row.panels.push_back({"main at rest", text, {{&main.positions, &main.faces, nullptr, mainColour, false}}});
        snprintf(text, sizeof text, "%s, %zu moved, max %.4g", baseName(shape.path).c_str(), r.main.moved, r.main.max);
        row.panels.push_back({"main in its shape", text,
                              {{&shape.positions, &main.faces, &r.main.distance, mainColour, false}}});
        snprintf(text, sizeof text, "%s, %zu vertices (main in grey)", baseName(guest.path).c_str(), guest.vertexCount());
        row.panels.push_back({"guest at rest", text,
                              {{&main.positions, &main.faces, nullptr, mainColour, true},
                               {&guest.positions, &guest.faces, nullptr, guestColour, false}}});
        snprintf(text, sizeof text, "%s, %zu moved, max %.4g", baseName(p.files.outputs[p.guestGltf ? 0 : s]).c_str(),
                 r.guest.moved, r.guest.max);
        row.panels.push_back({"guest deformed", text,
                              {{&shape.positions, &main.faces, nullptr, mainColour, true},
                               {&r.guestShape, &guest.faces, &r.guest.distance, guestColour, false}}});
        pv.rows.push_back(std::move(row));
    }
    step("drawing the preview", [&] { svg.write(previewSvg(pv)); });
}

/* The outputs written into their staged files: the guest in each shape
** (OBJ) or with a target per shape (glTF), then the preview. */
void writeOutputs(const Options& o, const RunPlan& p, Inputs& in, Outputs& out, const Library& lib,
                  std::unique_ptr<TransferScene> scene, std::vector<ShapeResult>& results, Steps& step) {
    /* Done with the records: a gigabyte and more goes back to the system on
    ** a thread of its own while the outputs are written. */
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } release{quietThread([held = std::move(scene)]() mutable { held.reset(); })};

    const InputMesh &main = in.main, &guest = in.guest;
    std::vector<NewTarget> newTargets;
    for (size_t s = 0; s < in.shapes.size(); ++s) {
        ShapeResult& r = results[s];
        const InputMesh& shape = in.shapes[s];
        r.main = motion(main.positions, shape.positions);
        r.guest = motion(guest.positions, r.guestShape);
        if (p.guestGltf) {
            /* The format's target: deltas from the guest's rest, in its mesh's space. */
            NewTarget t{p.targetNames[s], meshDeltas(in.guestMesh, guest.positions, r.guestShape)};
            for (size_t i = 0; i < t.deltas.size(); ++i)
                if (!isfinite(t.deltas[i]))
                    throw Failure(shape.path + ": guest " + in.guestMesh.whereIs(i / 3) + " (" + guest.path +
                                  ") moves out of the range of a 32-bit float in its mesh's own space");
            newTargets.push_back(std::move(t));
        } else {
            Staged& file = *out.meshes[s];
            step("writing " + file.path(), [&] {
                size_t rewritten = writeWithPositions(guest, r.guestShape, file);
                if (rewritten != r.guest.moved) throw std::logic_error("rewritten lines and moved vertices differ");
                file.finish();
            });
        }
        say("shape     %s: main moved %zu of %zu vertices, max %.4g\n", shape.path.c_str(), r.main.moved,
            main.vertexCount(), r.main.max);
        say("apply     %.3f s: guest moved %zu of %zu vertices, mean %.4g, max %.4g\n", r.seconds, r.guest.moved,
            guest.vertexCount(), r.guest.mean, r.guest.max);
        if (r.guest.moved == 0)
            warn(o.strict, shape.path + ": no guest vertex moved (" +
                               (r.main.moved == 0 ? std::string("the shape is the main mesh at rest")
                                                  : "none of the " + std::to_string(r.main.moved) +
                                                        " main vertices that moved has an influence on the guest") +
                               ")");
        if (p.files.svg.empty()) {
            std::vector<float>().swap(r.guestShape);
            std::vector<float>().swap(r.main.distance);
            std::vector<float>().swap(r.guest.distance);
        }
    }
    if (p.guestGltf) {
        GltfWritten written;
        Staged& file = *out.meshes[0];
        step("writing " + file.path(), [&] {
            written = writeGuest(*in.guestFile, in.guestMesh, newTargets, o.replaceTargets, gltfOutput(p.files), file,
                                 out.bin.get());
            file.finish();
            if (out.bin) out.bin->finish();
        });
        std::vector<NewTarget>().swap(newTargets);
        in.guestFile.reset();
        say("targets   %zu in %s: %zu new, %zu replaced, %zu kept, %zu dropped\n",
            written.added + written.replaced + written.kept, p.files.outputs[0].c_str(), written.added, written.replaced,
            written.kept, written.dropped);
    }
    forgetText(in.guest);
    release.thread.join();

    if (out.svg) drawPreview(p, in, lib, results, *out.svg, step);

    for (const std::string& path : p.files.outputs) say("output    %s\n", path.c_str());
    if (!p.files.bin.empty()) say("buffer    %s (the new targets' data, which the output names)\n", p.files.bin.c_str());
    if (p.logToStdout) say("log       standard output (the library's report, GBK text)\n");
    else if (out.log) say("log       %s (the library's report, GBK text)\n", p.files.log.c_str());
    if (out.svg) say("preview   %s\n", p.files.svg.c_str());
}

/* Every output put in place: the built-in example's inputs first, then a
** .gltf's new buffer before the file that names it, the outputs, the log
** and the preview. */
void commitOutputs(const Outputs& out, Steps& step) {
    std::vector<Staged*> order;
    for (const std::unique_ptr<Staged>& s : out.example) order.push_back(s.get());
    if (out.bin) order.push_back(out.bin.get());
    for (const std::unique_ptr<Staged>& s : out.meshes) order.push_back(s.get());
    for (Staged* s : {out.log.get(), out.svg.get()})
        if (s) order.push_back(s);
    step("writing the outputs into place", [&] { Staged::commitAll(order); });
}

int run(const Options& o) {
    RunPlan plan = planRun(o);
    /* Declared first, so that it goes last: the staged files in it go first. */
    MadeDirectory madeDir;
    const OutputTargets targets = planTargets(plan, madeDir);
    Library lib = loadLibrary(o.lib.empty() ? defaultLibraryPath() : o.lib);
    Outputs out = stageOutputs(targets);
    Steps step(isatty(2) == 1);

    Inputs in = readInputs(o, plan, targets, out, step);
    sayInputs(o, plan, in, lib);
    Report report(out.log.get(), plan.logToStdout);
    std::unique_ptr<TransferScene> scene = bindGuest(o, plan, in, lib, report, step);
    std::vector<ShapeResult> results = applyShapes(plan, in, lib, *scene, report, step);
    writeOutputs(o, plan, in, out, lib, std::move(scene), results, step);
    commitOutputs(out, step);
    madeDir.keep();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    /* Blocks of a megabyte and more come from the system and go back to it
    ** when freed, rather than staying in the heap after the first such block
    ** raised the threshold: a file's text and the growing arrays read from
    ** it are freed long before the host records take their share. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    /* A descriptor 0, 1 or 2 that the tool was started without would be the
    ** first file it opens, and its summary or the library's report would
    ** land in an output: the null device holds the place instead. */
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 1) g_stdoutClosed = true;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    Options o;
    CLI::App app{"Binds a guest mesh to a main mesh through the quorvel library and carries each shape of the main\n"
                 "mesh over to the guest.  With no mesh options it runs a built-in example (a body, a bulge of it,\n"
                 "and a shirt), writing inputs and outputs into ./" +
                     std::string(kExampleDir) + "/.",
                 kTool};
    app.add_option("--main", o.main, "main mesh at rest (OBJ, or glTF 2.0 .glb/.gltf whose morph targets are the shapes)")->type_name("FILE");
    app.add_option("--main-shape", o.shapes, "a shape of an OBJ main mesh: same vertices, same order (OBJ); repeatable")
        ->type_name("FILE")
        ->take_all();
    app.add_option("--guest", o.guest, "guest mesh at rest (OBJ or glTF 2.0); its file is the template of every output")->type_name("FILE");
    app.add_option("--out", o.out, "output OBJ (.glb or .gltf for a glTF guest), or a directory for the outputs (see below)")->type_name("PATH");
    app.add_option("-k,--influences", o.k, "main vertices that move each guest vertex, 1 to 64 (default 4)")->type_name("K");
    auto* logOpt = app.add_option("--log", o.log,
                                  "write the library's whole console report (some 100 bytes per influence) to FILE; - "
                                  "for standard output, and the summary goes to standard error (default: no report, "
                                  "only the summary)")
                       ->type_name("FILE");
    auto* svgOpt = app.add_option("--svg", o.svg, "the preview picture (default: beside the output, .svg)")->type_name("FILE");
    app.add_flag("--no-log", o.noLog, "write no log (the default): the library's report is thrown away")->excludes(logOpt);
    app.add_flag("--no-svg", o.noSvg, "draw no preview")->excludes(svgOpt);
    app.add_flag("--strict", o.strict,
                 "treat as errors what is otherwise a warning: guest vertices without any influence, a shape that moves "
                 "no guest vertex");
    app.add_option("--view", o.view, "preview direction: front (default), side or top")->type_name("VIEW");
    app.add_option("--main-mesh", o.mainMesh,
                   "a glTF main's mesh: its name (or number); default the only one, else the one with the most morph "
                   "targets")
        ->type_name("NAME");
    app.add_option("--guest-mesh", o.guestMesh, "a glTF guest's mesh: its name (or number); default the only one")
        ->type_name("NAME");
    app.add_flag("--mesh-space", o.meshSpace,
                 "bind glTF meshes as they are stored, without the transforms of their nodes");
    app.add_flag("--replace-targets", o.replaceTargets,
                 "drop the glTF guest's own morph targets (otherwise kept, unless a shape of the same name replaces one)");
    app.add_option("--lib", o.lib, "the quorvel deliverable to load (default: the one built beside this program)")
        ->type_name("FILE");
    app.footer("Output names: --out OUT.obj with one shape writes OUT.obj, with several OUT.<shape>.obj each;\n"
               "--out DIR, an existing directory (a trailing / insists on one), writes DIR/<guest>.<shape>.obj.  Without\n"
               "--out, DIR is the current directory (./quorvel-default/ for the built-in example).  The preview\n"
               "goes beside them as OUT.svg, or DIR/<guest>.svg; the library's report only where --log says.\n"
               "<shape> is the shape file's name less its extension and less the main file's name in front\n"
               "(body.smile.obj with --main body.obj gives smile), or a glTF main's target name; clashing names\n"
               "become shape1, shape2, ...\n"
               "A glTF guest is written once, with a morph target per shape: --out OUT.glb or OUT.gltf (with its new\n"
               "buffer OUT.bin beside it), or DIR/<guest>.out.glb (.gltf) for a directory.\n"
               "Outputs are written under temporary names and put in place only when everything succeeded; an\n"
               "interrupted or failed run leaves nothing behind.  A symbolic link is followed and its target\n"
               "replaced; a FIFO, a device or a path under /dev or /proc is written into, not replaced.\n"
               "Exit status: 0 done, 1 a file could not be read or written, the library failed, or --strict\n"
               "found a warning, 2 bad options.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        fprintf(stderr, "%s: %s (see --help)\n", kTool, e.what());
        return 2;
    }
    try {
        return run(o);
    } catch (const UsageError& e) {
        fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 2;
    } catch (const Failure& e) {
        fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "%s: out of memory%s%s\n", kTool, g_doing.empty() ? "" : " while ", g_doing.c_str());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", kTool, e.what());
        return 1;
    }
}

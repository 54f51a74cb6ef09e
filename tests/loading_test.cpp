// The deliverable as the host's caller meets it, on every platform: loaded
// by path, its exports bound by their exact UTF-8 bytes (and on Windows
// also by their numbers), and nothing of its own running when it is loaded
// and unloaded.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "export_bytes.h"
#include "harness.h"
#include "loader.h"
#include "standin.h"

namespace {

using qt::kExports;

TEST(Deliverable, TheFaceNamesTheseBytesAndEveryExportIsItsOwnFunction) {
    ASSERT_EQ(qt::exportNames().size(), std::size(kExports));
    std::map<void*, std::string> byAddress;
    for (size_t i = 0; i < std::size(kExports); ++i) {
        EXPECT_EQ(qt::exportNames()[i], kExports[i].bytes) << "export number " << i + 1;
        void* address = qt::lookupSymbol(kExports[i].bytes);
        ASSERT_NE(address, nullptr) << kExports[i].reads;
        auto placed = byAddress.emplace(address, kExports[i].reads);
        EXPECT_TRUE(placed.second) << kExports[i].reads << " is the same function as " << placed.first->second;
    }
    /* The one pair that differs only in a trailing byte. */
    EXPECT_NE(qt::lookupSymbol(kExports[11].bytes), qt::lookupSymbol(kExports[12].bytes));
}

/* A file that is no quorvel library is refused in one line that names it
** and every export it lacks of those asked for (all of them unless some
** are named); a file that cannot be loaded at all is refused as such. */
TEST(Deliverable, TheLoaderNamesEveryExportAFileLacks) {
#if defined(_WIN32)
    const std::string other = "msvcrt.dll";
#else
    const std::string other = "libm.so.6";
#endif
    auto refusal = [](const std::string& path, std::initializer_list<face::Export> needed) -> std::string {
        try {
            face::load(path, needed);
        } catch (const face::LoadError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(std::string(e.what()), path + ": " + e.reason());
            return e.reason();
        }
        ADD_FAILURE() << path << " was loaded";
        return "";
    };
    std::string all = "has no export ";
    for (size_t i = 0; i < std::size(kExports); ++i) all += (i ? ", " : "") + std::string(kExports[i].bytes);
    EXPECT_EQ(refusal(other, {}), all + " (is it a quorvel library?)");
    EXPECT_EQ(refusal(other, {face::Export::distance, face::Export::bindWeights}),
              std::string("has no export ") + kExports[3].bytes + ", " + kExports[14].bytes +
                  " (is it a quorvel library?)");
    EXPECT_EQ(refusal("no-such-file-here.so", {}).rfind("cannot load: ", 0), 0u);
    /* The deliverable itself is taken whole. */
    EXPECT_NO_THROW(face::load(qt::libraryPath()));
}

/* Near misses of a real name must not resolve: a caller that gets a name
** slightly wrong is told so instead of reaching some other function. */
TEST(Deliverable, OnlyTheExactNamesResolve) {
    std::set<std::string> real;
    for (const qt::Name& n : kExports) real.insert(n.bytes);
    for (const qt::Name& n : kExports) {
        const std::string name = n.bytes;
        std::vector<std::string> misses = {
            "_" + name,                          /* the 32-bit C symbol, decorated */
            name + "@4", "_" + name + "@20",     /* stdcall decorations */
            name.substr(0, name.size() - 1),     /* cut inside the last character (or SK2 to SK) */
            name + " ",
        };
        for (const std::string& miss : misses)
            if (!real.count(miss)) EXPECT_EQ(qt::lookupSymbol(miss.c_str()), nullptr) << n.reads;
    }
    /* Δ in GBK (A6 A4) instead of UTF-8 (CE 94). */
    EXPECT_EQ(qt::lookupSymbol("\xa6\xa4\xa6\xa4\xe6\x89\xa7\xe8\xa1\x8c\xe6\x9d\x83\xe9\x87\x8d"), nullptr);
}

#if defined(_WIN32)
/* Windows numbers the exports: 1 to 15 in the byte order of the names. */
TEST(Deliverable, ExportNumbersReachTheNamedFunctions) {
    for (size_t i = 0; i < std::size(kExports); ++i) {
        const unsigned number = static_cast<unsigned>(i + 1);
        EXPECT_EQ(qt::lookupNumber(number), qt::lookupSymbol(kExports[i].bytes))
            << "export number " << number << ", " << kExports[i].reads;
    }
    EXPECT_EQ(qt::lookupNumber(16), nullptr);
}
#endif

std::vector<char> fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* A second copy of the deliverable under another file name, loaded and
** unloaded again; the loader maps it afresh and runs whatever the file
** runs at load and unload, whatever this process loaded before. */
class FreshCopy {
public:
    FreshCopy() {
        const std::vector<char> bytes = fileBytes(qt::libraryPath());
        if (bytes.empty()) return;
#if defined(_WIN32)
        wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
        if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"qvl", 0, name)) return;
        path_ = name;
        path_ += L".dll";
        DeleteFileW(name);
        HANDLE f = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        DWORD wrote = 0;
        written_ = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) && wrote == bytes.size();
        CloseHandle(f);
#else
        char name[] = "/tmp/quorvel-load-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        written_ = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
#endif
    }
    ~FreshCopy() {
#if defined(_WIN32)
        if (!path_.empty()) DeleteFileW(path_.c_str());
#else
        if (!path_.empty()) unlink(path_.c_str());
#endif
    }
    bool written() const { return written_; }

    /* Loads and unloads the copy; false when either step fails. */
    bool loadAndUnload(std::string& why) {
#if defined(_WIN32)
        HMODULE h = LoadLibraryW(path_.c_str());
        if (!h) return why = "LoadLibraryW failed, error " + std::to_string(GetLastError()), false;
        if (!FreeLibrary(h)) return why = "FreeLibrary failed", false;
#else
        void* h = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return why = dlerror(), false;
        if (dlclose(h) != 0) return why = "dlclose failed", false;
#endif
        return true;
    }
    /* Whether the copy is still mapped into this process. */
    bool stillLoaded() const {
#if defined(_WIN32)
        return GetModuleHandleW(path_.c_str()) != nullptr;
#else
        void* again = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (again) dlclose(again);
        return again != nullptr;
#endif
    }

private:
#if defined(_WIN32)
    std::wstring path_;
#else
    std::string path_;
#endif
    bool written_ = false;
};

TEST(Deliverable, LoadingAndUnloadingPrintNothingAndTouchNoRecord) {
    FreshCopy copy;
    ASSERT_TRUE(copy.written()) << "cannot copy " << qt::libraryPath();
    host::Scene s;
    void* mesh = s.mesh("MEa", {1, 2, 3});
    s.addKeyBlock(mesh, {4, 5, 6});
    s.add(s.properties(s.object("OBa", mesh)), s.intProp("iO", 1));
    const std::vector<unsigned char> before = s.snapshot();

    bool done = false;
    std::string why;
    const std::string out = qt::captureStdout([&] { done = copy.loadAndUnload(why); });
    ASSERT_TRUE(done) << why;
    EXPECT_FALSE(copy.stillLoaded()) << "the copy stayed loaded, so its unload code did not run";
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_TRUE(s.guardsIntact());
}

} // namespace

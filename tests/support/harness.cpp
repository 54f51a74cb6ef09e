#include "harness.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <stdexcept>

#if defined(_WIN32)
#define qt_dup _dup
#define qt_dup2 _dup2
#define qt_close _close
#define qt_lseek _lseek
#define qt_read _read
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#define qt_dup dup
#define qt_dup2 dup2
#define qt_close close
#define qt_lseek lseek
#define qt_read read
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace qt {
namespace {

#if defined(_WIN32)
/* UTF-8 to UTF-16, for the wide Windows calls: the narrow ones read the
** ANSI code page, which cannot hold every path. */
std::wstring wide(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}
#endif

void* openLibrary(const char* path) {
#if defined(_WIN32)
    HMODULE h = LoadLibraryW(wide(path).c_str());
    if (!h) {
        fprintf(stderr, "cannot load %s (error %lu)\n", path, GetLastError());
        abort();
    }
    return reinterpret_cast<void*>(h);
#else
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        abort();
    }
    return h;
#endif
}

void* symbolOf(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

/* A new, empty file that is gone once closed, opened for reading and
** writing in binary mode: what lands on fd 1 is kept byte for byte. */
int openSink() {
#if defined(_WIN32)
    /* msvcrt's tmpfile() names its files by a counter of its own, in the
    ** root folder, so that test processes running side by side collide. */
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"qvo", 0, name))
        throw std::runtime_error("no temporary file name");
    int fd = _wopen(name, _O_RDWR | _O_TRUNC | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
#else
    FILE* file = tmpfile();
    int fd = file ? dup(fileno(file)) : -1;
    if (file) fclose(file);
#endif
    if (fd < 0) throw std::runtime_error("cannot open a file for standard output");
    return fd;
}

void* handle() {
    static void* h = openLibrary(libraryPath());
    return h;
}

/* A missing export leaves its slot null; the export-table test names it. */
template <typename F> void bind(void* library, F& slot, const char* name) {
    slot = reinterpret_cast<F>(symbolOf(library, name));
}

Api load(void* library) {
    const std::vector<std::string>& n = exportNames();
    Api a{};
    bind(library, a.meshChanged, n[0].c_str());
    bind(library, a.keyPosition, n[1].c_str());
    bind(library, a.vertexPosition, n[2].c_str());
    bind(library, a.distance, n[3].c_str());
    bind(library, a.vertexCount, n[4].c_str());
    bind(library, a.partner, n[5].c_str());
    bind(library, a.resetCount, n[6].c_str());
    bind(library, a.printPartnerName, n[7].c_str());
    bind(library, a.printKeyBlock, n[8].c_str());
    bind(library, a.printTestList, n[9].c_str());
    bind(library, a.applyWeights, n[10].c_str());
    bind(library, a.writeKeyPosition, n[11].c_str());
    bind(library, a.applySavedSet, n[12].c_str());
    bind(library, a.recordCount, n[13].c_str());
    bind(library, a.bindWeights, n[14].c_str());
    return a;
}

} // namespace

const char* libraryPath() {
    const char* env = getenv("QUORVEL_LIBRARY");
    return env && *env ? env : QUORVEL_LIBRARY_PATH;
}

void* lookupSymbol(const char* name) { return symbolOf(handle(), name); }

#if defined(_WIN32)
void* lookupNumber(unsigned number) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle()), MAKEINTRESOURCEA(number)));
}
#endif

const std::vector<std::string>& exportNames() {
    static const std::vector<std::string> names = {
        "bΔΔ网格点是否改变",
        "fΔΔ根据索引返回SK位置",
        "fΔΔ根据索引返回网点位置",
        "fΔΔ求两点对角线长",
        "iΔΔ返回网点数",
        "oΔΔ返回记录另一物体指针",
        "ΔΔ删除记录点数",
        "ΔΔ打印另物名",
        "ΔΔ打印坐标",
        "ΔΔ打印记录",
        "ΔΔ执行权重",
        "ΔΔ把记录的位置应用到SK",
        "ΔΔ把记录的位置应用到SK2",
        "ΔΔ物记录点数",
        "ΔΔ网点权重绑定",
    };
    return names;
}

const Api& api() {
    static const Api a = load(handle());
    return a;
}

Api apiOf(const char* path) { return load(openLibrary(path)); }

std::string captureStdout(const std::function<void()>& fn) {
    fflush(stdout);
    int sink = openSink();
    int saved = qt_dup(1);
    qt_dup2(sink, 1);
    fn();
    fflush(stdout);
    qt_dup2(saved, 1);
    qt_close(saved);
    std::string out;
    qt_lseek(sink, 0, SEEK_SET);
    char buf[4096];
    for (int got; (got = static_cast<int>(qt_read(sink, buf, sizeof buf))) > 0;) out.append(buf, static_cast<size_t>(got));
    qt_close(sink);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&s[0], s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}

const char* useCommaDecimalPoint() {
#if defined(QUORVEL_TEST_LOCPATH)
    setenv("LOCPATH", QUORVEL_TEST_LOCPATH, 1);
#endif
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "German_Germany.1252", "German"}) {
        const char* set = setlocale(LC_NUMERIC, name);
        if (set && strcmp(localeconv()->decimal_point, ",") == 0) return name;
        setlocale(LC_NUMERIC, "C");
    }
    return nullptr;
}

void useCDecimalPoint() { setlocale(LC_NUMERIC, "C"); }

} // namespace qt

#if defined(QUORVEL_SANITIZED)
/* The sanitizer runtimes ask the program for its defaults; these hold for
** every test program, however it is started.  ASAN_OPTIONS and
** UBSAN_OPTIONS in the environment still override them. */
extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:"
           "check_initialization_order=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif

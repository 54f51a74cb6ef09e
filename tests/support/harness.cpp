#include "harness.h"

#include "loader.h"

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
#include <unistd.h>
#endif

namespace qt {
namespace {

/* Every test needs the whole table: a file that cannot give it stops the
** test program with the loader's one line. */
face::Library loadOrAbort(const char* path) {
    try {
        return face::load(path);
    } catch (const face::LoadError& e) {
        fprintf(stderr, "%s\n", e.what());
        abort();
    }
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

const face::Library& deliverable() {
    static const face::Library library = loadOrAbort(libraryPath());
    return library;
}

} // namespace

const char* libraryPath() {
    const char* env = getenv("QUORVEL_LIBRARY");
    return env && *env ? env : QUORVEL_LIBRARY_PATH;
}

void* lookupSymbol(const char* name) { return face::symbol(deliverable(), name); }

#if defined(_WIN32)
void* lookupNumber(unsigned number) { return face::symbolNumber(deliverable(), number); }
#endif

const std::vector<std::string>& exportNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const face::ExportRow& row : face::kExportTable) all.push_back(row.name);
        return all;
    }();
    return names;
}

const Api& api() { return deliverable().exports; }

Api apiOf(const char* path) { return loadOrAbort(path).exports; }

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

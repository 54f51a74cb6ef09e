#include "hooks.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

namespace fz {
namespace {

thread_local bool tCapturing = false;
thread_local std::string tOutput;

thread_local bool tArmed = false;
thread_local unsigned tCountdown = 0;
thread_local bool tFailed = false;
thread_local uint8_t tFill = 0;

/* Memory past this many bytes of a block is not filled: the library's
** scratch blocks are small unless the binding is refused anyway. */
constexpr size_t kFillLimit = 1 << 16;

/* QUORVEL_FUZZ_ECHO=1 copies everything the library prints to standard
** error, to see what an input does. */
bool echo() {
    static const bool on = [] {
        const char* e = getenv("QUORVEL_FUZZ_ECHO");
        return e && *e && *e != '0';
    }();
    return on;
}

[[noreturn]] void fail(const char* why, const char* fmt) {
    fprintf(stderr, "quorvel fuzz: %s in format \"%s\"\n", why, fmt);
    abort();
}

/* The library prints host bytes only through "%.*s" with a length it
** bounded itself; every one of those bytes must lie inside storage the
** host allocated.  AddressSanitizer does not check printf's precision
** strings, so the check is made here, by touching the first bad byte. */
void checkText(const char* text, int len, const char* fmt) {
    if (!text) fail("null text for %.*s", fmt);
    if (len < 0) fail("negative length for %.*s", fmt);
    if (void* bad = __asan_region_is_poisoned(const_cast<char*>(text), static_cast<size_t>(len))) {
        volatile const char* p = static_cast<const char*>(bad);
        (void)*p; /* reports the access with the block it falls outside of */
        fail("text outside its storage", fmt);
    }
}

/* Only the three conversions of the message convention occur. */
void checkArguments(const char* fmt, va_list ap) {
    for (const char* c = fmt; *c; ++c) {
        if (*c != '%') continue;
        if (c[1] == 'd') {
            (void)va_arg(ap, int);
            c += 1;
        } else if (c[1] == 'f') {
            (void)va_arg(ap, double);
            c += 1;
        } else if (c[1] == '.' && c[2] == '*' && c[3] == 's') {
            int len = va_arg(ap, int);
            const char* text = va_arg(ap, const char*);
            checkText(text, len, fmt);
            c += 3;
        } else {
            fail("unexpected conversion", fmt);
        }
    }
}

} // namespace

void beginCapture() {
    tCapturing = true;
    tOutput.clear();
}
std::string endCapture() {
    tCapturing = false;
    return std::move(tOutput);
}

void arm(unsigned failAt, uint8_t fill) {
    tArmed = true;
    tCountdown = failAt;
    tFailed = false;
    tFill = fill;
}
bool disarm() {
    tArmed = false;
    return tFailed;
}

} // namespace fz

extern "C" {

void* __real_malloc(size_t size);

void* __wrap_malloc(size_t size) {
    using namespace fz;
    if (!tArmed) return __real_malloc(size);
    if ((tCountdown > 0 && --tCountdown == 0) || size > kAllocationLimit) {
        tFailed = true;
        return nullptr;
    }
    void* p = __real_malloc(size);
    if (p) memset(p, tFill, size < kFillLimit ? size : kFillLimit);
    return p;
}

int __wrap_vprintf(const char* fmt, va_list ap) {
    va_list check;
    va_copy(check, ap);
    fz::checkArguments(fmt, check);
    va_end(check);
    int n = 0;
    if (fz::echo()) {
        va_list copy;
        va_copy(copy, ap);
        vfprintf(stderr, fmt, copy);
        va_end(copy);
    }
    if (fz::tCapturing) {
        char small[512];
        va_list copy;
        va_copy(copy, ap);
        n = vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
            fz::tOutput.append(small, static_cast<size_t>(n));
        } else if (n >= 0) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            va_copy(copy, ap);
            vsnprintf(&big[0], big.size(), fmt, copy);
            va_end(copy);
            fz::tOutput.append(big.data(), static_cast<size_t>(n));
        }
    }
    return n;
}

/* With optimisation glibc's stdio.h defines vprintf inline, as vfprintf
** onto stdout: those calls arrive here. */
int __real_vfprintf(FILE* stream, const char* fmt, va_list ap);
int __wrap_vfprintf(FILE* stream, const char* fmt, va_list ap) {
    if (stream != stdout) return __real_vfprintf(stream, fmt, ap);
    return __wrap_vprintf(fmt, ap);
}

int __wrap_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = __wrap_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

/* The reports' chunks of whole lines; other streams are left alone. */
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (stream != stdout) return __real_fwrite(data, size, count, stream);
    if (fz::echo()) __real_fwrite(data, size, count, stderr);
    if (fz::tCapturing) fz::tOutput.append(static_cast<const char*>(data), size * count);
    return count;
}

int __wrap_puts(const char* s) {
    size_t n = strlen(s);
    if (fz::echo()) fprintf(stderr, "%s\n", s);
    if (fz::tCapturing) {
        fz::tOutput.append(s, n);
        fz::tOutput.push_back('\n');
    }
    return static_cast<int>(n + 1);
}

int __wrap_putchar(int c) {
    if (fz::echo()) fputc(c, stderr);
    if (fz::tCapturing) fz::tOutput.push_back(static_cast<char>(c));
    return c;
}

const char* __asan_default_options() {
    return "detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:malloc_context_size=10";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

} // extern "C"

/*
** The calling thread's floating-point environment as a test sets and reads
** it: the SSE control and status register and the x87 control word, with
** the caller's environments a host process may hand the library.
*/
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <ostream>
#include <string>

#include <emmintrin.h>

namespace qt {

struct FpEnvironment {
    const char* name;
    uint32_t mxcsr;
    uint16_t x87;
    bool operator==(const FpEnvironment& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
};

/* What the process starts with on Linux, and what the library computes in. */
constexpr FpEnvironment kDefaultEnvironment{"default", 0x1F80u, 0x037Fu};

/* The others, each unlike the default in what changes results: DAZ (MXCSR
** bit 6), FTZ (bit 15), each directed rounding mode (bits 13-14, and the
** x87 control word's bits 10-11 as fesetround sets them), an x87 word of
** 53-bit precision (what a Visual C++ program runs with), the invalid
** operation unmasked with every status flag up (given back as they were). */
constexpr FpEnvironment kOtherEnvironments[] = {
    {"DAZ", 0x1FC0u, 0x037Fu},
    {"FTZ", 0x9F80u, 0x037Fu},
    {"FTZ+DAZ", 0x9FC0u, 0x037Fu},
    {"upward", 0x5F80u, 0x0B7Fu},
    {"downward", 0x3F80u, 0x077Fu},
    {"toward zero", 0x7F80u, 0x0F7Fu},
    {"toward zero+DAZ", 0x7FC0u, 0x0F7Fu},
    {"upward+FTZ+DAZ", 0xDFC0u, 0x0B7Fu},
    {"x87 53-bit precision", 0x1F80u, 0x027Fu},
    {"invalid unmasked, flags up", 0x1F3Fu, 0x037Fu},
};

inline void setEnvironment(const FpEnvironment& e) {
    _mm_setcsr(e.mxcsr);
    uint16_t cw = e.x87;
    __asm__ volatile("fldcw %0" : : "m"(cw));
}

inline FpEnvironment currentEnvironment() {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return FpEnvironment{"now", _mm_getcsr(), cw};
}

/* Runs call in e and gives the environment it left, then goes back to the
** default; nothing of the test's own runs in e. */
template <typename F> FpEnvironment callIn(const FpEnvironment& e, F&& call) {
    setEnvironment(e);
    __asm__ volatile("" : : : "memory");
    call();
    __asm__ volatile("" : : : "memory");
    FpEnvironment after = currentEnvironment();
    setEnvironment(kDefaultEnvironment);
    return after;
}

inline std::string describe(const FpEnvironment& e) {
    char text[64];
    snprintf(text, sizeof text, "MXCSR %04x x87 %04x", e.mxcsr, e.x87);
    return text;
}

inline void PrintTo(const FpEnvironment& e, std::ostream* os) { *os << describe(e); }

} // namespace qt

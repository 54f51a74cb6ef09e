/*
** The floating-point environment every result of the library is defined
** in: round to nearest, subnormal results kept (no flush-to-zero) and
** subnormal operands read as they are (no denormals-are-zero), every
** exception masked.  Any library of the host process may have set another
** one on the calling thread (numeric packages set FTZ and DAZ to speed up
** their own loops), and each of those changes results: a directed mode
** every rounding, DAZ the nearest search's limits, the C runtime's %f the
** report's decimals.  So every export that computes, converts or prints
** floats sets the environment on entry and gives the caller's back on
** every way out, its status flags included; the library keeps no state.
**
** Two units hold it: the SSE control and status register (MXCSR), which
** every float and double operation of the library follows, and the x87
** control word, which the C runtime's conversions follow (glibc's printf
** rounds the decimals of %f in the mode fegetround reads from it, in both
** widths; MinGW's printf formats through x87 long doubles, whose precision
** it sets).  The x87 status word is left alone: the library does no x87
** arithmetic of its own.
**
** The body an export guards is a function of its own that the compiler
** may not inline or look into (QUORVEL_OPAQUE), so that none of its
** arithmetic can be moved to either side of the switch.
*/
#ifndef QUORVEL_ENVIRONMENT_H
#define QUORVEL_ENVIRONMENT_H

#include <stdint.h>

#include "config.h"

namespace quorvel {

/* All six exceptions masked (bits 7-12), round to nearest (bits 13-14
** clear), FTZ (bit 15) and DAZ (bit 6) clear. */
constexpr uint32_t kDefinedMxcsr = 0x1F80u;
/* The sticky status flags (bits 0-5): what the caller had is given back,
** what the library raises is not kept. */
constexpr uint32_t kMxcsrFlags = 0x3Fu;
/* The x87 control word: exceptions masked, 64-bit significands, round to
** nearest (what fninit sets); the bits that mean anything are compared. */
constexpr uint16_t kDefinedX87 = 0x037Fu;
constexpr uint16_t kX87Meaningful = 0x0F3Fu;

class DefinedEnvironment {
public:
    QUORVEL_ALWAYS_INLINE DefinedEnvironment() {
        mxcsr_ = _mm_getcsr();
        if ((mxcsr_ & ~kMxcsrFlags) != kDefinedMxcsr) _mm_setcsr(kDefinedMxcsr);
        __asm__ volatile("fnstcw %0" : "=m"(x87_));
        x87Changed_ = (x87_ & kX87Meaningful) != (kDefinedX87 & kX87Meaningful);
        if (x87Changed_) {
            uint16_t defined = kDefinedX87;
            __asm__ volatile("fldcw %0" : : "m"(defined));
        }
        __asm__ volatile("" : : : "memory");
    }
    QUORVEL_ALWAYS_INLINE ~DefinedEnvironment() {
        __asm__ volatile("" : : : "memory");
        /* Always, unread: the library's own operations raise flags, and
        ** writing the register costs far less than reading it. */
        _mm_setcsr(mxcsr_);
        if (x87Changed_) __asm__ volatile("fldcw %0" : : "m"(x87_));
    }
    DefinedEnvironment(const DefinedEnvironment&) = delete;
    DefinedEnvironment& operator=(const DefinedEnvironment&) = delete;

private:
    uint32_t mxcsr_;
    uint16_t x87_;
    bool x87Changed_;
};

} // namespace quorvel

#endif

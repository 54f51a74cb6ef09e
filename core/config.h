/*
** Every platform choice of quorvel's sources, and nowhere else in them: the
** address width and host profile a build serves, the arithmetic its
** bit-exact results rest on, the compiler's builtins and attributes, the C
** runtime it writes through and the export attribute.  A setup it cannot
** serve is refused here, when it is compiled.  The compiler flags that
** give that arithmetic are set in one place too, cmake/arithmetic.cmake,
** for every target of every build.
**
** Every library source includes it first-hand (a test compiles each
** under a refused flag), as do the public header, the layout, the test
** harness and the stand-in host: the tests' own float arithmetic, the
** reference model's among it, rests on the same premises as the
** library's.  It stays valid C, like quorvel.h.
*/
#ifndef QUORVEL_CONFIG_H
#define QUORVEL_CONFIG_H

#include <float.h>
#include <stdint.h>

/* ---- address width and host profile ------------------------------------- */

/* The host layout follows the address width of the process we load into. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define QUORVEL_WIDE 1 /* quorvel64: 64-bit addresses */
#elif UINTPTR_MAX == 0xFFFFFFFFu
#define QUORVEL_WIDE 0 /* quorvel32: 32-bit addresses */
#else
#error "quorvel builds only for 32- or 64-bit address widths"
#endif

/* Weight application prints a line per influence (the stored weight and
** that weight as a float) in quorvel64; quorvel32 prints none of them. */
#define QUORVEL_APPLY_WEIGHT_LINES QUORVEL_WIDE

/* The host profile (one host release's record layout) is chosen by the
** build with QUORVEL_PROFILE_TABLE and read by layout.h, which refuses a
** table that does not serve this width or platform. */

/* ---- arithmetic ----------------------------------------------------------
** The two widths give the same bits only if every float operation is one
** rounding to float and every double operation one rounding to double, in
** source order.  x87 arithmetic keeps intermediates in 80 bits
** (FLT_EVAL_METHOD 2) and rounds twice: 32-bit x86 builds need
** -msse2 -mfpmath=sse (cmake/arithmetic.cmake).  The nearest search's
** bounds run in SSE2 lanes and must agree with the scalar distance to the
** bit. */
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "quorvel needs float and double arithmetic without excess precision (FLT_EVAL_METHOD 0): on 32-bit x86, -msse2 -mfpmath=sse"
#endif
#if !defined(__SSE2__)
#error "quorvel needs SSE2 (-msse2)"
#endif
/* Contraction would fuse a multiply and an add into one rounding.  No
** header can see -ffp-contract, so the flags that pass -ffp-contract=off
** (cmake/arithmetic.cmake) define QUORVEL_NO_FP_CONTRACT with it; a target
** with fused instructions is refused without it. */
#if (defined(__FMA__) || defined(__FMA4__)) && !defined(QUORVEL_NO_FP_CONTRACT)
#error "quorvel needs -ffp-contract=off (and -DQUORVEL_NO_FP_CONTRACT with it) on a target with fused multiply-add"
#endif
#if defined(__FAST_MATH__)
#error "quorvel cannot be built with -ffast-math or -Ofast: every float operation must round as written"
#endif

/* ---- compiler --------------------------------------------------------------
** GCC or Clang (MinGW's GCC for Windows). */
#if !defined(__GNUC__)
#error "quorvel is built with GCC or Clang"
#endif

#define QUORVEL_ALWAYS_INLINE __attribute__((always_inline)) inline
/* The bits of a value as another type of the same size; a constant
** expression. */
#define QUORVEL_BIT_CAST(type, value) __builtin_bit_cast(type, value)
/* The place of the lowest set bit of a non-zero unsigned int. */
#define QUORVEL_LOWEST_BIT(bits) __builtin_ctz(bits)
/* Asks for the memory at an address ahead of its use, to read or to write. */
#define QUORVEL_PREFETCH(address) __builtin_prefetch(address)
#define QUORVEL_PREFETCH_TO_WRITE(address) __builtin_prefetch(address, 1)
/* Checks a printf-style format against its arguments. */
#define QUORVEL_PRINTF(formatArg, firstArg) __attribute__((format(printf, formatArg, firstArg)))
/* Keeps a constant in the file though nothing refers to it. */
#define QUORVEL_KEEP __attribute__((used))
/* A function the compiler neither inlines nor looks into from its callers,
** so that nothing of its work is moved across what surrounds the call
** (core/environment.h). */
#if defined(__clang__)
#define QUORVEL_OPAQUE __attribute__((noinline))
#else
#define QUORVEL_OPAQUE __attribute__((noinline, noipa))
#endif

/* Whether the kernel backs a block with huge pages on request (Linux's
** madvise), for the large tables read at random. */
#if defined(__linux__)
#define QUORVEL_HUGE_PAGES 1
#else
#define QUORVEL_HUGE_PAGES 0
#endif

/* The SSE2 intrinsics, the only vector instructions used. */
#include <emmintrin.h>

/* ---- run-time checks -------------------------------------------------------
** Invariants of the nearest search, checked in the sanitizer and fuzz
** builds only (which define QUORVEL_CHECKED); the shipped files carry none
** of them. */
#if defined(QUORVEL_CHECKED)
#include <stdio.h>
#include <stdlib.h>
#define QUORVEL_INVARIANT(condition)                                                              \
    ((condition) ? (void)0                                                                        \
                 : (fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition), \
                    abort()))
#else
#define QUORVEL_INVARIANT(condition) ((void)0)
#endif

/* ---- C runtime and exports -------------------------------------------------
** On Windows the library writes through msvcrt.dll, whose console stream
** is unbuffered and text-mode (output.h), and the module-definition file
** (quorvel.def) names and numbers the exports.  Elsewhere the exports are
** the library's only symbols of default visibility. */
#if defined(_WIN32)
#define QUORVEL_WINDOWS 1
#define QUORVEL_API
#else
#define QUORVEL_WINDOWS 0
#define QUORVEL_API __attribute__((visibility("default")))
#endif

#endif

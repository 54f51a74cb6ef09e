/*
** What the fuzz targets put between the library and the C runtime (by
** linking with --wrap): printf, puts and putchar, whose arguments are
** checked and whose text is dropped or captured (vfprintf onto stdout too,
** which glibc makes of vprintf), and fwrite onto stdout
** (the reports' chunks), whose text is dropped or captured; and malloc, which can be
** told to fail one allocation or to fill fresh memory with a byte.
*/
#ifndef QUORVEL_FUZZ_HOOKS_H
#define QUORVEL_FUZZ_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fz {

/* Output between beginCapture() and endCapture() is kept; otherwise only
** checked. */
void beginCapture();
std::string endCapture();

/* Allocations by the calling thread between arm() and disarm(): the
** failAt-th one fails (0: none does), and so does every one larger than
** kAllocationLimit, as a heap would refuse it, only sooner; every other one
** is filled with `fill` before the library sees it. */
constexpr size_t kAllocationLimit = size_t(16) << 20;
void arm(unsigned failAt, uint8_t fill);
/* Whether an allocation was refused. */
bool disarm();

} // namespace fz

#endif

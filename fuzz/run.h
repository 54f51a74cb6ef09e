/*
** Runs an input's calls against the library compiled into the target and
** checks, after every call, what the sanitizers cannot see: that the call
** changed no byte outside the values its export may write (found by an
** independent walk of the tree), and, for weight binding, that nothing it
** did depends on what fresh memory held, and that a refused allocation
** leaves the host untouched.
*/
#ifndef QUORVEL_FUZZ_RUN_H
#define QUORVEL_FUZZ_RUN_H

#include <stddef.h>
#include <stdint.h>

#include "model.h"

namespace fz {

/* Decodes, builds and runs one input; what libFuzzer calls. */
void fuzzOne(const uint8_t* data, size_t size, const Exports& ex);

} // namespace fz

#endif

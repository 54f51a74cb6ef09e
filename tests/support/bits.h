/*
** Floats as their bit patterns, so that a comparison counts -0.0 and NaN
** payloads and shows a difference of 1 ulp.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qt {

uint32_t bitsOf(float v);
uint64_t bitsOf(double v);
std::vector<uint32_t> bitsOf(const std::vector<float>& v);
std::vector<uint64_t> bitsOf(const std::vector<double>& v);
/* count floats read in place, e.g. a host array. */
std::vector<uint32_t> bitsOf(const float* p, size_t count);

float floatFromBits(uint32_t bits);

} // namespace qt

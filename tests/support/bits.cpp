/*
 * Copies the bytes of floats and doubles into same-sized unsigned integers and back with memcpy,
 * since reading them through a cast pointer would break the aliasing rules.
 */
#include "bits.h"

#include <string.h>

namespace qt {

uint32_t bitsOf(float v) {
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

uint64_t bitsOf(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& v) { return bitsOf(v.data(), v.size()); }

std::vector<uint64_t> bitsOf(const std::vector<double>& v) {
    std::vector<uint64_t> b;
    for (double x : v) b.push_back(bitsOf(x));
    return b;
}

std::vector<uint32_t> bitsOf(const float* p, size_t count) {
    std::vector<uint32_t> b(count);
    // With a count of 0 either pointer may be null, as data() of an empty vector can be, and
    // memcpy requires valid pointers even for zero bytes.
    if (count) memcpy(b.data(), p, count * sizeof(float));
    return b;
}

// Inverse of the float bitsOf: 0x3f800000 gives 1.0f.
float floatFromBits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace qt

// The point sets the timing programs bind and apply, the same in every
// program and width (std::mt19937 and the distributions below give the same
// floats everywhere the C++ library is the same).  Across platforms the
// shell differs: std::normal_distribution calls the C runtime's log, which
// glibc and msvcrt round differently; the other shapes and the main key use
// nothing but the generator and + - * /.  Every shape lists its vertices in no
// particular order, as a host mesh that has been edited does.
//
//   cube        main and guest uniform in [-1, 1]^3
//   shell       the main mesh on a sphere, the guest on a rougher sphere 3 %
//               larger: clothing over a body
//   lattice     main and guest on the same regular grid, the guest moved by
//               half a step along x: every guest vertex has two main vertices
//               at exactly one distance and the next ones at exactly another
//               (the steps are powers of two, so every difference is exact)
//   duplicates  every main vertex one of n / 8 places, eight times over;
//               half the guest vertices sit exactly on such places
//   grid        the main mesh on every point of an integer grid g × g × g
//               (g = 100 for a million; the first n points of the smallest
//               such grid otherwise), the guest at random integer points
//               from -1 to g on each axis, on the grid and one layer around
//               it: a grid operator's mesh.  A guest vertex on the grid has
//               its own point at 0, six at 1, twelve at exactly sqrt 2, ...,
//               so with K = 8 the last slot is decided among equals
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace shapes {

struct Meshes {
    std::vector<float> main, guest;
};

inline const char* const kNames[] = {"cube", "shell", "lattice", "duplicates", "grid"};

/* The mesh sizes the benchmarks bind (n = m). */
inline const int32_t kCounts[] = {2000, 20000, 100000, 1000000, 4000000};

inline std::vector<float> onSphere(std::mt19937& rng, int32_t count, float radius, float noise) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> xyz(3 * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        float v[3] = {normal(rng), normal(rng), normal(rng)};
        float length = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        float r = radius + noise * normal(rng);
        for (int a = 0; a < 3; ++a) xyz[3 * static_cast<size_t>(i) + a] = v[a] / length * r;
    }
    return xyz;
}

inline std::vector<float> inCube(std::mt19937& rng, int32_t count) {
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    std::vector<float> xyz(3 * static_cast<size_t>(count));
    for (float& c : xyz) c = coord(rng);
    return xyz;
}

/* Puts the points of xyz in a random order. */
inline void shuffle(std::mt19937& rng, std::vector<float>& xyz) {
    for (size_t i = xyz.size() / 3; i-- > 1;) {
        size_t j = std::uniform_int_distribution<size_t>(0, i)(rng);
        std::swap_ranges(&xyz[3 * i], &xyz[3 * i + 3], &xyz[3 * j]);
    }
}

/* The first count points of the smallest cubic grid that holds them, a
** step of 1/64 apart, the guest's moved by half a step along x. */
inline Meshes lattice(std::mt19937& rng, int32_t count) {
    int32_t side = 1;
    while (static_cast<int64_t>(side) * side * side < count) ++side;
    const float step = 1.0f / 64.0f;
    Meshes s{std::vector<float>(3 * static_cast<size_t>(count)), std::vector<float>(3 * static_cast<size_t>(count))};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t cell[3] = {i % side, i / side % side, i / side / side};
        for (int a = 0; a < 3; ++a) {
            const float c = static_cast<float>(cell[a]) * step;
            s.main[3 * static_cast<size_t>(i) + a] = c;
            s.guest[3 * static_cast<size_t>(i) + a] = a == 0 ? c + step / 2 : c;
        }
    }
    shuffle(rng, s.main);
    shuffle(rng, s.guest);
    return s;
}

/* The first count points of the smallest cubic integer grid that holds
** them, in a random order, and as many guest points drawn on the grid and
** one layer around it. */
inline Meshes grid(std::mt19937& rng, int32_t count) {
    int32_t side = 1;
    while (static_cast<int64_t>(side) * side * side < count) ++side;
    Meshes s{std::vector<float>(3 * static_cast<size_t>(count)), std::vector<float>(3 * static_cast<size_t>(count))};
    for (int32_t i = 0; i < count; ++i) {
        const int32_t cell[3] = {i % side, i / side % side, i / side / side};
        for (int a = 0; a < 3; ++a) s.main[3 * static_cast<size_t>(i) + a] = static_cast<float>(cell[a]);
    }
    shuffle(rng, s.main);
    std::uniform_int_distribution<int32_t> coord(-1, side);
    for (float& c : s.guest) c = static_cast<float>(coord(rng));
    return s;
}

inline Meshes duplicates(std::mt19937& rng, int32_t count) {
    int32_t places = std::max<int32_t>(1, count / 8);
    std::vector<float> distinct = inCube(rng, places);
    std::uniform_int_distribution<int32_t> pick(0, places - 1);
    Meshes s{std::vector<float>(3 * static_cast<size_t>(count)), inCube(rng, count)};
    for (int32_t i = 0; i < count; ++i) {
        int32_t p = i < places * 8 ? i % places : pick(rng);
        memcpy(&s.main[3 * static_cast<size_t>(i)], &distinct[3 * static_cast<size_t>(p)], 3 * sizeof(float));
    }
    shuffle(rng, s.main);
    for (int32_t i = 0; i < count; i += 2)
        memcpy(&s.guest[3 * static_cast<size_t>(i)], &distinct[3 * static_cast<size_t>(pick(rng))], 3 * sizeof(float));
    return s;
}

/* n = m = count vertices of a named shape; an unknown name gives nothing. */
inline Meshes make(const std::string& shape, int32_t count) {
    std::mt19937 rng(static_cast<uint32_t>(count) * 7919u + static_cast<uint32_t>(shape.size()));
    Meshes s;
    if (shape == "cube") {
        s.main = inCube(rng, count);
        s.guest = inCube(rng, count);
    } else if (shape == "shell") {
        s.main = onSphere(rng, count, 1.0f, 0.002f);
        s.guest = onSphere(rng, count, 1.03f, 0.01f);
    } else if (shape == "lattice") {
        s = lattice(rng, count);
    } else if (shape == "duplicates") {
        s = duplicates(rng, count);
    } else if (shape == "grid") {
        s = grid(rng, count);
    }
    return s;
}

/* A main shape key: every main vertex moved a little, differently
** everywhere, so that every influence adds something.  Only + and *, each
** rounded once, so that the key (and the guest key made from it) is the
** same bit for bit whatever C runtime's maths library the program has. */
inline std::vector<float> mainKey(const std::vector<float>& main) {
    std::vector<float> key(main.size());
    for (size_t v = 0; v < main.size() / 3; ++v) {
        const float* p = &main[3 * v];
        key[3 * v] = p[0] + 0.01f * (p[1] * p[2]);
        key[3 * v + 1] = p[1] - 0.01f * (p[0] * p[0]);
        key[3 * v + 2] = p[2] * 1.02f;
    }
    return key;
}

} // namespace shapes

/*
** An exhaustive model of weight binding and weight application, written
** step by step from the stated algorithm and sharing nothing with the
** library: its own distance (through the C library's power function), its
** own search loop, weight formula, report text, store and application.
** The differential tests hold the library to it bit for bit; a faster
** search in the library must still agree with it on every scene.
**
** Slots that find no main vertex are empty: index -1, distance -1.0 and
** weight 0.0, and the weights of a guest vertex are formed over its filled
** slots alone.
*/
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace ref {

constexpr float kRadius = 100000.0f;
constexpr float kZeroDistance = 1e-5f;

/* The distance of two float triples: float differences, squares by pow(d,
** 2.0) in double, (x + y) + z, sqrt, one rounding to float. */
float distance(const float* p, const float* q);

/* A double that names a main vertex, truncated toward zero; -1 when it is
** not a number or its truncation leaves the 32-bit signed range. */
int32_t storedIndex(double value);

struct Binding {
    int32_t m = 0; /* guest vertices */
    int32_t K = 0; /* slots per guest vertex, never below 0 */
    std::vector<int32_t> index;  /* m*K, row-major; -1 for an empty slot */
    std::vector<float> distance; /* -1.0 for an empty slot */
    std::vector<float> weight;   /* 0.0 for an empty slot */

    int32_t indexAt(int32_t i, int32_t j) const { return index[static_cast<size_t>(i) * K + j]; }
    float distanceAt(int32_t i, int32_t j) const { return distance[static_cast<size_t>(i) * K + j]; }
    float weightAt(int32_t i, int32_t j) const { return weight[static_cast<size_t>(i) * K + j]; }
};

/* The weights of a guest vertex's filled slots from their distances, in
** slot order: 1 / (d / sum), then each over the total of them, one float
** operation at a time. */
std::vector<float> weights(const std::vector<float>& distances);

/* Positions are x, y, z triples.  A count of zero or less gives no slots. */
Binding bind(const std::vector<float>& mainXyz, const std::vector<float>& guestXyz, int32_t K);

/* The report lines and the empty line after each guest vertex, as GBK. */
std::string report(const Binding& b);

/* What the store leaves in a complete influence table of b.K slots per
** guest vertex: index then weight, as doubles, slot by slot. */
std::vector<double> storedInfluences(const Binding& b);

/* Weight application once the key blocks and the record's groups are
** found (the name lines printed), with the absent-element rule: element k
** of a list is absent past its end (a list without element storage is
** empty), and an element's values are absent when it holds fewer than are
** read, 3 for a position and 2 for an influence (none at all for an
** element without storage). */
using Values = std::vector<double>;
using List = std::vector<Values>;
struct ApplyInput {
    List guestRest;              /* f_oS/fVerts, an element a guest vertex */
    std::vector<List> table;     /* f_oS/fWeight: per guest vertex its influences */
    bool mainRestFound = true;   /* f_oA/fVerts exists */
    List mainRest;               /* f_oA/fVerts, an element a main vertex */
    std::vector<float> mainKey;  /* 3 per main key position */
    std::vector<float> guestKey; /* the guest key data before the call */
    int32_t guestVertices = 0;   /* the guest mesh's vertex count */
    int32_t K = 0;
    bool wide = false;           /* print the weight lines of the 64-bit build */
    std::string guestName, mainName;
};
struct Applied {
    std::vector<float> guestKey;
    std::string messages;
};
/* A complete list: `width` values an element, one element after another. */
List listOf(const std::vector<double>& flat, size_t width);
/* Every float it writes that is NaN comes out as 0x7FC00000. */
Applied apply(const ApplyInput& in);

/* ---- scenes full of duplicates and equal distances ----------------------- */

/* Points on a small integer lattice, scaled by `step`, so that many
** distances are equal and many points coincide. */
std::vector<float> latticeCloud(std::mt19937& rng, int32_t count, int32_t span, float step);

struct Scene {
    std::vector<float> main, guest; /* positions */
    std::vector<float> mainKey;     /* the main shape key: main moved about */
    int32_t K = 0;                  /* influence count for binding */
    int32_t applyK = 0;             /* influence count for application, <= K */
};

/* A small scene of up to maxVertices per mesh: lattice points, repeated
** points, guest points on top of main points, now and then points at or
** beyond the search radius and meshes without vertices; K from 0 to past
** the main vertex count. */
Scene randomScene(uint32_t seed, int32_t maxVertices);

} // namespace ref

/*
** A main and a guest object on stand-in host records, each with a mesh,
** one shape-key block and its half of a complete binding record:
**
**   main:  f_oA { fVerts }            key block 0 = mainKey
**   guest: f_oS { fVerts, fWeight }   key block 0 = guestKeyFill everywhere
**
** Tests take it whole and then break what they are about.
*/
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bits.h" /* what a rig gives is compared bit for bit */
#include "reference.h"
#include "standin.h"

namespace qt {

struct RigInput {
    std::vector<float> main, guest; /* mesh positions, x y z per vertex */
    /* Rest positions; empty means "the mesh positions". */
    std::vector<double> mainRest, guestRest;
    /* The main key block; empty means "the main mesh positions". */
    std::vector<float> mainKey;
    int32_t slots = 0;           /* influences per guest vertex in fWeight */
    double fill = 777.0;         /* every influence value before a call */
    float guestKeyFill = 4321.0f; /* every guest key float before a call */
    /* fenceAfter makes a read one byte past any array fault at once. */
    host::Bounds bounds = host::Bounds::guardBytes;
};

struct Rig {
    explicit Rig(const RigInput& input);

    const RigInput input; /* what it was made of */
    host::Scene s;
    int32_t m = 0, slots = 0;
    void* mainMesh = nullptr;
    void* mainOb = nullptr;
    void* mainGroup = nullptr; /* f_oA */
    void* mainRest = nullptr;  /* f_oA/fVerts */
    void* mainKey = nullptr;   /* key block 0 of the main mesh */
    void* guestMesh = nullptr;
    void* guestOb = nullptr;
    void* guestGroup = nullptr; /* f_oS */
    void* guestRest = nullptr;  /* f_oS/fVerts */
    void* table = nullptr;      /* f_oS/fWeight */
    void* guestKey = nullptr;   /* key block 0 of the guest mesh */

    /* ΔΔ网点权重绑定(main, guest, K); gives what it printed. */
    std::string bind(int32_t K);
    /* ΔΔ执行权重(guest, 0, main, 0, K); gives what it printed. */
    std::string apply(int32_t K);

    /* Values 0 and 1 of every influence of the table as built, row-major. */
    std::vector<double> influences() const;
    void setInfluence(int32_t i, int32_t j, double index, double weight);
    /* The influence record (i, j) itself. */
    void* influence(int32_t i, int32_t j) const;
    /* Every float of the guest key block. */
    std::vector<float> guestKeyData() const;

    /* What the reference model's application is given for apply(K) on the
    ** record as the rig made it, with the influences the table holds now:
    ** the shared set-up of every application test.  A test that breaks a
    ** part of the record breaks the same part of this. */
    ref::ApplyInput applyInput(int32_t K) const;
};

} // namespace qt

/*
** The host's side of a transfer, built as the host's caller builds it: one
** object and mesh each for main and guest, one key block on each mesh (the
** main's holds the shape being carried, the guest's receives the result),
** and the binding record: rest positions f_oA/fVerts and f_oS/fVerts, and
** the influence table f_oS/fWeight of m x K x 2 doubles.
**
** The three lists are laid out as the host lays out a property array: each
** list's element records in one block, one record size apart, and each
** element's doubles in one block beside them, instead of the stand-in
** host's allocation per record.  At a million guest vertices and K = 8 that
** is 8 million influence records, and one allocation with guard bytes each
** would cost more than the records themselves.  Every block still lies
** between guard bytes.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "standin.h"

namespace transfer {

/* Fills every influence before binding, so that one the library left alone
** can be told from one it wrote (it writes indices of -1 and up). */
constexpr double kUnwritten = -2.0;

struct Influence {
    double index;
    double weight;
};

/* Every host record of one transfer, main and guest: objects, meshes, key
** blocks and the binding record. */
class TransferScene {
public:
    TransferScene(const std::string& mainName, const std::vector<float>& mainRest, const std::string& guestName,
            const std::vector<float>& guestRest, int32_t influenceCount);
    ~TransferScene();
    TransferScene(const TransferScene&) = delete;
    TransferScene& operator=(const TransferScene&) = delete;

    /* The bytes these records take, for counts not yet read into them. */
    static uint64_t bytesFor(uint64_t mainCount, uint64_t guestCount, uint64_t influenceCount);
    /* Of that, the influence table's. */
    static uint64_t tableBytes(uint64_t guestCount, uint64_t influenceCount);

    void* mainObject() const { return mainOb_; }
    void* guestObject() const { return guestOb_; }
    int32_t mainCount() const { return mainCount_; }
    int32_t guestCount() const { return guestCount_; }
    int32_t influenceCount() const { return k_; }
    /* Both meshes have one key block, so both key indices are 0. */
    static constexpr int32_t kKeyIndex = 0;

    /* The rest positions as the meshes' vertex arrays hold them, for a
    ** caller that let go of its own copy while the records lived. */
    std::vector<float> mainRest() const { return restOf(mainMesh_, mainCount_); }
    std::vector<float> guestRest() const { return restOf(guestMesh_, guestCount_); }

    void setMainShape(const std::vector<float>& xyz);
    std::vector<float> guestShape() const;
    Influence influence(int32_t guestVertex, int32_t slot) const;
    bool guardsIntact() const;

private:
    struct Block {
        char* base;
        size_t size;
    };
    static std::vector<float> restOf(const void* mesh, int32_t count);
    char* block(size_t size);
    void* list(const std::string& name, size_t count, size_t values, char*& elements, double*& doubles);
    void* positionList(const std::string& name, const std::vector<float>& xyz);
    void* influenceTable(int32_t vertices, int32_t slots);

    host::Scene scene_;
    std::vector<Block> blocks_;
    void* mainMesh_ = nullptr;
    void* guestMesh_ = nullptr;
    void* mainOb_ = nullptr;
    void* guestOb_ = nullptr;
    void* mainKeyBlock_ = nullptr;
    void* guestKeyBlock_ = nullptr;
    const double* tableValues_ = nullptr; /* the influence table's doubles, slot by slot */
    int32_t mainCount_ = 0;
    int32_t guestCount_ = 0;
    int32_t k_ = 0;
};

/* A datablock name of the host's form: a two-letter type code, then as
** much of the file's stem as the name field holds. */
std::string datablockName(const char* code, const std::string& stem);

} // namespace transfer

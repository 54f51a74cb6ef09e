/*
 * Builds a scene holding a main and a guest mesh, each with an object, a key block and a property
 * group listing its rest positions. The guest's group also carries the influence table. Afterwards
 * a caller puts a main shape into its key block and reads back the guest's shape and influences
 * through the pointers kept here.
 */
#include "records.h"

#include <string.h>

#include "layout.h"

namespace transfer {

std::string datablockName(const char* code, const std::string& stem) {
    std::string name = std::string(code) + stem;
    /* Leave room for the terminating NUL, and cut on a character boundary
    ** so the library prints no broken UTF-8 sequence. */
    size_t room = quorvel::layout::kIdNameSize - 1;
    if (name.size() > room) {
        // If the first byte dropped is a continuation byte, the cut steps back to its lead byte:
        // for C3 A9 with A9 at the cut, both go. Stopping at 2 keeps a two-letter code whole.
        size_t cut = room;
        while (cut > 2 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

Records::Records(const std::string& mainName, const std::vector<float>& mainRest, const std::string& guestName,
                 const std::vector<float>& guestRest, int32_t influenceCount)
    : mainCount_(static_cast<int32_t>(mainRest.size() / 3)),
      guestCount_(static_cast<int32_t>(guestRest.size() / 3)),
      k_(influenceCount) {
    void* mainMesh = scene_.mesh(datablockName("ME", mainName), mainRest);
    void* guestMesh = scene_.mesh(datablockName("ME", guestName), guestRest);
    mainOb_ = scene_.object(datablockName("OB", mainName), mainMesh);
    guestOb_ = scene_.object(datablockName("OB", guestName), guestMesh);
    mainKeyBlock_ = scene_.addKeyBlock(mainMesh, mainRest);
    guestKeyBlock_ = scene_.addKeyBlock(guestMesh, guestRest);

    void* mainGroup = scene_.add(scene_.properties(mainOb_), scene_.group("f_oA"));
    scene_.add(mainGroup, scene_.positionList("fVerts", mainRest));

    void* guestGroup = scene_.add(scene_.properties(guestOb_), scene_.group("f_oS"));
    scene_.add(guestGroup, scene_.positionList("fVerts", guestRest));
    table_ = scene_.add(guestGroup, scene_.influenceTable(guestCount_, k_, kUnwritten));
}

void Records::setMainShape(const std::vector<float>& xyz) {
    // Overwrites the key block in place; xyz must hold three floats for each of the main mesh's
    // vertices, as the size copied comes from mainCount_.
    memcpy(host::keyBlockData(mainKeyBlock_), xyz.data(), static_cast<size_t>(mainCount_) * 3 * sizeof(float));
}

std::vector<float> Records::guestShape() const {
    const float* data = host::keyBlockData(guestKeyBlock_);
    return std::vector<float>(data, data + static_cast<size_t>(guestCount_) * 3);
}

Influence Records::influence(int32_t guestVertex, int32_t slot) const {
    // The table is nested: the guest vertex picks a row, the slot an entry in it, whose first two
    // values form the result. Slots run from 0 to k_ - 1.
    const void* values = host::element(host::element(table_, guestVertex), slot);
    return {host::value(values, 0), host::value(values, 1)};
}

} // namespace transfer

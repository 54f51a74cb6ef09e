/*
 * Builds a main and a guest object in one scene, runs the library's two calls on them and reads
 * back what they left. The constructor makes the whole record, and the other methods work through
 * the pointers it keeps. Bind and apply share one table, so changing an influence between them
 * changes what apply is given.
 */
#include "rig.h"

#include "harness.h"

namespace qt {

Rig::Rig(const RigInput& in)
    : input(in), s(in.bounds), m(static_cast<int32_t>(in.guest.size() / 3)), slots(in.slots) {
    mainMesh = s.mesh("MEmain", input.main);
    mainOb = s.object("OBmain", mainMesh);
    mainKey = s.addKeyBlock(mainMesh, input.mainKey.empty() ? input.main : input.mainKey);
    mainGroup = s.add(s.properties(mainOb), s.group("f_oA"));
    // The choice is between two calls, not two vectors, because mesh positions are floats and
    // given rest positions are doubles.
    mainRest = input.mainRest.empty() ? s.positionList("fVerts", input.main) : s.positionList("fVerts", input.mainRest);
    s.add(mainGroup, mainRest);

    guestMesh = s.mesh("MEguest", input.guest);
    guestOb = s.object("OBguest", guestMesh);
    guestKey = s.addKeyBlock(guestMesh, std::vector<float>(input.guest.size(), input.guestKeyFill));
    guestGroup = s.add(s.properties(guestOb), s.group("f_oS"));
    guestRest = input.guestRest.empty() ? s.positionList("fVerts", input.guest) : s.positionList("fVerts", input.guestRest);
    s.add(guestGroup, guestRest);
    table = s.add(guestGroup, s.influenceTable(m, slots, input.fill));
}

std::string Rig::bind(int32_t K) {
    return captureStdout([&] { api().bindWeights(mainOb, guestOb, K); });
}

std::string Rig::apply(int32_t K) {
    return captureStdout([&] { api().applyWeights(guestOb, 0, mainOb, 0, K); });
}

void* Rig::influence(int32_t i, int32_t j) const { return host::element(host::element(table, i), j); }

// Value 0 of influence (i, j) lands at 2 * (i * slots + j): with 4 slots, (1, 2) starts at 12.
// applyInput() relies on this layout.
std::vector<double> Rig::influences() const {
    std::vector<double> values;
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < slots; ++j) {
            values.push_back(host::value(influence(i, j), 0));
            values.push_back(host::value(influence(i, j), 1));
        }
    return values;
}

void Rig::setInfluence(int32_t i, int32_t j, double index, double weight) {
    host::setValue(influence(i, j), 0, index);
    host::setValue(influence(i, j), 1, weight);
}

std::vector<float> Rig::guestKeyData() const {
    const float* data = host::keyBlockData(guestKey);
    return std::vector<float>(data, data + 3 * static_cast<size_t>(host::keyBlockCount(guestKey)));
}

} // namespace qt

namespace qt {

ref::ApplyInput Rig::applyInput(int32_t K) const {
    auto doubles = [](const std::vector<float>& f) { return std::vector<double>(f.begin(), f.end()); };
    ref::ApplyInput in;
    in.guestRest = ref::listOf(input.guestRest.empty() ? doubles(input.guest) : input.guestRest, 3);
    in.mainRest = ref::listOf(input.mainRest.empty() ? doubles(input.main) : input.mainRest, 3);
    const std::vector<double> values = influences();
    in.table.resize(static_cast<size_t>(m));
    // With 4 slots, guest vertex 1 takes values 8 up to but not including 16: four index and
    // weight pairs.
    for (int32_t i = 0; i < m; ++i)
        in.table[i] = ref::listOf(std::vector<double>(values.begin() + 2 * i * slots, values.begin() + 2 * (i + 1) * slots), 2);
    in.mainKey = input.mainKey.empty() ? input.main : input.mainKey;
    // Read from the live key block, so after apply() this is its result; build the input before
    // that call.
    in.guestKey = guestKeyData();
    in.guestVertices = m;
    in.K = K;
    in.wide = kWide;
    in.guestName = "OBguest";
    in.mainName = "OBmain";
    return in;
}

} // namespace qt

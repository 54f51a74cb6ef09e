/*
** The exports each fuzz target calls, in the order a call's op indexes
** them; shared by the targets and the seed generator.
*/
#ifndef QUORVEL_FUZZ_TARGETS_H
#define QUORVEL_FUZZ_TARGETS_H

#include "model.h"

namespace fz {

inline constexpr Export kAccessorExports[] = {kVertexCount, kVertexPosition, kKeyPosition,
                                              kDistance, kWriteKeyPosition, kApplySavedSet};
inline constexpr Export kBookkeepingPrinterExports[] = {kPartnerAddress, kMeshChanged, kResetCount,
                                                        kRecordCount, kPrintPartnerName,
                                                        kPrintKeyBlock, kPrintTestList};
inline constexpr Export kBindingExports[] = {kBindWeights, kApplyWeights};

template <size_t N> constexpr Exports exportsOf(const Export (&list)[N]) {
    return Exports{list, static_cast<uint8_t>(N)};
}
inline constexpr Exports kAccessors = exportsOf(kAccessorExports);
inline constexpr Exports kBookkeepingPrinters = exportsOf(kBookkeepingPrinterExports);
inline constexpr Exports kBinding = exportsOf(kBindingExports);

} // namespace fz

#endif

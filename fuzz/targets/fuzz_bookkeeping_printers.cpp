// Record bookkeeping and the diagnostic printers.
#include "run.h"
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::fuzzOne(data, size, fz::kBookkeepingPrinters);
    return 0;
}

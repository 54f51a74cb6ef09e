// Weight binding and weight application, in any order and number.
#include "run.h"
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::fuzzOne(data, size, fz::kBinding);
    return 0;
}

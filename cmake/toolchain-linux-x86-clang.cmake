# 32-bit x86 Linux with clang (the fuzz targets: libFuzzer is clang's).
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
include(${CMAKE_CURRENT_LIST_DIR}/linux-x86.cmake)

# 64-bit Windows (PE32+) with Debian's MinGW-w64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_quorvel_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)

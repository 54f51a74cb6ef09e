# 32-bit x86 Windows (PE32) with Debian's MinGW-w64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_quorvel_triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)

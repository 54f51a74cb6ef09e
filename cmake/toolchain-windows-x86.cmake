# 32-bit x86 Windows (PE32) with Debian's MinGW-w64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_quorvel_triple i686-w64-mingw32)
# SSE2 arithmetic: x87 excess precision would change float results.  The
# host may call with the stack aligned to 4 bytes only: -mstackrealign.
set(_quorvel_arch_flags "-msse2 -mfpmath=sse -mstackrealign")
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)

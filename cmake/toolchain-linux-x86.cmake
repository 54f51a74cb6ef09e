# 32-bit x86 Linux with the host compiler's multilib support (g++-multilib).
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
include(${CMAKE_CURRENT_LIST_DIR}/linux-x86.cmake)

# What both Windows toolchain files share: Debian's MinGW-w64 cross
# compiler for ${_quorvel_triple}, posix thread model.  The arithmetic
# flags come from cmake/arithmetic.cmake, like every build's.  The tests run
# under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix drivers by name: the plain name is an update-alternatives link
# that prefers -win32 when both are installed, and GCC 12's win32 thread
# model lacks std::mutex, which GoogleTest needs.
set(CMAKE_C_COMPILER   ${_quorvel_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorvel_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_quorvel_triple}-windres)
set(CMAKE_OBJDUMP      ${_quorvel_triple}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_quorvel_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static puts libgcc, libstdc++ and libwinpthread inside each binary, so
# that every DLL and exe imports only KERNEL32.dll and msvcrt.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need, when run
# as root on Debian and something is missing; otherwise does nothing.  Safe
# to run again, and without a terminal: it never reads stdin and waits for
# another apt or dpkg to finish instead of failing.
#
#   tools/install-deps.sh        everything tools/run-tests.sh needs
#   tools/install-deps.sh tool   what tools/run-default.sh needs: the native
#                                compiler and quorvel-transfer's libraries
#   tools/install-deps.sh lib    what the native library-only presets
#                                (linux-x64-lib, ...) need: the compiler and
#                                CMake
set -euo pipefail

lib_packages=(cmake make g++)
tool_packages=(
  "${lib_packages[@]}"
  # quorvel-transfer: CLI11 for its options, libpng for the preview's images
  # of large meshes, nlohmann-json for glTF's JSON
  libcli11-dev libpng-dev nlohmann-json3-dev
)
packages=(
  "${tool_packages[@]}"
  g++-multilib python3 python3-pytest
  googletest libgtest-dev libbenchmark-dev libnanoflann-dev
  # the benchmarks of the 32-bit trees (format_bench) link the i386 half
  libbenchmark-dev:i386
  # rsvg-convert, which quorvel-transfer's tests and its benchmark render
  # the preview with; the Khronos sample AnimatedMorphCube, a main of its
  # glTF tests
  librsvg2-bin assimp-testmodels
  # Node.js, for the Khronos glTF validator (npm's gltf-validator,
  # installed below) that checks every glTF file the tool's tests write
  nodejs
  # The Windows builds: MinGW-w64 cross compilers (posix thread model: GCC
  # 12's win32 model has no std::mutex, which GoogleTest needs) and Wine
  # for their tests, the 32-bit half from the i386 architecture.
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  wine wine64 wine32:i386
  # sanitizer builds (gcc's runtimes, both widths) and the fuzz targets
  # (clang's libFuzzer; llvm-symbolizer for readable reports)
  libasan8 libubsan1 lib32asan8 lib32ubsan1
  clang-14 libclang-rt-14-dev llvm-14
  # the locale sources from which the report tests make a locale with a
  # comma decimal point (localedef)
  locales
  # the real host's chroots (tools/blender-host.sh)
  debootstrap
)

case "${1:-}" in
  "") ;;
  tool) packages=("${tool_packages[@]}") ;;
  lib) packages=("${lib_packages[@]}") ;;
  *)
    echo "install-deps.sh: no set of packages named '$1' (tool, lib, or none for everything)" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 -q)
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  "${apt[@]}" update </dev/null
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
fi
# npm comes with some builds of Node.js, and as its own package with
# Debian's.
if [ -z "${1:-}" ] && ! command -v npm >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends npm </dev/null
fi
if [ -z "${1:-}" ] && [ ! -d "$(npm root -g)/gltf-validator" ]; then
  echo "installing: npm gltf-validator"
  npm install -g --no-fund --no-audit gltf-validator@2.0.0-dev.3.10 </dev/null
fi

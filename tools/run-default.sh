#!/usr/bin/env bash
# The main job on the built-in example: installs what is missing for it (as
# root on Debian: the native compiler and the tool's libraries), builds
# libquorvel64.so and quorvel-transfer alone (preset linux-x64-tool, no test
# suites), and has the tool carry a bulge of a body over to a shirt through
# the library.  Inputs and outputs go to build/default/; extra arguments go
# to the tool (try -k 8 or --view side).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh tool

jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build
if ! { cmake --preset linux-x64-tool &&
  cmake --build --preset linux-x64-tool -j "$jobs" --target quorvel-transfer; } >build/run-default.build.log 2>&1; then
  cat build/run-default.build.log
  echo "run-default: the build failed (log above, also in build/run-default.build.log)" >&2
  exit 1
fi

mkdir -p build/default
exec build/linux-x64-tool/quorvel-transfer --out "$PWD/build/default/" "$@"

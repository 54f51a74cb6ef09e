#!/usr/bin/env bash
# The main job on the built-in example: installs what is missing (as root on
# Debian), builds the 64-bit preset, and has quorvel-transfer carry a bulge
# of a body over to a shirt through libquorvel64.so.  Inputs and outputs go
# to build/default/; extra arguments go to the tool (try -k 8 or --view side).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build
if ! { cmake --preset linux-x64 && cmake --build --preset linux-x64 -j "$jobs"; } >build/run-default.build.log 2>&1; then
  cat build/run-default.build.log
  echo "run-default: the build failed (log above, also in build/run-default.build.log)" >&2
  exit 1
fi

mkdir -p build/default
exec build/linux-x64/quorvel-transfer --out "$PWD/build/default/" "$@"

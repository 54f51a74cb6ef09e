#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need, when run
# as root on Debian and something is missing; otherwise does nothing.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib python3 python3-pytest
  googletest libgtest-dev libbenchmark-dev
  libnanoflann-dev libtinyobjloader-dev libcli11-dev
)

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
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

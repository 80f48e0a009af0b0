#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
# With BUILD_TARGET set (for example _accel_core), only that target and what it needs are built.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true

PACKAGES=(cmake ninja-build g++ python3-dev python3-numpy python3-tqdm python3-pytest libtbb-dev libabsl-dev
  zlib1g-dev libeigen3-dev libgtest-dev libbenchmark-dev binutils)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
# Template-heavy sources take up to about 1.5 GB each to compile (more under the sanitizers): run no
# more compilers at once than the memory available holds, so a build on a small machine is not killed.
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  jobs=$(( avail_kb / 1600000 ))
  [ "$jobs" -lt 1 ] && jobs=1
  [ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
fi
cmake --build "$BUILD_DIR" ${BUILD_TARGET:+--target "$BUILD_TARGET"}

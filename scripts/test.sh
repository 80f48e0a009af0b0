#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit tests (CTest), Python tests (pytest), and the C++ unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=$(nproc)

bash scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$JOBS")
PYTHONPATH="$PWD/build/python" "$PYTHON" -m pytest -q -p no:cacheprovider tests

bash scripts/setup.sh build-asan -DVELKOR_SANITIZE=ON -DVELKOR_BUILD_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$JOBS")

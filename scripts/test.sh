#!/usr/bin/env bash
# Builds everything and runs every test: C++ unit tests (CTest) and Python tests (pytest), then both again
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=$(nproc)

bash scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$JOBS")
PYTHONPATH="$PWD/build/python" "$PYTHON" -m pytest -q -p no:cacheprovider tests

bash scripts/setup.sh build-asan -DVELKOR_SANITIZE=ON -DVELKOR_BUILD_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$JOBS")
# The interpreter itself is not instrumented: preload the sanitizer runtimes, and leave leak checking
# off (the interpreter keeps objects alive until exit on purpose).
SAN_LIBS="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$SAN_LIBS" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 VELKOR_SANITIZED=1 \
  PYTHONPATH="$PWD/build-asan/python" "$PYTHON" -m pytest -q -p no:cacheprovider tests

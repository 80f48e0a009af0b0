#!/usr/bin/env bash
# Builds the extension module alone (no tests, plug-ins or benchmarks) and runs the example; arguments
# are passed on to it (scripts/example.sh --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGET=_accel_core bash scripts/setup.sh build
PYTHONPATH="$PWD/build/python" "${PYTHON:-/usr/bin/python3}" examples/kicked_ising.py "$@"

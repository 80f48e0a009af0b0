#!/usr/bin/env bash
# Builds the module and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
PYTHONPATH="$PWD/build/python" "${PYTHON:-/usr/bin/python3}" examples/kicked_ising.py

#!/usr/bin/env bash
# Builds the four deliverables into build/ (installs missing packages and fetches ggml first).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXG_BUILD_TESTS=ON
cmake --build build -j "$jobs"

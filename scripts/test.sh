#!/usr/bin/env bash
# Runs every test: the normal build, then the same suites under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)
# Half the cores for test processes: each runs compute threads of its own.
test_jobs=$(( (jobs + 1) / 2 ))
ctest --test-dir build -j "$test_jobs" --output-on-failure

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXG_SANITIZE=ON -DVXG_BUILD_TESTS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$test_jobs" --output-on-failure

# The tests that exercise threads, under ThreadSanitizer.
bash scripts/tsan.sh

# Every fuzz target over its corpus and a short bounded run.
bash scripts/fuzz.sh --ci

#!/usr/bin/env bash
# Runs the plain test suite under every build this project's machines may make, so that a
# tolerance tuned on one of them shows before another machine meets it:
#   build types Release and RelWithDebInfo,
#   ggml's CPU code for this machine (native) and held to AVX2 (as without AVX-512),
#   VX_GGML_CPU_THREADS 1, 2 and 8 for the tests that do not set their own.
#   scripts/sweep.sh [ctest args...]   e.g. -R graphops_encode_test
# Trees go to build-sweep/<type>-<isa>/; prints one line per run and a table at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p build-sweep
rows=()
failed=0
for type in Release RelWithDebInfo; do
  for isa in native avx2; do
    dir=build-sweep/$type-$isa
    if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type -DVXG_GGML_CPU=$isa -DVXG_BUILD_TESTS=ON \
           "${launcher[@]}" >"$dir.configure.log" 2>&1 && cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; }; then
      rows+=("$type $isa - build-failed")
      failed=$((failed + 1))
      echo "$type $isa: build failed (see $dir.build.log)"
      continue
    fi
    for threads in 1 2 8; do
      # Only the tests' environment changes: no rebuild.
      cmake -S . -B "$dir" -DVXG_TEST_CPU_THREADS=$threads >/dev/null
      log=$dir/ctest-threads$threads.log
      # As many test processes as leave each its threads: ggml's workers spin, and a test
      # starved of cores runs into its time-out.
      test_jobs=$(( jobs / threads ))
      (( test_jobs >= 2 )) || test_jobs=2
      (( threads > 1 )) || test_jobs=$(( (jobs + 1) / 2 ))
      ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure "$@" >"$log" 2>&1
      rc=$?
      summary=$(grep -E 'tests passed' "$log" | tail -n 1)
      [ $rc -eq 0 ] || failed=$((failed + 1))
      rows+=("$type $isa $threads $([ $rc -eq 0 ] && echo passed || echo FAILED) ${summary}")
      echo "$type $isa threads=$threads: ${summary:-no summary} (log $log)"
      [ $rc -eq 0 ] || grep -E '\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)' "$log" | sed 's/^/    /'
    done
    cmake -S . -B "$dir" -DVXG_TEST_CPU_THREADS=2 >/dev/null
  done
done
echo
printf '%-15s %-7s %-8s %s\n' "build type" "ggml" "threads" "result"
for r in "${rows[@]}"; do
  read -r t i n rest <<<"$r"
  printf '%-15s %-7s %-8s %s\n' "$t" "$i" "$n" "$rest"
done
[ $failed -eq 0 ]

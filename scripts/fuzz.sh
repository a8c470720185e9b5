#!/usr/bin/env bash
# libFuzzer campaigns over every reader of outside input.
#   scripts/fuzz.sh [target] [seconds]   campaign (default: every target, 600 s each)
#   scripts/fuzz.sh --ci [seconds]       every target over its corpus, then a bounded run
#                                        (default 15 s each); what CI runs
# Builds build-fuzz/ with clang first. New inputs go to build-fuzz/found/<target>; crashes,
# leaks and timeouts to build-fuzz/artifacts/ (add a reproducer to the target's corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ci=0
if [ "${1:-}" = "--ci" ]; then ci=1; shift; fi
only=""
if [ $ci -eq 0 ] && [ -n "${1:-}" ] && ! [[ "$1" =~ ^[0-9]+$ ]]; then only=$1; shift; fi
seconds=${1:-$([ $ci -eq 1 ] && echo 15 || echo 600)}

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXG_BUILD_TESTS=OFF \
  -DVXG_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null

mkdir -p build-fuzz/artifacts build-fuzz/results
# One target: its corpus first (a regression in a reader shows on the cases it already met),
# then the bounded run; the outcome goes to build-fuzz/results/<name>.
run_target() {
  local name=$1 corpus=$2 bin found out
  bin=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
  found=build-fuzz/found/$name
  out=build-fuzz/results/$name
  mkdir -p "$found" "$corpus"
  local opts=(-close_fd_mask=3 -timeout=20 -rss_limit_mb=4096 -artifact_prefix=build-fuzz/artifacts/"$name"-)
  if ! "$bin" "${opts[@]}" -runs=0 "$corpus" >"build-fuzz/$name.corpus.log" 2>&1; then
    { echo "$name: failed on its corpus"; tail -n 30 "build-fuzz/$name.corpus.log"; } >"$out.fail"
    return
  fi
  if "$bin" "${opts[@]}" -max_total_time="$seconds" "$found" "$corpus" >"build-fuzz/$name.log" 2>&1; then
    echo "$name: $(grep -E '^Done [0-9]+ runs' "build-fuzz/$name.log" | tail -n 1)" >"$out.ok"
  else
    { echo "$name: FAILED"; grep -E 'ERROR|SUMMARY|Test unit written' "build-fuzz/$name.log" | head -n 10; } >"$out.fail"
  fi
}

# Each target is one single-threaded process: in CI they run side by side, half the cores
# at a time; a campaign runs them one after another.
parallel=1
[ $ci -eq 1 ] && parallel=$(( ($(nproc) + 1) / 2 ))
rm -f build-fuzz/results/*
names=()
while IFS='=' read -r name corpus; do
  [ -n "$name" ] || continue
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" "$corpus" &
done < build-fuzz/fuzzers.txt
wait
[ ${#names[@]} -gt 0 ] || { echo "no fuzz target named ${only}"; exit 2; }
failed=0
for name in "${names[@]}"; do
  if [ -f "build-fuzz/results/$name.ok" ]; then
    cat "build-fuzz/results/$name.ok"
  else
    cat "build-fuzz/results/$name.fail" 2>/dev/null || echo "$name: no result"
    failed=$((failed + 1))
  fi
done
echo "fuzz targets: $(( ${#names[@]} - failed )) clean, $failed failing"
[ $failed -eq 0 ]

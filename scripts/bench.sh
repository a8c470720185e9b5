#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table: the library against a bare ggml
# graph of the same work, run in turn in one process, median of the per-pair ratios.
# Not a test: nothing here passes or fails on speed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
bench() { find build/graphops/bench -type f -name "$1" -perm -u+x | head -n 1; }
run() { "$@" 2>/dev/null | grep '^| ' >>"$rows" || echo "| $(basename "$1") failed (exit or no rows)" >>"$rows"; }
for backend in 2 1; do
  run "$(bench graphops_bench_matmul)" "$backend" 50
  run "$(bench graphops_bench_gptoss_decode)" "$backend" 24
done
run "$(bench graphops_bench_host_moe_decode)" 200
# The Qwen 3.5 arena serves backend types 1 and 3 only (3 through its CPU stand-in).
for backend in 1 3; do run "$(bench graphops_bench_qwen35_arena)" "$backend"; done
# The Qwen4 experimental arena also serves a CPU rank (type 2).
for backend in 2 1 3; do run "$(bench graphops_bench_qwen4exp_arena)" "$backend"; done
# The DeepSeek V4 decode takes seconds a token on the Metal stand-in: few tokens there.
run "$(bench graphops_bench_dsv4_decode)" 2 24
run "$(bench graphops_bench_dsv4_decode)" 1 3
# Further benchmarks (one folder each under graphops/bench/) print the same rows.
for extra in $(find build/graphops/bench -type f -name "graphops_bench_*" -perm -u+x | sort); do
  case "$(basename "$extra")" in
    graphops_bench_matmul|graphops_bench_gptoss_decode|graphops_bench_host_moe_decode|graphops_bench_qwen35_arena|\
    graphops_bench_qwen4exp_arena|graphops_bench_dsv4_decode) ;;
    *) for backend in 2 1; do run "$extra" "$backend"; done ;;
  esac
done
printf '| %-40s | %-7s | %-7s | %12s | %12s | %-22s | %s\n' benchmark backend threads library "bare ggml" \
  "ratio median (min-max)" note
cat "$rows"

#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table: the library against a bare ggml
# graph of the same work, run in turn in one process, median of the per-pair ratios.
# Not a test: nothing here passes or fails on speed.
# Each row also gives the tasks other than this script that were runnable just before its
# binary started, and a mark when there were any: the library's CPU pools spin, so beside
# other work every barrier waits for a descheduled thread and the row measures the load.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
bench() { find build/graphops/bench -type f -name "$1" -perm -u+x | head -n 1; }
# The most tasks runnable besides the sampler in five samples over half a second (the
# kernel counts the task reading /proc/stat among the running). Each sample waits first,
# so that the shell that started the sampler is asleep on its output, not counted.
others_runnable() {
  local most=0 key value i
  for i in 1 2 3 4 5; do
    sleep 0.1
    while read -r key value _; do
      if [[ $key == procs_running ]]; then
        ((value - 1 > most)) && most=$((value - 1))
        break
      fi
    done </proc/stat
  done
  echo "$most"
}
# A row with the runnable count and the mark put in before its free note (the seventh field).
with_load() {
  awk -v n="$1" -v mark="$2" '{
    head = ""; rest = $0
    for (i = 0; i < 6; i++) {
      p = index(rest, " | "); if (!p) { print; next }
      head = head substr(rest, 1, p + 2); rest = substr(rest, p + 3)
    }
    printf "%s%8s | %-4s | %s\n", head, n, mark, rest
  }'
}
loaded=0
run() {
  local others mark=""
  others=$(others_runnable)
  if ((others > 0)); then mark="*"; loaded=1; fi
  # A binary's own header lines are left out: the table has one.
  { "$@" 2>/dev/null | grep '^| ' | grep -v '^| benchmark ' | with_load "$others" "$mark" >>"$rows"; } ||
    echo "| $(basename "$1") failed (exit or no rows)" >>"$rows"
}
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
    # The engines that open their own files run on the CPU; their arguments are [pairs] [threads].
    graphops_bench_embedding_encode|graphops_bench_glm_batched_decode|graphops_bench_glm_forward|\
    graphops_bench_glm_graph_cache) run "$extra" ;;
    *) for backend in 2 1; do run "$extra" "$backend"; done ;;
  esac
done
printf '| %-40s | %-7s | %-7s | %12s | %12s | %-22s | %8s | %-4s | %s\n' benchmark backend threads library "bare ggml" \
  "ratio median (min-max)" runnable mark note
cat "$rows"
if ((loaded)); then
  echo "* other tasks were runnable when this row's binary started (runnable: the most of five samples of"
  echo "  procs_running over half a second, this script left out): it measures the machine's load, not the"
  echo "  library. Do not quote it; re-run the table on a quiet machine."
fi

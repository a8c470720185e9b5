#!/usr/bin/env bash
# The tests that exercise threads, built and run under ThreadSanitizer (ggml included) in
# build-tsan/: per-thread last error and rank switching, prefill and paged-attention
# sessions, the host-MoE decode team and pools, the I/O pool, the file and Engram warmers,
# the tensor-parallel executor,
# the model host's control reader and tool capture, the helper's concurrent paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
tests=(graphops_backend_state_test graphops_control_api_test graphops_engram_io_pool_test
       graphops_dsv4_warm_test graphops_engram_warm_test
       graphops_prefill_attention_test graphops_paged_attention_entries_test
       graphops_host_moe_decode_team_test graphops_host_moe_threads_test graphops_host_moe_segment_test
       graphops_tensor_parallel_setup_test graphops_tensor_parallel_plans_test
       graphops_tensor_parallel_matmul_test graphops_metal_standin_test
       applefm_capture applefm_framing applefm_generation_run)
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXG_TSAN=ON -DVXG_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build build-tsan -j "$(nproc)" --target "${tests[@]}"
regex="^($(IFS='|'; echo "${tests[*]}"))(\\.cpu|\\.metal)?\$"
# The long flash-attention sizes add minutes and no threads that the others lack.
GTEST_FILTER='-*flash_by_size*' TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -R "$regex" -j "$(( ($(nproc) + 1) / 2 ))" --output-on-failure

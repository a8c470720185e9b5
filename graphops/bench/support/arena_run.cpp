/*
 * Drives a benchmark in which several sequences are decoded together. The command line gives a
 * backend and a step count, a fixed schedule gives each sequence its token and position at a step,
 * and the library and a bare graph walk that schedule in turn under one timer. The schedule's
 * tokens don't depend on earlier output, so a wrong prediction doesn't change what the library is
 * fed next. The backend has to be ready before the timing, and the tokens each side wrote last are
 * compared for the printed row's note.
 */
#include "bench/support/arena_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "graphops.h"
#include "runners/shared/arena_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg_bench {

bool start_arena_run(int argc, char** argv, std::initializer_list<int> types, int default_steps, int max_steps,
                     ArenaRun& run) {
    // With no argument the first listed type is used, so the list must not be empty.
    run.backend_type = argc > 1 ? std::atoi(argv[1]) : *types.begin();
    if (std::find(types.begin(), types.end(), run.backend_type) == types.end()) {
        std::fprintf(stderr, "the arena does not run on backend type %d\n", run.backend_type);
        return false;
    }
    // Text that atoi can't read gives 0, which the clamp raises to 1.
    run.steps = std::clamp(argc > 2 ? std::atoi(argv[2]) : default_steps, 1, max_steps);
    if (run.backend_type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
    if (!vxg::ensure_backend(run.backend_type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", run.backend_type, VXGgml_GetLastError());
        return false;
    }
    return true;
}

std::vector<ArenaStepInputs> arena_step_inputs(const ArenaSchedule& s, int steps, int lanes, int n, int64_t rows) {
    std::vector<ArenaStepInputs> all(static_cast<size_t>(steps));
    for (int t = 0; t < steps; ++t) {
        ArenaStepInputs& in = all[size_t(t)];
        in.tokens.assign(size_t(lanes), 0);
        in.positions.assign(size_t(lanes), 0);
        // Lanes from n on keep -1, which sets an idle lane apart from a real sequence at position
        // 0. With first = 0, n = 2 and 4 lanes, step 5 gives 5, 8, -1, -1.
        std::vector<int64_t> mask_pos(size_t(lanes), -1);
        for (int i = 0; i < n; ++i) {
            in.tokens[size_t(i)] = s.token(t, i);
            in.positions[size_t(i)] = s.position(t, i);
            mask_pos[size_t(i)] = s.position(t, i);
        }
        vxg::q4ab_fill_mask(in.mask, rows, lanes, mask_pos.data());
    }
    return all;
}

void arena_read_tokens(ggml_tensor* argmax, ggml_tensor* logits, int n, std::vector<float>& staging,
                       int32_t* tokens) {
    if (argmax) {
        // The tensor is read whole, idle lanes included, and just the first n results are passed
        // on.
        std::vector<int32_t> all(size_t(ggml_nelements(argmax)));
        ggml_backend_tensor_get(argmax, all.data(), 0, ggml_nbytes(argmax));
        std::copy(all.begin(), all.begin() + n, tokens);
        return;
    }
    const int64_t vocab = logits->ne[0];
    staging.resize(size_t(ggml_nelements(logits)));
    ggml_backend_tensor_get(logits, staging.data(), 0, ggml_nbytes(logits));
    for (int i = 0; i < n; ++i) {
        const float* row = &staging[size_t(i) * size_t(vocab)];
        // max_element returns the first of equal maxima, so a tie goes to the lowest token id.
        tokens[i] = int32_t(std::max_element(row, row + vocab) - row);
    }
}

void ArenaBatchStep::at(const ArenaSchedule& s, int step) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = s.token(step, int(i));
        positions[i] = s.position(step, int(i));
    }
}

bool arena_ready(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "%s failed: %s\n", what, VXGgml_GetLastError());
    return ok;
}

bool time_arena_row(const char* name_format, int n, const ArenaRun& run, const ArenaSchedule& schedule,
                    double bytes_per_step, const std::function<bool(const ArenaBatchStep&, int32_t*)>& library,
                    const std::function<bool(int, int32_t*)>& bare) {
    // The two fill values differ, so outputs that neither side wrote can't compare equal.
    std::vector<int32_t> lib_out(size_t(n), -1), bare_out(size_t(n), -2);
    ArenaBatchStep lib_step(schedule, n);
    int t_lib = 0, t_bare = 0;
    BandwidthProbe probe(compute_threads());
    const PairedTiming t = time_pairs(
        probed_pairs_within(run.steps + 1),
        [&] {
            // Each side has its own step counter, so the order in which time_pairs calls the two
            // sides doesn't shift either one's schedule.
            lib_step.at(schedule, t_lib++);
            return library(lib_step, lib_out.data());
        },
        [&] { return bare(t_bare++, bare_out.data()); }, &probe);
    if (!decode_timed(t)) return false;
    // Both sides ran the same steps of the same model: their last tokens agree.
    std::string note = bandwidth_note(bytes_per_step, t, "step");
    if (lib_out != bare_out) note += "; the last step's tokens differ from the bare graph's";
    if (run.backend_type == vxg::kBackendCuda) note += "; type 3 on its CPU stand-in";
    char name[96];
    std::snprintf(name, sizeof name, name_format, n);
    print_row(name, run.backend_type, t, note);
    return true;
}

}  // namespace vxg_bench

#pragma once
// What the batched-arena benchmarks share around their model: the command line and the
// backend, the steps both sides decode (sequence s at its own position, fed its own
// tokens), the bare graph's inputs of every step made before the timing, its greedy
// tokens read back, and one row of the library's steps interleaved with the bare graph's.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "ggml.h"

namespace vxg_bench {

struct ArenaRun {
    int backend_type = 0;  // argv[1], one of the arena's types (type 3 on its CPU stand-in)
    int steps = 0;         // argv[2], within [1, max_steps]
};

// The run's arguments with the backend made ready; false with the failure printed.
bool start_arena_run(int argc, char** argv, std::initializer_list<int> types, int default_steps, int max_steps,
                     ArenaRun& run);

// Sequence s at step t is at position first + 3 s + t and is fed a token of its own.
struct ArenaSchedule {
    int first = 0, vocab = 1;
    int position(int step, int s) const { return first + 3 * s + step; }
    int token(int step, int s) const { return (7 * s + 13 * step + 1) % vocab; }
};

// One step's inputs per lane of the bare graph, sequence s on lane s and idle lanes at
// token 0, position 0 and mask position -1; the mask as the arena fills it.
struct ArenaStepInputs {
    std::vector<int32_t> tokens, positions;
    std::vector<uint16_t> mask;
};
std::vector<ArenaStepInputs> arena_step_inputs(const ArenaSchedule& s, int steps, int lanes, int n, int64_t rows);

// The greedy tokens of n lanes: the device argmax when the graph has it, else the host's
// over the logits [lanes][vocab].
void arena_read_tokens(ggml_tensor* argmax, ggml_tensor* logits, int n, std::vector<float>& staging,
                       int32_t* tokens);

// The tokens and positions of n sequences at one step.
struct ArenaBatchStep {
    std::vector<int32_t> tokens, positions;
    ArenaBatchStep(const ArenaSchedule& s, int n, int step = 0) : tokens(size_t(n)), positions(size_t(n)) { at(s, step); }
    void at(const ArenaSchedule& s, int step);
};

// ok, or false with "what failed: " and the last error printed.
bool arena_ready(bool ok, const char* what);

// One row: n sequences stepped `steps` + 1 times by each side in turn (a warm-up step
// each, and an untimed one after each bandwidth probe pass among them), the library's
// step time against the bare graph's, with the weight bytes of a step against the
// bandwidth, and a remark when the last step's tokens differ. The
// library steps the given batch step, the bare graph its step t; each writes its n
// tokens; false prints the failure. name_format holds one %d, the sequences.
bool time_arena_row(const char* name_format, int n, const ArenaRun& run, const ArenaSchedule& schedule,
                    double bytes_per_step,
                    const std::function<bool(const ArenaBatchStep& step, int32_t* tokens)>& library,
                    const std::function<bool(int step, int32_t* tokens)>& bare);

}  // namespace vxg_bench

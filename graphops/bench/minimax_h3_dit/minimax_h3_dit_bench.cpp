// One VXGgml_MiniMaxH3DitForward step over a random model against the same graph built
// once, whose weights stay placed and whose only per-step work is its inputs and outputs;
// the two run in turn. The weight bytes a step reads are set against the machine's read
// bandwidth.
// Usage: graphops_bench_minimax_h3_dit [backend type: 2 CPU (default), 1 Metal] [steps]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/paired_timing.h"
#include "graphops.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_dit_graph.h"
#include "media/minimax_h3/h3_dit_plan.h"
#include "runtime/core/backend.h"
#include "testing/h3_dit_model.h"

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    if (!vxg::ensure_backend(type)) {
        std::printf("no backend: %s\n", VXGgml_GetLastError());
        return 1;
    }
    vxg_test::H3DitShape s;
    s.D = 512, s.H = 8, s.Dh = 64, s.F = 1408, s.R = 32, s.Y = 256, s.n = 2;
    s.Cv = 64, s.Ca = 64, s.Ct = 512, s.T = 16, s.Ncv = 8, s.Nca = 8, s.Na = 32, s.Nv = 64;
    s.layers = 4, s.text_layers = 1, s.type = GGML_TYPE_Q8_0;
    vxg_test::H3DitModel model(s, 1);

    vxg_h3::DitPlan plan;
    const std::string problem = vxg_h3::plan_dit(model.desc, plan);
    if (!problem.empty()) {
        std::printf("%s\n", problem.c_str());
        return 1;
    }
    // Its own buffer, so the entry's use of the rank's reusable one leaves it intact.
    vxg_h3::H3Call bare("MiniMaxH3DitBench");
    if (!bare.init()) return 1;
    vxg_h3::build_dit_graph(bare, model.desc, plan);
    if (!bare.prepare(plan.node_budget, true)) {
        std::printf("bare graph: %s\n", VXGgml_GetLastError());
        return 1;
    }

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        steps, [&] { return VXGgml_MiniMaxH3DitForward(&model.desc) == 1; }, [&] { return bare.compute() == 1; });
    if (!t.ok) {
        std::printf("step failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    const double bytes = double(model.weight_bytes());
    const double bw = vxg_bench::read_bandwidth_bytes_per_second(vxg_bench::compute_threads());
    char note[160];
    std::snprintf(note, sizeof note, "S %d, %.1f MiB weights/step: %.2f GB/s of %.2f GB/s read", model.desc.seq_len,
                  bytes / 1048576.0, bytes / t.library_seconds / 1e9, bw / 1e9);
    vxg_bench::print_header();
    vxg_bench::print_row("minimax h3 dit step (1 text + 4 blocks, Q8_0)", type, t, note);
    return 0;
}

// Time of one VXGgml_MiniMaxH3DitForward step over a random model, against the same
// graph built once whose weights stay placed and whose only per-step work is its inputs
// and outputs; the two run interleaved. The weight bytes a step reads are set against the
// machine's read bandwidth, measured with the CPU backend's thread count.
// Usage: graphops_bench_minimax_h3_dit [backend type: 2 CPU (default), 1 Metal] [steps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "graphops.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_dit_graph.h"
#include "media/minimax_h3/h3_dit_plan.h"
#include "runtime/core/backend.h"
#include "testing/h3_dit_model.h"

namespace {

double seconds(const std::function<int()>& f, bool& ok) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && f() == 1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes per second of summing a buffer far larger than the caches, over `threads` threads.
double read_bandwidth(int threads) {
    const size_t words = size_t(512) << 20 >> 3;
    std::vector<uint64_t> buf(words, 1);
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const size_t a = words * size_t(t) / size_t(threads), b = words * size_t(t + 1) / size_t(threads);
                uint64_t s = 0;
                for (size_t i = a; i < b; ++i) s += buf[i];
                sums[size_t(t)] = s;
            });
        for (auto& th : pool) th.join();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(words * 8) / dt);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend: %s\n", VXGgml_GetLastError());
        return 1;
    }
    vxg_test::H3DitShape s;
    s.D = 512, s.H = 8, s.Dh = 64, s.F = 1408, s.R = 32, s.Y = 256, s.n = 2;
    s.Cv = 64, s.Ca = 64, s.Ct = 512, s.T = 32, s.Ncv = 16, s.Nca = 16, s.Na = 64, s.Nv = 128;
    s.layers = 6, s.text_layers = 2, s.type = GGML_TYPE_Q8_0;
    vxg_test::H3DitModel model(s, 1);

    vxg_h3::DitPlan plan;
    const std::string problem = vxg_h3::plan_dit(model.desc, plan);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    vxg_h3::H3Call bare("MiniMaxH3DitBench");
    if (!bare.init()) return 1;
    vxg_h3::build_dit_graph(bare, model.desc, plan);
    if (!bare.prepare(plan.node_budget, true)) {
        std::fprintf(stderr, "bare graph: %s\n", VXGgml_GetLastError());
        return 1;
    }

    bool ok = true;
    auto entry = [&] { return VXGgml_MiniMaxH3DitForward(&model.desc); };
    auto rerun = [&] { return bare.compute(); };
    seconds(entry, ok), seconds(rerun, ok);  // warm-up: device copies, compute buffers
    double t_entry = 0, t_bare = 0;
    for (int i = 0; i < steps && ok; ++i) {
        t_entry += seconds(entry, ok);
        t_bare += seconds(rerun, ok);
    }
    if (!ok) {
        std::fprintf(stderr, "step failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    t_entry /= steps, t_bare /= steps;
    const double bytes = double(model.weight_bytes());
    const double bw = read_bandwidth(vxg::cpu_backend_thread_count());
    std::printf("MiniMax H3 DiT step, S %d, %d + %d blocks, backend type %d, %d steps\n", model.desc.seq_len,
                s.text_layers, s.layers, type, steps);
    std::printf("  entry      %8.2f ms/step\n", t_entry * 1e3);
    std::printf("  bare graph %8.2f ms/step  (entry / bare %.2f)\n", t_bare * 1e3, t_entry / t_bare);
    std::printf("  weights    %8.2f MiB/step: entry %.2f GB/s, bare %.2f GB/s, machine read %.2f GB/s\n",
                bytes / 1048576.0, bytes / t_entry / 1e9, bytes / t_bare / 1e9, bw / 1e9);
    return 0;
}

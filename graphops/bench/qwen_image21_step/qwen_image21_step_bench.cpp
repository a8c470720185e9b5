// Milliseconds per Qwen-Image 2.1 step, interleaved: a retained full step, a step with
// the prefix keys/values cached, and the same full-sequence graph built once and computed
// bare (inputs left in place, nothing uploaded or downloaded). Also the weight bytes one
// step reads against the machine's measured read bandwidth.
// Usage: graphops_bench_qwen_image21_step [backend type: 1 Metal stand-in (default), 3 CUDA
// through the CPU stand-in] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "graphops.h"
#include "media/qwen_image/qwen_image21_builder.h"
#include "runtime/core/backend.h"
#include "testing/qwen_image21_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bytes per second of summing a buffer far larger than the caches.
double read_bandwidth() {
    const size_t n = size_t(256) << 20;
    std::vector<uint64_t> buf(n / 8, 1);
    uint64_t sum = 0;
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        const auto t0 = Clock::now();
        for (uint64_t x : buf) sum += x;
        best = std::min(best, ms_since(t0));
    }
    if (sum == 42) std::puts("");
    return double(n) / (best / 1000.0);
}

uint64_t weight_bytes(const VXGQi21Desc& d) {
    uint64_t total = 0;
    for (const vxg_qi21::WeightId& w : vxg_qi21::weights(d)) total += w.bytes;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 1;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (type == 3) vxg::cpu_stands_in_for_cuda_for_tests(true);
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    vxg_test::Qi21Spec spec;
    spec.hidden = 512;
    spec.heads = 4;
    spec.head_dim = 128;
    spec.channels = 64;
    spec.text_width = 512;
    spec.ffn = 2048;
    spec.time_width = 512;
    spec.layers = 4;
    spec.text_rows = 64;
    spec.image_rows = 256;
    spec.segments = {{0, 64, 0, 0}, {64, 192, 0, 1}, {192, 320, 128, 1}};
    spec.weight_type = 1;
    vxg_test::Qi21Model m(spec, 1);
    VXGQi21Desc full = m.desc();
    VXGQi21Desc cached = full;
    int key = 0;
    cached.cache_key = &key;
    if (VXGgml_QwenImage21Forward(&full) != 1 || VXGgml_QwenImage21Forward(&cached) != 2 ||
        VXGgml_QwenImage21Forward(&cached) != 3) {
        std::fprintf(stderr, "step failed: %s\n", VXGgml_GetLastError());
        return 1;
    }

    std::unique_ptr<vxg_qi21::ForwardGraph> bare;
    {
        std::lock_guard<std::recursive_mutex> lock(vxg_qi21::qwen_lock());
        vxg_qi21::CallScope scope;
        bare = vxg_qi21::build_graph(full, true, vxg_qi21::Mode::kFull, nullptr);
        for (const vxg_qi21::InputRef& in : bare->inputs) {
            const float* src = in.field == 0 ? full.image_rows : in.field == 1 ? full.text_rows
                               : in.field == 2 ? full.timestep : in.field == 3 ? full.rope_cos : full.rope_sin;
            ggml_backend_tensor_set(in.tensor, src + in.offset, 0, ggml_nbytes(in.tensor));
        }
    }

    std::vector<double> t_full, t_cached, t_bare;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        VXGgml_QwenImage21Forward(&full);
        t_full.push_back(ms_since(t0));
        t0 = Clock::now();
        VXGgml_QwenImage21Forward(&cached);
        t_cached.push_back(ms_since(t0));
        t0 = Clock::now();
        ggml_backend_graph_compute(bare->backend, bare->graph);
        ggml_backend_synchronize(bare->backend);
        t_bare.push_back(ms_since(t0));
    }
    const double bw = read_bandwidth();
    const uint64_t bytes = weight_bytes(full);
    std::printf("| backend | tokens (target) | retained step ms | cached step ms | bare graph ms | weight MiB | "
                "read GB/s | weight-read floor ms |\n|---|---|---|---|---|---|---|---|\n");
    std::printf("| %d | %d (%d) | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |\n", type, full.total,
                full.total - full.prefix, median(t_full), median(t_cached), median(t_bare),
                double(bytes) / (1 << 20), bw / 1e9, double(bytes) / bw * 1000.0);
    bare.reset();
    VXGgml_QwenImage21ResetForwardCache();
    VXGgml_QwenImage21ReleasePrefixCaches();
    return 0;
}

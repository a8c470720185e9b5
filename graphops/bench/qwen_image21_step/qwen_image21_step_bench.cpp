// Qwen-Image 2.1 steps against the same full-sequence graph built once and computed bare
// (inputs left in place, nothing uploaded or downloaded), two table rows: a retained full
// step, and a step with the prefix keys/values cached. Also the weight bytes one step
// reads against the machine's read bandwidth, probed among the pairs.
// Usage: graphops_bench_qwen_image21_step [backend type: 1 Metal stand-in (default), 3 CUDA
// through the CPU stand-in] [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bench/support/paired_timing.h"
#include "graphops.h"
#include "media/qwen_image/qwen_image21_builder.h"
#include "runtime/core/backend.h"
#include "testing/qwen_image21_model.h"

namespace {

uint64_t weight_bytes(const VXGQi21Desc& d) {
    uint64_t total = 0;
    for (const vxg_qi21::WeightId& w : vxg_qi21::weights(d)) total += w.bytes;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 1;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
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

    const auto bare_step = [&] {
        if (ggml_backend_graph_compute(bare->backend, bare->graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_synchronize(bare->backend);
        return true;
    };
    const double bytes = double(weight_bytes(full));
    char tokens[64];
    std::snprintf(tokens, sizeof tokens, "; %d tokens (%d target)", full.total, full.total - full.prefix);
    bool ok = true;
    vxg_bench::print_header();
    // The full step retains its graph; the cached one uses the prefix cached above (3).
    for (VXGQi21Desc* d : {&full, &cached}) {
        const int expected = d == &full ? 1 : 3;
        vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
        const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
            pairs, [&] { return VXGgml_QwenImage21Forward(d) == expected; }, bare_step, &probe);
        std::string note;
        if (t.ok)
            note = vxg_bench::bandwidth_note(bytes, t, "step") + tokens +
                   (d == &full ? "" : "; bare computes the prefix too");
        vxg_bench::print_row(d == &full ? "Qwen-Image 2.1 step, retained" : "Qwen-Image 2.1 step, prefix cached", type,
                             t, note);
        ok = ok && t.ok;
    }
    bare.reset();
    VXGgml_QwenImage21ResetForwardCache();
    VXGgml_QwenImage21ReleasePrefixCaches();
    return ok ? 0 : 1;
}

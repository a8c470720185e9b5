// Times one decode-sized expert layer (one token, SwiGLU, quantized experts in host memory)
// through the decode team and as a bare ggml CPU graph with the same thread count, and
// prints the ratio. Arguments: [iterations] [ggml type] [threads].
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "bench/support/paired_timing.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graphops.h"
#include "runtime/host_moe/host_moe_decode_team.h"
#include "runtime/host_moe/host_moe_threads.h"

namespace {

// Quantizes three random expert stacks into host memory and runs the layer once through the decode
// team to see that it is accepted. It then times that call in pairs with a ggml graph placed over
// the same weight bytes. Both sides take the same x, ids and w but write to separate outputs, so
// their last results can be compared after the timing. The matrices have to outlive the graph, its
// wrapped buffers and the team calls, which is why they live in main until it returns.
constexpr int kHidden = 2048, kWidth = 768, kExperts = 64, kTopK = 8;

// Page-aligned like a mapped weight file, so the graph can wrap it in place.
struct HostMatrix {
    // The deleter is std::free because the bytes come from aligned_alloc; delete would not match
    // that allocation.
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
    size_t size = 0;
    uint8_t* data() const { return bytes.get(); }
};

// Draws the whole matrix as floats, then quantizes it row by row into the result. The shared rng
// moves on with each call, so gate, up and down differ. cols must be a multiple of the type's
// block size, as quantized rows are made of whole blocks.
HostMatrix random_matrix(ggml_type type, int64_t cols, int64_t rows, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> v(size_t(cols * rows));
    for (float& x : v) x = u(rng);
    HostMatrix m;
    m.size = ggml_row_size(type, cols) * size_t(rows);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 5000
    // bytes become 2 pages, 8192. m.size keeps the exact byte count.
    m.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, (m.size + 4095) / 4096 * 4096)));
    ggml_quantize_chunk(type, v.data(), m.data(), 0, rows, cols, nullptr);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
    const ggml_type type = argc > 2 ? ggml_type(std::atoi(argv[2])) : GGML_TYPE_Q4_0;
    // The override has to come before the count is read, since that count also sets the threads of
    // the ggml graph.
    if (argc > 3) VXGgml_SetHostMoeThreads(std::atoi(argv[3]));
    const int threads = vxg::host_moe_default_thread_count();

    std::mt19937 rng(7);
    // Experts are stacked along the rows: 768 * 64 = 49152 rows of 2048 values, with expert e
    // starting at row 768 * e. The 3D tensors below read the same bytes with the expert as the
    // outermost dimension.
    HostMatrix gate = random_matrix(type, kHidden, int64_t(kWidth) * kExperts, rng);
    HostMatrix up = random_matrix(type, kHidden, int64_t(kWidth) * kExperts, rng);
    HostMatrix down = random_matrix(type, kWidth, int64_t(kHidden) * kExperts, rng);
    std::vector<float> x(kHidden), w(kTopK, 1.0f / kTopK), team_out(kHidden), graph_out(kHidden);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : x) v = u(rng);
    std::vector<int32_t> ids(kTopK);
    // Gives 3, 10, 17, 24, 31, 38, 45, 52: eight distinct experts spread over the stack.
    for (int k = 0; k < kTopK; ++k) ids[k] = (k * 7 + 3) % kExperts;

    vxg::HostMoeSegment s;
    s.gate = {gate.data(), uint32_t(type), kHidden, kWidth, gate.size};
    s.up = {up.data(), uint32_t(type), kHidden, kWidth, up.size};
    s.down = {down.data(), uint32_t(type), kWidth, kHidden, down.size};
    s.experts = kExperts, s.top_k = kTopK, s.rows = 1, s.decode_rows = true;
    s.hidden = kHidden, s.expert_width = kWidth;
    // This untimed run stops the program early if the team declines.
    if (!vxg::host_moe_decode_experts(s, x.data(), ids.data(), w.data(), team_out.data())) {
        std::fprintf(stderr, "the decode team declined the layer\n");
        return 1;
    }

    // The same layer as a plain graph over the same host memory.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    // The last field is no_alloc: the context holds tensor and graph metadata, and the data gets
    // its memory from the buffers below.
    ggml_init_params params{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* tg = ggml_new_tensor_3d(ctx, type, kHidden, kWidth, kExperts);
    ggml_tensor* tu = ggml_new_tensor_3d(ctx, type, kHidden, kWidth, kExperts);
    ggml_tensor* td = ggml_new_tensor_3d(ctx, type, kWidth, kHidden, kExperts);
    ggml_tensor* tx = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHidden, 1, 1);
    ggml_tensor* ti = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, kTopK, 1);
    ggml_tensor* tw = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, kTopK, 1);
    // The single x row is broadcast to the eight chosen experts, giving [768, 8, 1]. The down
    // product then has a separate input row for each expert.
    ggml_tensor* a = ggml_swiglu_split(ctx, ggml_mul_mat_id(ctx, tg, tx, ti), ggml_mul_mat_id(ctx, tu, tx, ti));
    ggml_tensor* z = ggml_mul(ctx, ggml_mul_mat_id(ctx, td, a, ti), tw);
    // ggml_sum_rows adds along the first dimension, so [2048, 8, 1] is turned to [8, 2048, 1]
    // first. The cont is needed because the permuted view is not contiguous along that dimension.
    ggml_tensor* sum = ggml_sum_rows(ctx, ggml_cont(ctx, ggml_permute(ctx, z, 1, 0, 2, 3)));
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, sum);
    std::vector<ggml_backend_buffer_t> wraps;
    for (auto [t, data, bytes] : {std::tuple{tg, gate.data(), gate.size}, std::tuple{tu, up.data(), up.size},
                                  std::tuple{td, down.data(), down.size}}) {
        ggml_backend_buffer_t b = ggml_backend_cpu_buffer_from_ptr(data, bytes);
        // Placing the weights must come before ggml_backend_alloc_ctx_tensors, which skips tensors
        // that already have data and would otherwise give these fresh, unfilled memory.
        ggml_backend_tensor_alloc(b, t, data);
        wraps.push_back(b);
    }
    ggml_backend_buffer_t rest = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // The inputs are set once, outside the timing. Tensors allocated this way do not share memory,
    // so a compute leaves them intact for the next run.
    ggml_backend_tensor_set(tx, x.data(), 0, x.size() * 4);
    ggml_backend_tensor_set(ti, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(tw, w.data(), 0, w.size() * 4);
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        iterations, [&] { return vxg::host_moe_decode_experts(s, x.data(), ids.data(), w.data(), team_out.data()); },
        [&] { return ggml_backend_graph_compute(cpu, graph) == GGML_STATUS_SUCCESS; });
    ggml_backend_tensor_get(sum, graph_out.data(), 0, graph_out.size() * 4);

    double diff = 0, mx = 0;
    for (int i = 0; i < kHidden; ++i) {
        diff = std::fmax(diff, std::fabs(team_out[i] - graph_out[i]));
        mx = std::fmax(mx, std::fabs(graph_out[i]));
    }
    char name[96], note[96];
    std::snprintf(name, sizeof(name), "host-MoE decode team %dx%d top-%d of %d %s", kHidden, kWidth, kTopK, kExperts,
                  ggml_type_name(type));
    std::snprintf(note, sizeof(note), "%d team threads, max |diff| %.2g of %.2g", threads, diff, mx);
    vxg_bench::print_row(name, 2, t, note);

    ggml_backend_buffer_free(rest);
    // These buffers wrap memory they do not own; the bytes themselves are freed by HostMatrix when
    // main returns.
    for (ggml_backend_buffer_t b : wraps) ggml_backend_buffer_free(b);
    ggml_free(ctx);
    ggml_backend_free(cpu);
    vxg::moe_ffn_host_release();
    return 0;
}

// Two timings of one Mamba2 layer of a mid-sized hybrid model:
// 1. VXGgml_NemotronMamba2DecodeF32 on a resident state against the same one-token graph
//    driven by hand (weights and state uploaded once; per token the row up, compute, the
//    output down), the two interleaved token by token.
// 2. VXGgml_NemotronMamba2BatchedStepF32 over 16 sequences of one token against the same
//    step with its heads run one after another.
// Usage: graphops_bench_mamba2 [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "graphops.h"
#include "runners/mamba2/mamba2_batched_step.h"
#include "runners/mamba2/mamba2_entry.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"

namespace {

// Generates one random layer and hands it to two benchmarks that share its weights. The decode
// benchmark gives the library call and the hand-driven graph separate recurrent states, while the
// batched one passes the same sequence records, states and output to both sides. The backend has
// to be ready before either runs, because the graph is built and its weights uploaded ahead of the
// timing.
constexpr int kHeads = 64, kHeadDim = 64, kState = 128, kGroups = 8, kConv = 4, kSeqs = 16;
constexpr int kInner = kHeads * kHeadDim;
// 4096 + 2 * 8 * 128 = 6144 channels pass through the convolution.
constexpr int kConvCh = kInner + 2 * kGroups * kState;
// One projected row packs 4096 + 6144 + 64 = 10304 floats.
constexpr int kWidth = kInner + kConvCh + kHeads;

// The seed is fixed and the generator shared, so the data depends on the order of the draws: an
// added or moved draw changes what follows it.
std::mt19937 g_rng(3);

std::vector<float> random_floats(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(g_rng);
    return v;
}

// The member initializers draw from g_rng in declaration order, so reordering the fields changes
// the values.
struct Layer {
    std::vector<float> conv_weight = random_floats(size_t(kConvCh) * kConv, -0.5f, 0.5f);  // [conv_ch][d_conv]
    std::vector<float> conv_bias = random_floats(kConvCh, -0.1f, 0.1f);
    std::vector<float> dt_bias = random_floats(kHeads, -1.0f, 0.0f);
    std::vector<float> A = random_floats(kHeads, -1.0f, -0.1f);
    std::vector<float> D = random_floats(kHeads, 0.5f, 1.5f);
    std::vector<float> norm = random_floats(kInner, 0.5f, 1.5f);
    // The pointers are borrowed from the vectors, so the Layer must outlive any use of the result.
    // The fields are filled by position.
    vxg_mamba2::Mamba2Weights weights() const {
        return {conv_weight.data(), conv_bias.data(), dt_bias.data(), A.data(), D.data(), norm.data()};
    }
};

void bench_decode(const Layer& l, int tokens, int backend) {
    const vxg_mamba2::Mamba2Dims dims{kInner, kState, kHeads, kHeadDim, kGroups, kConv};
    auto rows = random_floats(size_t(kWidth) * tokens, -1.0f, 1.0f);
    // A convolution of 4 taps needs the 3 previous inputs of each channel, so conv holds 6144 * 3
    // = 18432 floats; ssm holds 4096 * 128 = 524288. Both start at zero.
    std::vector<float> out(kInner), conv(size_t(kConvCh) * (kConv - 1), 0.0f), ssm(size_t(kInner) * kState, 0.0f);
    VXGgmlTensorView2DDesc p{rows.data(), 1, kWidth, kWidth, 1, kWidth * 4};
    VXGgmlTensorView2DDesc o{out.data(), 1, kInner, kInner, 1, kInner * 4};

    // The bare graph: the entry's own one-token graph, driven directly.
    const auto views = vxg_mamba2::mamba2_call_views(p, o, l.weights(), dims, 1e-5f);
    auto bare = vxg_mamba2::build_mamba2_entry(views.request(dims, 1e-5f, true, "bench"));
    if (!bare) {
        std::printf("bare graph: %s\n", VXGgml_GetLastError());
        return;
    }
    vxg_mamba2::upload_mamba2_weights(*bare, l.weights());
    // Uploaded once from the zeroed host arrays, before the library call has run on them. From
    // here the graph is not handed the host state again.
    vxg_mamba2::upload_mamba2_states(*bare, conv.data(), ssm.data());

    int token = 0;
    // The two closures are coupled: the first moves p.data to the next row and the second uploads
    // from that same p.data, so the library side has to run first in a pair for both to see the
    // same token.
    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        tokens,
        [&] {
            // The modulus keeps the row in range however many calls are made: with 50 tokens, the
            // 51st call reads row 0 again.
            p.data = rows.data() + size_t(token++ % tokens) * kWidth;
            return VXGgml_NemotronMamba2DecodeF32(1, &p, &o, conv.data(), int(conv.size()), ssm.data(), int(ssm.size()),
                                                  0, 1e-5f, 0, l.conv_weight.data(), l.conv_bias.data(),
                                                  l.dt_bias.data(), l.A.data(), l.D.data(), l.norm.data(), kInner,
                                                  kState, kHeads, kHeadDim, kGroups, kConv) == 1;
        },
        [&] {
            ggml_backend_tensor_set(bare->projected.base, p.data, 0, size_t(kWidth) * 4);
            if (vxg::graph_compute_checked(vxg::active_backend(), bare->graph) != GGML_STATUS_SUCCESS) return false;
            ggml_backend_tensor_get(bare->hidden_out.base, out.data(), 0, size_t(kInner) * 4);
            return true;
        });
    vxg_bench::print_row("Mamba2 decode, one resident layer", backend, t);
}

void bench_batched(const Layer& l, int rounds, int backend) {
    std::vector<float> tap_major(l.conv_weight.size());
    // Transposes the weight from [conv_ch][d_conv] to [d_conv][conv_ch], the layout given to the
    // batched step. Channel 2, tap 1 moves from index 2 * 4 + 1 = 9 to 1 * 6144 + 2 = 6146.
    for (int c = 0; c < kConvCh; ++c)
        for (int k = 0; k < kConv; ++k) tap_major[size_t(k) * kConvCh + c] = l.conv_weight[size_t(c) * kConv + k];
    auto rows = random_floats(size_t(kWidth) * kSeqs, -1.0f, 1.0f);
    std::vector<float> out(size_t(kInner) * kSeqs);
    std::vector<std::vector<float>> conv(kSeqs, std::vector<float>(size_t(kConvCh) * (kConv - 1), 0.0f));
    std::vector<std::vector<float>> ssm(kSeqs, std::vector<float>(size_t(kInner) * kState, 0.0f));
    std::vector<VXGgmlNemotronMamba2Seq> seqs;
    // The records keep raw pointers into conv and ssm, so those vectors must not be resized after
    // this. Each sequence has its own pair of state buffers.
    for (int s = 0; s < kSeqs; ++s) seqs.push_back({s, 1, 0, conv[s].data(), ssm[s].data()});

    // These fields must match the arguments of the entry call below, or the two sides would time
    // different work. The struct borrows its pointers from vectors that live until the function
    // returns.
    vxg_mamba2::BatchedStepArgs a;
    a.num_seqs = kSeqs, a.seqs = seqs.data(), a.projected = rows.data(), a.proj_stride = kWidth;
    a.dims = {kInner, kState, kHeads, kHeadDim, kGroups, kConv};
    a.eps = 1e-5f, a.conv_weight = tap_major.data(), a.conv_bias = l.conv_bias.data(), a.dt_bias = l.dt_bias.data();
    a.A = l.A.data(), a.D = l.D.data(), a.norm_weight = l.norm.data(), a.out = out.data();

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        rounds,
        [&] {
            return VXGgml_NemotronMamba2BatchedStepF32(kSeqs, seqs.data(), nullptr, rows.data(), kWidth, kInner, kState,
                                                       kHeads, 1e-5f, kHeadDim, kGroups, kConv, tap_major.data(),
                                                       l.conv_bias.data(), l.dt_bias.data(), l.A.data(), l.D.data(),
                                                       l.norm.data(), out.data()) == 1;
        },
        [&] {
            // The head runner is passed in, and this one takes the heads in turn. States are not
            // reset between runs on either side.
            vxg_mamba2::run_batched_step(a, vxg_mamba2::run_heads_serially);
            return true;
        });
    // Here the second side is the same step over heads in series, not a ggml graph.
    vxg_bench::print_row("Mamba2 batched step, 16 seqs (vs serial)", backend, t, "bare = serial loop over heads");
}

}  // namespace

int main(int argc, char** argv) {
    const int backend = argc > 1 ? std::atoi(argv[1]) : 2;
    // At least 1, because the count sizes the row buffer and is the divisor that wraps the token
    // index. Text that is not a number reads as 0 and becomes 1.
    const int tokens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    if (!vxg::ensure_backend(backend)) {
        std::printf("no backend: %s\n", VXGgml_GetLastError());
        return 1;
    }
    // Built once and kept to the end of main, since both benchmarks hold pointers into it. The
    // token count also serves as the number of batched rounds.
    const Layer l;
    bench_decode(l, tokens, backend);
    bench_batched(l, tokens, backend);
    return 0;
}

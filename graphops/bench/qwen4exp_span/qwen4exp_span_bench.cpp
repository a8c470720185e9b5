// Time of VXGgml_Qwen4ExpTokenSpan over a random hybrid model (three GDN layers and one
// attention layer over half caches, mixture-of-experts feed-forward blocks with a shared
// expert, two residual streams, Q8_0 matrices, the output head), one row per call and 64
// rows per call, interleaved with the same layers as one ggml graph per row count built
// and bound once over the whole cache, whose only per-call work is its inputs. Also the
// weight bytes a token reads (the chosen experts only) against the read bandwidth.
// Usage: graphops_bench_qwen4exp_span [backend type: 2 CPU (default), 1 Metal] [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "bench/support/q4e_bench_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"

namespace {

using vxg::q4e::Q4eBinder;
using M = vxg_bench::Q4eBenchModel;
using Records = M::Sequence;

constexpr int kLayers = M::kLayers, kH = M::kH, kN = M::kN, kM = M::kM, kE = M::kE, kK = M::kK, kF = M::kF,
              kS = M::kS, kHk = M::kHk, kHv = M::kHv, kDk = M::kDk, kC = M::kC, kD = M::kD, kHq = M::kHq,
              kHkv = M::kHkv, kRot = M::kRot, kR = M::kR, kVocab = M::kVocab, kChannels = M::kChannels,
              kHN = M::kHN;
constexpr float kEps = M::kEps;

std::mt19937 g_rng(1);

// The same layers as one graph of T rows over the whole cache (rows past the span
// masked), with the states as graph tensors written back by copies.
class BareSpan {
public:
    BareSpan(const M& m, const Records& r, int T) : T_(T) {
        ggml_context* ctx = g_.ctx();
        Q4eBinder b;
        x_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kHN, T);
        mask_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kR, T);
        pos_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
        rows_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T);
        std::vector<ggml_tensor*> roots;
        ggml_tensor* h = x_;
        for (int l = 0; l < kLayers; ++l) {
            if (m.kinds()[size_t(l)] == 0) {
                const vxg::q4e::Q4eAttnGeometry geo{kH,   kN,   kM,   T,       kD,        kHq,  kHkv, kR,
                                                    kR,   kRot, M::kRopeBase, M::kRopeScale, M::kAttnScale, kEps, true};
                h = vxg::q4e::q4e_nodes_attn(ctx, b, r.attn[size_t(l)], h, mask_, pos_, rows_, geo, nullptr);
            } else {
                ggml_tensor* conv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kC - 1, kChannels, 1);
                ggml_tensor* delta = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kDk, kDk, kHv, 1);
                vxg::q4e::Q4eGdnWriteback wb;
                h = vxg::q4e::q4e_nodes_gdn(ctx, b, r.gdn[size_t(l)], h, conv, delta, kH, kN, kM, T, kDk, kDk, kHk,
                                            kHv, kC, kEps, wb);
                states_.push_back(conv);
                states_.push_back(delta);
                roots.push_back(ggml_cpy(ctx, wb.conv_state, conv));
                roots.push_back(ggml_cpy(ctx, wb.delta_state, delta));
            }
            h = vxg::q4e::q4e_nodes_ffn(ctx, b, r.ffn[size_t(l)], h, kH, kN, kM, T, kE, kK, kF, kS, kEps);
        }
        ggml_tensor* last = T == 1 ? h : ggml_cont(ctx, ggml_view_2d(ctx, h, kHN, 1, h->nb[1], size_t(T - 1) * h->nb[1]));
        out_ = vxg::q4e::q4e_nodes_head(ctx, b, m.head(), last, kH, kN, kM, 1, kEps);
        // Three GDN layers: their six state copies hang off the graph beside the logits.
        g_.finish({out_, roots[0], roots[1], roots[2], roots[3], roots[4], roots[5]});
        ok_ = b.flush();
        for (ggml_tensor* t : states_) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
        pins_ = scope_.take();
    }
    ~BareSpan() { pins_.release(); }
    bool ok() const { return ok_; }

    bool step(const std::vector<float>& hidden, std::vector<float>& logits, int start) {
        std::vector<int32_t> pos(static_cast<size_t>(T_));
        std::vector<int64_t> rows(static_cast<size_t>(T_));
        vxg::q4e::q4e_set_attn_indices(pos.data(), T_, rows.data(), T_, start, nullptr);
        const std::vector<uint16_t> mask = vxg_bench::causal_mask(T_, kR, start);
        vxg_bench::BareGraph::set(x_, hidden.data());
        vxg_bench::BareGraph::set(mask_, mask.data());
        vxg_bench::BareGraph::set(pos_, pos.data());
        vxg_bench::BareGraph::set(rows_, rows.data());
        if (!g_.compute()) return false;
        vxg_bench::BareGraph::get(out_, logits.data());
        return true;
    }

private:
    int T_;
    vxg::CachePinScope scope_;
    vxg_bench::BareGraph g_;
    ggml_tensor *x_, *mask_, *pos_, *rows_, *out_ = nullptr;
    vxg::CachePins pins_;
    std::vector<ggml_tensor*> states_;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    const int pairs = std::clamp(argc > 2 ? std::atoi(argv[2]) : 16, 1, 64);
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    M m(g_rng);
    vxg_bench::BandwidthProbe probe(vxg_bench::compute_threads());
    vxg_bench::print_header();
    for (int T : {1, 64}) {
        // Rows of one sequence per side: the library's and the bare graph's.
        const int calls = std::min(pairs, vxg_bench::probed_pairs_within((kR - 1) / T));
        Records lib = m.sequence(), bare_records = m.sequence();
        BareSpan bare(m, bare_records, T);
        if (!bare.ok()) {
            std::fprintf(stderr, "bare graph failed\n");
            return 1;
        }
        const std::vector<float> x = vxg_bench::random_floats(g_rng, size_t(kHN) * T, 0.0f, 1.0f);
        std::vector<float> h, logits(kVocab);
        int p_lib = 0, p_bare = 0;
        const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
            calls,
            [&] {
                h = x;
                const int ok = m.span(lib, h.data(), logits.data(), T, p_lib);
                p_lib += T;
                return ok == 1;
            },
            [&] {
                const bool ok = bare.step(x, logits, p_bare);
                p_bare += T;
                return ok;
            },
            &probe);
        VXGgml_Qwen4ExpResetFfnCache();
        if (!t.ok) {
            std::fprintf(stderr, "span failed: %s\n", VXGgml_GetLastError());
            return 1;
        }
        // 64 rows read every expert: the whole model once per call.
        const double per_call = T == 1 ? m.bytes_per_token() : m.bytes_total();
        vxg_bench::print_row(T == 1 ? "Qwen4 experimental span, 1 row (per call)" : "Qwen4 experimental span, 64 rows (per call)",
                             type, t, vxg_bench::bandwidth_note(per_call / T, t.library_seconds / T, t.bandwidth, "token"));
    }
    return 0;
}

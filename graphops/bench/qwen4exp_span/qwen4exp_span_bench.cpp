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
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bare_graph.h"
#include "bench/support/bench_data.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"

namespace {

using vxg::q4e::Q4eBinder;

constexpr int kLayers = 4, kH = 1024, kN = 2, kM = 32, kE = 16, kK = 4, kF = 256, kS = 512;
constexpr int kHk = 4, kHv = 8, kDk = 128, kC = 4, kD = 128, kHq = 8, kHkv = 2, kRot = 64, kR = 1024, kVocab = 8192;
constexpr int kChannels = 2 * kHk * kDk + kHv * kDk, kHN = kH * kN;
constexpr ggml_type kType = GGML_TYPE_Q8_0;
constexpr float kEps = 1e-6f;

std::mt19937 g_rng(1);

struct Records {
    std::vector<VXGgmlQwen4ExpFfnArgs> ffn;
    std::vector<VXGgmlQwen4ExpGdnArgs> gdn;
    std::vector<VXGgmlQwen4ExpAttnArgs> attn;
};

struct Model {
    std::vector<vxg_bench::AlignedBytes> mem;
    std::vector<VXGgmlQwen4ExpFfnArgs> ffn = std::vector<VXGgmlQwen4ExpFfnArgs>(kLayers);
    std::vector<VXGgmlQwen4ExpGdnArgs> gdn = std::vector<VXGgmlQwen4ExpGdnArgs>(kLayers);
    std::vector<VXGgmlQwen4ExpAttnArgs> attn = std::vector<VXGgmlQwen4ExpAttnArgs>(kLayers);
    std::vector<uint8_t> kinds = {1, 1, 1, 0};
    VXGgmlQwen4ExpHeadArgs head{};
    double bytes_per_token = 0, bytes_total = 0;

    void* keep(const void* src, size_t n) {
        mem.emplace_back(src, n);
        return mem.back().data();
    }
    const float* floats(int64_t n, float b, float scale) {
        const std::vector<float> f = vxg_bench::random_floats(g_rng, size_t(n), b, scale);
        return static_cast<const float*>(keep(f.data(), f.size() * 4));
    }
    // ne1 rows of ne0 (times experts); a token reads the share read of it.
    const void* matrix(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes, double read = 1.0) {
        const std::vector<uint8_t> b = vxg_bench::random_weight(g_rng, kType, ne0, ne1, 0.02f);
        type = kType;
        bytes = b.size();
        bytes_per_token += read * double(b.size());
        bytes_total += double(b.size());
        return keep(b.data(), b.size());
    }

    Model() {
        for (int l = 0; l < kLayers; ++l) {
            VXGgmlQwen4ExpFfnArgs& f = ffn[size_t(l)];
            f.ffn_norm = floats(kHN, 1.0f, 0.1f);
            f.mix_in = matrix(kHN, kM, f.mix_in_type, f.mix_in_bytes);
            f.mix_out = matrix(kM, kHN, f.mix_out_type, f.mix_out_bytes);
            f.stream_gate = matrix(kHN, kN, f.stream_gate_type, f.stream_gate_bytes);
            f.router = matrix(kH, kE, f.router_type, f.router_bytes);
            const double used = double(kK) / kE;
            f.expert_gate = matrix(kH, int64_t(kF) * kE, f.expert_gate_type, f.expert_gate_bytes, used);
            f.expert_up = matrix(kH, int64_t(kF) * kE, f.expert_up_type, f.expert_up_bytes, used);
            f.expert_down = matrix(kF, int64_t(kH) * kE, f.expert_down_type, f.expert_down_bytes, used);
            f.shared_gate_vec = floats(kH, 0.0f, 0.1f);
            f.shared_gate = matrix(kH, kS, f.shared_gate_type, f.shared_gate_bytes);
            f.shared_up = matrix(kH, kS, f.shared_up_type, f.shared_up_bytes);
            f.shared_down = matrix(kS, kH, f.shared_down_type, f.shared_down_bytes);
            if (kinds[size_t(l)] == 0) {
                VXGgmlQwen4ExpAttnArgs& a = attn[size_t(l)];
                a.attn_norm = floats(kHN, 1.0f, 0.1f);
                a.mix_in = matrix(kHN, kM, a.mix_in_type, a.mix_in_bytes);
                a.mix_out = matrix(kM, kHN, a.mix_out_type, a.mix_out_bytes);
                a.stream_gate = matrix(kHN, kN, a.stream_gate_type, a.stream_gate_bytes);
                a.query_gate = matrix(kH, 2 * kHq * kD, a.query_gate_type, a.query_gate_bytes);
                a.key = matrix(kH, kHkv * kD, a.key_type, a.key_bytes);
                a.value = matrix(kH, kHkv * kD, a.value_type, a.value_bytes);
                a.output = matrix(kHq * kD, kH, a.output_type, a.output_bytes);
                a.q_norm = floats(kD, 1.0f, 0.1f);
                a.k_norm = floats(kD, 1.0f, 0.1f);
                a.cache_type = 1;
            } else {
                VXGgmlQwen4ExpGdnArgs& g = gdn[size_t(l)];
                g.gdn_norm = floats(kHN, 1.0f, 0.1f);
                g.mix_in = matrix(kHN, kM, g.mix_in_type, g.mix_in_bytes);
                g.mix_out = matrix(kM, kHN, g.mix_out_type, g.mix_out_bytes);
                g.stream_gate = matrix(kHN, kN, g.stream_gate_type, g.stream_gate_bytes);
                g.qkv = matrix(kH, kChannels, g.qkv_type, g.qkv_bytes);
                g.z = matrix(kH, kHv * kDk, g.z_type, g.z_bytes);
                g.beta = matrix(kH, kHv, g.beta_type, g.beta_bytes);
                g.alpha = matrix(kH, kHv, g.alpha_type, g.alpha_bytes);
                g.conv_weight = floats(int64_t(kC) * kChannels, 0.0f, 0.3f);
                g.dt_bias = floats(kHv, 0.0f, 0.5f);
                g.decay = floats(kHv, -1.0f, 0.5f);
                g.out_norm = floats(kDk, 1.0f, 0.1f);
                g.out_proj = matrix(kHv * kDk, kH, g.out_proj_type, g.out_proj_bytes);
            }
        }
        head.head_norm = floats(kHN, 1.0f, 0.1f);
        head.mix_in = matrix(kHN, kM, head.mix_in_type, head.mix_in_bytes);
        head.mix_out = matrix(kM, kHN, head.mix_out_type, head.mix_out_bytes);
        head.output = matrix(kH, kVocab, head.output_type, head.output_bytes);
        head.vocabulary = kVocab;
    }

    // The records over caches and states of their own, so that each side advances its own
    // sequence.
    Records sequence() {
        Records r{ffn, gdn, attn};
        for (int l = 0; l < kLayers; ++l) {
            if (kinds[size_t(l)] == 0) {
                VXGgmlQwen4ExpAttnArgs& a = r.attn[size_t(l)];
                a.cache_bytes = uint64_t(kD) * kR * kHkv * 2;
                a.key_cache = keep(nullptr, a.cache_bytes);
                a.value_cache = keep(nullptr, a.cache_bytes);
            } else {
                VXGgmlQwen4ExpGdnArgs& g = r.gdn[size_t(l)];
                g.conv_state = static_cast<float*>(keep(nullptr, size_t(kC - 1) * kChannels * 4));
                g.delta_state = static_cast<float*>(keep(nullptr, size_t(kDk) * kDk * kHv * 4));
            }
        }
        return r;
    }
};

std::vector<uint16_t> causal_mask(int T, int L, int start) {
    std::vector<uint16_t> m(size_t(T) * L);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < L; ++j) m[size_t(t) * L + j] = ggml_fp32_to_fp16(j <= start + t ? 0.0f : -INFINITY);
    return m;
}

int library_span(Model& m, Records& r, std::vector<float>& hidden, std::vector<float>& logits, int T, int start) {
    const int L = std::min((start + T + 255) / 256 * 256, kR);
    const std::vector<uint16_t> mask = causal_mask(T, L, start);
    return VXGgml_Qwen4ExpTokenSpan(r.ffn.data(), r.gdn.data(), r.attn.data(), m.kinds.data(), 0, kLayers,
                                    hidden.data(), mask.data(), kH, kN, kM, T, kDk, kDk, kHk, kHv, kC, kD, kHq, kHkv,
                                    kR, start + T, start, kRot, 10000.0f, 1.0f, 0.088388f, kE, kK, kF, kS, kEps,
                                    T == 1 ? 0 : 1, &m.head, logits.data(), nullptr, 0, nullptr, nullptr, nullptr, -1,
                                    -1, nullptr, 1, nullptr, nullptr, 0);
}

// The same layers as one graph of T rows over the whole cache (rows past the span
// masked), with the states as graph tensors written back by copies.
class BareSpan {
public:
    BareSpan(const Model& m, const Records& r, int T) : T_(T) {
        ggml_context* ctx = g_.ctx();
        Q4eBinder b;
        x_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kHN, T);
        mask_ = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kR, T);
        pos_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
        rows_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T);
        std::vector<ggml_tensor*> roots;
        ggml_tensor* h = x_;
        for (int l = 0; l < kLayers; ++l) {
            if (m.kinds[size_t(l)] == 0) {
                const vxg::q4e::Q4eAttnGeometry geo{kH,   kN,   kM,   T,       kD,        kHq,  kHkv, kR,
                                                    kR,   kRot, 10000.0f, 1.0f, 0.088388f, kEps, true};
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
        out_ = vxg::q4e::q4e_nodes_head(ctx, b, m.head, last, kH, kN, kM, 1, kEps);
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
        const std::vector<uint16_t> mask = causal_mask(T_, kR, start);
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
    Model m;
    vxg_bench::print_header();
    for (int T : {1, 64}) {
        // Rows of one sequence per side: the library's and the bare graph's.
        const int calls = std::min(pairs, (kR - 1) / T - 1);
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
                const int ok = library_span(m, lib, h, logits, T, p_lib);
                p_lib += T;
                return ok == 1;
            },
            [&] {
                const bool ok = bare.step(x, logits, p_bare);
                p_bare += T;
                return ok;
            });
        VXGgml_Qwen4ExpResetFfnCache();
        if (!t.ok) {
            std::fprintf(stderr, "span failed: %s\n", VXGgml_GetLastError());
            return 1;
        }
        // 64 rows read every expert: the whole model once per call.
        const double per_call = T == 1 ? m.bytes_per_token : m.bytes_total;
        vxg_bench::print_row(T == 1 ? "Qwen4 experimental span, 1 row (per call)" : "Qwen4 experimental span, 64 rows (per call)",
                             type, t, vxg_bench::bandwidth_note(per_call / T, t.library_seconds / T));
    }
    return 0;
}

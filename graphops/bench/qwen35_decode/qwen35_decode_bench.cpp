// Decode time of VXGgml_Qwen35ModelDecode over a random hybrid model (three delta-net
// layers and one attention layer, mixture-of-experts feed-forward blocks with a shared
// expert, Q8_0 matrices), interleaved token by token with the same model as one ggml
// graph built once over a masked window of the whole cache, whose only per-token work is
// its inputs. Also the weight bytes each token reads (the selected experts only) against
// the machine's read bandwidth, the floor of any single-token decode.
// Usage: graphops_bench_qwen35_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen35/qwen35_decode_graph.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"

namespace {

using vxg_q35::Q35DecodeArgs;

constexpr int kLayers = 4, kEmbd = 2048, kHeads = 16, kKvHeads = 2, kHeadDim = 128, kRows = 512, kRot = 64;
constexpr int kConv = 4, kHeadK = 128, kKHeads = 8, kVHeads = 16;
constexpr int kExperts = 16, kUsed = 4, kFfExp = 256, kFfShared = 512, kVocab = 16384;
constexpr ggml_type kType = GGML_TYPE_Q8_0;
constexpr int64_t kConvChannels = 2 * kKHeads * kHeadK + kVHeads * kHeadK, kDeltaOut = kVHeads * kHeadK;

std::mt19937 g_rng(1);

// The weights once; caches and states per copy, so the library and the bare graph each
// advance their own sequence.
struct Model {
    vxg_bench::HostStore store{g_rng};
    std::vector<VXGgmlQwen35LayerDesc> base;
    const void* head = nullptr;
    uint64_t head_bytes = 0;
    const float* out_norm = nullptr;
    double bytes_per_token = 0;

    void* keep(const void* src, size_t n) { return store.keep(src, n); }
    const float* floats(int64_t n, float b, float scale) { return store.floats(n, b, scale); }
    // A matrix of ne1 rows of ne0; the share of it a token reads goes to the byte count.
    const void* matrix(int64_t ne0, int64_t ne1, int32_t& type, VXGgmlQwen35Shape& shape, double read = 1.0) {
        size_t bytes = 0;
        const void* p = store.weight(kType, ne0, ne1, bytes);
        type = kType;
        shape = {ne0, ne1, bytes};
        bytes_per_token += read * double(bytes);
        return p;
    }
    const void* experts(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes) {
        VXGgmlQwen35Shape s{};
        const void* p = matrix(ne0, ne1 * kExperts, type, s, double(kUsed) / kExperts);
        bytes = s.bytes;
        return p;
    }

    Model() {
        base.resize(kLayers);
        for (int l = 0; l < kLayers; ++l) {
            VXGgmlQwen35LayerDesc& d = base[size_t(l)];
            std::memset(&d, 0, sizeof d);
            d.struct_size = sizeof d;
            d.kind = l == kLayers - 1 ? 0 : 1;
            d.is_moe = 1;
            d.attn_norm = floats(kEmbd, 1.0f, 0.1f);
            d.post_attn_norm = floats(kEmbd, 1.0f, 0.1f);
            if (d.kind == 0) {
                d.has_separate_kv = 1;
                d.wq = matrix(kEmbd, 2 * kHeads * kHeadDim, d.wq_type, d.wq_shape);
                d.wk = matrix(kEmbd, kKvHeads * kHeadDim, d.wk_type, d.wk_shape);
                d.wv = matrix(kEmbd, kKvHeads * kHeadDim, d.wv_type, d.wv_shape);
                d.wo = matrix(kHeads * kHeadDim, kEmbd, d.wo_type, d.wo_shape);
                d.q_norm = floats(kHeadDim, 1.0f, 0.1f);
                d.k_norm = floats(kHeadDim, 1.0f, 0.1f);
            } else {
                d.ssm_in_qkv = matrix(kEmbd, kConvChannels, d.ssm_in_qkv_type, d.ssm_in_qkv_shape);
                d.ssm_in_z = matrix(kEmbd, kDeltaOut, d.ssm_in_z_type, d.ssm_in_z_shape);
                d.ssm_in_beta = matrix(kEmbd, kVHeads, d.ssm_in_beta_type, d.ssm_in_beta_shape);
                d.ssm_in_alpha = matrix(kEmbd, kVHeads, d.ssm_in_alpha_type, d.ssm_in_alpha_shape);
                d.ssm_conv1d = floats(kConv * kConvChannels, 0.0f, 0.3f);
                d.ssm_dt_bias = floats(kVHeads, 0.0f, 0.5f);
                d.ssm_a = floats(kVHeads, -1.0f, 0.5f);
                d.ssm_norm = floats(kHeadK, 1.0f, 0.1f);
                d.ssm_out = matrix(kDeltaOut, kEmbd, d.ssm_out_type, d.ssm_out_shape);
            }
            d.ffn_gate_inp = matrix(kEmbd, kExperts, d.ffn_gate_inp_type, d.ffn_gate_inp_shape);
            d.ffn_gate_exps = experts(kEmbd, kFfExp, d.ffn_gate_exps_type, d.ffn_gate_exps_bytes);
            d.ffn_up_exps = experts(kEmbd, kFfExp, d.ffn_up_exps_type, d.ffn_up_exps_bytes);
            d.ffn_down_exps = experts(kFfExp, kEmbd, d.ffn_down_exps_type, d.ffn_down_exps_bytes);
            d.ffn_gate_shexp = matrix(kEmbd, kFfShared, d.ffn_gate_shexp_type, d.ffn_gate_shexp_shape);
            d.ffn_up_shexp = matrix(kEmbd, kFfShared, d.ffn_up_shexp_type, d.ffn_up_shexp_shape);
            d.ffn_down_shexp = matrix(kFfShared, kEmbd, d.ffn_down_shexp_type, d.ffn_down_shexp_shape);
            d.ffn_gate_inp_shexp = floats(kEmbd, 0.0f, 0.1f);
        }
        int32_t type = 0;
        VXGgmlQwen35Shape s{};
        head = matrix(kEmbd, kVocab, type, s);
        head_bytes = s.bytes;
        out_norm = floats(kEmbd, 1.0f, 0.1f);
    }

    // The records over fresh caches and states of their own.
    std::vector<VXGgmlQwen35LayerDesc> sequence() {
        std::vector<VXGgmlQwen35LayerDesc> r = base;
        for (VXGgmlQwen35LayerDesc& d : r) {
            if (d.kind == 0) {
                const size_t bytes = size_t(kHeadDim) * kRows * kKvHeads * 2;
                d.k_cache = keep(nullptr, bytes);
                d.v_cache = keep(nullptr, bytes);
            } else {
                d.conv_state = static_cast<float*>(keep(nullptr, size_t(kConv - 1) * kConvChannels * 4));
                d.ssm_state = static_cast<float*>(keep(nullptr, size_t(kHeadK) * kHeadK * kVHeads * 4));
            }
        }
        return r;
    }
};

Q35DecodeArgs decode_args(const Model& m, const std::vector<VXGgmlQwen35LayerDesc>& r, float* hidden, float* logits,
                          int position) {
    Q35DecodeArgs a;
    a.layers = r.data();
    a.n_layers = kLayers;
    a.hidden = hidden;
    a.n_embd = kEmbd;
    a.position = position;
    a.n_heads = kHeads;
    a.n_kv_heads = kKvHeads;
    a.head_dim = kHeadDim;
    a.kv_rows = kRows;
    a.n_rot = kRot;
    a.rope_mode = 2;
    a.kv_type = GGML_TYPE_F16;
    a.d_conv = kConv;
    a.head_k_dim = a.head_v_dim = kHeadK;
    a.n_k_heads = kKHeads;
    a.n_v_heads = kVHeads;
    a.eps = 1e-6f;
    a.freq_base = 10000000.0f;
    a.freq_scale = 1.0f;
    a.n_expert = kExperts;
    a.n_expert_used = kUsed;
    a.n_ff_exp = kFfExp;
    a.norm_topk = 1;
    a.logits = logits;
    a.n_vocab = kVocab;
    a.lm_head = m.head;
    a.lm_head_type = kType;
    a.lm_head_ne0 = kEmbd;
    a.lm_head_ne1 = kVocab;
    a.lm_head_bytes = int64_t(m.head_bytes);
    a.output_norm = m.out_norm;
    return a;
}

int library_decode(const Q35DecodeArgs& a) {
    return VXGgml_Qwen35ModelDecode(
        a.layers, a.n_layers, 0, a.hidden, a.n_embd, a.position, 0, a.n_heads, a.n_kv_heads, a.head_dim, a.kv_rows,
        a.n_rot, a.rope_mode, a.kv_type, a.d_conv, a.head_k_dim, a.head_v_dim, a.n_k_heads, a.n_v_heads, a.eps,
        a.freq_base, a.freq_scale, a.n_expert, a.n_expert_used, a.n_ff_exp, 0, a.norm_topk, a.expert_weights_scale,
        a.logits, a.n_vocab, a.lm_head, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes, a.output_norm,
        0, nullptr);
}

// The same model as one graph over the whole cache (rows past the token masked), built
// and bound once; a token sets the hidden vector, the position, the row and the mask.
class BareDecode {
public:
    BareDecode(const Model& m, std::vector<VXGgmlQwen35LayerDesc> records) : m_(m), records_(std::move(records)) {
        std::vector<float> h(kEmbd), logits(kVocab);
        const Q35DecodeArgs a = decode_args(m_, records_, h.data(), logits.data(), 0);
        vxg_q35::Q35BuildMode mode;
        mode.backend_type = vxg::kBackendCuda;  // rows written at an index input: one graph for every position
        mode.kept = true;
        mode.window = kRows;
        mode.n_local_experts = kExperts;
        ctx_ = ggml_init({size_t(32) << 20, nullptr, true});
        ok_ = build_q35_decode_graph(ctx_, a, mode, g_) == 1;
        if (!ok_) return;
        vxg::CachePinScope scope;
        vxg::HostBindContext bc;
        vxg_q35::bind_q35_decode_graph(bc, a, g_, false);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
        ok_ = buffer_ && vxg::perform_host_uploads(bc);
        owned_ = std::move(bc.buffers);
        pins_ = scope.take();
    }
    ~BareDecode() {
        if (buffer_) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        owned_.clear();
        pins_.release();
    }
    bool ok() const { return ok_; }

    bool step(std::vector<float>& hidden, std::vector<float>& logits, int position) {
        const int32_t pos = position;
        const int64_t row = position;
        vxg::fill_flash_attn_mask(mask_, kRows, position + 1);
        ggml_backend_tensor_set(g_.x, hidden.data(), 0, ggml_nbytes(g_.x));
        ggml_backend_tensor_set(g_.pos, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g_.row, &row, 0, sizeof row);
        ggml_backend_tensor_set(g_.mask, mask_.data(), 0, mask_.size() * sizeof(uint16_t));
        if (ggml_backend_graph_compute(vxg::active_backend(), g_.graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g_.out, logits.data(), 0, ggml_nbytes(g_.out));
        return true;
    }

private:
    const Model& m_;
    std::vector<VXGgmlQwen35LayerDesc> records_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    vxg_q35::Q35DecodeGraph g_;
    std::vector<vxg::BufferHandle> owned_;
    vxg::CachePins pins_;
    std::vector<uint16_t> mask_;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 32, kRows / 2 - 2, run)) return 1;
    Model m;
    const std::vector<VXGgmlQwen35LayerDesc> lib_records = m.sequence();
    BareDecode bare(m, m.sequence());
    if (!bare.ok()) {
        std::fprintf(stderr, "bare graph failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    const std::vector<float> x = vxg_bench::random_floats(g_rng, kEmbd, 0.0f, 1.0f);
    std::vector<float> h(kEmbd), logits(kVocab);
    const vxg_bench::PairedTiming t = vxg_bench::time_decode_positions(
        run.count, x, h,
        [&](int p) { return library_decode(decode_args(m, lib_records, h.data(), logits.data(), p)) == 1; },
        [&](int p) { return bare.step(h, logits, p); });
    VXGgml_Qwen35ResetDecodeCache();
    if (!vxg_bench::decode_timed(t)) return 1;
    vxg_bench::print_row("Qwen 3.5 model decode (per token)", run.backend_type, t,
                         vxg_bench::bandwidth_note(m.bytes_per_token, t.library_seconds));
    return 0;
}

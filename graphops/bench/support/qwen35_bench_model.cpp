/*
 * Makes a small random hybrid model and the arguments of a single-token decode over it. The
 * constructor writes one descriptor per layer into base_, with matrix and experts filling in
 * types, shapes and sizes while adding up the weight bytes. sequence copies the descriptors and
 * gives them caches and states, and decode_args wraps such a copy with the geometry, head and
 * output norm. Nothing here runs the decode: the caller does, and passes the next position each
 * time.
 */
#include "bench/support/qwen35_bench_model.h"

#include <cmath>
#include <cstring>

namespace vxg_bench {

Qwen35BenchModel::Qwen35BenchModel(std::mt19937& rng) : store_(rng) {
    base_.resize(kLayers);
    for (int l = 0; l < kLayers; ++l) {
        VXGgmlQwen35LayerDesc& d = base_[size_t(l)];
        // Clearing comes first, as it would wipe struct_size and kind otherwise. It also leaves
        // the fields of the other layer kind, and the caches and states that sequence fills later,
        // at null or zero.
        std::memset(&d, 0, sizeof d);
        d.struct_size = sizeof d;
        // Only the last layer is attention (0); the ones before it are delta-net layers (1).
        // sequence branches on this same field.
        d.kind = l == kLayers - 1 ? 0 : 1;
        d.is_moe = 1;
        d.attn_norm = store_.floats(kEmbd, 1.0f, 0.1f);
        d.post_attn_norm = store_.floats(kEmbd, 1.0f, 0.1f);
        if (d.kind == 0) {
            d.has_separate_kv = 1;
            // Twice as wide as the kHeads * kHeadDim = 2048 values that wo takes in; the keys and
            // values need only 2 * 128 = 256 each.
            d.wq = matrix(kEmbd, 2 * kHeads * kHeadDim, d.wq_type, d.wq_shape);
            d.wk = matrix(kEmbd, kKvHeads * kHeadDim, d.wk_type, d.wk_shape);
            d.wv = matrix(kEmbd, kKvHeads * kHeadDim, d.wv_type, d.wv_shape);
            d.wo = matrix(kHeads * kHeadDim, kEmbd, d.wo_type, d.wo_shape);
            d.q_norm = store_.floats(kHeadDim, 1.0f, 0.1f);
            d.k_norm = store_.floats(kHeadDim, 1.0f, 0.1f);
        } else {
            d.ssm_in_qkv = matrix(kEmbd, kConvChannels, d.ssm_in_qkv_type, d.ssm_in_qkv_shape);
            d.ssm_in_z = matrix(kEmbd, kDeltaOut, d.ssm_in_z_type, d.ssm_in_z_shape);
            d.ssm_in_beta = matrix(kEmbd, kVHeads, d.ssm_in_beta_type, d.ssm_in_beta_shape);
            d.ssm_in_alpha = matrix(kEmbd, kVHeads, d.ssm_in_alpha_type, d.ssm_in_alpha_shape);
            // A plain float kernel of kConv taps per channel. Like the norms and the other vectors
            // made by floats, it is left out of the byte totals.
            d.ssm_conv1d = store_.floats(kConv * kConvChannels, 0.0f, 0.3f);
            d.ssm_dt_bias = store_.floats(kVHeads, 0.0f, 0.5f);
            d.ssm_a = store_.floats(kVHeads, -1.0f, 0.5f);
            d.ssm_norm = store_.floats(kHeadK, 1.0f, 0.1f);
            d.ssm_out = matrix(kDeltaOut, kEmbd, d.ssm_out_type, d.ssm_out_shape);
        }
        d.ffn_gate_inp = matrix(kEmbd, kExperts, d.ffn_gate_inp_type, d.ffn_gate_inp_shape);
        d.ffn_gate_exps = experts(kEmbd, kFfExp, d.ffn_gate_exps_type, d.ffn_gate_exps_bytes);
        d.ffn_up_exps = experts(kEmbd, kFfExp, d.ffn_up_exps_type, d.ffn_up_exps_bytes);
        d.ffn_down_exps = experts(kFfExp, kEmbd, d.ffn_down_exps_type, d.ffn_down_exps_bytes);
        d.ffn_gate_shexp = matrix(kEmbd, kFfShared, d.ffn_gate_shexp_type, d.ffn_gate_shexp_shape);
        d.ffn_up_shexp = matrix(kEmbd, kFfShared, d.ffn_up_shexp_type, d.ffn_up_shexp_shape);
        d.ffn_down_shexp = matrix(kFfShared, kEmbd, d.ffn_down_shexp_type, d.ffn_down_shexp_shape);
        d.ffn_gate_inp_shexp = store_.floats(kEmbd, 0.0f, 0.1f);
    }
    int32_t type = 0;
    VXGgmlQwen35Shape s{};
    // The head is booked as dense weight because every token reads all of it. The type written
    // here is dropped, since decode_args passes kType itself.
    head_ = matrix(kEmbd, kVocab, type, s);
    head_bytes_ = s.bytes;
    out_norm_ = store_.floats(kEmbd, 1.0f, 0.1f);
}

// Fills the record's type and shape and adds the size to the dense or expert total. The totals
// grow with every call, so each weight must be made once, and the token table is made elsewhere to
// stay out of them.
const void* Qwen35BenchModel::matrix(int64_t ne0, int64_t ne1, int32_t& type, VXGgmlQwen35Shape& shape, bool expert) {
    size_t bytes = 0;
    const void* p = store_.weight(kType, ne0, ne1, bytes);
    type = kType;
    shape = {ne0, ne1, bytes};
    (expert ? expert_bytes_ : dense_bytes_) += double(bytes);
    return p;
}

// Packs all kExperts matrices into one tensor by multiplying the second dimension: 256 * 16 = 4096
// for the gate. Only the size is handed on, as these record fields take no shape.
const void* Qwen35BenchModel::experts(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes) {
    VXGgmlQwen35Shape s{};
    const void* p = matrix(ne0, ne1 * kExperts, type, s, true);
    bytes = s.bytes;
    return p;
}

// One token gives 1 - 0.75 = 0.25 of the expert bytes, in line with bytes_per_token, and two give
// 1 - 0.75^2 = 0.4375 rather than 0.5, because both may pick the same expert.
double Qwen35BenchModel::bytes_per_step(int n_seqs) const {
    // An expert is left out by all n_seqs tokens with probability (1 - used / experts)^n.
    const double selected = 1.0 - std::pow(1.0 - double(kUsed) / kExperts, n_seqs);
    return dense_bytes_ + expert_bytes_ * selected;
}

// The copies share the weight pointers of base_, so a further sequence costs only its caches and
// states.
std::vector<VXGgmlQwen35LayerDesc> Qwen35BenchModel::sequence() {
    std::vector<VXGgmlQwen35LayerDesc> r = base_;
    for (VXGgmlQwen35LayerDesc& d : r) {
        if (d.kind == 0) {
            // Two bytes per element to match the F16 kv_type in decode_args: 128 * 512 * 2 * 2 =
            // 262144 bytes for each cache. A change of type there needs a change here.
            const size_t bytes = size_t(kHeadDim) * kRows * kKvHeads * 2;
            d.k_cache = store_.keep(nullptr, bytes);
            d.v_cache = store_.keep(nullptr, bytes);
        } else {
            d.conv_state = static_cast<float*>(store_.keep(nullptr, size_t(kConv - 1) * kConvChannels * 4));
            // One kHeadK by kHeadK float matrix per value head: 128 * 128 * 16 * 4 bytes, or 1 MiB
            // a layer.
            d.ssm_state = static_cast<float*>(store_.keep(nullptr, size_t(kHeadK) * kHeadK * kVHeads * 4));
        }
    }
    return r;
}

const void* Qwen35BenchModel::token_table(uint64_t& bytes) { return table_.get(store_, kType, kEmbd, kVocab, bytes); }

// The result points into records, hidden and logits without copying them, so they must outlive its
// use and records must not be resized meanwhile. logits needs room for kVocab floats, and position
// must stay below kRows, the rows each cache holds.
vxg_q35::Q35DecodeArgs Qwen35BenchModel::decode_args(const std::vector<VXGgmlQwen35LayerDesc>& records,
                                                     float* hidden, float* logits, int position) const {
    vxg_q35::Q35DecodeArgs a;
    a.layers = records.data();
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
    a.lm_head = head_;
    a.lm_head_type = kType;
    a.lm_head_ne0 = kEmbd;
    a.lm_head_ne1 = kVocab;
    a.lm_head_bytes = int64_t(head_bytes_);
    a.output_norm = out_norm_;
    return a;
}

}  // namespace vxg_bench

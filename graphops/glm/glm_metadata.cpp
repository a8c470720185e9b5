#include "glm/glm_metadata.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/core/gguf_keys.h"
#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

constexpr char kInvalid[] = "[glm] missing or invalid glm-dsa metadata\n";

// Element i of an integer array of one of the given element types; false for another type.
bool array_int(const gguf_context* g, int64_t id, size_t i, int64_t* out) {
    const void* data = gguf_get_arr_data(g, id);
    switch (gguf_get_arr_type(g, id)) {
        case GGUF_TYPE_UINT8: *out = static_cast<const uint8_t*>(data)[i]; return true;
        case GGUF_TYPE_INT8: *out = static_cast<const int8_t*>(data)[i]; return true;
        case GGUF_TYPE_UINT16: *out = static_cast<const uint16_t*>(data)[i]; return true;
        case GGUF_TYPE_INT16: *out = static_cast<const int16_t*>(data)[i]; return true;
        case GGUF_TYPE_UINT32: *out = static_cast<const uint32_t*>(data)[i]; return true;
        case GGUF_TYPE_INT32: *out = static_cast<const int32_t*>(data)[i]; return true;
        case GGUF_TYPE_BOOL: *out = static_cast<const int8_t*>(data)[i] != 0; return true;
        default: return false;
    }
}

bool is_array_of(const gguf_context* g, int64_t id, std::initializer_list<gguf_type> types) {
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return false;
    const gguf_type et = gguf_get_arr_type(g, id);
    for (gguf_type t : types) {
        if (et == t) return true;
    }
    return false;
}

// The glm5next keys; false when one of them is missing or cannot be served.
bool read_glm5next(const gguf_context* g, const std::string& arch, size_t n_layer, glm_hparams& hp) {
    bool ok = true;
    ok &= kv_u32(g, akey(arch, "kda.head_dim").c_str(), &hp.kda_head_dim) == 1;
    ok &= kv_u32(g, akey(arch, "ssm.conv_kernel").c_str(), &hp.ssm_conv_kernel) == 1;
    ok &= kv_u32(g, akey(arch, "attention.indexer.kpool").c_str(), &hp.indexer_kpool) == 1;
    ok &= kv_u32(g, akey(arch, "hyper_connection.count").c_str(), &hp.n_hc) == 1;
    vxg::gguf_get_f32_key(g, akey(arch, "kda.gate_lower_bound").c_str(), &hp.kda_gate_lower_bound);
    kv_u32(g, akey(arch, "hyper_connection.sinkhorn_iterations").c_str(), &hp.hc_sinkhorn_iters);
    vxg::gguf_get_f32_key(g, akey(arch, "hyper_connection.epsilon").c_str(), &hp.hc_eps);
    const int64_t clamp = gguf_find_key(g, akey(arch, "swiglu_clamp_exp").c_str());
    if (is_array_of(g, clamp, {GGUF_TYPE_FLOAT32}) && gguf_get_arr_n(g, clamp) >= 1) {
        hp.swiglu_clamp = static_cast<const float*>(gguf_get_arr_data(g, clamp))[0];
    }
    vxg::gguf_get_f32_key(g, akey(arch, "attention.layer_norm_epsilon").c_str(), &hp.norm_eps);

    hp.layer_is_kda.assign(n_layer, 0);
    const int64_t kv = gguf_find_key(g, akey(arch, "attention.head_count_kv").c_str());
    if (!is_array_of(g, kv, {GGUF_TYPE_UINT8, GGUF_TYPE_INT8, GGUF_TYPE_UINT16, GGUF_TYPE_INT16, GGUF_TYPE_UINT32,
                             GGUF_TYPE_INT32})) {
        ok = false;
    } else {
        const size_t n = gguf_get_arr_n(g, kv);
        for (size_t i = 0; i < hp.layer_is_kda.size() && i < n; ++i) {
            int64_t v = 0;
            array_int(g, kv, i, &v);
            hp.layer_is_kda[i] = v == 0;
        }
    }
    hp.kda_n_head = hp.n_head;
    ok &= hp.kda_head_dim >= 1 && hp.ssm_conv_kernel > 1 && hp.indexer_kpool >= 1 && hp.n_hc >= 1;
    ok &= hp.indexer_kpool >= 1 && hp.indexer_top_k % hp.indexer_kpool == 0;
    // The hyper-connection combination runs four streams, and these MLA layers take no
    // rotary positions.
    ok &= hp.n_hc == 4 && hp.n_rot <= 0;
    return ok;
}

// A 64-bit result as int32, saturated: an out-of-range sum then fails its range check
// instead of wrapping.
int32_t narrow(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Widths of one row (embedding, latent ranks, head widths, expert rows, the convolution
// kernel): the memory plan sizes a KDA layer's state as head width x heads x (3 x kernel +
// head width) x 4 bytes in 64 bits, and with heads x head width an int32 extent that holds
// for widths up to 2^20; that is the safe limit, far above any released checkpoint.
constexpr int64_t kMaxWidth = int64_t(1) << 20;
// A tensor extent the hyper-parameters form: ggml takes int64 extents, but the graph
// builders and the KV rows hold them as int32.
constexpr int64_t kMaxExtent = INT32_MAX;

struct int_rule {
    const char* key;  // without the architecture prefix; products name both factors
    int64_t value;
    int64_t lo, hi;
};

bool refuse_value(const std::string& arch, const char* key, const std::string& value, const std::string& range) {
    vxg::report_load_refusal("[glm] invalid %s metadata: %s.%s = %s is outside %s\n", arch.c_str(), arch.c_str(), key,
                             value.c_str(), range.c_str());
    return false;
}

// Every hyper-parameter the graph computes with against the range it can run; the first
// that is not is refused, named.
bool values_in_range(const std::string& arch, const glm_hparams& hp, bool has_moe) {
    const int64_t H = hp.n_head;
    std::vector<int_rule> ints = {
        {"embedding_length", hp.n_embd, 1, kMaxWidth},
        {"attention.head_count", H, 1, kMaxExtent},
        {"rope.dimension_count", hp.n_rot, 0, kMaxWidth},
        {"attention.key_length_mla", hp.head_k, 1, kMaxWidth},
        {"attention.value_length_mla", hp.head_v, 1, kMaxWidth},
        {"attention.q_lora_rank", hp.q_lora_rank, 1, kMaxWidth},
        {"attention.kv_lora_rank", hp.kv_lora_rank, 1, kMaxWidth},
        {"attention.indexer.head_count", hp.indexer_n_head, 1, kMaxExtent},
        {"attention.indexer.key_length", hp.indexer_head_dim, 1, kMaxWidth},
        {"nextn_predict_layers", hp.n_nextn, 0, kMaxExtent},
        {"leading_dense_block_count", hp.n_dense_lead, 0, kMaxExtent},
        {"expert_shared_count", hp.n_expert_shared, 0, kMaxExtent},
        {"attention.head_count*attention.key_length_mla", H * hp.head_k, 1, kMaxExtent},
        {"attention.head_count*attention.value_length_mla", H * hp.head_v, 1, kMaxExtent},
        {"attention.kv_lora_rank+rope.dimension_count", int64_t(hp.kv_lora_rank) + hp.n_rot, 1, kMaxExtent},
        {"attention.indexer.head_count*attention.indexer.key_length",
         int64_t(hp.indexer_n_head) * hp.indexer_head_dim, 1, kMaxExtent},
    };
    if (has_moe) {
        ints.push_back({"expert_count", hp.n_expert, 1, kMaxExtent});
        ints.push_back({"expert_feed_forward_length", hp.n_ff_exp, 1, kMaxWidth});
    }
    if (hp.is_glm5next) {
        ints.push_back({"kda.head_dim", hp.kda_head_dim, 1, kMaxWidth});
        ints.push_back({"ssm.conv_kernel", hp.ssm_conv_kernel, 2, kMaxWidth});
        ints.push_back({"attention.indexer.kpool", hp.indexer_kpool, 1, kMaxWidth});
        // The stream-mixing operator asserts at least one pass; more only repeat it.
        ints.push_back({"hyper_connection.sinkhorn_iterations", hp.hc_sinkhorn_iters, 1, kMaxExtent});
        ints.push_back({"attention.head_count*kda.head_dim", H * hp.kda_head_dim, 1, kMaxExtent});
        ints.push_back({"hyper_connection.count*embedding_length", int64_t(hp.n_hc) * hp.n_embd, 1, kMaxExtent});
    }
    for (const int_rule& r : ints) {
        if (r.value < r.lo || r.value > r.hi) {
            return refuse_value(arch, r.key, std::to_string(r.value),
                                std::to_string(r.lo) + ".." + std::to_string(r.hi));
        }
    }
    // Rotary pairs: ggml rotates whole pairs, and the indexer's keys are rotated too.
    if (hp.n_rot % 2 != 0 || hp.n_rot > hp.indexer_head_dim) {
        return refuse_value(arch, "rope.dimension_count", std::to_string(hp.n_rot),
                            "the even widths up to attention.indexer.key_length");
    }

    // ggml's norms assert a non-negative epsilon, which a NaN is not; every other float
    // only scales, clamps or rotates, and computes at any value.
    std::vector<std::pair<const char*, float>> epsilons = {{"attention.layer_norm_rms_epsilon", hp.rms_eps}};
    if (hp.is_glm5next) epsilons.push_back({"attention.layer_norm_epsilon", hp.norm_eps});
    for (const auto& [key, value] : epsilons) {
        if (!(value >= 0.0f)) {
            char text[64];
            std::snprintf(text, sizeof text, "%g", double(value));
            return refuse_value(arch, key, text, "the values of at least 0");
        }
    }
    return true;
}

}  // namespace

int kv_u32(const gguf_context* g, const char* key, int* out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return 0;
    switch (gguf_get_kv_type(g, id)) {
        case GGUF_TYPE_UINT16: *out = int(gguf_get_val_u16(g, id)); return 1;
        case GGUF_TYPE_UINT32: *out = int(gguf_get_val_u32(g, id)); return 1;
        case GGUF_TYPE_INT32: *out = int(gguf_get_val_i32(g, id)); return 1;
        case GGUF_TYPE_UINT64: *out = int(uint32_t(gguf_get_val_u64(g, id))); return 1;
        default: return 0;
    }
}

std::string akey(const std::string& arch, const char* key) { return arch + "." + key; }

bool default_layer_has_indexer(int layer, int n_ctx_train) {
    if (n_ctx_train >= 1 && n_ctx_train <= 1048575) return true;
    return layer < 3 || layer % 4 == 2;
}

bool read_glm_metadata(const gguf_context* g, size_t max_layers, glm_hparams& hp) {
    std::string name;
    hp.is_glm5next = vxg::gguf_get_str_key(g, "general.architecture", &name) && name == "glm5next";
    const std::string arch = hp.is_glm5next ? "glm5next" : "glm-dsa";
    auto u32 = [&](const char* key, int* out) { return kv_u32(g, akey(arch, key).c_str(), out) == 1; };

    bool ok = true;
    ok &= u32("block_count", &hp.n_block);
    ok &= u32("embedding_length", &hp.n_embd);
    ok &= u32("attention.head_count", &hp.n_head);
    ok &= u32("rope.dimension_count", &hp.n_rot);
    ok &= u32("attention.q_lora_rank", &hp.q_lora_rank);
    ok &= u32("attention.kv_lora_rank", &hp.kv_lora_rank);
    ok &= vxg::gguf_get_f32_key(g, akey(arch, "attention.layer_norm_rms_epsilon").c_str(), &hp.rms_eps);
    ok &= u32("expert_count", &hp.n_expert);
    ok &= u32("expert_used_count", &hp.n_expert_used);
    ok &= u32("expert_feed_forward_length", &hp.n_ff_exp);
    ok &= u32("attention.indexer.head_count", &hp.indexer_n_head);
    ok &= u32("attention.indexer.key_length", &hp.indexer_head_dim);
    ok &= u32("attention.indexer.top_k", &hp.indexer_top_k);
    u32("feed_forward_length", &hp.n_ff);
    u32("leading_dense_block_count", &hp.n_dense_lead);
    u32("nextn_predict_layers", &hp.n_nextn);
    u32("expert_shared_count", &hp.n_expert_shared);
    vxg::gguf_get_f32_key(g, akey(arch, "expert_weights_scale").c_str(), &hp.expert_weights_scale);
    vxg::gguf_get_bool_key(g, akey(arch, "expert_weights_norm").c_str(), &hp.expert_weights_norm);
    u32("expert_gating_func", &hp.expert_gating_func);
    vxg::gguf_get_f32_key(g, akey(arch, "rope.freq_base").c_str(), &hp.rope_freq_base);
    u32("context_length", &hp.n_ctx_train);
    int key_len = 0, value_len = 0;
    u32("attention.key_length", &key_len);
    u32("attention.value_length", &value_len);
    u32("attention.key_length_mla", &key_len);
    u32("attention.value_length_mla", &value_len);
    hp.head_k = key_len;
    hp.head_v = value_len;
    int n_group = 1, n_group_used = 1;
    u32("expert_group_count", &n_group);
    u32("expert_group_used_count", &n_group_used);

    // Derived in 64 bits: the operands are checked below, after the sums exist.
    hp.n_layer = narrow(int64_t(hp.n_block) - hp.n_nextn);
    hp.head_k_nope = narrow(int64_t(hp.head_k) - hp.n_rot);
    hp.kv_row = narrow(int64_t(hp.kv_lora_rank) + hp.n_rot);
    if (hp.expert_gating_func == 0) hp.expert_gating_func = 2;

    // Every trunk layer holds tensors: a count beyond them is damage, and the per-layer
    // flags must not be sized by it.
    ok &= hp.n_layer >= 1 && size_t(hp.n_layer) <= max_layers;
    const size_t n_layer = ok ? size_t(hp.n_layer) : 0;
    if (hp.is_glm5next) ok &= read_glm5next(g, arch, n_layer, hp);

    hp.layer_has_indexer.assign(n_layer, 0);
    for (size_t i = 0; i < n_layer; ++i) hp.layer_has_indexer[i] = default_layer_has_indexer(int(i), hp.n_ctx_train);
    const int64_t types = gguf_find_key(g, "glm-dsa.attention.indexer.types");
    if (is_array_of(g, types, {GGUF_TYPE_UINT32, GGUF_TYPE_INT32, GGUF_TYPE_BOOL})) {
        const size_t n = gguf_get_arr_n(g, types);
        for (size_t i = 0; i < n_layer && i < n; ++i) {
            int64_t v = 0;
            array_int(g, types, i, &v);
            hp.layer_has_indexer[i] = v != 0;
        }
    }

    ok &= hp.head_k_nope >= 1 && hp.n_head >= 1;
    // Values a negative 32-bit reading or a later ggml shape assertion cannot take.
    ok &= hp.n_embd >= 1 && hp.n_rot >= 0 && hp.head_k >= 1 && hp.head_v >= 1 && hp.q_lora_rank >= 1 &&
          hp.kv_lora_rank >= 1 && hp.indexer_n_head >= 1 && hp.indexer_head_dim >= 1 && hp.indexer_top_k >= 1;
    const bool has_moe = hp.n_dense_lead < hp.n_layer;
    if (has_moe) {
        ok &= hp.n_expert_used >= 1 && hp.n_expert_used <= hp.n_expert && hp.n_ff_exp >= 1;
    }
    if (!ok) {
        vxg::report_load_refusal("%s", kInvalid);
        return false;
    }
    if (!values_in_range(arch, hp, has_moe)) return false;
    if (n_group >= 2 && n_group != n_group_used) {
        vxg::report_load_refusal("[glm] %d expert groups (top-%d) are not supported\n", n_group, n_group_used);
        return false;
    }
    if (hp.is_glm5next) {
        for (size_t i = 0; i < n_layer; ++i) hp.layer_has_indexer[i] = !hp.layer_is_kda[i];
    } else if (hp.layer_has_indexer[0] == 0) {
        vxg::report_load_refusal("[glm] layer 0 must carry a full DSA indexer\n");
        return false;
    }
    return true;
}

}  // namespace vxg_glm

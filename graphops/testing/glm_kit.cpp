/*
 * Builds small GLM model files for tests from a spec of sizes and switches. The constructor writes
 * the metadata keys, then the tensors of each trunk layer, of the optional NextN block and of the
 * output, with add_layer_rest supplying what a complete layer needs beyond the basic set. Tensor
 * shapes and metadata come from the same adjusted spec, so they must be changed together. The
 * finished kit can be split into shards or measured for bytes read per token. A separate writer
 * makes files whose bytes reveal their own offset, independent of any kit.
 */
#include "testing/glm_kit.h"

#include <cstdio>

namespace vxg_test {

GlmKit::GlmKit(const GlmKitSpec& s) : spec_(s), kit_(7) {
    // For glm5next an n_rot still at the struct's default becomes 0, which removes the rotary tail
    // from the latent row. A caller who passes exactly the default value gets 0 as well, since the
    // two cases look the same. The test reads s but changes the copy, so later code must use
    // spec_.
    if (spec_.glm5next && s.n_rot == GlmKitSpec{}.n_rot) spec_.n_rot = 0;
    const GlmKitSpec& p = spec_;
    kit_.set_str("general.architecture", p.glm5next ? "glm5next" : "glm-dsa");
    // The NextN block counts as a block: four trunk layers and one NextN layer give 5, with the
    // NextN block at index 4.
    kit_.set_u32(key("block_count"), uint32_t(p.n_layer + p.n_nextn));
    kit_.set_u32(key("embedding_length"), uint32_t(p.n_embd));
    kit_.set_u32(key("attention.head_count"), uint32_t(p.n_head));
    kit_.set_u32(key("rope.dimension_count"), uint32_t(p.n_rot));
    kit_.set_u32(key("attention.q_lora_rank"), uint32_t(p.q_lora));
    kit_.set_u32(key("attention.kv_lora_rank"), uint32_t(p.kv_lora));
    kit_.set_f32(key("attention.layer_norm_rms_epsilon"), 1e-6f);
    kit_.set_u32(key("expert_count"), uint32_t(p.n_expert));
    kit_.set_u32(key("expert_used_count"), uint32_t(p.n_expert_used));
    kit_.set_u32(key("expert_feed_forward_length"), uint32_t(p.n_ff_exp));
    kit_.set_u32(key("attention.indexer.head_count"), uint32_t(p.indexer_heads));
    kit_.set_u32(key("attention.indexer.key_length"), uint32_t(p.indexer_dim));
    kit_.set_u32(key("attention.indexer.top_k"), uint32_t(p.indexer_top_k));
    kit_.set_u32(key("feed_forward_length"), uint32_t(p.n_ff));
    kit_.set_u32(key("leading_dense_block_count"), uint32_t(p.n_dense_lead));
    kit_.set_u32(key("nextn_predict_layers"), uint32_t(p.n_nextn));
    kit_.set_u32(key("context_length"), uint32_t(p.n_ctx_train));
    kit_.set_u32(key("attention.key_length_mla"), uint32_t(p.head_k));
    kit_.set_u32(key("attention.value_length_mla"), uint32_t(p.head_v));
    if (p.glm5next) {
        kit_.set_u32(key("kda.head_dim"), uint32_t(p.kda_head_dim));
        kit_.set_u32(key("ssm.conv_kernel"), uint32_t(p.conv_kernel));
        kit_.set_u32(key("attention.indexer.kpool"), uint32_t(p.kpool));
        kit_.set_u32(key("hyper_connection.count"), uint32_t(p.n_hc));
        kit_.set_arr_i32(key("attention.head_count_kv"), p.head_count_kv);
    }

    // A model without shared experts leaves the key out instead of storing 0, matching the absent
    // shexp tensors.
    if (p.n_expert_shared > 0) kit_.set_u32(key("expert_shared_count"), uint32_t(p.n_expert_shared));

    const int64_t e = p.n_embd;
    kit_.add_tensor("token_embd.weight", GGML_TYPE_F32, {e, p.n_vocab});
    for (int il = 0; il < p.n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        kit_.add_tensor(b + "attn_norm.weight", GGML_TYPE_F32, {e});
        kit_.add_tensor(b + "attn_q_a.weight", GGML_TYPE_F32, {e, p.q_lora});
        // Without complete, a layer carries just the tensors added in this loop, enough to be
        // listed and sized but not to run attention.
        if (p.complete) add_layer_rest(il, kda_layer(il), il >= p.n_dense_lead);
        if (il >= p.n_dense_lead) {
            kit_.add_tensor(b + "ffn_gate_inp.weight", GGML_TYPE_F32, {e, p.n_expert});
            // One tensor holds all experts, with the expert index as the last dimension, so each
            // expert's weights are one contiguous slice.
            kit_.add_tensor(b + "ffn_up_exps.weight", GGML_TYPE_F16, {e, p.n_ff_exp, p.n_expert});
            kit_.add_tensor(b + "ffn_down_exps.weight", GGML_TYPE_F16, {p.n_ff_exp, e, p.n_expert});
        } else {
            kit_.add_tensor(b + "ffn_up.weight", GGML_TYPE_F32, {e, p.n_ff});
        }
    }
    // The block after the trunk is numbered n_layer, so it never shares a tensor name with a trunk
    // layer.
    if (p.n_nextn >= 1) {
        const std::string b = "blk." + std::to_string(p.n_layer) + ".";
        kit_.add_tensor(b + "attn_q_a.weight", GGML_TYPE_F32, {e, p.q_lora});
        if (p.complete) {
            kit_.add_tensor(b + "attn_norm.weight", GGML_TYPE_F32, {e});
            // The NextN block is built with latent attention in both architectures, whatever
            // head_count_kv holds.
            add_layer_rest(p.n_layer, false, p.n_layer >= p.n_dense_lead);
            kit_.add_tensor(b + "ffn_gate_inp.weight", GGML_TYPE_F32, {e, p.n_expert});
            kit_.add_tensor(b + "ffn_up_exps.weight", GGML_TYPE_F16, {e, p.n_ff_exp, p.n_expert});
            kit_.add_tensor(b + "ffn_down_exps.weight", GGML_TYPE_F16, {p.n_ff_exp, e, p.n_expert});
        }
        if (p.nextn_wiring) {
            // The projection's input is 2 * e wide because it takes two embedding-sized vectors
            // side by side and maps them back to one.
            kit_.add_tensor(b + "nextn.eh_proj.weight", GGML_TYPE_F32, {2 * e, e});
            kit_.add_tensor(b + "nextn.enorm.weight", GGML_TYPE_F32, {e});
            kit_.add_tensor(b + "nextn.hnorm.weight", GGML_TYPE_F32, {e});
        }
        if (p.nextn_head) kit_.add_tensor(b + "nextn.shared_head_head.weight", GGML_TYPE_F32, {e, p.n_vocab});
        if (p.nextn_embed) kit_.add_tensor(b + "nextn.embed_tokens.weight", GGML_TYPE_F32, {e, p.n_vocab});
        if (p.nextn_head_norm) kit_.add_tensor(b + "nextn.shared_head_norm.weight", GGML_TYPE_F32, {e});
    }
    kit_.add_tensor("output_norm.weight", GGML_TYPE_F32, {e});
    kit_.add_tensor("output.weight", GGML_TYPE_F32, {e, p.n_vocab});
}

// A zero in head_count_kv marks the layer kind. An index past the end of the list counts as a
// latent attention layer.
bool GlmKit::kda_layer(int il) const {
    return spec_.glm5next && size_t(il) < spec_.head_count_kv.size() && spec_.head_count_kv[size_t(il)] == 0;
}

// Adds the tensors that the constructor does not add itself. The two lists must stay disjoint, or
// a name would appear twice in the file.
void GlmKit::add_layer_rest(int il, bool kda, bool moe) {
    const GlmKitSpec& p = spec_;
    const std::string b = "blk." + std::to_string(il) + ".";
    const int64_t e = p.n_embd, H = p.n_head;
    auto f32 = [&](const char* n, std::initializer_list<int64_t> ne) { kit_.add_tensor(b + n, GGML_TYPE_F32, ne); };
    f32("ffn_norm.weight", {e});
    if (p.glm5next) {
        // With n_hc 4 this is (2 + 4) * 4 = 24 outputs, computed from an input of 4 * e. The base
        // vector needs the same length.
        const int64_t mix = (2 + p.n_hc) * p.n_hc;
        for (const char* part : {"attn", "ffn"}) {
            kit_.add_tensor(b + "hc_" + part + "_fn.weight", GGML_TYPE_F32, {e * p.n_hc, mix});
            kit_.add_tensor(b + "hc_" + part + "_scale.weight", GGML_TYPE_F32, {3});
            kit_.add_tensor(b + "hc_" + part + "_base.weight", GGML_TYPE_F32, {mix});
        }
    }
    if (kda) {
        // The projections cover all heads at once: w is the head count times the width of one
        // head.
        const int64_t d = p.kda_head_dim, w = H * d;
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight"}) f32(n, {e, w});
        f32("attn_output.weight", {w, e});
        for (const char* n : {"ssm_conv1d_q.weight", "ssm_conv1d_k.weight", "ssm_conv1d_v.weight"}) {
            f32(n, {p.conv_kernel, 1, w});
        }
        f32("ssm_f_a.weight", {e, d});
        f32("ssm_f_b.weight", {d, w});
        f32("ssm_dt.bias", {w});
        f32("ssm_a", {H});
        f32("ssm_beta.weight", {e, H});
        f32("ssm_g_a.weight", {e, d});
        f32("ssm_g_b.weight", {d, w});
        f32("ssm_norm.weight", {d});
    } else {
        f32("attn_q_a_norm.weight", {p.q_lora});
        f32("attn_q_b.weight", {p.q_lora, H * p.head_k});
        // One row holds the latent part followed by the rotary tail: kv_lora 64 and n_rot 32 give
        // 96.
        f32("attn_kv_a_mqa.weight", {e, p.kv_lora + p.n_rot});
        f32("attn_kv_a_norm.weight", {p.kv_lora});
        // The rotary part of a key comes straight from the tail, so decompression yields just the
        // rest: head_k 48 less n_rot 32 leaves 16. head_k must therefore be larger than n_rot.
        f32("attn_k_b.weight", {p.head_k - p.n_rot, p.kv_lora, H});
        f32("attn_v_b.weight", {p.kv_lora, p.head_v, H});
        f32("attn_output.weight", {H * p.head_v, e});
        // Trunk layers alone get indexer tensors; the NextN block, at index n_layer, has none.
        if (il < p.n_layer) {
            f32("indexer.attn_q_b.weight", {p.q_lora, p.indexer_heads * p.indexer_dim});
            f32("indexer.attn_k.weight", {e, p.indexer_dim});
            f32("indexer.k_norm.weight", {p.indexer_dim});
            f32("indexer.k_norm.bias", {p.indexer_dim});
            f32("indexer.proj.weight", {e, p.indexer_heads});
            if (p.glm5next) {
                f32("indexer_compressor_gate.weight", {e, p.indexer_dim});
                f32("indexer_compressor_ape.weight", {p.indexer_dim, p.kpool});
            }
        }
    }
    if (moe) {
        f32("exp_probs_b.bias", {p.n_expert});
        // The up and down expert tensors and the router come from the constructor, so the gate is
        // the one expert tensor left to add.
        kit_.add_tensor(b + "ffn_gate_exps.weight", GGML_TYPE_F16, {e, p.n_ff_exp, p.n_expert});
        if (p.n_expert_shared > 0) {
            // Several shared experts are stored as one wider network: two of width 512 would give
            // s = 1024.
            const int64_t s = int64_t(p.n_ff_exp) * p.n_expert_shared;
            f32("ffn_gate_shexp.weight", {e, s});
            f32("ffn_up_shexp.weight", {e, s});
            f32("ffn_down_shexp.weight", {s, e});
        }
    } else {
        // The matching ffn_up tensor is added by the constructor's dense branch.
        f32("ffn_gate.weight", {e, p.n_ff});
        f32("ffn_down.weight", {p.n_ff, e});
    }
}

// The prefix has to equal the general.architecture value, because GGUF readers look up model keys
// under that name.
std::string GlmKit::key(const std::string& suffix) const {
    return std::string(spec_.glm5next ? "glm5next" : "glm-dsa") + "." + suffix;
}

std::vector<std::string> GlmKit::write_shards(const std::string& dir, const std::string& stem, int n) const {
    // split.count goes into a copy, so the kit itself can still be written as a single file
    // afterwards.
    GgufKit k = kit_;
    k.set_u32("split.count", uint32_t(n));
    std::vector<std::vector<std::string>> names(static_cast<size_t>(n));
    // Tensors are dealt out in turn: with five tensors and n = 2, shard 0 gets 0, 2 and 4 and
    // shard 1 gets 1 and 3. This spreads one layer over several files. n must be at least 1.
    for (size_t i = 0; i < k.tensors().size(); ++i) names[i % size_t(n)].push_back(k.tensors()[i].name);
    std::vector<std::string> paths;
    for (int s = 0; s < n; ++s) {
        char part[64];
        // Shard names count from 1, so the first of two ends in -00001-of-00002.gguf.
        std::snprintf(part, sizeof part, "-%05d-of-%05d.gguf", s + 1, n);
        const std::string path = dir + "/" + stem + part;
        // An empty list reports the failure, but shards written before it stay on disk.
        if (!k.write_subset(path, names[size_t(s)], true)) return {};
        paths.push_back(path);
    }
    return paths;
}

GlmKitSpec glm_dsa_graph_spec() {
    GlmKitSpec s;
    s.complete = true;
    s.kv_lora = 64;
    s.n_rot = 32;
    s.head_k = 48;
    s.head_v = 32;
    s.indexer_dim = 128;
    s.indexer_heads = 8;
    // A top_k of 4 lets a handful of tokens reach sparse attention.
    s.indexer_top_k = 4;
    s.n_expert_shared = 1;
    return s;
}

GlmKitSpec glm5next_graph_spec() {
    GlmKitSpec s;
    s.glm5next = true;
    s.complete = true;
    s.n_layer = 4;
    // Layers 1 and 3 have a zero and so become kda layers, while 0 and 2 use latent attention; one
    // file covers both kinds. n_rot is left at its default, which the constructor turns into 0.
    s.head_count_kv = {2, 0, 2, 0};
    s.kv_lora = 64;
    s.head_k = 48;
    s.indexer_dim = 128;
    s.indexer_heads = 8;
    s.indexer_top_k = 8;
    s.kpool = 4;
    s.n_hc = 4;
    s.n_expert_shared = 1;
    return s;
}

// Works on a copy and changes the listed sizes alone, so the architecture, latent widths and
// switches of the given spec carry over.
GlmKitSpec glm_bench_widths(GlmKitSpec s) {
    s.n_embd = 768;
    s.n_layer = 6;
    s.n_head = 8;
    s.q_lora = 256;
    s.n_ff = 2048;
    s.n_expert = 16;
    s.n_expert_used = 4;
    s.indexer_top_k = 64;
    s.n_vocab = 8192;
    return s;
}

// Estimates the weight bytes one decoded token touches. The token embedding counts as a single
// row, and expert tensors count by the share in use, so 4 of 16 experts give a quarter. All other
// tensors count in full, the shared expert among them, since its shexp names do not contain
// "_exps.".
double glm_decode_bytes_per_token(const GlmKit& kit) {
    const GlmKitSpec& s = kit.spec();
    double bytes = 0;
    for (const GgufTensor& t : kit.gguf().tensors()) {
        const double b = double(t.bytes.size());
        if (t.name == "token_embd.weight") {
            bytes += b / double(s.n_vocab);
        } else if (t.name.find("_exps.") != std::string::npos) {
            bytes += b * s.n_expert_used / s.n_expert;
        } else {
            bytes += b;
        }
    }
    return bytes;
}

// The product alone would repeat every 256 bytes; the shifted terms change the pattern from block
// to block. Offset 0 gives 0, while offset 256 gives 1.
uint8_t offset_byte(uint64_t k) { return uint8_t((k * 131u) ^ (k >> 8) ^ (k >> 16)); }

bool write_offset_pattern(const std::string& path, const std::vector<RawTensorSpec>& tensors) {
    gguf_context* g = gguf_init_empty();
    // The context holds tensor headers and no data, because the third field turns allocation off.
    // The bytes live in the vectors below.
    ggml_init_params params{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    std::vector<std::vector<uint8_t>> data(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const RawTensorSpec& t = tensors[i];
        ggml_tensor* d = ggml_new_tensor_4d(ctx, t.type, t.ne[0], t.ne[1], t.ne[2], t.ne[3]);
        ggml_set_name(d, t.name.c_str());
        data[i].resize(ggml_nbytes(d));
        // The data pointer is set before the tensor is added, because gguf keeps that pointer and
        // reads through it on writing. The vectors may be filled later but must not be resized.
        d->data = data[i].data();
        gguf_add_tensor(g, d);
    }
    // The bytes follow from where each tensor lands in the data section.
    for (size_t i = 0; i < tensors.size(); ++i) {
        // Offsets count from the start of the data section, not of the file, and include the
        // alignment padding between tensors. A reader must subtract the section's start before
        // comparing bytes.
        const size_t base = gguf_get_tensor_offset(g, int64_t(i));
        for (size_t k = 0; k < data[i].size(); ++k) data[i][k] = offset_byte(base + k);
    }
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    ggml_free(ctx);
    gguf_free(g);
    return ok;
}

}  // namespace vxg_test

#include "glm/glm_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

std::string shape_text(const int64_t ne[4]) {
    std::string s = "[";
    for (int d = 0; d < 4; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(ne[d]);
    }
    return s + "]";
}

// Builds one rank's tensors of a layer and tracks whether every required one came.
class rank_builder {
public:
    // cut: the slicing calls cut as asked; otherwise they take the whole tensor.
    rank_builder(weight_loader& loader, int il, int place, bool cut)
        : loader_(loader), il_(il), place_(place), cut_(cut) {}

    ggml_tensor* full(const char* suffix, bool required, std::initializer_list<int64_t> want = {}) {
        return take(suffix, required, want, [&](const char* n) { return loader_.full(place_, required, "%s", n); });
    }
    ggml_tensor* full_at(int place, const char* suffix, std::initializer_list<int64_t> want) {
        return take(suffix, true, want, [&](const char* n) { return loader_.full(place, true, "%s", n); });
    }
    ggml_tensor* hi(const char* suffix, int dim, int64_t start, int64_t count, std::initializer_list<int64_t> want) {
        if (!cut_) return full(suffix, true, want);
        return take(suffix, true, want,
                    [&](const char* n) { return loader_.slice_hi(place_, dim, start, count, true, "%s", n); });
    }
    ggml_tensor* lo(const char* suffix, int64_t start, int64_t count, std::initializer_list<int64_t> want) {
        if (!cut_) return full(suffix, true, want);
        return take(suffix, true, want,
                    [&](const char* n) { return loader_.slice_lo(place_, start, count, true, "%s", n); });
    }
    ggml_tensor* mid(const char* suffix, int64_t start, int64_t count, std::initializer_list<int64_t> want) {
        return take(suffix, true, want,
                    [&](const char* n) { return loader_.slice_mid(place_, start, count, true, "%s", n); });
    }
    bool complete() const { return complete_; }

private:
    template <typename Make>
    ggml_tensor* take(const char* suffix, bool required, std::initializer_list<int64_t> want, Make make) {
        char name[256];
        std::snprintf(name, sizeof name, "blk.%d.%s", il_, suffix);
        ggml_tensor* t = nullptr;
        if (want.size() == 0 || source_shape_matches(loader_, name, want)) t = make(name);
        if (t == nullptr && required) complete_ = false;
        return t;
    }

    weight_loader& loader_;
    int il_;
    int place_;
    bool cut_;
    bool complete_ = true;
};

}  // namespace

bool create_weight_contexts(glm_model& model) {
    const size_t layers = size_t(model.hparams.n_layer) + (model.has_mtp ? 1 : 0);
    const size_t ranks = size_t(std::max(model.n_rank, 1));
    for (int d = 0; d <= model.n_gpu; ++d) {
        ggml_init_params w{ggml_tensor_overhead() * (ranks * layers * 32 + 64), nullptr, true};
        ggml_init_params c{ggml_tensor_overhead() * 64, nullptr, true};
        model.ctx_w[d] = ggml_init(w);
        model.ctx_const[d] = ggml_init(c);
        if (model.ctx_w[d] == nullptr || model.ctx_const[d] == nullptr) {
            vxg::report_load_refusal("[glm] load failed: %s\n", "no memory for the weight contexts");
            return false;
        }
    }
    return true;
}

bool source_shape_matches(const weight_loader& loader, const char* name, std::initializer_list<int64_t> want) {
    const tensor_source* s = loader.find(name, false);
    if (s == nullptr) return true;
    int64_t need[4] = {1, 1, 1, 1};
    int d = 0;
    for (const int64_t w : want) {
        if (d < 4) need[d] = w == kAnyExtent ? s->ne[d] : w;
        ++d;
    }
    bool same = true;
    for (d = 0; d < 4; ++d) same &= need[d] == s->ne[d];
    if (!same) {
        std::fprintf(stderr, "[glm] %s has shape %s but the hyper-parameters need %s\n", name,
                     shape_text(s->ne).c_str(), shape_text(need).c_str());
    }
    return same;
}

bool load_global_tensors(glm_model& model, weight_loader& loader, int n_host) {
    const glm_hparams& hp = model.hparams;
    const bool tp = model.n_rank >= 2;
    const int embd_place = tp ? 0 : model.layers[0].device;
    const int out_place = tp ? 0 : model.layers[size_t(hp.n_layer) - 1].device;
    auto global = [&](int place, const char* name, std::initializer_list<int64_t> want) -> ggml_tensor* {
        if (!source_shape_matches(loader, name, want)) return nullptr;
        return loader.full(place, true, "%s", name);
    };
    const std::initializer_list<int64_t> vocab_rows = {hp.n_embd, hp.n_vocab};

    model.tok_embd = global(embd_place, "token_embd.weight", vocab_rows);
    model.tok_embd_rank[0] = model.tok_embd;
    bool copies = true;
    const char* trace = std::getenv("VX_GLM_TRACE");
    // The rank-local executor embeds tokens on every rank.
    if (hp.is_glm5next && model.n_rank >= 2 && model.n_rank <= model.n_gpu && model.tp_shard == 3 && n_host == 0 &&
        (trace == nullptr || trace[0] == '\0')) {
        for (int r = 1; r < model.n_rank; ++r) {
            model.tok_embd_rank[r] = global(rank_place(r, model.n_gpu), "token_embd.weight", vocab_rows);
            copies &= model.tok_embd_rank[r] != nullptr;
        }
    }
    model.output_norm = loader.full(out_place, true, "%s", "output_norm.weight");
    if (loader.find("output.weight", false) != nullptr) {
        model.output = global(out_place, "output.weight", vocab_rows);
    } else {
        model.output = global(out_place, "token_embd.weight", vocab_rows);
    }
    return model.tok_embd != nullptr && model.output_norm != nullptr && model.output != nullptr && copies;
}

bool load_layer_rank(glm_model& model, weight_loader& loader, int il, int r) {
    const glm_hparams& hp = model.hparams;
    glm_layer& l = model.layers[size_t(il)];
    glm_layer_rank& w = l.ranks[r];
    const int R = model.n_rank;
    const bool split_heads = R >= 2 && (model.tp_shard & 1) != 0;
    const int place = R >= 2 ? rank_place(r, model.n_gpu) : l.device;
    const int64_t h0 = l.head_bounds[r], nh = l.head_bounds[r + 1] - h0;
    const int64_t f0 = l.expert_row_bounds[r], nf = l.expert_row_bounds[r + 1] - f0;
    const int64_t E = hp.n_embd, H = hp.n_head;
    constexpr int64_t any = kAnyExtent;
    rank_builder b(loader, il, place, split_heads);
    bool experts_complete = true;

    w.attn_norm = b.full("attn_norm.weight", true);
    w.ffn_norm = b.full("ffn_norm.weight", true);
    if (hp.is_glm5next) {
        w.hc_attn_fn = b.full("hc_attn_fn.weight", true);
        w.hc_attn_scale = b.full("hc_attn_scale.weight", true);
        w.hc_attn_base = b.full("hc_attn_base.weight", true);
        w.hc_ffn_fn = b.full("hc_ffn_fn.weight", true);
        w.hc_ffn_scale = b.full("hc_ffn_scale.weight", true);
        w.hc_ffn_base = b.full("hc_ffn_base.weight", true);
    }

    if (l.is_kda) {
        const int64_t d = hp.kda_head_dim, width = H * d;
        const std::initializer_list<int64_t> proj = {E, width}, out = {width, E}, conv = {any, any, width},
                                             low = {any, width};
        w.kda_q = b.hi("attn_q.weight", 1, h0 * d, nh * d, proj);
        w.kda_k = b.hi("attn_k.weight", 1, h0 * d, nh * d, proj);
        w.kda_v = b.hi("attn_v.weight", 1, h0 * d, nh * d, proj);
        w.kda_output = b.lo("attn_output.weight", h0 * d, nh * d, out);
        w.ssm_conv1d_q = b.hi("ssm_conv1d_q.weight", 2, h0 * d, nh * d, conv);
        w.ssm_conv1d_k = b.hi("ssm_conv1d_k.weight", 2, h0 * d, nh * d, conv);
        w.ssm_conv1d_v = b.hi("ssm_conv1d_v.weight", 2, h0 * d, nh * d, conv);
        w.ssm_f_b = b.hi("ssm_f_b.weight", 1, h0 * d, nh * d, low);
        w.ssm_dt_b = b.lo("ssm_dt.bias", h0 * d, nh * d, {width});
        w.ssm_a = b.lo("ssm_a", h0, nh, {H});
        w.ssm_beta = b.hi("ssm_beta.weight", 1, h0, nh, {E, H});
        w.ssm_g_b = b.hi("ssm_g_b.weight", 1, h0 * d, nh * d, low);
        w.ssm_f_a = b.full("ssm_f_a.weight", true);
        w.ssm_g_a = b.full("ssm_g_a.weight", true);
        w.ssm_norm = b.full("ssm_norm.weight", true);
    } else {
        const int64_t kq = hp.head_k, vd = hp.head_v;
        const std::initializer_list<int64_t> q_b = {hp.q_lora_rank, H * kq}, planes = {any, any, H}, out = {H * vd, E};
        w.attn_q_a = b.full("attn_q_a.weight", true, {E, hp.q_lora_rank});
        w.attn_q_a_norm = b.full("attn_q_a_norm.weight", true);
        w.attn_kv_a_mqa = b.full("attn_kv_a_mqa.weight", true, {E, hp.kv_row});
        w.attn_kv_a_norm = b.full("attn_kv_a_norm.weight", true);
        if (l.has_indexer) {
            w.indexer_attn_q_b = b.full("indexer.attn_q_b.weight", true);
            w.indexer_attn_k = b.full("indexer.attn_k.weight", true);
            w.indexer_k_norm = b.full("indexer.k_norm.weight", true);
            w.indexer_k_norm_b = b.full("indexer.k_norm.bias", true);
            w.indexer_proj = b.full("indexer.proj.weight", true);
            if (hp.indexer_kpool > 0) {
                w.indexer_compressor_gate = b.full("indexer_compressor_gate.weight", true);
                w.indexer_compressor_ape = b.full("indexer_compressor_ape.weight", true);
            }
        }
        w.attn_q_b = b.hi("attn_q_b.weight", 1, h0 * kq, nh * kq, q_b);
        w.attn_k_b = b.hi("attn_k_b.weight", 2, h0, nh, planes);
        w.attn_v_b = b.hi("attn_v_b.weight", 2, h0, nh, planes);
        w.attn_output = b.lo("attn_output.weight", h0 * vd, nh * vd, out);
    }

    if (l.is_moe) {
        w.ffn_gate_inp = b.full("ffn_gate_inp.weight", true);
        w.exp_probs_b = b.full("exp_probs_b.bias", false);
        const std::initializer_list<int64_t> up = {E, hp.n_ff_exp, hp.n_expert}, down = {hp.n_ff_exp, E, hp.n_expert};
        if (R >= 2 && (model.tp_shard & 2) != 0 && model.tp_split_experts && !l.host_moe) {
            rank_builder e(loader, il, place, true);
            w.ffn_gate_exps = e.mid("ffn_gate_exps.weight", f0, nf, up);
            w.ffn_up_exps = e.mid("ffn_up_exps.weight", f0, nf, up);
            w.ffn_down_exps = e.lo("ffn_down_exps.weight", f0, nf, down);
            experts_complete = e.complete();
        } else {
            const int at = l.host_moe ? model.n_gpu : place;
            w.ffn_gate_exps = b.full_at(at, "ffn_gate_exps.weight", up);
            w.ffn_up_exps = b.full_at(at, "ffn_up_exps.weight", up);
            w.ffn_down_exps = b.full_at(at, "ffn_down_exps.weight", down);
        }
        if (hp.n_expert_shared > 0) {
            w.ffn_gate_shexp = b.full("ffn_gate_shexp.weight", true);
            w.ffn_up_shexp = b.full("ffn_up_shexp.weight", true);
            w.ffn_down_shexp = b.full("ffn_down_shexp.weight", true);
        }
    } else {
        w.ffn_gate = b.full("ffn_gate.weight", true);
        w.ffn_up = b.full("ffn_up.weight", true);
        w.ffn_down = b.full("ffn_down.weight", true);
    }

    if (il == hp.n_layer && model.has_mtp) {
        // A block without its wiring cannot draft; its absence drops the block, not the load.
        rank_builder n(loader, il, place, false);
        w.nextn_eh_proj = n.full("nextn.eh_proj.weight", true);
        w.nextn_enorm = n.full("nextn.enorm.weight", true);
        w.nextn_hnorm = n.full("nextn.hnorm.weight", true);
        w.nextn_shared_head_norm = n.full("nextn.shared_head_norm.weight", false);
        w.nextn_embed_tokens = n.full("nextn.embed_tokens.weight", false);
        w.nextn_shared_head_head = n.full("nextn.shared_head_head.weight", false);
        if (!n.complete()) {
            std::fprintf(stderr, "[glm] the NextN/MTP block is missing its wiring; serving standard decode\n");
            model.has_mtp = false;
            model.mtp_layer = -1;
        }
    }

    if (!b.complete() || !experts_complete) {
        vxg::report_load_refusal("[glm] layer %d rank %d is incomplete\n", il, r);
        return false;
    }
    return true;
}

bool load_weight_catalogue(glm_model& model, weight_loader& loader, int n_host) {
    if (!create_weight_contexts(model)) return false;
    if (!load_global_tensors(model, loader, n_host)) return false;
    const int layers = int(model.layers.size());
    for (int il = 0; il < layers; ++il) {
        for (int r = 0; r < std::max(model.n_rank, 1); ++r) {
            if (!load_layer_rank(model, loader, il, r)) return false;
        }
    }
    return true;
}

}  // namespace vxg_glm

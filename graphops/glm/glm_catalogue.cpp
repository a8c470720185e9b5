/*
 * Decides which source tensors a model needs, checks each one's type and shape against the
 * hyper-parameters, and asks the weight loader to create it whole or as one rank's share.
 * load_weight_catalogue drives the work: contexts first, then the global tensors, then each layer
 * rank by rank, stopping at the first failure. Within a layer, rank_builder sends its requests
 * through one checking step and remembers whether anything was refused or missing, so a single
 * pass prints the problems of the whole layer before the load is turned down. The draft block's
 * own wiring is tracked apart, because losing it costs the block and not the load.
 */
#include "glm/glm_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "glm/glm_weight_types.h"

#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

// Prints all four extents, trailing ones included, so a 64 by 32 matrix reads [64, 32, 1, 1] and
// can be compared directly with the needed shape.
std::string shape_text(const int64_t ne[4]) {
    std::string s = "[";
    for (int d = 0; d < 4; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(ne[d]);
    }
    return s + "]";
}

// Builds one rank's tensors of a layer, each checked against its use and shape first,
// and tracks whether every required one came.
class rank_builder {
public:
    // cut: the slicing calls cut as asked; otherwise they take the whole tensor.
    rank_builder(weight_loader& loader, const glm_model& model, int il, int place, bool cut)
        : loader_(loader), model_(model), il_(il), place_(place), cut_(cut) {}

    ggml_tensor* full(const char* suffix, bool required, weight_use use, std::initializer_list<int64_t> want) {
        return full_at(place_, suffix, required, use, want);
    }
    // Takes the place as an argument for tensors that do not live with their rank, such as experts
    // kept on the host. The name goes through "%s" because the loader takes a format string.
    ggml_tensor* full_at(int place, const char* suffix, bool required, weight_use use,
                         std::initializer_list<int64_t> want) {
        return take(place, suffix, required, use, want,
                    [&](const char* n) { return loader_.full(place, required, "%s", n); });
    }
    // Cuts count entries from start along dim. want is always the shape of the uncut source, since
    // the check runs before the slice; the created tensor is smaller than want along dim when a
    // cut is made.
    ggml_tensor* hi(const char* suffix, int dim, int64_t start, int64_t count, weight_use use,
                    std::initializer_list<int64_t> want) {
        if (!cut_) return full(suffix, true, use, want);
        return take(place_, suffix, true, use, want,
                    [&](const char* n) { return loader_.slice_hi(place_, dim, start, count, true, "%s", n); });
    }
    // The counterpart of hi for dimension 0, used where the rank's share lies along the input side
    // of a matrix or along a plain vector.
    ggml_tensor* lo(const char* suffix, int64_t start, int64_t count, weight_use use,
                    std::initializer_list<int64_t> want) {
        if (!cut_) return full(suffix, true, use, want);
        return take(place_, suffix, true, use, want,
                    [&](const char* n) { return loader_.slice_lo(place_, start, count, true, "%s", n); });
    }
    // Cuts the middle dimension of a three-dimensional expert tensor. Unlike hi and lo it does not
    // look at cut_, so it belongs to a builder that is meant to slice.
    ggml_tensor* mid(const char* suffix, int64_t start, int64_t count, weight_use use,
                     std::initializer_list<int64_t> want) {
        return take(place_, suffix, true, use, want,
                    [&](const char* n) { return loader_.slice_mid(place_, start, count, true, "%s", n); });
    }
    // Extent dim of the layer's tensor suffix (kAnyExtent when absent).
    int64_t extent(const char* suffix, int dim) const { return source_extent(loader_, name_of(suffix).c_str(), dim); }
    bool complete() const { return complete_; }

private:
    std::string name_of(const char* suffix) const {
        char name[256];
        std::snprintf(name, sizeof name, "blk.%d.%s", il_, suffix);
        return name;
    }

    // The one path by which tensors are created: the source is checked first, and make runs when
    // it fits or is absent. An absent source reaches the loader, which returns null and, for a
    // required tensor, reports it.
    template <typename Make>
    ggml_tensor* take(int place, const char* suffix, bool required, weight_use use,
                      std::initializer_list<int64_t> want, Make make) {
        const std::string name = name_of(suffix);
        ggml_tensor* t = nullptr;
        if (source_fits(loader_, model_, place, name.c_str(), use, want)) {
            t = make(name.c_str());
        } else {
            // A present source that does not fit spoils the set even when it is optional: an
            // exp_probs_b.bias stored as F16 refuses its layer, while a file without that bias
            // loads.
            complete_ = false;
        }
        if (t == nullptr && required) complete_ = false;
        return t;
    }

    weight_loader& loader_;
    const glm_model& model_;
    int il_;
    int place_;
    bool cut_;
    // Goes from true to false and is not set back, so later successes cannot hide an earlier
    // failure.
    bool complete_ = true;
};

}  // namespace

// A vector's type is judged without the backend; for a matrix the answer depends on which backend
// multiplies it.
bool weight_type_serves(weight_use use, ggml_type type, ggml_backend_t backend) {
    if (use == weight_use::vector) return type == GGML_TYPE_F32;
    return matrix_type_multiplies(type, backend);
}

// Checks type, then empty extents, then shape, and returns at the first failure, so one source
// prints at most one line.
bool source_fits(const weight_loader& loader, const glm_model& model, int place, const char* name, weight_use use,
                 std::initializer_list<int64_t> want) {
    const tensor_source* s = loader.find(name, false);
    if (s == nullptr) return true;
    // A place outside the array gives a null backend, which the message below prints as "the
    // backend".
    const ggml_backend_t backend = place >= 0 && place < kMaxPlaces ? model.backends[place] : nullptr;
    const ggml_type type = ggml_type(s->type);
    if (!weight_type_serves(use, type, backend)) {
        const char* type_name = weight_type_name(type);
        if (use == weight_use::vector) {
            std::fprintf(stderr, "[glm] %s has type %s but the graph needs F32\n", name, type_name);
        } else {
            std::fprintf(stderr, "[glm] %s has type %s, which %s cannot multiply\n", name, type_name,
                         backend != nullptr ? ggml_backend_name(backend) : "the backend");
        }
        return false;
    }
    // A zero extent leaves nothing to compute with, and ggml's operators do not take it.
    for (int d = 0; d < 4; ++d) {
        // This has to come before the comparison below, where kAnyExtent would accept an extent of
        // 0 as readily as any other.
        if (s->ne[d] < 1) {
            std::fprintf(stderr, "[glm] %s has shape %s, with an empty dimension\n", name, shape_text(s->ne).c_str());
            return false;
        }
    }
    // Extents that want leaves out stay 1, so {64} requires [64, 1, 1, 1] and a source of [64, 2,
    // 1, 1] is refused.
    int64_t need[4] = {1, 1, 1, 1};
    int d = 0;
    for (const int64_t w : want) {
        // A wildcard copies the source's own extent, so it compares equal and the message shows a
        // real number instead of -1.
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

// Lets a width that only the file knows be read from one tensor and required of its partners. When
// that tensor is absent the partners accept any extent, and the load still fails on the missing
// tensor's own required request.
int64_t source_extent(const weight_loader& loader, const char* name, int dim) {
    const tensor_source* s = loader.find(name, false);
    return s != nullptr && dim >= 0 && dim < 4 ? s->ne[dim] : kAnyExtent;
}

// Places run from 0 to n_gpu inclusive, the last being the host.
bool create_weight_contexts(glm_model& model) {
    const size_t layers = size_t(model.hparams.n_layer) + (model.has_mtp ? 1 : 0);
    const size_t ranks = size_t(std::max(model.n_rank, 1));
    for (int d = 0; d <= model.n_gpu; ++d) {
        // Room for 32 tensors per layer and rank plus 64 spare: 2 ranks of 4 layers give 2 * 4 *
        // 32 + 64 = 320. Each place gets the full amount, since several ranks may share one. The
        // pool does not grow, so new tensors per layer must stay within this budget. The final
        // true is no_alloc: the contexts hold descriptors, not weight data.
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

bool load_global_tensors(glm_model& model, weight_loader& loader, int n_host) {
    const glm_hparams& hp = model.hparams;
    const bool tp = model.n_rank >= 2;
    // With ranks the globals sit on place 0. Otherwise the embedding follows the first layer and
    // the output side the last trunk layer; index n_layer - 1 leaves out a draft block stored
    // after it.
    const int embd_place = tp ? 0 : model.layers[0].device;
    const int out_place = tp ? 0 : model.layers[size_t(hp.n_layer) - 1].device;
    constexpr weight_use matrix = weight_use::matrix;
    // Gives null both for a source that does not fit and for one that is missing, so the final
    // return needs only null checks.
    auto global = [&](int place, const char* name, weight_use use, std::initializer_list<int64_t> want) {
        return source_fits(loader, model, place, name, use, want) ? loader.full(place, true, "%s", name) : nullptr;
    };
    const std::initializer_list<int64_t> vocab_rows = {hp.n_embd, hp.n_vocab};

    model.tok_embd = global(embd_place, "token_embd.weight", matrix, vocab_rows);
    model.tok_embd_rank[0] = model.tok_embd;
    // Stays true when no per-rank copies are called for, so the usual load is not failed by this
    // flag.
    bool copies = true;
    const char* trace = std::getenv("VX_GLM_TRACE");
    // The rank-local executor embeds tokens on every rank.
    if (hp.is_glm5next && model.n_rank >= 2 && model.n_rank <= model.n_gpu && model.tp_shard == 3 && n_host == 0 &&
        (trace == nullptr || trace[0] == '\0')) {
        // Rank 0 already shares tok_embd, so the copies start at rank 1, each on its rank's own
        // place.
        for (int r = 1; r < model.n_rank; ++r) {
            model.tok_embd_rank[r] = global(rank_place(r, model.n_gpu), "token_embd.weight", matrix, vocab_rows);
            copies &= model.tok_embd_rank[r] != nullptr;
        }
    }
    model.output_norm = global(out_place, "output_norm.weight", weight_use::vector, {hp.n_embd});
    // A tied head is still created as a second tensor over the same source, because the output
    // place can differ from the embedding's.
    const char* head = loader.find("output.weight", false) != nullptr ? "output.weight" : "token_embd.weight";
    model.output = global(out_place, head, matrix, vocab_rows);
    // A failure here has printed its reason but records no load refusal, unlike an incomplete
    // layer.
    return model.tok_embd != nullptr && model.output_norm != nullptr && model.output != nullptr && copies;
}

// Needs the layer's head and expert row bounds filled up to index r + 1. Failed requests do not
// stop the pass: the remaining tensors are still tried, and the verdict falls at the end.
bool load_layer_rank(glm_model& model, weight_loader& loader, int il, int r) {
    const glm_hparams& hp = model.hparams;
    glm_layer& l = model.layers[size_t(il)];
    glm_layer_rank& w = l.ranks[r];
    const int R = model.n_rank;
    // Bit 0 of tp_shard divides the attention heads and bit 1 the expert rows, so 3 divides both
    // and 2 leaves the heads whole.
    const bool split_heads = R >= 2 && (model.tp_shard & 1) != 0;
    const int place = R >= 2 ? rank_place(r, model.n_gpu) : l.device;
    // Bounds are running starts: with 0, 3, 6 rank 1 gets h0 = 3 and nh = 3.
    const int64_t h0 = l.head_bounds[r], nh = l.head_bounds[r + 1] - h0;
    const int64_t f0 = l.expert_row_bounds[r], nf = l.expert_row_bounds[r + 1] - f0;
    const int64_t E = hp.n_embd, H = hp.n_head;
    constexpr weight_use matrix = weight_use::matrix, vector = weight_use::vector;
    rank_builder b(loader, model, il, place, split_heads);
    bool experts_complete = true;

    w.attn_norm = b.full("attn_norm.weight", true, vector, {E});
    w.ffn_norm = b.full("ffn_norm.weight", true, vector, {E});
    if (hp.is_glm5next) {
        // The streams are mixed by an [n_hc * n_embd] -> [(2 + n_hc) * n_hc] projection whose
        // outputs are scaled by three gains and shifted by one bias each.
        const int64_t hc = hp.n_hc, mix = (2 + hc) * hc;
        w.hc_attn_fn = b.full("hc_attn_fn.weight", true, matrix, {hc * E, mix});
        w.hc_attn_scale = b.full("hc_attn_scale.weight", true, vector, {3});
        w.hc_attn_base = b.full("hc_attn_base.weight", true, vector, {mix});
        w.hc_ffn_fn = b.full("hc_ffn_fn.weight", true, matrix, {hc * E, mix});
        w.hc_ffn_scale = b.full("hc_ffn_scale.weight", true, vector, {3});
        w.hc_ffn_base = b.full("hc_ffn_base.weight", true, vector, {mix});
    }

    if (l.is_kda) {
        // Heads are d entries wide, so head positions are scaled by d: with 2 heads of 16, rank 1
        // of 2 takes 16 entries from 16 out of a width of 32.
        const int64_t d = hp.kda_head_dim, width = H * d, kc = hp.ssm_conv_kernel;
        // The decay and output gates are low-rank pairs of any inner rank.
        const int64_t f_rank = b.extent("ssm_f_a.weight", 1), g_rank = b.extent("ssm_g_a.weight", 1);
        w.kda_q = b.hi("attn_q.weight", 1, h0 * d, nh * d, matrix, {E, width});
        w.kda_k = b.hi("attn_k.weight", 1, h0 * d, nh * d, matrix, {E, width});
        w.kda_v = b.hi("attn_v.weight", 1, h0 * d, nh * d, matrix, {E, width});
        // Here the heads are on the input side, dimension 0, so each rank takes the columns that
        // its own head outputs feed.
        w.kda_output = b.lo("attn_output.weight", h0 * d, nh * d, matrix, {width, E});
        w.ssm_conv1d_q = b.hi("ssm_conv1d_q.weight", 2, h0 * d, nh * d, vector, {kc, 1, width});
        w.ssm_conv1d_k = b.hi("ssm_conv1d_k.weight", 2, h0 * d, nh * d, vector, {kc, 1, width});
        w.ssm_conv1d_v = b.hi("ssm_conv1d_v.weight", 2, h0 * d, nh * d, vector, {kc, 1, width});
        w.ssm_f_b = b.hi("ssm_f_b.weight", 1, h0 * d, nh * d, matrix, {f_rank, width});
        w.ssm_dt_b = b.lo("ssm_dt.bias", h0 * d, nh * d, vector, {width});
        // One value per head, so the cut counts heads and is not scaled by d; ssm_beta below is
        // the same.
        w.ssm_a = b.lo("ssm_a", h0, nh, vector, {H});
        w.ssm_beta = b.hi("ssm_beta.weight", 1, h0, nh, matrix, {E, H});
        w.ssm_g_b = b.hi("ssm_g_b.weight", 1, h0 * d, nh * d, matrix, {g_rank, width});
        // The first half of each low-rank pair is whole on every rank. Its inner extent is free
        // here, but ssm_f_b and ssm_g_b above were required to match it.
        w.ssm_f_a = b.full("ssm_f_a.weight", true, matrix, {E, kAnyExtent});
        w.ssm_g_a = b.full("ssm_g_a.weight", true, matrix, {E, kAnyExtent});
        w.ssm_norm = b.full("ssm_norm.weight", true, vector, {d});
    } else {
        const int64_t kq = hp.head_k, vd = hp.head_v, q = hp.q_lora_rank, kv = hp.kv_lora_rank;
        w.attn_q_a = b.full("attn_q_a.weight", true, matrix, {E, q});
        w.attn_q_a_norm = b.full("attn_q_a_norm.weight", true, vector, {q});
        w.attn_kv_a_mqa = b.full("attn_kv_a_mqa.weight", true, matrix, {E, hp.kv_row});
        w.attn_kv_a_norm = b.full("attn_kv_a_norm.weight", true, vector, {kv});
        if (l.has_indexer) {
            const int64_t dim = hp.indexer_head_dim, heads = hp.indexer_n_head;
            w.indexer_attn_q_b = b.full("indexer.attn_q_b.weight", true, matrix, {q, heads * dim});
            w.indexer_attn_k = b.full("indexer.attn_k.weight", true, matrix, {E, dim});
            w.indexer_k_norm = b.full("indexer.k_norm.weight", true, vector, {dim});
            w.indexer_k_norm_b = b.full("indexer.k_norm.bias", true, vector, {dim});
            w.indexer_proj = b.full("indexer.proj.weight", true, matrix, {E, heads});
            if (hp.indexer_kpool > 0) {
                w.indexer_compressor_gate = b.full("indexer_compressor_gate.weight", true, matrix, {E, dim});
                w.indexer_compressor_ape =
                    b.full("indexer_compressor_ape.weight", true, vector, {dim, hp.indexer_kpool});
            }
        }
        w.attn_q_b = b.hi("attn_q_b.weight", 1, h0 * kq, nh * kq, matrix, {q, H * kq});
        // Keys and values keep one plane per head in dimension 2, so h0 and nh are used as they
        // are, whereas attn_q_b packs its heads into rows and scales them by kq.
        w.attn_k_b = b.hi("attn_k_b.weight", 2, h0, nh, matrix, {hp.head_k_nope, kv, H});
        w.attn_v_b = b.hi("attn_v_b.weight", 2, h0, nh, matrix, {kv, vd, H});
        w.attn_output = b.lo("attn_output.weight", h0 * vd, nh * vd, matrix, {H * vd, E});
    }

    if (l.is_moe) {
        const int64_t X = hp.n_expert;
        w.ffn_gate_inp = b.full("ffn_gate_inp.weight", true, matrix, {E, X});
        w.exp_probs_b = b.full("exp_probs_b.bias", false, vector, {X});
        const std::initializer_list<int64_t> up = {E, hp.n_ff_exp, X}, down = {hp.n_ff_exp, E, X};
        if (R >= 2 && (model.tp_shard & 2) != 0 && model.tp_split_experts && !l.host_moe) {
            // Needs its own builder because b may have cutting switched off: under tp_shard 2 the
            // heads are whole while the expert rows are still divided.
            rank_builder e(loader, model, il, place, true);
            w.ffn_gate_exps = e.mid("ffn_gate_exps.weight", f0, nf, matrix, up);
            w.ffn_up_exps = e.mid("ffn_up_exps.weight", f0, nf, matrix, up);
            // The down projection has the expert rows in dimension 0, so the same f0 and nf go
            // through lo instead of mid.
            w.ffn_down_exps = e.lo("ffn_down_exps.weight", f0, nf, matrix, down);
            experts_complete = e.complete();
        } else {
            // Host experts go to place n_gpu, whichever place the rank itself has.
            const int at = l.host_moe ? model.n_gpu : place;
            w.ffn_gate_exps = b.full_at(at, "ffn_gate_exps.weight", true, matrix, up);
            w.ffn_up_exps = b.full_at(at, "ffn_up_exps.weight", true, matrix, up);
            w.ffn_down_exps = b.full_at(at, "ffn_down_exps.weight", true, matrix, down);
        }
        if (hp.n_expert_shared > 0) {
            // The shared experts' width is the file's; the three must agree on it.
            const int64_t S = b.extent("ffn_gate_shexp.weight", 1);
            w.ffn_gate_shexp = b.full("ffn_gate_shexp.weight", true, matrix, {E, kAnyExtent});
            w.ffn_up_shexp = b.full("ffn_up_shexp.weight", true, matrix, {E, S});
            w.ffn_down_shexp = b.full("ffn_down_shexp.weight", true, matrix, {S, E});
        }
    } else {
        const int64_t F = b.extent("ffn_gate.weight", 1);
        w.ffn_gate = b.full("ffn_gate.weight", true, matrix, {E, kAnyExtent});
        w.ffn_up = b.full("ffn_up.weight", true, matrix, {E, F});
        w.ffn_down = b.full("ffn_down.weight", true, matrix, {F, E});
    }

    if (il == hp.n_layer && model.has_mtp) {
        // A block without its wiring cannot draft; its absence drops the block, not the load.
        rank_builder n(loader, model, il, place, false);
        const std::initializer_list<int64_t> vocab_rows = {E, hp.n_vocab};
        // The input is 2 * E wide because the graph concatenates the normalised token embedding
        // and the normalised hidden state.
        w.nextn_eh_proj = n.full("nextn.eh_proj.weight", true, matrix, {2 * E, E});
        w.nextn_enorm = n.full("nextn.enorm.weight", true, vector, {E});
        w.nextn_hnorm = n.full("nextn.hnorm.weight", true, vector, {E});
        // These three may be absent, and the graph then uses the trunk's tensors. One that is
        // present but does not fit still makes the wiring incomplete.
        w.nextn_shared_head_norm = n.full("nextn.shared_head_norm.weight", false, vector, {E});
        w.nextn_embed_tokens = n.full("nextn.embed_tokens.weight", false, matrix, vocab_rows);
        w.nextn_shared_head_head = n.full("nextn.shared_head_head.weight", false, matrix, vocab_rows);
        if (!n.complete()) {
            std::fprintf(stderr, "[glm] the NextN/MTP block is missing its wiring; serving standard decode\n");
            // Clearing has_mtp also skips this branch for later ranks. The layer entry and the
            // tensors already created remain, and the block's ordinary attention and FFN tensors
            // are still required through b below.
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
        // A model with n_rank 0 still loads rank 0, which then holds everything whole.
        for (int r = 0; r < std::max(model.n_rank, 1); ++r) {
            if (!load_layer_rank(model, loader, il, r)) return false;
        }
    }
    return true;
}

}  // namespace vxg_glm

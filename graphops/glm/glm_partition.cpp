/*
 * Settles where each tensor-parallel rank's share of the attention heads and expert rows begins
 * and ends. The two choose functions read tensor types from the index and derive the unit a share
 * is cut in, so that no quantisation block straddles two ranks. partition_layers then writes the
 * bounds into each layer through the two bounds functions. When heads are split it divides by
 * tp_head_group, so choose_head_group has to succeed first, and the expert block it is passed is
 * the one choose_expert_row_block returned.
 */
#include "glm/glm_partition.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "runtime/core/last_error.h"

namespace vxg_glm {
namespace {

// The draft block counts as one more block after the trunk, so its output weight also constrains
// the head group.
int layer_count(const glm_model& model) { return model.hparams.n_layer + (model.has_mtp ? 1 : 0); }

const tensor_source* block_tensor(const tensor_index& index, int il, const char* suffix) {
    char name[256];
    std::snprintf(name, sizeof name, "blk.%d.%s", il, suffix);
    const auto it = index.find(name);
    return it != index.end() ? &it->second : nullptr;
}

}  // namespace

int64_t heads_per_block(int64_t block, int64_t head_dim) {
    // Dividing by the gcd gives the smallest count whose total width is a multiple of block: 256
    // and 128 give 2 heads, 256 and 32 give 8.
    const int64_t g = std::gcd(std::llabs(block), std::llabs(head_dim));
    return g == 0 ? 0 : block / g;
}

int64_t required_head_group(const glm_model& model, const tensor_index& index) {
    const glm_hparams& hp = model.hparams;
    int64_t group = 1;
    for (int il = 0; il < layer_count(model); ++il) {
        const tensor_source* out = block_tensor(index, il, "attn_output.weight");
        if (out == nullptr) continue;
        // The draft block's index may lie past the end of layers, hence the size check before the
        // lookup.
        const bool kda = size_t(il) < model.layers.size() && model.layers[size_t(il)].is_kda;
        const int64_t need = heads_per_block(ggml_blck_size(ggml_type(out->type)), kda ? hp.kda_head_dim : hp.head_v);
        if (need == 0 || group == 0) return 0;
        group = std::lcm(group, need);
        // Past the head count no group can be dealt out; stop before the product grows.
        if (group > hp.n_head) return group;
    }
    return group;
}

bool choose_head_group(glm_model& model, const tensor_index& index) {
    const int n_head = model.hparams.n_head;
    const int64_t group = required_head_group(model, index);
    // Testing for 0 first keeps the modulo from dividing by zero. With 96 heads in groups of 32
    // there are 3 groups, too few for 4 ranks.
    if (group == 0 || n_head % group != 0 || n_head / group < model.n_rank) {
        vxg::report_load_refusal(
            "[glm] --tp %d cannot split %d heads in the %d-head groups required by the output weights' "
            "quantization blocks\n",
            model.n_rank, n_head, int(group));
        return false;
    }
    model.tp_head_group = int(group);
    return true;
}

int64_t choose_expert_row_block(glm_model& model, const tensor_index& index) {
    const int n_ff_exp = model.hparams.n_ff_exp;
    int64_t block = 1;
    ggml_type type = GGML_TYPE_F32;
    for (int il = 0; il < model.hparams.n_layer && model.tp_split_experts; ++il) {
        if (const tensor_source* down = block_tensor(index, il, "ffn_down_exps.weight")) {
            type = ggml_type(down->type);
            block = std::max<int64_t>(block, ggml_blck_size(type));
        }
        // Clearing the flag also ends the loop, so the notice appears once. 1536 rows in 256-row
        // blocks make 6 units, enough for 4 ranks but not for 8.
        if (n_ff_exp % block != 0 || n_ff_exp / block < model.n_rank) {
            model.tp_split_experts = false;
            std::fprintf(stderr,
                         "[glm] %d expert rows are not %d whole %d-element %s blocks: keeping the experts whole and "
                         "splitting only the attention heads\n",
                         n_ff_exp, model.n_rank, int(block), ggml_type_name(type));
        }
    }
    return block;
}

void head_bounds_of(int n_head, int group, int n_rank, bool split, int* out) {
    for (int r = 0; r <= n_rank; ++r) {
        if (!split) {
            out[r] = r == 0 ? 0 : n_head;
            continue;
        }
        const int groups = n_head / group, q = groups / n_rank, m = groups % n_rank;
        // The first m ranks take one extra group: 64 heads in pairs over 3 ranks give q = 10, m =
        // 2 and bounds 0, 22, 44, 64.
        out[r] = group * (q * r + std::min(m, r));
    }
}

void expert_row_bounds_of(int n_ff_exp, int64_t block, int n_rank, int il, bool split, int* out) {
    out[0] = 0;
    const int64_t units = split ? n_ff_exp / block : 0;
    const int64_t q = units / n_rank, m = units % n_rank;
    int64_t held = 0;
    for (int r = 1; r <= n_rank; ++r) {
        if (!split) {
            out[r] = n_ff_exp;
            continue;
        }
        const int j = r - 1;
        // The n_rank added keeps the turn non-negative when il exceeds j. In layer 1 of 4 ranks,
        // rank 0 gets turn 3 and rank 1 gets turn 0, so the larger shares start at rank 1.
        const int turn = ((j - il) % n_rank + n_rank) % n_rank;
        held += turn < m ? q + 1 : q;
        out[r] = int(block * held);
    }
}

void partition_layers(glm_model& model, int64_t expert_block) {
    const glm_hparams& hp = model.hparams;
    const int R = model.n_rank;
    for (int il = 0; il < int(model.layers.size()); ++il) {
        glm_layer& l = model.layers[size_t(il)];
        if (R < 2) {
            head_bounds_of(hp.n_head, 1, 1, false, l.head_bounds);
            expert_row_bounds_of(hp.n_ff_exp, 1, 1, il, false, l.expert_row_bounds);
            continue;
        }
        // Bit 1 of tp_shard splits the heads and bit 2 the expert rows, independently of each
        // other.
        head_bounds_of(hp.n_head, model.tp_head_group, R, (model.tp_shard & 1) != 0, l.head_bounds);
        expert_row_bounds_of(hp.n_ff_exp, expert_block, R, il, (model.tp_shard & 2) != 0 && model.tp_split_experts,
                             l.expert_row_bounds);
    }
}

}  // namespace vxg_glm

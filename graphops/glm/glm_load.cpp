/*
 * Turns a GLM checkpoint, in one file or in shards, into a model ready to run. glm_load drives the
 * stages: glm_load_index reads the headers and settles the layer kinds, glm_place_weights plans
 * memory and records the weights in the loader, then the weights are made resident and the primary
 * slot is allocated. load_state carries the shard list, tensor index and byte tallies from the
 * first stage to the later ones, so their order is fixed. A stage that fails gives null or false,
 * and the partly built model is destroyed on the way out.
 */
#include "glm/glm_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "glm/glm_catalogue.h"
#include "glm/glm_devices.h"
#include "glm/glm_memory_plan.h"
#include "glm/glm_metadata.h"
#include "glm/glm_partition.h"
#include "glm/glm_residency.h"
#include "glm/glm_slot.h"
#include "runtime/core/gguf_file.h"
#include "runtime/core/last_error.h"

namespace vxg_glm {

// Gives 2 * d + 10 for a draft length d, held at 64 from d = 27 on: 3 gives 16 and 26 gives 62. An
// unset variable, text that is no number (atoi gives 0) and lengths outside 1..64 all give 26.
int draft_graph_cache_capacity(const char* spec_draft) {
    if (spec_draft == nullptr) return 26;
    const int d = std::atoi(spec_draft);
    if (d < 1 || d > 64) return 26;
    return d < 27 ? 2 * d + 10 : 64;
}

bool read_vocabulary(const tensor_index& index, glm_hparams& hp) {
    const auto tok = index.find("token_embd.weight");
    if (tok == index.end()) {
        vxg::report_load_refusal("[glm] token_embd.weight missing\n");
        return false;
    }
    // Token ids are int32: a larger vocabulary cannot be addressed, an empty one not sampled.
    const int64_t n_vocab = tok->second.ne[1];
    if (n_vocab < 1 || n_vocab > INT32_MAX) {
        vxg::report_load_refusal("[glm] missing or invalid glm-dsa metadata\n");
        return false;
    }
    // The range check makes this narrowing lossless; after a refusal hp keeps the value it had.
    hp.n_vocab = int32_t(n_vocab);
    return true;
}

// No case here refuses the load: either has_mtp and mtp_layer are set, or a notice is printed and
// the model decodes without the draft block. The cases are tried in order, so a block lacking both
// wiring and head is reported for its wiring.
void decide_nextn(glm_model& model, const load_state& state) {
    const glm_hparams& hp = model.hparams;
    if (hp.is_glm5next) {
        std::fprintf(stderr,
                     "[glm] glm5next NextN/MTP draft heads are not implemented; ngram speculation remains available\n");
        return;
    }
    // Trunk layers are 0 to n_layer - 1, so the NextN block has the index n_layer. has_eh_proj
    // comes from the tallies, which must be complete by now.
    const bool wiring = state.bytes.has_eh_proj && has_block_tensor(state.index, hp.n_layer, "nextn.enorm.weight") &&
                        has_block_tensor(state.index, hp.n_layer, "nextn.hnorm.weight");
    // A missing head counts only with several ranks; on one rank the block is served without it.
    const bool head_missing_under_tp =
        !has_block_tensor(state.index, hp.n_layer, "nextn.shared_head_head.weight") && model.n_rank > 1;
    if (hp.n_nextn >= 2) {
        std::fprintf(stderr, "[glm] %d NextN blocks declared; only 1 is supported. Serving standard decode\n",
                     hp.n_nextn);
    } else if (hp.n_nextn == 1 && !wiring) {
        std::fprintf(stderr,
                     "[glm] speculation requested but this checkpoint's NextN block is missing its wiring (a "
                     "trunk-only requantization); serving standard decode\n");
    } else if (hp.n_nextn == 1 && head_missing_under_tp) {
        std::fprintf(stderr,
                     "[glm] the NextN block has no LM head of its own and the trunk head is column-parallel under "
                     "--tp %d; serving standard decode\n",
                     model.n_rank);
    } else if (hp.n_nextn == 1) {
        model.has_mtp = true;
        model.mtp_layer = hp.n_layer;
    } else {
        std::fprintf(stderr,
                     "[glm] speculation requested but this checkpoint declares no NextN block; serving standard "
                     "decode\n");
    }
}

void fill_layer_kinds(glm_model& model) {
    const glm_hparams& hp = model.hparams;
    // The extra record for the draft block depends on has_mtp, so decide_nextn has to run first.
    // assign also resets records left by an earlier call.
    model.layers.assign(size_t(hp.n_layer) + (model.has_mtp ? 1 : 0), glm_layer{});
    for (int i = 0; i < hp.n_layer; ++i) {
        glm_layer& l = model.layers[size_t(i)];
        l.has_indexer = hp.layer_has_indexer[size_t(i)] != 0;
        l.is_moe = i >= hp.n_dense_lead;
        // layer_is_kda is read for glm5next only; the test on the left keeps other models from
        // indexing it.
        l.is_kda = hp.is_glm5next && hp.layer_is_kda[size_t(i)] != 0;
    }
    if (model.has_mtp) {
        glm_layer& l = model.layers[size_t(model.mtp_layer)];
        l.has_indexer = false;
        l.is_kda = false;
        l.is_moe = model.mtp_layer >= hp.n_dense_lead;
    }
}

std::unique_ptr<glm_model> glm_load_index(const load_args& args, load_state& state) {
    auto model = std::make_unique<glm_model>();
    select_devices(*model, args.backend, args.max_gpus);
    if (!request_tensor_parallel(*model, args.tp)) return nullptr;
    if (!start_cpu_backend(*model, args.cpu_threads, args.n_cpu_moe)) return nullptr;

    const char* cache_env = std::getenv("VX_GLM_GRAPH_CACHE");
    state.graph_cache_env = cache_env != nullptr;
    // A value below 1 leaves the default capacity, yet graph_cache_env is already set, so the
    // draft length will not change the capacity either.
    if (cache_env != nullptr && std::atoi(cache_env) >= 1) model->graph_cache_cap = std::atoi(cache_env);

    glm_hparams& hp = model->hparams;
    {
        vxg::gguf_file meta(args.path != nullptr ? args.path : "");
        if (args.path == nullptr || !meta) {
            vxg::report_load_refusal("[glm] failed to open %s\n", args.path != nullptr ? args.path : "(null)");
            return nullptr;
        }
        if (!glm_shard_list(args.path, meta.gguf(), state.shards)) return nullptr;
        // The headers first: the layer count is checked against the tensors they hold
        // before anything is sized by it.
        if (!scan_shards(state.shards, state.index, state.scanned)) return nullptr;
        if (!read_glm_metadata(meta.gguf(), state.index.size(), hp)) return nullptr;
    }
    // The tallies need hp to tell trunk layers from the NextN block, so they follow the metadata.
    tally_shards(state.scanned, state.index, hp, state.bytes);

    if (!read_vocabulary(state.index, hp)) return nullptr;

    if (args.spec) decide_nextn(*model, state);
    // The draft block's bytes join the others only when it is served, and before the memory plan
    // is made from these tallies.
    if (model->has_mtp) state.bytes.other_bytes_nonemb += state.bytes.nextn_bytes;
    if (!state.graph_cache_env && model->has_mtp) {
        model->graph_cache_cap = draft_graph_cache_capacity(std::getenv("VX_SPEC_DRAFT"));
    }

    model->n_ctx = args.n_ctx < 1 ? 8192 : args.n_ctx;
    model->n_ubatch = args.n_ubatch < 1 ? 512 : args.n_ubatch;
    fill_layer_kinds(*model);
    return model;
}

bool glm_place_weights(glm_model& model, const load_args& args, const load_state& state, weight_loader& loader) {
    const bool tp = model.n_rank >= 2;
    // Bit 0 of tp_shard asks for head groups and bit 1, below, for expert row blocks; both are
    // looked at only with two or more ranks.
    if (tp && (model.tp_shard & 1) != 0 && !choose_head_group(model, state.index)) return false;

    memory_plan plan;
    if (!plan_memory(memory_plan_input_of(model, state.bytes, model.n_ctx, args.n_cpu_moe, args.keep_ctx), plan)) {
        return false;
    }
    apply_memory_plan(model, plan);

    const int64_t expert_block = tp && (model.tp_shard & 2) != 0 ? choose_expert_row_block(model, state.index) : 1;
    partition_layers(model, expert_block);
    return load_weight_catalogue(model, loader, plan.n_host);
}

glm_model* glm_load(const load_args& args) {
    const auto started = std::chrono::steady_clock::now();
    load_state state;
    std::unique_ptr<glm_model> model = glm_load_index(args, state);
    if (model == nullptr) return nullptr;
    weight_loader loader(*model, state.index);
    if (!glm_place_weights(*model, args, state, loader)) return nullptr;
    uint64_t uploaded = 0;
    if (!make_weights_resident(*model, state.shards, loader.pending(), uploaded)) return nullptr;
    // With keep_ctx this planning is skipped. Otherwise its failure still ends the load, though
    // the weights are already resident.
    if (!args.keep_ctx && !plan_model_slots(*model, state.bytes, model->n_ctx, args.keep_ctx)) return nullptr;
    model->active_slot = slot_alloc(*model, false);
    if (model->active_slot == nullptr) {
        vxg::report_load_refusal("[glm] primary slot allocation failed\n");
        return nullptr;
    }
    model->logits.resize(size_t(model->hparams.n_vocab));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_load_report(*model, uploaded, seconds);
    // Ownership passes to the caller only here; on the earlier returns the unique_ptr frees the
    // model.
    return model.release();
}

}  // namespace vxg_glm

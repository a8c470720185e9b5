// The batched decode entry point: its checks, then the arena where the backend type keeps
// graphs, else (or when the arena declines) the per-sequence window path.
#include <string>
#include <unordered_map>
#include <vector>

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_batched_arena.h"
#include "runners/gptoss/gptoss_batched_decode.h"
#include "runners/gptoss/gptoss_layer_check.h"
#include "runners/gptoss/gptoss_layer_desc.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gptoss {

namespace {

// Decodes a batch of two or more sequences in one call. decode checks the arguments in an order
// where later tests rely on earlier ones, then tries the arena on CUDA and Vulkan and otherwise
// takes the window path. The arguments travel as one BatchedArgs value, whose k_cache and v_cache
// pick the buffer for a layer and a sequence. Refusals go out through vxg::fail, with a prefix
// that names this call.
std::string msg(const char* tail) { return std::string("GPT-OSS batched decode: ") + tail; }

// Two sequences writing one buffer would each overwrite the other's rows.
bool caches_shared(const BatchedArgs& a) {
    std::unordered_map<const void*, int> owner;
    for (int l = 0; l < a.n_layers; ++l)
        for (int s = 0; s < a.n_seqs; ++s)
            for (const void* p : {a.k_cache(l, s), a.v_cache(l, s)}) {
                auto [it, added] = owner.emplace(p, s);
                // A buffer repeated within one sequence is let through. If sequence 0 registered
                // it and sequence 1 names it too, the owners differ and the call is refused.
                if (!added && it->second != s) return true;
            }
    return false;
}

bool caches_missing(const BatchedArgs& a) {
    for (int l = 0; l < a.n_layers; ++l)
        for (int s = 0; s < a.n_seqs; ++s)
            if (!a.k_cache(l, s) || !a.v_cache(l, s)) return true;
    return false;
}

// The layer and LM-head checks of the other GPT-OSS calls, on records that carry the
// first sequence's caches (the records' own cache fields are not used here).
std::string shape_refusal(const BatchedArgs& a) {
    // Works on a copy because the loop overwrites the cache fields, and the caller's records must
    // stay as they were.
    std::vector<VXGgmlGptOssLayerDesc> layers(a.layers, a.layers + a.n_layers);
    for (int l = 0; l < a.n_layers; ++l) {
        layers[size_t(l)].k_cache = a.k_cache(l, 0);
        layers[size_t(l)].v_cache = a.v_cache(l, 0);
        layers[size_t(l)].cache_rows = a.cache_rows[0];
    }
    const char* prefix = "GPT-OSS batched decode";
    std::string refusal = layer_refusal(layers.data(), a.n_layers, LayerCheckArgs{a.hidden_size(), 0, false}, prefix);
    if (refusal.empty())
        refusal = lm_head_refusal(a.hidden_size(), a.vocab, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1,
                                  a.lm_head_bytes, prefix);
    return refusal;
}

int decode(const BatchedArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    if (!a.layers || a.n_layers < 1 || a.n_seqs < 2 || !a.hidden || !a.k_caches || !a.v_caches || !a.cache_rows ||
        !a.positions)
        return vxg::fail(msg("invalid arguments."));
    // Tested before any other record field is read, since those offsets mean nothing if the two
    // layouts differ.
    if (a.layers[0].size != kLayerDescBytes)
        return vxg::fail(msg("descriptor size mismatch (C#/native struct layout drift)."));
    // Logits may be null only when out_tokens is given and want_logits is 0, so a call has
    // somewhere to put its result.
    if (a.vocab < 1 || !a.lm_head || !a.final_norm || (!a.logits && (!a.out_tokens || a.want_logits != 0)))
        return vxg::fail(msg("folded lm_head required."));
    if (a.layers[0].kv_type != GGML_TYPE_F32 && a.layers[0].kv_type != GGML_TYPE_F16)
        return vxg::fail(msg("only F32/F16 KV caches are supported."));
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layers[l].host_moe) return vxg::fail(msg("MoE CPU offload not supported (v1)."));
    for (int s = 0; s < a.n_seqs; ++s)
        if (a.positions[s] < 0) return vxg::fail(msg("invalid arguments."));
    // With 8 cache rows, position 7 is the last one accepted.
    for (int s = 0; s < a.n_seqs; ++s)
        if (a.positions[s] >= a.cache_rows[s]) return vxg::fail(msg("sequence exceeds its cache rows (no-wrap v1)."));
    // Has to precede the sharing test, which would take null pointers from two sequences for one
    // shared buffer.
    if (caches_missing(a)) return vxg::fail(msg("invalid arguments."));
    if (caches_shared(a)) return vxg::fail(msg("two sequences name the same KV cache."));
    const std::string refusal = shape_refusal(a);
    if (!refusal.empty()) return vxg::fail(refusal);

    const int type = vxg::g_backend_type.load();
    if (type == vxg::kBackendCuda || type == vxg::kBackendVulkan) {
        bool fallback = false;
        // The arena sets fallback to decline; its return value counts only while fallback is
        // false.
        const int ok = gob_decode_batched_arena(a, fallback);
        if (!fallback) return ok;
    }
    // A tokens-only call can get this far, on another backend or after the arena declined, and the
    // window path cannot serve it.
    if (!a.logits) return vxg::fail(msg("the per-sequence-window path requires a logits buffer."));
    return gob_decode_batched_window(a);
}

}  // namespace

}  // namespace vxg_gptoss

// Packs the arguments in the field order of BatchedArgs, so the two lists must change together:
// several neighbours share a type, and a swap would still compile.
extern "C" int VXGgml_GptOssModelDecodeBatched(const VXGgmlGptOssLayerDesc* layers, int n_layers, int n_seqs,
                                               void* hidden, void** k_caches, void** v_caches, const int* cache_rows,
                                               const int* positions, void* logits, int vocab, const void* lm_head,
                                               int lm_head_type, int64_t lm_head_ne0, int64_t lm_head_ne1,
                                               int64_t lm_head_bytes, const void* final_norm, int* out_tokens,
                                               int want_logits) {
    const vxg_gptoss::BatchedArgs a{layers,   n_layers, n_seqs,      hidden,       k_caches,    v_caches,
                                    cache_rows, positions, logits,   vocab,        lm_head,     lm_head_type,
                                    lm_head_ne0, lm_head_ne1, lm_head_bytes, final_norm, out_tokens, want_logits};
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in GPT-OSS batched decode."}, 0,
        [&] { return vxg_gptoss::decode(a); });
}

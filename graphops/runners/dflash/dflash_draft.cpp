// One pass of the DFlash draft model over a block of tokens. Kept graphs replay with new
// tokens, positions and mask.
#include <string>
#include <vector>

#include "graphops/dflash.h"
#include "runners/dflash/dflash_draft_graph.h"
#include "runners/dflash/dflash_run.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_dflash {

namespace {

constexpr const char* kPrefix = "DFlash draft: ";

// Uploads the inputs that change between passes over one graph. The convolution shift inputs are
// not among them: they depend only on the tap count and n_block, which a replay must match, so
// build() sets them once. mask_host belongs to draft() and outlives the compute and the download.
void feed(const DraftArgs& a, ggml_tensor* tokens, ggml_tensor* positions, ggml_tensor* mask,
          const std::vector<uint16_t>& mask_host) {
    vxg::decode_input_set_async(tokens, a.tokens, size_t(a.n_block) * sizeof(int32_t));
    vxg::decode_input_set_async(positions, a.positions, size_t(a.n_block) * sizeof(int32_t));
    vxg::decode_input_set_async(mask, mask_host.data(), mask_host.size() * sizeof(uint16_t));
}

// Metal synchronises the block before its outputs are read.
void sync_on_metal() {
    if (vxg::g_backend_type.load() == vxg::kBackendMetal) vxg::synchronize_checked(vxg::active_backend());
}

// Pairs graph outputs with host destinations by index, so g.outputs and draft_outputs() must keep
// the same order. A null tensor or null destination is skipped, as for the third output without a
// selector or with a block of two tokens. The barrier comes after the last download, before
// control returns to the caller.
void download(const DraftArgs& a, const std::array<ggml_tensor*, 3>& outputs) {
    const std::array<DraftOutput, 3> dst = draft_outputs(a);
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i] && dst[i].host) vxg::finalize_compute_with_download(outputs[i], dst[i].host, dst[i].bytes);
    vxg::host_read_barrier();
}

// Runs a kept graph again without binding or allocating anything. Tensors 0 to 2 are the inputs
// and 3 to 5 the outputs, in the order build() stored them. The barrier comes before feed()
// because feed() overwrites inputs that the previous pass over this graph has read.
int replay(const DraftArgs& a, DfCache& slot, const std::vector<uint16_t>& mask) {
    ++g_df_counts.draft_replays;
    vxg::host_read_barrier();
    feed(a, slot.tensors[0], slot.tensors[1], slot.tensors[2], mask);
    if (!df_replay(kPrefix, "dflash draft", slot)) return 0;
    sync_on_metal();
    download(a, {slot.tensors[3], slot.tensors[4], slot.tensors[5]});
    return vxg::succeed();
}

// Makes the graph, runs it once and, when given a slot, leaves it there for replay(). A null slot
// means the graph serves this call alone. The inputs can be fed only after allocate(), since the
// tensors have no backend memory before it.
int build(const DraftArgs& a, DfCache* slot, const std::vector<uint16_t>& mask) {
    ++g_df_counts.draft_builds;
    DfBuild b(kPrefix, slot);
    if (!b.init()) return 0;
    DraftGraph g;
    build_draft_graph(b.ctx(), a, b.binder, g);
    // Both flags are tested before allocate(): on no_room the graph was not created, and on
    // topk_refused it exists but has no outputs in it.
    if (g.no_room)
        return b.fail((std::to_string(a.n_layers) + " layers of " + std::to_string(a.conv() ? a.conv_taps : 0) +
                       " convolution taps need more graph than one context holds.")
                          .c_str());
    if (g.topk_refused) return b.fail("this backend has no top-k over the vocabulary.");
    if (!b.allocate(g.graph)) return 0;
    feed(a, g.tokens, g.positions, g.mask, mask);
    const DfConvShape cs{a.conv_taps, a.conv_groups, a.conv_group_width, a.n_embd, a.n_block};
    std::vector<int32_t> index;
    std::vector<float> validity;
    for (size_t j = 0; j < g.shifts.index.size(); ++j) {
        // Entry j belongs to tap j + 1, because tap 0 reads the current row and has no shift
        // input. Without a convolution the lists are empty and nothing is set.
        df_conv_shift_values(cs, int(j) + 1, index, validity);
        // The set call copies before it returns, so index and validity can be refilled for the
        // next tap.
        ggml_backend_tensor_set(g.shifts.index[j], index.data(), 0, ggml_nbytes(g.shifts.index[j]));
        ggml_backend_tensor_set(g.shifts.validity[j], validity.data(), 0, ggml_nbytes(g.shifts.validity[j]));
    }
    if (!b.compute(g.graph)) return 0;
    sync_on_metal();
    download(a, g.outputs);
    // Reached only after the compute succeeded, so a failed pass does not put its tensors into the
    // slot. The tensor numbers below are the ones replay() reads.
    if (DfCache* kept = b.keep(g.graph, a.key_a(), a.key_b(), a.n_block)) {
        kept->tensors[0] = g.tokens;
        kept->tensors[1] = g.positions;
        kept->tensors[2] = g.mask;
        for (size_t i = 0; i < g.outputs.size(); ++i) kept->tensors[3 + i] = g.outputs[i];
        kept->n_block = a.n_block;
        kept->shape = a.shape();
    }
    return vxg::succeed();
}

// The refusal check has to come first: the mask reads positions and ctx_positions, and the two
// keys read the first entries of attn_norm and k_cache, all of which it has tested for null.
int draft(const DraftArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    const std::string refusal = df_draft_refusal(a);
    if (!refusal.empty()) return vxg::fail(refusal);
    const std::vector<uint16_t> mask = df_draft_mask(a);
    if (!df_keeps_graphs()) return build(a, nullptr, mask);
    DfCachePool& pool = g_df_draft_pools[vxg::g_active_rank];
    DfCache* hit = pool.find(a.key_a(), a.key_b(), a.n_block);
    // Equal addresses and block size are not enough, as the same memory can come back with another
    // ctx_rows or sel_top_k; the shape tells these apart. On a mismatch claim() resets the slot
    // with this key and the graph is built anew. Output pointers take no part in the match,
    // because download() takes them from the current call.
    if (hit && hit->graph && hit->n_block == a.n_block && hit->shape == a.shape()) return replay(a, *hit, mask);
    return build(a, &pool.claim(a.key_a(), a.key_b(), a.n_block), mask);
}

}  // namespace

}  // namespace vxg_dflash

// Returns 0 when a pass fails. Without a selector, out_ids and out_probs receive n_block entries.
// With one, out_topk_ids receives sel_top_k x (n_block - 1) ids and out_scores sel_top_k +
// sel_top_k squared x (n_block - 2) floats; out_ids and out_probs must still be non-null, though
// they are not written. The key and value caches are only read: the block's own rows exist just
// inside the graph.
extern "C" int VXGgml_DFlashDraftBlock(
    const int32_t* tokens, int n_block, const int32_t* positions, int n_layers, int n_embd, int head_dim,
    int n_heads, int n_kv_heads, float eps, float freq_base, float freq_scale, float attn_scale, float logit_scale,
    float logit_softcap, int ctx_rows, const int32_t* ctx_positions, int sliding_window,
    const float* const* attn_norm, const void* const* wq, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const void* const* wk, const int* wk_type,
    const int64_t* wk_ne0, const int64_t* wk_ne1, const uint64_t* wk_bytes, const void* const* wv,
    const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1, const uint64_t* wv_bytes,
    const float* const* q_norm, const float* const* k_norm, const void* const* wo, const int* wo_type,
    const int64_t* wo_ne0, const int64_t* wo_ne1, const uint64_t* wo_bytes, const float* const* ffn_norm,
    const void* const* ffn_gate, const int* ffn_gate_type, const int64_t* ffn_gate_ne0,
    const int64_t* ffn_gate_ne1, const uint64_t* ffn_gate_bytes, const void* const* ffn_up,
    const int* ffn_up_type, const int64_t* ffn_up_ne0, const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes,
    const void* const* ffn_down, const int* ffn_down_type, const int64_t* ffn_down_ne0,
    const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, void* const* k_cache, void* const* v_cache,
    int kv_type, const float* output_norm, const void* tok_embd, int tok_embd_type, int64_t tok_embd_ne0,
    int64_t tok_embd_ne1, uint64_t tok_embd_bytes, const void* lm_head, int lm_head_type, int64_t lm_head_ne0,
    int64_t lm_head_ne1, uint64_t lm_head_bytes, int n_vocab, int32_t* out_ids, float* out_probs, int conv_taps,
    int conv_group_width, int conv_groups, const float* const* conv_attn_w, const void* const* conv_attn_gate,
    const int* conv_attn_gate_type, const int64_t* conv_attn_gate_ne0, const int64_t* conv_attn_gate_ne1,
    const uint64_t* conv_attn_gate_bytes, const float* const* conv_ffn_w, const void* const* conv_ffn_gate,
    const int* conv_ffn_gate_type, const int64_t* conv_ffn_gate_ne0, const int64_t* conv_ffn_gate_ne1,
    const uint64_t* conv_ffn_gate_bytes, int sel_dim, int sel_top_k, const void* sel_proj, int sel_proj_type,
    int64_t sel_proj_ne0, int64_t sel_proj_ne1, uint64_t sel_proj_bytes, const void* sel_prev_embd,
    int sel_prev_embd_type, int64_t sel_prev_embd_ne0, int64_t sel_prev_embd_ne1, uint64_t sel_prev_embd_bytes,
    const void* sel_cand_embd, int sel_cand_embd_type, int64_t sel_cand_embd_ne0, int64_t sel_cand_embd_ne1,
    uint64_t sel_cand_embd_bytes, float* out_scores, int32_t* out_topk_ids) {
    // Positional initialisation: the order must follow the members of DraftArgs exactly. Many
    // neighbours share a type, so two swapped arguments would still compile.
    const vxg_dflash::DraftArgs a{
        tokens, n_block, positions, n_layers, n_embd, head_dim, n_heads, n_kv_heads, eps, freq_base, freq_scale,
        attn_scale, logit_scale, logit_softcap, ctx_rows, ctx_positions, sliding_window, attn_norm,
        {wq, wq_type, wq_ne0, wq_ne1, wq_bytes}, {wk, wk_type, wk_ne0, wk_ne1, wk_bytes},
        {wv, wv_type, wv_ne0, wv_ne1, wv_bytes}, q_norm, k_norm, {wo, wo_type, wo_ne0, wo_ne1, wo_bytes}, ffn_norm,
        {ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes},
        {ffn_up, ffn_up_type, ffn_up_ne0, ffn_up_ne1, ffn_up_bytes},
        {ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes}, k_cache, v_cache, kv_type,
        output_norm, {tok_embd, tok_embd_type, tok_embd_ne0, tok_embd_ne1, tok_embd_bytes},
        {lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes}, n_vocab, out_ids, out_probs, conv_taps,
        conv_group_width, conv_groups, conv_attn_w,
        {conv_attn_gate, conv_attn_gate_type, conv_attn_gate_ne0, conv_attn_gate_ne1, conv_attn_gate_bytes},
        conv_ffn_w, {conv_ffn_gate, conv_ffn_gate_type, conv_ffn_gate_ne0, conv_ffn_gate_ne1, conv_ffn_gate_bytes},
        sel_dim, sel_top_k, {sel_proj, sel_proj_type, sel_proj_ne0, sel_proj_ne1, sel_proj_bytes},
        {sel_prev_embd, sel_prev_embd_type, sel_prev_embd_ne0, sel_prev_embd_ne1, sel_prev_embd_bytes},
        {sel_cand_embd, sel_cand_embd_type, sel_cand_embd_ne0, sel_cand_embd_ne1, sel_cand_embd_bytes}, out_scores,
        out_topk_ids};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in DFlash draft."}, 0,
                              [&] { return vxg_dflash::draft(a); });
}

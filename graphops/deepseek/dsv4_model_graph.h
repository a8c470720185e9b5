#pragma once
// The builder of one DeepSeek V4 / V4.1 micro-batch graph: every tensor goes into the
// graph record's context, every pin into its scheduler. The attention and expert halves
// of a layer live in their own files; this header is the one class they share.

#include <cstdint>
#include <map>
#include <vector>

#include "deepseek/dsv4_comp_plan.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv4 {

struct dsv4_slot_layer;

// Fused operator kinds the builder emits (the CPU callback's numbering).
enum fused_kind : int32_t {
    kFusedCompressor = 1,
    kFusedAttnPrep = 2,
    kFusedAttnFinish = 3,
    kFusedRouterTopK = 4,
    kFusedRoutingWeights = 5,
    kFusedExpertReduce = 6,
    kFusedSwigluClamp = 7,
    kFusedHcGates = 8,
    kFusedTopKMask = 9,
    kFusedKeyGather = 11,
    kFusedQuantRoundTrip = 12,
    kFusedBlockMax = 13,
    kFusedBlockMask = 14,
};

class graph_builder {
public:
    graph_builder(dsv4_model& m, ggml_context* ctx, ggml_cgraph* graph, graph_build_result& r, int64_t nt, int64_t p0)
        : model(m), ctx(ctx), graph(graph), result(r), nt(nt), p0(p0) {}

    // Pins t to backend index d: leaves always, nodes when that backend runs their operator.
    void pin(ggml_tensor* t, int d) const;
    void expand(ggml_tensor* t) const { ggml_build_forward_expand(graph, t); }

    ggml_tensor* fused_node(int32_t kind, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                            const std::vector<ggml_tensor*>& sources, int device, int32_t i0 = 0, int32_t i1 = 0,
                            int32_t i2 = 0, int32_t i3 = 0, float f0 = 0.0f, float f1 = 0.0f);
    // Raises a matrix-product node to exact F32 (V4.1 precision pass).
    void precise_matmul(ggml_tensor* node) const;

    // Device d's inputs in their order: tokens, image types (with image rows), positions,
    // ring slots, raw mask, the gather inputs when gather mode holds, then the plan inputs
    // of "csa", "hca" and "lid"; each pinned to d and stored in the record.
    void create_device_inputs(int d);
    // Gather mode and its compact form for this micro-batch.
    bool gather_mode() const;
    bool compact_gather() const;

    // The whole micro-batch graph into the record.
    void build();
    // V4.1: the Engram stream rows and each Engram layer's ids or looked-up rows for nt tokens.
    void create_engram_inputs();
    // The output head over the n_out rows of the streams named by the output rows (V4.1
    // reduces them with the given FFN-site gates): "logits", stored and added.
    void build_head(ggml_tensor* streams, ggml_tensor* gates, int64_t n_out);
    ggml_tensor* hc_mean(ggml_tensor* x);
    ggml_tensor* hc_streams_first(ggml_tensor* x);
    ggml_tensor* build_hc_pre(ggml_tensor* x, ggml_tensor* fn, ggml_tensor* scale, ggml_tensor* base,
                              ggml_tensor** post_out, ggml_tensor** comb_out, int device, ggml_tensor** gates_out,
                              ggml_tensor* gates_in);
    ggml_tensor* build_hc_post(ggml_tensor* y, ggml_tensor* x, ggml_tensor* post, ggml_tensor* comb);
    ggml_tensor* build_hc_head_w(ggml_tensor* x, ggml_tensor* fn, ggml_tensor* scale, ggml_tensor* base);
    ggml_tensor* build_engram(int l, ggml_tensor* x);
    // The FFN half of layer l on the streams: mixing, shared and routed experts, post update.
    ggml_tensor* build_ffn_site(int l, ggml_tensor* streams, int device, ggml_tensor** gates_out, ggml_tensor* gates_in,
                                ggml_tensor* tokens);

    // Attention.
    ggml_tensor* build_attention(int l, ggml_tensor* x, ggml_tensor* positions);
    ggml_tensor* build_attention_v41(int l, ggml_tensor* x, ggml_tensor* positions);
    ggml_tensor* attn_mha(ggml_tensor* q, ggml_tensor* keys, ggml_tensor* mask, ggml_tensor* sinks, float scale,
                          int device);
    ggml_tensor* v41_rope(ggml_tensor* t, ggml_tensor* positions, int layer, bool backward);
    void run_compressor(int l, ggml_tensor* x, ggml_tensor* kv_w, ggml_tensor* gate_w, ggml_tensor* ape,
                        ggml_tensor* norm, ggml_tensor* state_k, ggml_tensor* state_s, ggml_tensor* cache,
                        int64_t width, int64_t ratio, bool overlap, const plan_inputs& in, const comp_plan& plan,
                        int device);
    ggml_tensor* build_overlap_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* read_ids,
                                          ggml_tensor* write_pos, ggml_tensor* norm, int64_t ratio, int64_t width);
    ggml_tensor* build_hca_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* read_ids,
                                      ggml_tensor* write_pos, ggml_tensor* norm, int64_t width);
    ggml_tensor* v41_compress(int l, ggml_tensor* x, const plan_inputs& in, const comp_plan& plan);
    // Ratio 2: the softmax-pooled latent of each completed block of the slot's state rows
    // and these key and score rows, then the persisted rows into the state rings.
    ggml_tensor* v41_pool_rows(int l, const dsv4_slot_layer& S, ggml_tensor* keys, ggml_tensor* scores,
                               const plan_inputs& in, const comp_plan& plan);
    // The latent's indexer keys and compressed keys into the slot's caches at the plan's rows.
    void v41_store_compressed(int l, const dsv4_slot_layer& S, ggml_tensor* latent, const plan_inputs& in);
    // The quantisation round trip of kind 12 in the given format, pinned to device.
    ggml_tensor* round_trip(ggml_tensor* t, int32_t format, int device);
    ggml_tensor* build_lid_top_k(int l, ggml_tensor* qa, ggml_tensor* x, ggml_tensor* positions, int device);
    ggml_tensor* build_top_k_mask(ggml_tensor* mask, ggml_tensor* sel);

    // Batched decode: one token for each member of result.batch_slots, every member
    // reading and writing its own slot's caches through its own inputs.
    void build_batched();
    void build_batched_v41();
    ggml_tensor* build_attention_batched(int l, ggml_tensor* x, ggml_tensor* positions);
    ggml_tensor* build_attention_v41_batched(int l, ggml_tensor* x, ggml_tensor* positions);
    // The batched graph's inputs, layer loop and head, shared by both variants.
    void create_batched_inputs();
    ggml_tensor* build_batched_layers(ggml_tensor** gates_out);
    // The indexer's top min(n_comp, top_k) rows of one token against the given cache.
    ggml_tensor* bd_lid_top_k(int l, ggml_tensor* cache, ggml_tensor* qa, ggml_tensor* x, ggml_tensor* position,
                              ggml_tensor* mask, int64_t n_comp);
    // DSpark drafter: the draft graph of one block after the active slot's position, the
    // attention of one stage over the slot's draft keys and the block's own, and the key
    // rows a main graph writes for the positions it commits.
    void build_dspark_draft();
    ggml_tensor* build_dspark_attention(int stage, ggml_tensor* x, ggml_tensor* positions);
    void build_dspark_ring_update(const std::vector<ggml_tensor*>& captures, ggml_tensor* positions,
                                  ggml_tensor* raw_ids);
    // V4.1: every matrix product of the finished graph with an F32 first source made exact.
    void v41_precision_pass();

    // Experts.
    ggml_tensor* build_shexp(int l, ggml_tensor* x);
    ggml_tensor* build_moe(int l, ggml_tensor* x, ggml_tensor* tokens, ggml_tensor* shared);
    ggml_tensor* swiglu_clamped(ggml_tensor* gate, ggml_tensor* up, float limit, int device);
    ggml_tensor* build_moe_host(int l, ggml_tensor* xr, ggml_tensor* weights, ggml_tensor* ids, ggml_tensor* shared,
                                float limit, int device);

    dsv4_model& model;
    ggml_context* ctx;
    ggml_cgraph* graph;
    graph_build_result& result;
    int64_t nt;
    int64_t p0;
    std::map<ggml_tensor*, ggml_tensor*> stream_cache;

    // What the latest V4.1 index-source layer published for the layers after it.
    ggml_tensor* v41_selection = nullptr;
    ggml_tensor* v41_mask = nullptr;
    ggml_tensor* v41_candidate_mask = nullptr;
    // The same per member of a batched graph.
    std::vector<ggml_tensor*> bd_selection, bd_mask, bd_candidate_mask;

private:
    // out[e, t] = sum over streams h of x[e, h, t] * gates[h, t].
    ggml_tensor* hc_mix(ggml_tensor* x, ggml_tensor* gates);
    // 1 - image type per token as F32 [1, nt], or null without image rows.
    ggml_tensor* text_weight(int device);

    // The rotation of the trailing n_rot features of t [w, a, b] at the positions.
    ggml_tensor* rope_tail(ggml_tensor* t, ggml_tensor* positions, bool compressed, bool backward);
    // keys, scores [w, n, b]: the score-softmax-weighted sum over the n positions, [w, 1, b].
    ggml_tensor* softmax_pool(ggml_tensor* keys, ggml_tensor* scores);
    // softmax_pool, then normalised and rotated at each block's first position.
    ggml_tensor* finish_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* write_pos, ggml_tensor* norm);
    ggml_tensor* rms_weighted(ggml_tensor* t, ggml_tensor* weight) const;
    ggml_tensor* grouped_output(int l, ggml_tensor* finished);
    void trace(ggml_tensor* t, int l, const char* what);
    bool tracing() const;
    bool is_drafter_layer(int l) const { return model.has_dspark && l >= model.dspark_first_layer; }
    int aux() const { return model.n_dev; }
};

// The graph cache's builder: one graph_builder::build over a fresh record.
void dsv4_build_model_graph(dsv4_model& m, ggml_context* ctx, ggml_cgraph* graph, graph_build_result& r, int64_t nt,
                            int64_t p0);

// One micro-batch of the active slot: graph, inputs, Engram staging, compute, the
// tensor-parallel executor's verdict and the logits (n_vocab floats per row, every
// row with all_logits, else the last). A failed compute or executor marks the slot
// failed; false also when no graph can be had.
bool dsv4_forward_ubatch(dsv4_model& m, const int32_t* tokens, int64_t nt, int64_t p0, bool final, float* logits,
                         bool all_logits, const uint8_t* image_mask, const float* image_embd, int n_image_rows);

// Ring slots of the last `window` positions up to pos, ascending; throws
// std::invalid_argument when the window is empty, larger than the ring or not yet full.
void dsv41_raw_window_ids(int64_t pos, int64_t ring, int64_t window, std::vector<int32_t>& out);

}  // namespace vxg_dsv4

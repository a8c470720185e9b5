// The kept graph of a batched decode arena: every slot decodes one token per run, its
// key and value rows written into the slot's region of the arena tensors by row index,
// attention over each slot's region with one mask row per slot.
#include <algorithm>
#include <cmath>
#include <string>

#include "runners/gptoss/gptoss_batched_arena.h"
#include "runners/shared/arena_weight_binder.h"
#include "runners/gptoss/gptoss_graph.h"
#include "runners/shared/graph_context.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_gptoss {

namespace {

constexpr uint64_t kContextBytes = 100663296;
constexpr int kNodesPerLayer = 192;

ggml_tensor* input(ggml_tensor* t) {
    ggml_set_input(t);
    return t;
}

ggml_tensor* mask_for(ggml_context* ctx, GobEntry& e, const VXGgmlGptOssLayerDesc& l) {
    // The window of a layer that does not slide is ignored, so all full-attention layers share one
    // mask whatever their window field says. A model mixing full layers with layers of window 128
    // gets two masks, however many layers it has.
    const int32_t sliding = l.sliding != 0, window = l.sliding ? l.window : 0;
    for (const GobMask& m : e.masks)
        if (m.sliding == sliding && m.window == window) return m.input;
    e.masks.push_back({sliding, window, input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, e.capacity, 1, 1, e.n_slots))});
    return e.masks.back().input;
}

// The slots' key or value rows written into the arena, seen as [head_dim, capacity,
// n_kv_heads, n_slots].
ggml_tensor* written_rows(ggml_context* ctx, const GobEntry& e, ggml_tensor* arena, ggml_tensor* rows,
                          ggml_tensor*& set) {
    // The reshape needs contiguous data, hence the copy first. Row i * n_kv_heads + h now holds
    // head h of slot i, the same order in which row_index_in lists the target rows.
    rows = ggml_reshape_2d(ctx, ggml_cont(ctx, rows), e.head_dim, int64_t(e.n_slots) * e.n_kv_heads);
    set = ggml_set_rows(ctx, arena, rows, e.row_index_in);
    const size_t r = e.row_bytes();
    // The view is taken of the write's result, not of the arena, so attention depends on the write
    // and sees the token's own row. It covers n_slots regions and leaves the spare one out. With
    // capacity 1024 and 8 heads, slot 1, head 2, position 5 is row 8192 + 2048 + 5 = 10245.
    return ggml_view_4d(ctx, set, e.head_dim, e.capacity, e.n_kv_heads, e.n_slots, r, size_t(e.capacity) * r,
                        size_t(e.slot_stride) * r, 0);
}

// False when the backend cannot run a node the arena depends on.
bool build_layers(ggml_context* ctx, GobEntry& e, const BatchedArgs& a, std::vector<LayerTensors>& layers,
                  ggml_tensor*& x) {
    x = e.hidden_in;
    layers.resize(size_t(a.n_layers));
    for (int i = 0; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = a.layers[i];
        LayerTensors& t = layers[size_t(i)];
        // The windows of the shared layer pieces are not used: one row per slot suffices.
        const LayerBuild b{e.kv_type, e.hidden, 1, 1, l.n_experts, false};
        if (!create_layer_tensors(ctx, l, b, t)) return false;
        // The extra region past the last slot takes the rows of idle slots, which still pass
        // through the graph on each run.
        const int64_t arena_rows = e.slot_stride * (e.n_slots + 1);
        e.k_arena.push_back(ggml_new_tensor_2d(ctx, e.kv_type, e.head_dim, arena_rows));
        e.v_arena.push_back(ggml_new_tensor_2d(ctx, e.kv_type, e.head_dim, arena_rows));
        const Qkv qkv = attention_inputs(ctx, x, e.pos_in, l, t);
        ggml_tensor* k_set = nullptr;
        ggml_tensor* v_set = nullptr;
        ggml_tensor* keys = written_rows(ctx, e, e.k_arena.back(), qkv.k, k_set);
        ggml_tensor* values = written_rows(ctx, e, e.v_arena.back(), qkv.v, v_set);
        // Each slot brings one token, so the token dimension is 1 and the slots form the batch
        // dimension, matching the layout of keys, values and mask.
        ggml_tensor* q = ggml_reshape_4d(ctx, ggml_cont(ctx, qkv.q), e.head_dim, 1, l.n_heads, e.n_slots);
        // The scale is one over the root of the head size, 0.125 for 64.
        ggml_tensor* attn = ggml_flash_attn_ext(ctx, q, keys, values, mask_for(ctx, e, l),
                                                1.0f / std::sqrt(float(e.head_dim)), 0.0f, 0.0f);
        ggml_prec_set_acc(attn, GGML_PREC_F32);
        if (t.sinks) ggml_flash_attn_ext_add_sinks(attn, t.sinks);
        // The row write is tested on the first layer only, since all arena tensors share one type
        // and shape. Attention is tested on each layer, as masks, sinks and query heads can
        // differ.
        if (!vxg::backend_supports_op(attn) || (i == 0 && !vxg::backend_supports_op(k_set))) return false;
        // Flash attention returns the heads of a token side by side, so a reshape joins them
        // without a permute.
        ggml_tensor* o = ggml_mul_mat(ctx, t.wo, ggml_reshape_2d(ctx, attn, int64_t(l.n_heads) * e.head_dim, e.n_slots));
        if (t.bo) o = ggml_add(ctx, o, t.bo);
        ggml_tensor* h = ggml_add(ctx, x, o);
        const Routing r = route_tokens(ctx, h, l, t, nullptr);
        x = ggml_add(ctx, h, experts_on_device(ctx, r.input, r.ids, r.weights, l, t));
    }
    return true;
}

void bind_weights(vxg::HostBindContext& bind, const BatchedArgs& a, const std::vector<LayerTensors>& layers,
                  ggml_tensor* head, ggml_tensor* norm) {
    for (int i = 0; i < a.n_layers; ++i) {
        const VXGgmlGptOssLayerDesc& l = a.layers[i];
        const LayerTensors& t = layers[size_t(i)];
        // Takes the size from the tensor and skips tensors that are null, such as an absent bias.
        // The weights bound directly bring their byte counts from the layer record.
        const auto f32 = [&](ggml_tensor* w, const void* host) {
            if (w) vxg::bind_arena_weight(bind, w, host, ggml_nbytes(w));
        };
        vxg::bind_arena_weight(bind, t.wq, l.wq, size_t(l.wq_bytes));
        vxg::bind_arena_weight(bind, t.wo, l.wo, size_t(l.wo_bytes));
        vxg::bind_arena_weight(bind, t.wk, l.wk, size_t(l.wk_bytes));
        vxg::bind_arena_weight(bind, t.wv, l.wv, size_t(l.wv_bytes));
        vxg::bind_arena_weight(bind, t.gate_exps, l.gate_exps, size_t(l.gate_bytes));
        vxg::bind_arena_weight(bind, t.up_exps, l.up_exps, size_t(l.up_bytes));
        vxg::bind_arena_weight(bind, t.down_exps, l.down_exps, size_t(l.down_bytes));
        f32(t.attn_norm, l.attn_norm);
        f32(t.ffn_norm, l.ffn_norm);
        f32(t.router, l.router);
        f32(t.router_bias, l.router_bias);
        f32(t.bq, l.bq);
        f32(t.bk, l.bk);
        f32(t.bv, l.bv);
        f32(t.bo, l.bo);
        f32(t.sinks, l.sinks);
        f32(t.gate_bias, l.gate_bias);
        f32(t.up_bias, l.up_bias);
        f32(t.down_bias, l.down_bias);
    }
    vxg::bind_arena_weight(bind, head, a.lm_head, size_t(a.lm_head_bytes));
    vxg::bind_arena_weight(bind, norm, a.final_norm, ggml_nbytes(norm));
}

// Declines the arena: the entry keeps nothing of the attempt.
bool decline(GobEntry& e, bool& fallback) {
    gob_free_entry(e);
    fallback = true;
    return false;
}

}  // namespace

// The key fields, capacity and slot stride must be set beforehand, as tensor shapes come from
// them. The graph is built first, then weights are bound, memory is allocated and data uploaded.
bool gob_build_entry(GobEntry& e, const BatchedArgs& a, bool& fallback) {
    // Room for 192 nodes a layer plus 2048 for the rest: 24 layers give 6656. Code added to a
    // layer must stay within this budget, since the graph is created with this fixed size.
    const uint64_t nodes = uint64_t(a.n_layers) * kNodesPerLayer + 2048;
    const uint64_t bytes = vxg::graph_context_bytes(nodes, kContextBytes);
    // The last initialiser value stops ggml from allocating tensor data, so the context holds
    // descriptions only and the data gets a device buffer later. A size of 0 counts as a failure.
    e.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!e.ctx) {
        vxg::fail("GPT-OSS batched decode: failed to init arena ggml context.");
        return decline(e, fallback);
    }
    ggml_context* ctx = e.ctx;
    e.hidden_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.hidden, e.n_slots));
    e.pos_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, e.n_slots));
    e.row_index_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, int64_t(e.n_slots) * e.n_kv_heads));
    std::vector<LayerTensors> layers;
    ggml_tensor* x = nullptr;
    if (!build_layers(ctx, e, a, layers, x)) return decline(e, fallback);
    ggml_tensor* head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
    ggml_tensor* norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, e.hidden);
    ggml_tensor* logits = ggml_mul_mat(ctx, head, norm_scaled(ctx, x, norm, a.layers[0].rms_eps));
    // A tensor of its own for the result, so the logits can be read after the run from a place no
    // other node writes to.
    e.logits_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.vocab, e.n_slots);
    ggml_tensor* copy = ggml_cpy(ctx, logits, e.logits_out);
    ggml_set_output(copy);
    ggml_tensor* argmax = ggml_argmax(ctx, logits);
    // If the backend lacks the operation, the node stays out of the graph and the tokens are
    // picked on the host from the logits.
    e.argmax_in_graph = vxg::backend_supports_op(argmax);
    if (e.argmax_in_graph) {
        ggml_set_output(argmax);
        e.argmax_out = argmax;
    }
    e.graph = ggml_new_graph_custom(ctx, size_t(nodes), false);
    ggml_build_forward_expand(e.graph, copy);
    if (e.argmax_in_graph) ggml_build_forward_expand(e.graph, argmax);

    vxg::CachePinScope pins;
    vxg::HostBindContext bind;
    // Must precede the allocation, which skips tensors that already have memory; a weight bound to
    // existing storage then takes no space in the entry's buffer.
    bind_weights(bind, a, layers, head, norm);
    e.buffer = ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend());
    if (!e.buffer) return decline(e, fallback);
    // Clearing has to come before the uploads, or it would wipe the weights just written.
    ggml_backend_buffer_clear(e.buffer, 0);
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(bind)) return decline(e, fallback);
    // Taken only once the uploads have succeeded; from here the entry holds the pins until it is
    // freed.
    e.pins = pins.take();
    const size_t n = size_t(e.n_slots);
    e.hidden_stage.assign(n * size_t(e.hidden), 0.0f);
    e.pos_stage.assign(n, 0);
    e.row_stage.assign(n * size_t(e.n_kv_heads), 0);
    // Room for a single mask kind, one row of capacity values per slot; the kinds take turns in
    // it.
    e.mask_stage.assign(n * size_t(e.capacity), 0);
    e.logits_stage.assign(n * size_t(e.vocab), 0.0f);
    e.argmax_stage.assign(n, 0);
    // Set last, so an entry that was only partly built is never matched to a model.
    e.valid = true;
    return true;
}

}  // namespace vxg_gptoss

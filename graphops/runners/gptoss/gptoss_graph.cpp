/*
 * Builds one GPT-OSS layer out of ggml tensors and allocates the finished graph.
 * create_layer_tensors fixes types and shapes and leaves absent parts null; the binding and graph
 * steps read those nulls, so they need the same descriptor and LayerBuild. attention_inputs makes
 * the q, k and v that the cache helpers store and attention_projection consumes. route_tokens then
 * picks experts for either experts_on_device or host_experts_segment.
 */
#include "runners/gptoss/gptoss_graph.h"

#include <algorithm>
#include <cmath>

#include "runners/shared/host_expert_weights.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gptoss {

namespace {

constexpr int kRopeNeox = 2;
constexpr float kYarnExtFactor = 1.0f, kYarnAttnFactor = 1.0f, kYarnBetaFast = 32.0f, kYarnBetaSlow = 1.0f;
constexpr uint32_t kClampedSwiglu = 1;

ggml_tensor* f32_or_null(ggml_context* ctx, const void* host, int64_t n) {
    return host ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n) : nullptr;
}

ggml_tensor* weight_2d(ggml_context* ctx, const void* copy, bool f16_copies, int type, int64_t ne0, int64_t ne1) {
    // The same test as in bind_weight: if the two disagreed, a tensor of one type would be bound
    // to the bytes of another.
    const bool f16 = f16_copies && copy;
    return ggml_new_tensor_2d(ctx, f16 ? GGML_TYPE_F16 : ggml_type(type), ne0, ne1);
}

ggml_tensor* experts_3d(ggml_context* ctx, const void* copy, bool f16_copies, int type, int64_t ne0, int64_t ne1,
                        int64_t count) {
    const bool f16 = f16_copies && copy;
    return ggml_new_tensor_3d(ctx, f16 ? GGML_TYPE_F16 : ggml_type(type), ne0, ne1, count);
}

// A weight from its F16 copy (sized by the tensor) where the tensor was made from it.
void bind_weight(vxg::HostBindContext& bind, ggml_tensor* t, const void* main, const void* copy, bool f16_copies,
                 int64_t bytes) {
    if (f16_copies && copy)
        vxg::bind_host_tensor(bind, t, copy, ggml_nbytes(t), true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    else
        vxg::bind_host_tensor(bind, t, main, size_t(bytes), true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
}

void bind_f32(vxg::HostBindContext& bind, ggml_tensor* t, const void* host) {
    // A null tensor is an optional part the layer lacks. The byte count follows from the tensor's
    // own shape.
    if (t) vxg::bind_host_tensor(bind, t, host, ggml_nbytes(t), true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) { return bias ? ggml_add(ctx, x, bias) : x; }

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const VXGgmlGptOssLayerDesc& l) {
    // q and k share these parameters, and they must also stay the same across calls: a new query
    // is compared with keys that were rotated when they were cached.
    return ggml_rope_ext(ctx, x, positions, nullptr, l.rope_dims, kRopeNeox, l.rope_ctx_orig, l.rope_freq_base,
                         l.rope_freq_scale, kYarnExtFactor, kYarnAttnFactor, kYarnBetaFast, kYarnBetaSlow);
}

ggml_tensor* add_id_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* ids) {
    return bias ? ggml_add_id(ctx, x, bias, ids) : x;
}

}  // namespace

// Under verification a host layer gets device expert tensors as well, so that a device result can
// serve as the reference in host_experts_segment.
bool device_experts(const VXGgmlGptOssLayerDesc& l) { return !l.host_moe || vxg::host_moe_verify_enabled(); }

bool create_layer_tensors(ggml_context* ctx, const VXGgmlGptOssLayerDesc& l, const LayerBuild& b, LayerTensors& t) {
    // Widened before multiplying, so the products are formed in 64 bits.
    const int64_t hidden = b.hidden, q = int64_t(l.n_heads) * l.head_dim, kv = int64_t(l.n_kv_heads) * l.head_dim;
    const bool f = b.f16_copies;
    t.attn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    t.wq = weight_2d(ctx, l.wq_f16, f, l.wq_type, l.wq_ne0, l.wq_ne1);
    // A fused projection has one bias for q, k and v in a row: 4 heads and 2 kv heads of 16 give
    // 64 + 2 * 32 = 128 values.
    t.bq = f32_or_null(ctx, l.bq, q + (l.separate_qkv ? 0 : 2 * kv));
    if (l.separate_qkv) {
        t.wk = weight_2d(ctx, l.wk_f16, f, l.wk_type, l.wk_ne0, l.wk_ne1);
        t.wv = weight_2d(ctx, l.wv_f16, f, l.wv_type, l.wv_ne0, l.wv_ne1);
        t.bk = f32_or_null(ctx, l.bk, kv);
        t.bv = f32_or_null(ctx, l.bv, kv);
    }
    t.wo = weight_2d(ctx, l.wo_f16, f, l.wo_type, l.wo_ne0, l.wo_ne1);
    t.bo = f32_or_null(ctx, l.bo, hidden);
    t.sinks = f32_or_null(ctx, l.sinks, l.n_heads);
    // Rows are the middle dimension, so each kv head holds its positions in one contiguous run.
    // as_cache_rows produces this same order.
    t.k_win = ggml_new_tensor_3d(ctx, b.kv_type, l.head_dim, b.k_capacity, l.n_kv_heads);
    t.v_win = ggml_new_tensor_3d(ctx, b.kv_type, l.head_dim, b.v_capacity, l.n_kv_heads);
    t.ffn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    t.router = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, l.n_experts);
    t.router_bias = f32_or_null(ctx, l.router_bias, l.n_experts);
    if (device_experts(l)) {
        // The expert tensors hold just this rank's share, while the router above spans all
        // n_experts, because the top-k choice is made over the full set.
        const int64_t x = b.local_experts;
        t.gate_exps = experts_3d(ctx, l.gate_f16, f, l.gate_type, l.gate_ne0, l.gate_ne1, x);
        t.up_exps = experts_3d(ctx, l.up_f16, f, l.up_type, l.up_ne0, l.up_ne1, x);
        t.down_exps = experts_3d(ctx, l.down_f16, f, l.down_type, l.down_ne0, l.down_ne1, x);
        if (l.gate_bias) t.gate_bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, l.gate_ne1, x);
        if (l.up_bias) t.up_bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, l.up_ne1, x);
        if (l.down_bias) t.down_bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, l.down_ne1, x);
    }
    return t.attn_norm && t.wq && t.wo && t.k_win && t.v_win && t.ffn_norm && t.router;
}

void bind_layer_weights(vxg::HostBindContext& bind, const VXGgmlGptOssLayerDesc& l, const LayerBuild& b,
                        const LayerTensors& t) {
    const bool f = b.f16_copies;
    bind_weight(bind, t.wq, l.wq, l.wq_f16, f, l.wq_bytes);
    bind_weight(bind, t.wo, l.wo, l.wo_f16, f, l.wo_bytes);
    // The null checks match what create_layer_tensors leaves out: wk and wv under a fused
    // projection, the expert weights when the experts stay on the host.
    if (t.wk) bind_weight(bind, t.wk, l.wk, l.wk_f16, f, l.wk_bytes);
    if (t.wv) bind_weight(bind, t.wv, l.wv, l.wv_f16, f, l.wv_bytes);
    if (t.gate_exps) bind_weight(bind, t.gate_exps, l.gate_exps, l.gate_f16, f, l.gate_bytes);
    if (t.up_exps) bind_weight(bind, t.up_exps, l.up_exps, l.up_f16, f, l.up_bytes);
    if (t.down_exps) bind_weight(bind, t.down_exps, l.down_exps, l.down_f16, f, l.down_bytes);
    bind_f32(bind, t.attn_norm, l.attn_norm);
    bind_f32(bind, t.ffn_norm, l.ffn_norm);
    bind_f32(bind, t.router, l.router);
    bind_f32(bind, t.router_bias, l.router_bias);
    bind_f32(bind, t.bq, l.bq);
    bind_f32(bind, t.bk, l.bk);
    bind_f32(bind, t.bv, l.bv);
    bind_f32(bind, t.bo, l.bo);
    bind_f32(bind, t.sinks, l.sinks);
    bind_f32(bind, t.gate_bias, l.gate_bias);
    bind_f32(bind, t.up_bias, l.up_bias);
    bind_f32(bind, t.down_bias, l.down_bias);
}

bool place_layer_windows(LayerTensors& t, const KvWindow& k, const KvWindow& v) {
    // The window tensors are placed at the address of the existing cache windows, so the graph
    // reads and writes the cache in place. This has to come before the graph is allocated; the
    // allocator would otherwise give them fresh memory.
    if (ggml_backend_tensor_alloc(k.buffer, t.k_win, k.tensor->data) != GGML_STATUS_SUCCESS) return false;
    return ggml_backend_tensor_alloc(v.buffer, t.v_win, v.tensor->data) == GGML_STATUS_SUCCESS;
}

void create_expert_map(ggml_context* ctx, int experts, int64_t first, int64_t count, ExpertMap& map) {
    map.ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, experts);
    map.scale = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, experts);
    map.host_ids.assign(size_t(experts), 0);
    map.host_scale.assign(size_t(experts), 0.0f);
    for (int e = 0; e < experts; ++e) {
        if (e < first || e >= first + count) continue;
        map.host_ids[size_t(e)] = int32_t(e - first);
        map.host_scale[size_t(e)] = 1.0f;
    }
}

void upload_expert_map(const ExpertMap& map) {
    // No ids means no map was created. Otherwise the tensors must already have a buffer, so this
    // runs after allocation.
    if (!map.ids) return;
    ggml_backend_tensor_set(map.ids, map.host_ids.data(), 0, map.host_ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(map.scale, map.host_scale.data(), 0, map.host_scale.size() * sizeof(float));
}

ggml_tensor* norm_scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// Returns q, k and v as head_dim x heads x rows. q and k are rotated here, before k is cached, so
// cached keys need no further rotation; v is never rotated.
Qkv attention_inputs(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const VXGgmlGptOssLayerDesc& l,
                     const LayerTensors& t) {
    const int64_t rows = x->ne[1], hd = l.head_dim, nh = l.n_heads, nkv = l.n_kv_heads;
    ggml_tensor* a = norm_scaled(ctx, x, t.attn_norm, l.rms_eps);
    Qkv r;
    if (l.separate_qkv) {
        r.q = ggml_reshape_3d(ctx, add_bias(ctx, ggml_mul_mat(ctx, t.wq, a), t.bq), hd, nh, rows);
        r.k = ggml_reshape_3d(ctx, add_bias(ctx, ggml_mul_mat(ctx, t.wk, a), t.bk), hd, nkv, rows);
        r.v = ggml_reshape_3d(ctx, add_bias(ctx, ggml_mul_mat(ctx, t.wv, a), t.bv), hd, nkv, rows);
    } else {
        ggml_tensor* qkv = add_bias(ctx, ggml_mul_mat(ctx, t.wq, a), t.bq);
        // The product is F32 whatever the weight type, hence the float stride. With 4 heads, 2 kv
        // heads and head_dim 16, q starts at value 0, k at 64 and v at 96 of each row.
        const size_t e = sizeof(float), row = size_t(hd) * e;
        r.q = ggml_view_3d(ctx, qkv, hd, nh, rows, row, qkv->nb[1], 0);
        r.k = ggml_view_3d(ctx, qkv, hd, nkv, rows, row, qkv->nb[1], size_t(nh * hd) * e);
        r.v = ggml_view_3d(ctx, qkv, hd, nkv, rows, row, qkv->nb[1], size_t((nh + nkv) * hd) * e);
    }
    r.q = rope(ctx, r.q, positions, l);
    r.k = rope(ctx, r.k, positions, l);
    return r;
}

// Swaps heads and rows to match the window tensors, then makes the result contiguous.
ggml_tensor* as_cache_rows(ggml_context* ctx, ggml_tensor* kv) { return ggml_cont(ctx, ggml_permute(ctx, kv, 0, 2, 1, 3)); }

// Copies rows into the window from row first on, converting F32 to the cache's type. first +
// rows->ne[1] must stay within the window's capacity, or one head's rows would run into the next
// head's. The caller must add the returned node to the graph ahead of the attention: a separate
// view of the cache does not depend on this copy.
ggml_tensor* write_cache_rows(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* rows, int64_t first) {
    ggml_tensor* view = ggml_view_3d(ctx, cache, cache->ne[0], rows->ne[1], cache->ne[2], cache->nb[1], cache->nb[2],
                                     size_t(first) * cache->nb[1]);
    return ggml_cpy(ctx, rows, view);
}

ggml_tensor* attention_projection(ggml_context* ctx, ggml_backend_t backend, const char* label, ggml_tensor* q,
                                  ggml_tensor* k_view, ggml_tensor* v_view, ggml_tensor* mask,
                                  const VXGgmlGptOssLayerDesc& l, const LayerTensors& t) {
    const int64_t rows = q->ne[2];
    // Attention takes head_dim x rows x heads, the order the cache views already have.
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);
    ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, backend, label, qp, k_view, v_view, mask,
                                                1.0f / std::sqrt(float(l.head_dim)), 0.0f, 0.0f, t.sinks,
                                                GGML_PREC_F32);
    // Joins the heads of each row back into one vector of n_heads * head_dim, the input width of
    // wo. The product is returned without the bias t.bo.
    o = ggml_reshape_2d(ctx, o, int64_t(l.n_heads) * l.head_dim, rows);
    return ggml_mul_mat(ctx, t.wo, o);
}

Routing route_tokens(ggml_context* ctx, ggml_tensor* h, const VXGgmlGptOssLayerDesc& l, const LayerTensors& t,
                     const ExpertMap* map) {
    const int64_t rows = h->ne[1], k = l.n_experts_used;
    Routing r;
    r.input = norm_scaled(ctx, h, t.ffn_norm, l.rms_eps);
    ggml_tensor* logits = add_bias(ctx, ggml_mul_mat(ctx, t.router, r.input), t.router_bias);
    r.ids = ggml_top_k(ctx, logits, int(k));
    // Reshaping the logits to rows of one value lets get_rows pick single logits by expert id,
    // separately for each token.
    ggml_tensor* chosen = ggml_get_rows(ctx, ggml_reshape_3d(ctx, logits, 1, l.n_experts, rows), r.ids);
    // The softmax covers the k chosen logits alone, so a token's weights sum to 1. The leading
    // dimension of 1 lets them broadcast over the hidden width in experts_on_device.
    r.weights = ggml_reshape_3d(ctx, ggml_soft_max(ctx, ggml_reshape_2d(ctx, chosen, k, rows)), 1, k, rows);
    r.local_ids = r.ids;
    r.local_weights = r.weights;
    // On a sharded rank the global ids become local indices, and weights of experts held elsewhere
    // become 0. The softmax came first, so every rank scales by the same distribution and the
    // ranks' partial outputs add up to the full one. r.ids and r.weights stay global.
    if (map && map->ids) {
        ggml_tensor* flat = ggml_reshape_1d(ctx, r.ids, k * rows);
        r.local_ids = ggml_reshape_2d(ctx, ggml_get_rows(ctx, map->ids, flat), k, rows);
        r.local_weights =
            ggml_mul(ctx, r.weights, ggml_reshape_3d(ctx, ggml_get_rows(ctx, map->scale, flat), 1, k, rows));
    }
    return r;
}

// ids must index the expert tensors as they were made: local ids when they hold one rank's share.
ggml_tensor* experts_on_device(ggml_context* ctx, ggml_tensor* input, ggml_tensor* ids, ggml_tensor* weights,
                               const VXGgmlGptOssLayerDesc& l, const LayerTensors& t) {
    const int64_t hidden = input->ne[0], rows = input->ne[1];
    // Each token becomes a batch of one row, so that mul_mat_id can apply its own k experts to it.
    ggml_tensor* b = ggml_reshape_3d(ctx, input, hidden, 1, rows);
    ggml_tensor* g = add_id_bias(ctx, ggml_mul_mat_id(ctx, t.gate_exps, b, ids), t.gate_bias, ids);
    ggml_tensor* u = add_id_bias(ctx, ggml_mul_mat_id(ctx, t.up_exps, b, ids), t.up_bias, ids);
    ggml_tensor* act = ggml_swiglu_oai(ctx, g, u, l.swiglu_alpha, l.swiglu_limit);
    ggml_tensor* d = add_id_bias(ctx, ggml_mul_mat_id(ctx, t.down_exps, act, ids), t.down_bias, ids);
    d = ggml_mul(ctx, d, weights);
    // Slice j is the j-th chosen expert's output for every token, taken by stepping over whole
    // tokens. Slice 0 is always taken, so n_experts_used must be at least 1.
    auto slice = [&](int64_t j) { return ggml_view_2d(ctx, d, hidden, rows, d->nb[2], size_t(j) * d->nb[1]); };
    ggml_tensor* sum = slice(0);
    for (int64_t j = 1; j < l.n_experts_used; ++j) sum = ggml_add(ctx, sum, slice(j));
    // With one expert the sum is still a bare view of d; the copy gives the caller a tensor of its
    // own.
    return l.n_experts_used == 1 ? ggml_cont(ctx, sum) : sum;
}

// Cuts the graph at the experts: the host reads input, ids and weights, and its result enters
// through output, a leaf that no graph node computes. The ids are the global ones, matching host
// weights that cover all n_experts.
vxg::HostMoeSegment host_experts_segment(ggml_context* ctx, const Routing& r, const VXGgmlGptOssLayerDesc& l,
                                         int layer, int hidden, int rows, ggml_tensor* reference) {
    const int64_t pairs = int64_t(rows) * l.n_experts_used;
    vxg::HostMoeSegment s;
    s.layer = layer;
    s.input = ggml_cont_1d(ctx, r.input, int64_t(hidden) * rows);
    s.ids = ggml_cont_1d(ctx, r.ids, pairs);
    s.weights = ggml_cont_1d(ctx, r.weights, pairs);
    // Marked as outputs so that the allocator does not give their memory to later nodes before the
    // host has read them.
    ggml_set_output(s.input);
    ggml_set_output(s.ids);
    ggml_set_output(s.weights);
    s.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, rows);
    // As an input the tensor has memory before the nodes run; as an output it keeps that memory
    // after its last use.
    ggml_set_input(s.output);
    ggml_set_output(s.output);
    if (reference) {
        s.reference = ggml_cont(ctx, reference);
        ggml_set_output(s.reference);
    }
    s.gate = vxg::host_expert_weights(l.gate_exps, l.gate_type, l.gate_ne0, l.gate_ne1, l.n_experts);
    s.up = vxg::host_expert_weights(l.up_exps, l.up_type, l.up_ne0, l.up_ne1, l.n_experts);
    s.down = vxg::host_expert_weights(l.down_exps, l.down_type, l.down_ne0, l.down_ne1, l.n_experts);
    s.gate_bias = static_cast<const float*>(l.gate_bias);
    s.up_bias = static_cast<const float*>(l.up_bias);
    s.down_bias = static_cast<const float*>(l.down_bias);
    s.activation = kClampedSwiglu;
    s.activation_alpha = l.swiglu_alpha;
    s.activation_limit = l.swiglu_limit;
    s.experts = l.n_experts;
    s.top_k = l.n_experts_used;
    s.rows = rows;
    s.decode_rows = false;
    s.hidden = hidden;
    // The gate matrix's output length is the experts' inner width.
    s.expert_width = int32_t(l.gate_ne1);
    s.zero_on_other_ranks = 0;
    return s;
}

uint64_t graph_nodes(const VXGgmlGptOssLayerDesc* layers, int n_layers, int per_layer) {
    // Each chosen expert adds a slice and a sum; counted in 64 bits, as layers and experts
    // may be many.
    int64_t used = 0;
    for (int i = 0; i < n_layers; ++i) used = std::max<int64_t>(used, layers[i].n_experts_used);
    // per_layer has to cover the first 8 experts; only those beyond add nodes. Two layers of 60
    // nodes with 10 experts used give 2 * (60 + 4) + 512 = 640.
    return uint64_t(std::max(n_layers, 0)) * uint64_t(per_layer + 2 * std::max<int64_t>(0, used - 8)) + 512;
}

bool allocate_call_graph(ggml_context* ctx, ggml_cgraph* graph, ggml_backend_t backend, vxg::BufferHandle& buffer) {
    // On this path buffer is left as it was, so an empty buffer with a true result is no failure.
    // Otherwise the caller receives the buffer and must keep it for as long as the graph is used.
    if (vxg::alloc_graph_reuse_gallocr(graph)) return true;
    if (vxg::g_backend_type.load() == vxg::kBackendMetal)
        buffer.reset(vxg::alloc_ctx_tensors_with_attention_reuse(ctx, graph, backend, {}));
    else
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
    return bool(buffer);
}

}  // namespace vxg_gptoss

// Shared and routed experts of one layer.

#include <cmath>
#include <limits>

#include "deepseek/dsv4_model_graph.h"
#include "deepseek/tp_executor.h"
#include "deepseek/vision_attachment.h"

namespace vxg_dsv4 {

namespace {

// Limits are compared with a strict greater-than, so 1e-6 itself, like 0, means no clamp.
constexpr float kClampFloor = 1e-6f;

// A layer outside the list gets 0, which falls below the floor and so leaves it unclamped.
float layer_limit(const std::vector<float>& limits, int l) {
    return l >= 0 && size_t(l) < limits.size() ? limits[size_t(l)] : 0.0f;
}

// Sum of the n slices [E, 1, T] of v [E, n, T]; a single slice is made contiguous. Each
// node goes through `place`.
template <class Place>
ggml_tensor* sum_slices(ggml_context* ctx, ggml_tensor* v, int64_t n, Place place) {
    // Stepping by nb[2] jumps over the other experts: column t of slice k is expert k's output for
    // token t, viewed in place without a copy.
    auto slice = [&](int64_t k) {
        return ggml_view_2d(ctx, v, v->ne[0], v->ne[2], v->nb[2], size_t(k) * v->nb[1]);
    };
    if (n == 1) return place(ggml_cont(ctx, slice(0)));
    // Reads slices 0 and 1, so n must be at least 2 here. For n = 3 the result is (s0 + s1) + s2.
    ggml_tensor* sum = place(ggml_add(ctx, slice(0), slice(1)));
    for (int64_t k = 2; k < n; ++k) sum = place(ggml_add(ctx, sum, slice(k)));
    return sum;
}

}  // namespace

// Up is limited on both sides, the gate only from above, as SiLU already bounds large negative
// inputs. With limit 0.3, an up of -0.5 becomes -0.3 but a gate of -0.5 stays.
ggml_tensor* graph_builder::swiglu_clamped(ggml_tensor* gate, ggml_tensor* up, float limit, int device) {
    if (model.fused_ops) {
        // An infinite limit lets the one fused operator serve unclamped layers too.
        const float f0 = limit > kClampFloor ? limit : std::numeric_limits<float>::infinity();
        return fused_node(kFusedSwigluClamp, GGML_TYPE_F32, gate->ne[0], gate->ne[1], gate->ne[2], gate->ne[3],
                          {gate, up}, device, 0, 0, 0, 0, f0);
    }
    if (limit > kClampFloor) {
        up = ggml_clamp(ctx, up, -limit, limit);
        gate = ggml_clamp(ctx, gate, -std::numeric_limits<float>::infinity(), limit);
    }
    return ggml_swiglu_split(ctx, gate, up);
}

ggml_tensor* graph_builder::build_shexp(int l, ggml_tensor* x) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    const float limit = layer_limit(model.swiglu_clamp_shexp, l);
    ggml_tensor* up = ggml_mul_mat(ctx, L.ffn_up_shexp, x);
    ggml_tensor* gate = ggml_mul_mat(ctx, L.ffn_gate_shexp, x);
    if (model.is_v41) {
        pin(up, d);
        pin(gate, d);
    }
    ggml_tensor* out = ggml_mul_mat(ctx, L.ffn_down_shexp, swiglu_clamped(gate, up, limit, d));
    if (model.is_v41) pin(out, d);
    return out;
}

// Chooses experts and weights per token, then runs the experts on the host, through the
// tensor-parallel executor, or on the layer's device. Every route adds `shared` itself, so the
// caller must not add it again.
ggml_tensor* graph_builder::build_moe(int l, ggml_tensor* x, ggml_tensor* tokens, ggml_tensor* shared) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    const bool drafter = is_drafter_layer(l);
    const int64_t n_expert = drafter ? model.dspark_n_expert : model.n_expert;
    const int64_t n_used = drafter ? model.dspark_n_expert_used : model.n_expert_used;
    const float limit = layer_limit(model.swiglu_clamp_exp, l);
    const bool images = result.n_image_rows != 0;
    // A drafter layer with a single expert keeps its raw weight; any other layer with one expert
    // would get w / w = 1.
    const bool normalise = model.expert_weights_norm && !(n_used < 2 && drafter);
    // Drafter stages route by their bias, whatever the hashed-layer count.
    const bool hashed = !drafter && l < model.n_hash_layer;

    ggml_tensor* logits = ggml_mul_mat(ctx, L.ffn_gate_inp, x);
    // Rounding in these products could change which experts win, so they accumulate in F32.
    ggml_prec_set_acc(logits, GGML_PREC_F32);
    auto hash_ids = [&]() { return ggml_get_rows(ctx, L.ffn_gate_tid2eid, tokens); };

    ggml_tensor* ids = nullptr;
    ggml_tensor* weights = nullptr;
    // The fused router takes one bias for all tokens. Image batches need a bias per token and use
    // the separate nodes, except in drafter layers, which ignore the image bias.
    if (model.fused_ops && (!images || drafter)) {
        ids = hashed ? hash_ids()
                     : fused_node(kFusedRouterTopK, GGML_TYPE_I32, n_used, nt, 1, 1, {logits, L.exp_probs_b}, d);
        // Zero means no scaling, matching the decomposed path, which then adds no scale node.
        const float scale = model.expert_weights_scale == 0.0f ? 1.0f : model.expert_weights_scale;
        weights = fused_node(kFusedRoutingWeights, GGML_TYPE_F32, 1, n_used, nt, 1, {logits, ids}, d,
                             normalise ? 1 : 0, 0, 0, 0, scale);
    } else {
        ggml_tensor* probs = ggml_sqrt(ctx, ggml_softplus(ctx, logits));
        if (hashed) {
            ids = hash_ids();
        } else {
            ggml_tensor* bias = L.exp_probs_b;
            if (images && !drafter && model.vision && size_t(l) < model.vision->router_bias.size() &&
                result.image_mask[size_t(d)]) {
                // The mask picks one of the layer's bias rows for each token, giving [n_expert,
                // nt] in place of the shared vector.
                ggml_tensor* table = model.vision->router_bias[size_t(l)];
                bias = ggml_get_rows(ctx, table, result.image_mask[size_t(d)]);
                bias = ggml_reshape_2d(ctx, bias, n_expert, nt);
            }
            // The bias influences only the choice; the weights below are read from the unbiased
            // `probs`.
            ids = ggml_argsort_top_k(ctx, ggml_add(ctx, probs, bias), int(n_used));
        }
        // The leading dimension of 1 makes the lookup pick single values per token, giving [1,
        // n_used, nt], which broadcasts over the expert outputs.
        weights = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, n_expert, nt), ids);
        if (normalise) {
            ggml_tensor* sum = ggml_sum_rows(ctx, ggml_reshape_2d(ctx, weights, n_used, nt));
            // The floor of 2^-14 keeps the division finite when the sum vanishes. Weights 0.6 and
            // 0.2 sum to 0.8 and become 0.75 and 0.25.
            sum = ggml_clamp(ctx, sum, 0x1p-14f, std::numeric_limits<float>::infinity());
            weights = ggml_div(ctx, weights, ggml_reshape_3d(ctx, sum, 1, 1, nt));
        }
        if (model.expert_weights_scale != 0.0f && model.expert_weights_scale != 1.0f)
            weights = ggml_scale(ctx, weights, model.expert_weights_scale);
    }
    expand(weights);
    // The middle dimension of 1 lets `ggml_mul_mat_id` reuse a token's input for each of its
    // chosen experts.
    ggml_tensor* xr = ggml_reshape_3d(ctx, x, x->ne[0], 1, nt);

    if (L.host_experts) return build_moe_host(l, xr, weights, ids, shared, limit, d);
    if (model.tp && model.tp->has_layer(l)) {
        ggml_tensor* node = model.tp->build(ctx, l, x, weights, ids);
        // The executor's node belongs on the auxiliary backend; the sum after it is pinned back to
        // the layer's device.
        pin(node, aux());
        ggml_tensor* out = ggml_add(ctx, node, shared);
        pin(out, d);
        return out;
    }

    ggml_tensor* up = ggml_mul_mat_id(ctx, L.ffn_up_exps, xr, ids);
    ggml_tensor* gate = ggml_mul_mat_id(ctx, L.ffn_gate_exps, xr, ids);
    ggml_tensor* down = ggml_mul_mat_id(ctx, L.ffn_down_exps, swiglu_clamped(gate, up, limit, d), ids);
    if (model.fused_ops)
        return fused_node(kFusedExpertReduce, GGML_TYPE_F32, down->ne[0], nt, 1, 1, {down, weights, shared}, d);
    ggml_tensor* sum = sum_slices(ctx, ggml_mul(ctx, down, weights), n_used, [](ggml_tensor* t) { return t; });
    return ggml_add(ctx, sum, shared);
}

// Expert weights stay in host memory, so everything up to the summed slices is pinned to the CPU.
// Only an [E, T] sum then has to reach the device, not [E, n_used, T]. The clamp is spelled out
// because `swiglu_clamped` could emit a fused device node.
ggml_tensor* graph_builder::build_moe_host(int l, ggml_tensor* xr, ggml_tensor* weights, ggml_tensor* ids,
                                           ggml_tensor* shared, float limit, int device) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int cpu = aux();
    auto on_cpu = [&](ggml_tensor* t) {
        pin(t, cpu);
        return t;
    };
    ggml_tensor* up = on_cpu(ggml_mul_mat_id(ctx, L.ffn_up_exps, xr, ids));
    ggml_tensor* gate = on_cpu(ggml_mul_mat_id(ctx, L.ffn_gate_exps, xr, ids));
    if (limit > kClampFloor) {
        up = on_cpu(ggml_clamp(ctx, up, -limit, limit));
        gate = on_cpu(ggml_clamp(ctx, gate, -std::numeric_limits<float>::infinity(), limit));
    }
    ggml_tensor* act = on_cpu(ggml_swiglu_split(ctx, gate, up));
    ggml_tensor* down = on_cpu(ggml_mul_mat_id(ctx, L.ffn_down_exps, act, ids));
    ggml_tensor* v = on_cpu(ggml_mul(ctx, down, weights));
    ggml_tensor* out = ggml_add(ctx, sum_slices(ctx, v, model.n_expert_used, on_cpu), shared);
    pin(out, device);
    return out;
}

}  // namespace vxg_dsv4

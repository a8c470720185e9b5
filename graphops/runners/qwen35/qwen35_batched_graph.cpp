/*
 * Builds a ggml graph that advances n sequences by one token, with column s of the hidden tensor
 * belonging to sequence s throughout. The build creates the inputs and layer tensors, then chains
 * the layers: a norm, attention or a delta-net step, a second norm and a feed-forward part, with a
 * residual add after both halves. Projections and norms before the mixing step handle the n
 * columns together, while attention reads and state steps loop over the sequences and join their
 * columns again. Cache and state updates are gathered in lists on the way and expanded into the
 * graph ahead of the output copy.
 */
#include "runners/qwen35/qwen35_batched_graph.h"

#include <algorithm>
#include <cmath>

#include "runners/qwen35/qwen35_layer_parts.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_q35 {

namespace {

constexpr const char* kTag = "Qwen3.5 batched decode";

ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Column s of a contiguous [rows, N] tensor.
ggml_tensor* column(ggml_context* ctx, ggml_tensor* p, int64_t s) {
    return ggml_view_2d(ctx, p, p->ne[0], 1, p->nb[1], size_t(s) * p->nb[1]);
}

// Joins per-sequence columns [rows, 1] into [rows, n].
ggml_tensor* join(ggml_context* ctx, ggml_tensor* acc, ggml_tensor* col) {
    // A null acc starts the chain, so the first column is returned as it is.
    return acc ? ggml_concat(ctx, acc, col, 1) : col;
}

struct Builder {
    ggml_context* ctx;
    const Q35BatchedArgs& ba;
    const Q35DecodeArgs& a;
    Q35BatchedGraph& g;
    int64_t n;
    std::vector<ggml_tensor*> writes;  // cache writes, then state writes

    // Keys and values of all n tokens are written before a sequence reads the cache: the windows
    // gather from kw and vw, the results of the writes, not from t.k_cache and t.v_cache. That
    // dependency lets a token attend to its own new row; gathering from the cache tensors directly
    // would leave the order of write and read open.
    ggml_tensor* attention(int l, ggml_tensor* h) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads, qw = a.q_width(), kvw = a.kv_width();
        const Q35BatchedQkv in = q35_batched_qkv(ctx, a, l, t, h, n, g.pos);
        ggml_tensor *q = in.q, *gate = in.gate;
        ggml_tensor* kw = ggml_set_rows(ctx, t.k_cache, ggml_reshape_2d(ctx, in.k, kvw, n), g.dest);
        ggml_tensor* vw = ggml_set_rows(ctx, t.v_cache, in.v, g.dest);
        writes.push_back(kw);
        writes.push_back(vw);

        const float scale = 1.0f / std::sqrt(float(hd));
        // Gathers the sequence's cache rows as [kvw, n_window], splits them into heads and swaps
        // axes to [hd, n_window, nkv]. The list has n_window entries whatever the sequence's
        // length, so the mask must hide those past it.
        auto window = [&](ggml_tensor* written, int64_t s) {
            ggml_tensor* rows = ggml_get_rows(ctx, written, g.rows[size_t(s)]);
            return ggml_permute(ctx, ggml_reshape_3d(ctx, rows, hd, nkv, ba.n_window), 0, 2, 1, 3);
        };
        ggml_tensor* joined = nullptr;
        for (int64_t s = 0; s < n; ++s) {
            ggml_tensor* qs = ggml_view_3d(ctx, q, hd, nh, 1, q->nb[1], q->nb[2], size_t(s) * q->nb[2]);
            // Decided while building, so the graph's nodes depend on which sequences have an empty
            // window. Their rows and mask tensors still exist, but no node reads them.
            if (ba.window_lens[s] <= 0) {
                // Nothing visible: no attention output, as the fused kernel gives (a soft-max
                // over no rows would be NaN).
                joined = join(ctx, joined, ggml_scale(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, qs), qw, 1), 0.0f));
                continue;
            }
            qs = ggml_permute(ctx, qs, 0, 2, 1, 3);
            ggml_tensor* o = vxg::flash_attn_ext_guarded(ctx, kTag, qs, window(kw, s), window(vw, s),
                                                         g.masks[size_t(s)], scale, 0.0f, 0.0f, nullptr,
                                                         GGML_PREC_F32);
            joined = join(ctx, joined, ggml_reshape_2d(ctx, ggml_cont(ctx, o), qw, 1));
        }
        // The gate is flattened to [qw, n] in the same head order as joined, so an output element
        // meets the gate value of its own head and sequence.
        ggml_tensor* o = ggml_mul(ctx, joined, ggml_sigmoid(ctx, ggml_reshape_2d(ctx, gate, qw, n)));
        return q35_scaled_product(ctx, t, t.wo, d.wo, o, kWo);
    }

    ggml_tensor* delta_net(int l, ggml_tensor* h, std::vector<ggml_tensor*>& state_writes) {
        return q35_batched_delta_net(ctx, a, l, g.w.layers[size_t(l)], h, n, state_writes);
    }

    ggml_tensor* moe(int l, ggml_tensor* h2) {
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        const Q35Routing r = q35_routing(ctx, a, l, t, h2);
        return q35_with_shared_expert(ctx, a, l, t, h2, q35_device_expert_sum(ctx, a, t, h2, r.selected, r.weights));
    }
};

}  // namespace

Q35BatchedQkv q35_batched_qkv(ggml_context* ctx, const Q35DecodeArgs& a, int l, Q35LayerTensors& t, ggml_tensor* h,
                              int64_t n, ggml_tensor* pos) {
    const int64_t hd = a.head_dim, nh = a.n_heads, nkv = a.n_kv_heads;
    const Q35AttentionInputs in = q35_attention_inputs(ctx, a, l, t, h);
    // Query and gate alternate head by head. With hd = 4, floats 0-3 of a column are head 0's
    // query, 4-7 its gate, and head 1's query starts at 8. Both views therefore step by nb[2], and
    // the gate's view starts nb[1] bytes in. ggml_cont packs them, because attention later
    // reshapes the gate, which needs contiguous data.
    ggml_tensor* qg = ggml_reshape_4d(ctx, ggml_cont(ctx, in.qg), hd, 2, nh, n);
    ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, qg, hd, nh, n, qg->nb[2], qg->nb[3], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, qg, hd, nh, n, qg->nb[2], qg->nb[3], qg->nb[1]));
    q = normed(ctx, q, t.q_norm, a.eps);
    ggml_tensor* k = normed(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, in.k), hd, nkv, n), t.k_norm, a.eps);
    // Axis 2 of x is the sequence and rope takes one position per index of that axis, so pos[s]
    // rotates the heads of column s and sequences may stand at different positions.
    auto rope = [&](ggml_tensor* x) {
        return ggml_rope_ext(ctx, x, pos, nullptr, a.n_rot, a.rope_mode, 0, a.freq_base, a.freq_scale, 0.0f, 1.0f,
                             0.0f, 0.0f);
    };
    return {rope(q), gate, rope(k), ggml_cont(ctx, in.v)};
}

ggml_tensor* q35_batched_delta_net(ggml_context* ctx, const Q35DecodeArgs& a, int l, Q35LayerTensors& t,
                                   ggml_tensor* h, int64_t n, std::vector<ggml_tensor*>& state_writes) {
    const VXGgmlQwen35LayerDesc& d = a.layer(l);
    const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads, nk = a.n_k_heads;
    const int64_t hk = a.head_k_dim, hv = a.head_v_dim, dc = a.d_conv - 1;
    const Q35DeltaInputs in = q35_delta_inputs(ctx, a, l, t, h);
    ggml_tensor* beta = ggml_cont(ctx, ggml_sigmoid(ctx, in.beta));
    ggml_tensor* gdec =
        ggml_cont(ctx, ggml_mul(ctx, ggml_softplus(ctx, ggml_add(ctx, in.alpha, t.dt_bias)), t.ssm_a));
    ggml_tensor* qkv = ggml_cont(ctx, in.qkv);
    ggml_tensor* z = ggml_cont(ctx, in.z);
    ggml_tensor* joined = nullptr;
    for (int64_t s = 0; s < n; ++s) {
        // A lambda because the slot is viewed twice, as the source of the old history and as the
        // target of the new one.
        auto conv_slice = [&] {
            return ggml_view_2d(ctx, t.conv_state, dc, cc, t.conv_state->nb[1], size_t(s) * t.conv_state->nb[2]);
        };
        auto state_slice = [&] {
            return ggml_view_3d(ctx, t.ssm_state, hv, hv, nv, t.ssm_state->nb[1], t.ssm_state->nb[2],
                                size_t(s) * t.ssm_state->nb[3]);
        };
        // The new column becomes [1, cc], so appending it to the [dc, cc] history along axis 0
        // gives each channel d_conv consecutive samples, oldest first.
        ggml_tensor* col = ggml_cont(ctx, ggml_transpose(ctx, column(ctx, qkv, s)));
        ggml_tensor* c = ggml_concat(ctx, conv_slice(), col, 0);
        ggml_tensor* y = vxg::ssm_conv_any(ctx, ggml_reshape_3d(ctx, c, a.d_conv, cc, 1), t.conv1d);
        y = ggml_reshape_2d(ctx, ggml_silu(ctx, y), cc, 1);
        // Skipping one float drops the oldest sample of each channel. With d_conv = 4, c holds
        // steps t-3 to t and the tail keeps t-2, t-1 and t for the next token. The copy depends on
        // c, so the old history is read before it is overwritten.
        ggml_tensor* tail = ggml_view_2d(ctx, c, dc, cc, c->nb[1], sizeof(float));
        state_writes.push_back(ggml_cpy(ctx, tail, conv_slice()));

        // The convolved channels hold queries, then keys, then values. With nk = nv = 2 and hk =
        // hv = 8, queries take channels 0-15, keys 16-31 and values 32-47, which uses up
        // conv_channels() = 48.
        auto heads = [&](int64_t first, int64_t count, int64_t width) {
            return ggml_reshape_2d(ctx, q35_rows(ctx, y, first, count), width, count / width);
        };
        ggml_tensor* q = vxg::build_gdn_l2_norm(ctx, heads(0, nk * hk, hk), a.eps);
        ggml_tensor* k = vxg::build_gdn_l2_norm(ctx, heads(nk * hk, nk * hk, hk), a.eps);
        ggml_tensor* v = ggml_reshape_4d(ctx, heads(2 * nk * hk, dout, hv), hv, nv, 1, 1);
        ggml_tensor* o = ggml_gated_delta_net(
            ctx, ggml_reshape_4d(ctx, q, hk, nk, 1, 1), ggml_reshape_4d(ctx, k, hk, nk, 1, 1), v,
            ggml_reshape_4d(ctx, column(ctx, gdec, s), 1, nv, 1, 1),
            ggml_reshape_4d(ctx, column(ctx, beta, s), 1, nv, 1, 1),
            ggml_reshape_4d(ctx, state_slice(), hv, hv, nv, 1), 1);
        // The op returns one packed tensor: dout output floats, then the new state. With hv = 8
        // and nv = 2 the state starts at float 16 and spans 128 floats.
        ggml_tensor* state = ggml_view_3d(ctx, o, hv, hv, nv, size_t(hv) * sizeof(float),
                                          size_t(hv * hv) * sizeof(float), size_t(dout) * sizeof(float));
        state_writes.push_back(ggml_cpy(ctx, state, state_slice()));

        // Each value head is normed on its own over hv elements, then scaled by the silu of the
        // matching part of z.
        ggml_tensor* out = ggml_reshape_2d(ctx, ggml_view_1d(ctx, o, dout, 0), hv, nv);
        out = ggml_mul(ctx, normed(ctx, out, t.ssm_norm, a.eps),
                       ggml_silu(ctx, ggml_reshape_2d(ctx, column(ctx, z, s), hv, nv)));
        joined = join(ctx, joined, ggml_reshape_2d(ctx, out, dout, 1));
    }
    return q35_scaled_product(ctx, t, t.ssm_out, d.ssm_out, joined, kSsmOut);
}

// With 40 layers, 4 sequences and no extra nodes this gives 40 * (256 + 160) + 512 = 17152. Adding
// nodes to the per-sequence loops means checking the 64, since the graph is created with this
// capacity.
size_t q35_batched_graph_size(const Q35BatchedArgs& a) {
    // Per sequence a delta-net layer takes some fifty nodes, an attention layer some twenty.
    return size_t(a.d.n_layers) * (64 * size_t(a.n_seqs) + 160 + size_t(a.d.layer_extra_nodes())) + 512;
}

void build_q35_batched_graph(ggml_context* ctx, const Q35BatchedArgs& ba, Q35BatchedGraph& g) {
    const Q35DecodeArgs& a = ba.d;
    const int64_t n = ba.n_seqs;
    g.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, n);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    g.dest = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
    for (ggml_tensor* t : {g.x, g.pos, g.dest}) ggml_set_input(t);
    for (int64_t s = 0; s < n; ++s) {
        g.rows.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, ba.n_window));
        // One query token per sequence, so the mask is a single row of n_window entries shared by
        // the heads.
        g.masks.push_back(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, ba.n_window, 1, 1, 1));
        ggml_set_input(g.rows.back());
        ggml_set_input(g.masks.back());
    }
    Q35BuildMode mode;
    mode.n_seqs = ba.n_seqs;
    // Every expert counts as local: this graph does not split them over ranks.
    mode.n_local_experts = a.n_expert;
    create_q35_layer_tensors(ctx, a, mode, g.w);

    Builder b{ctx, ba, a, g, n, {}};
    // Kept apart from b.writes because these copies are also marked as graph outputs below.
    std::vector<ggml_tensor*> state_writes;
    vxg::BonsaiGraphScope scope;
    ggml_tensor* x = g.x;
    for (int l = 0; l < a.n_layers; ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        ggml_tensor* h = normed(ctx, x, t.attn_norm, a.eps);
        ggml_tensor* r = ggml_add(ctx, x, d.kind == 0 ? b.attention(l, h) : b.delta_net(l, h, state_writes));
        ggml_tensor* h2 = normed(ctx, r, t.post_attn_norm, a.eps);
        x = ggml_add(ctx, r, d.is_moe ? b.moe(l, h2) : q35_dense_ffn(ctx, a, l, t, h2));
    }
    g.out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, n);
    ggml_tensor* copy = ggml_cpy(ctx, x, g.out);
    ggml_set_output(g.out);

    g.graph = ggml_new_graph_custom(ctx, q35_batched_graph_size(ba), false);
    // The output does not depend on the state copies, nor on a layer's cache writes when every
    // window is empty, so they must be expanded explicitly or they would not run.
    for (ggml_tensor* w : b.writes) ggml_build_forward_expand(g.graph, w);
    for (ggml_tensor* w : state_writes) {
        ggml_set_output(w);
        ggml_build_forward_expand(g.graph, w);
    }
    ggml_build_forward_expand(g.graph, copy);
}

// With n_window = 8, a len of -1 shows no rows, 3 shows three and 12 shows all eight.
void fill_q35_batched_mask(std::vector<uint16_t>& mask, int n_window, int len) {
    vxg::fill_flash_attn_mask(mask, n_window, std::clamp(len, 0, n_window));
}

}  // namespace vxg_q35

/*
 * Builds the ggml graph that steps one token per lane through attention and delta-net layers, on
 * tensors that stay allocated between steps. qab_set_key must run first: it fixes the lanes, rows
 * and stride from which qab_build sizes the inputs, arenas and staging buffers. A Builder then
 * makes the attention and expert parts, collecting cache writes and an error text, while qab_build
 * chains the layers, tests that error after each one and puts the writes ahead of the logits.
 * Weights are bound to host addresses, the buffer is allocated and cleared, and only then do the
 * uploads run.
 */
#include "runners/qwen35/qwen35_arena_build.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runners/shared/graph_context.h"
#include "runners/qwen35/qwen35_batched_graph.h"
#include "runners/qwen35/qwen35_decode_graph.h"
#include "runners/qwen35/qwen35_layer_parts.h"
#include "runners/shared/arena_weight_binder.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/kv_window.h"
#include "runtime/memory/upload_redirect.h"

namespace vxg_q35arena {

namespace {

using vxg_q35::Q35DecodeArgs;
using vxg_q35::Q35DecodeGraph;
using vxg_q35::Q35LayerTensors;

// 128 MiB. The context is opened with no_alloc set, so it holds tensor and graph records, not
// tensor data.
constexpr size_t kContextBytes = 134217728;

ggml_tensor* input(ggml_tensor* t) {
    ggml_set_input(t);
    return t;
}

ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Holds references to the entry, arguments and layer tensors, so it must not outlive qab_build's
// locals. Its methods report failure through error and still return a tensor; the caller has to
// test error before using the result.
struct Builder {
    ggml_context* ctx;
    QabEntry& e;
    const Q35DecodeArgs& a;
    Q35DecodeGraph& w;
    std::vector<ggml_tensor*> writes;
    std::string error;

    // The lanes' rows written into the arena, seen as [head_dim, rows, n_kv_heads, lanes].
    ggml_tensor* written(ggml_tensor* arena, ggml_tensor* rows) {
        // The arena is flattened over lanes + 1 slots so that index_in can also address the
        // scratch slot. With 2 lanes, 1024 rows and 4 key/value heads the stride is 4096 and the
        // flat tensor has 12288 rows.
        ggml_tensor* flat = ggml_reshape_2d(ctx, arena, e.head_dim, e.stride * (e.lanes + 1));
        // One row per lane and head, in the order stage_inputs fills index_in: lane * n_kv_heads +
        // head.
        rows = ggml_reshape_2d(ctx, rows, e.head_dim, int64_t(e.n_kv_heads) * e.lanes);
        ggml_tensor* set = ggml_set_rows(ctx, flat, rows, e.index_in);
        // Only the first write is probed, since the later ones have the same shapes and type.
        if (writes.empty() && !vxg::backend_supports_op(set)) error = "set_rows unsupported for the arena shapes.";
        writes.push_back(set);
        const size_t r = e.row_bytes();
        // The view is taken from the set_rows result, not from the arena, so attention depends on
        // the write and sees the current token's row. It covers the first lanes slots and leaves
        // the scratch slot out.
        return ggml_view_4d(ctx, set, e.head_dim, e.rows, e.n_kv_heads, e.lanes, r, size_t(e.rows) * r,
                            size_t(e.stride) * r, 0);
    }

    // Writes this step's key and value rows first, then attends over the slots, scales the result
    // by the sigmoid gate and applies the output projection. CUDA leaves through per_slot, which
    // repeats the last two steps itself.
    ggml_tensor* attention(int l, ggml_tensor* h) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = w.layers[size_t(l)];
        const int64_t hd = a.head_dim, nh = a.n_heads, qw = a.q_width(), L = e.lanes;
        const vxg_q35::Q35BatchedQkv in = vxg_q35::q35_batched_qkv(ctx, a, l, t, h, L, e.pos_in);
        ggml_tensor *q = in.q, *gate = in.gate, *k = in.k;
        ggml_tensor* keys = written(t.k_cache, k);
        ggml_tensor* values = written(t.v_cache, in.v);
        if (vxg::g_backend_type.load() == vxg::kBackendCuda) return per_slot(l, q, gate, keys, values);
        // One query per lane, with the lanes in the fourth dimension, so a single kernel pairs
        // each query with its own slot and mask row. The scale is 1 / sqrt(head_dim), 0.125 for a
        // head_dim of 64.
        ggml_tensor* attn = ggml_flash_attn_ext(ctx, ggml_reshape_4d(ctx, q, hd, 1, nh, L), keys, values, e.mask_in,
                                                1.0f / std::sqrt(float(hd)), 0.0f, 0.0f);
        ggml_prec_set_acc(attn, GGML_PREC_F32);
        if (error.empty() && !vxg::backend_supports_op(attn)) error = "flash_attn unsupported for the arena shapes.";
        ggml_tensor* o =
            ggml_mul(ctx, ggml_reshape_2d(ctx, attn, qw, L), ggml_sigmoid(ctx, ggml_reshape_2d(ctx, gate, qw, L)));
        return vxg_q35::q35_scaled_product(ctx, t, t.wo, d.wo, o, vxg_q35::kWo);
    }

    // Type 3: each lane attends over its own window of its slot, one kernel per lane.
    ggml_tensor* per_slot(int l, ggml_tensor* q, ggml_tensor* gate, ggml_tensor* keys, ggml_tensor* values) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = w.layers[size_t(l)];
        const int64_t hd = a.head_dim, nh = a.n_heads, qw = a.q_width(), L = e.lanes;
        const size_t r = e.row_bytes();
        // Cuts slot s out of the arena, then the first windows[s] rows of each head. The window
        // length becomes part of the graph's shapes, which is why choose_arena rebuilds when a
        // window changes.
        auto slot_of = [&](ggml_tensor* all, int64_t s) {
            ggml_tensor* region = ggml_view_1d(ctx, all, e.stride * hd, size_t(s) * size_t(e.stride) * r);
            return vxg::view_kv_cache_window(ctx, region, a.head_dim, int32_t(e.rows), a.n_kv_heads, 0,
                                             e.windows[size_t(s)], ggml_type(e.kv_type), 1, a.n_heads / a.n_kv_heads);
        };
        ggml_tensor* joined = nullptr;
        for (int64_t s = 0; s < L; ++s) {
            ggml_tensor* ks = slot_of(keys, s);
            ggml_tensor* vs = slot_of(values, s);
            // q is returned only as a non-null placeholder; qab_build sees error and refuses
            // before using it.
            if (!ks || !vs) {
                error = "failed to create per-slot KV attention windows.";
                return q;
            }
            // Lane s of the query, [head_dim, n_heads, 1], permuted to [head_dim, 1, n_heads] so
            // that the single token sits in the second dimension.
            ggml_tensor* qs = ggml_view_3d(ctx, q, hd, nh, 1, q->nb[1], q->nb[2], size_t(s) * q->nb[2]);
            qs = ggml_permute(ctx, qs, 0, 2, 1, 3);
            ggml_tensor* mask = ggml_view_4d(ctx, e.mask_in, e.windows[size_t(s)], 1, 1, 1, e.mask_in->nb[1],
                                             e.mask_in->nb[2], e.mask_in->nb[3], size_t(s) * e.mask_in->nb[3]);
            ggml_tensor* o =
                vxg::flash_attn_ext_guarded(ctx, "Qwen3.5 arena slot decode", qs, ks, vs, mask,
                                            1.0f / std::sqrt(float(hd)), 0.0f, 0.0f, nullptr, GGML_PREC_F32);
            // ggml_reshape needs contiguous data, hence the ggml_cont. Joining along dimension 1
            // in lane order gives [q_width, lanes], the shape of the gate below.
            o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), qw, 1);
            joined = joined ? ggml_concat(ctx, joined, o, 1) : o;
        }
        ggml_tensor* o = ggml_mul(ctx, joined, ggml_sigmoid(ctx, ggml_reshape_2d(ctx, gate, qw, L)));
        return vxg_q35::q35_scaled_product(ctx, t, t.wo, d.wo, o, vxg_q35::kWo);
    }

    // The expert sum is built for the device alone, which is why check refuses layers that have
    // their experts on the host.
    ggml_tensor* moe(int l, ggml_tensor* h2) {
        Q35LayerTensors& t = w.layers[size_t(l)];
        const vxg_q35::Q35Routing r = vxg_q35::q35_routing(ctx, a, l, t, h2);
        return vxg_q35::q35_with_shared_expert(ctx, a, l, t, h2,
                                               vxg_q35::q35_device_expert_sum(ctx, a, t, h2, r.selected, r.weights));
    }
};

// Pairs each weight tensor with its host address and records the uploads in bind; a byte count of
// 0 from the visitor means the tensor's own size. The three expert tensors are bound separately
// and skipped where null.
void bind_weights(vxg::HostBindContext& bind, const Q35DecodeArgs& a, const Q35DecodeGraph& g) {
    for (int l = 0; l < a.n_layers; ++l) {
        const Q35LayerTensors& t = g.layers[size_t(l)];
        vxg_q35::q35_visit_layer_weights(a.layer(l), t, [&](ggml_tensor* w, const void* host, uint64_t bytes) {
            vxg::bind_arena_weight(bind, w, host, bytes ? size_t(bytes) : ggml_nbytes(w));
        });
        for (ggml_tensor* w : {t.gate_exps, t.up_exps, t.down_exps}) {
            const VXGgmlQwen35LayerDesc& d = a.layer(l);
            const void* host = w == t.gate_exps ? d.ffn_gate_exps : w == t.up_exps ? d.ffn_up_exps : d.ffn_down_exps;
            if (w) vxg::bind_arena_weight(bind, w, host, ggml_nbytes(w));
        }
    }
}

// For failures once the context exists: frees what was built so far, then sets the last error and
// returns 0.
int refuse(QabEntry& e, const std::string& what) {
    e.release_graph();
    return vxg::fail("Qwen3.5 arena batched decode: " + what);
}

}  // namespace

// Replacing slots discards their records without write-back, so the entry must be flushed before
// this call. The windows are not set here; on CUDA the caller fills them before qab_build.
void qab_set_key(QabEntry& e, const QabArgs& q, int lanes, int64_t rows) {
    const vxg_q35::Q35DecodeArgs& a = q.d;
    // The address of the first layer's norm weight stands for the model when same_model compares
    // entries.
    e.key_norm = a.layers[0].attn_norm;
    e.n_layers = a.n_layers;
    e.n_embd = a.n_embd;
    e.n_vocab = a.n_vocab;
    e.lanes = lanes;
    e.head_dim = a.head_dim;
    e.n_kv_heads = a.n_kv_heads;
    e.conv_channels = a.conv_channels();
    // The convolution state holds d_conv - 1 steps, 3 for a d_conv of 4; check demands d_conv of
    // at least 2 so that this is never 0.
    e.d_conv1 = a.d_conv - 1;
    e.head_k_dim = a.head_k_dim;
    e.n_v_heads = a.n_v_heads;
    e.rows = rows;
    e.stride = rows * a.n_kv_heads;
    e.kv_type = a.kv_type;
    e.hidden_mode = q.hidden_mode();
    e.slots.assign(size_t(lanes), QabSlot{});
}

int qab_build(QabEntry& e, const QabArgs& args) {
    const int L = e.lanes;
    // The budget grows with the lanes because per_slot adds nodes for each one. With 2 lanes, 4
    // layers and no extra nodes it is (80 + 192) * 4 + 8192 = 9280.
    const size_t nodes = (40 * size_t(L) + 192 + size_t(args.d.layer_extra_nodes())) * size_t(e.n_layers) + 8192;
    const uint64_t context_bytes = vxg::graph_context_bytes(nodes, kContextBytes);
    e.ctx = context_bytes ? ggml_init({size_t(context_bytes), nullptr, true}) : nullptr;
    if (!e.ctx) return vxg::fail("Qwen3.5 arena batched decode: failed to init ggml context.");
    ggml_context* ctx = e.ctx;
    // The layer tensors in batched form over lanes + 1 slots: the caches' rows become
    // the slots' head-major regions, the states one slot each.
    Q35DecodeArgs a = args.d;
    a.kv_rows = int(e.rows * (L + 1));
    // kv_rows is an int, so the product is compared in 64 bits. 1048576 rows with 2048 lanes would
    // need 2148532224, which does not fit.
    if (int64_t(a.kv_rows) != e.rows * (L + 1)) return refuse(e, "failed to init ggml context.");
    if (e.hidden_mode)
        e.rows_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.n_embd, L));
    else
        e.tok_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L));
    e.pos_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L));
    e.index_in = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, int64_t(L) * e.n_kv_heads));
    e.mask_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, e.rows, 1, 1, L));
    vxg_q35::Q35BuildMode mode;
    mode.backend_type = vxg::g_backend_type.load();
    mode.kept = true;
    mode.n_seqs = L + 1;
    mode.n_local_experts = a.n_expert;
    Q35DecodeGraph w;
    vxg_q35::create_q35_layer_tensors(ctx, a, mode, w);
    // The lists are appended to, so they must be empty here for the index to equal the layer
    // number.
    for (const Q35LayerTensors& t : w.layers) {
        e.k_arena.push_back(t.k_cache);
        e.v_arena.push_back(t.v_cache);
        e.conv_arena.push_back(t.conv_state);
        e.ssm_arena.push_back(t.ssm_state);
    }
    ggml_tensor* head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
    ggml_tensor* out_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.n_embd);
    ggml_tensor* table = nullptr;

    Builder b{ctx, e, a, w, {}, {}};
    std::vector<ggml_tensor*> state_writes;
    vxg::BonsaiGraphScope scope;
    ggml_tensor* x = e.rows_in;
    if (!e.hidden_mode) {
        table = ggml_new_tensor_2d(ctx, ggml_type(a.tok_embd_type), a.n_embd, a.tok_embd_rows);
        // The probe node is never expanded into the graph; it only asks whether the backend can
        // run the lookup.
        if (!vxg::backend_supports_op(ggml_get_rows(ctx, table, e.tok_in)))
            return refuse(e, "token embedding get_rows unsupported; use host-gathered embedding input.");
        x = vxg::bonsai_get_rows(ctx, table, e.tok_in, a.tok_embd);
    }
    bool first_delta = true;
    for (int l = 0; l < a.n_layers; ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = w.layers[size_t(l)];
        ggml_tensor* h = normed(ctx, x, t.attn_norm, a.eps);
        ggml_tensor* block = nullptr;
        if (d.kind == 0) {
            block = b.attention(l, h);
        } else {
            const size_t before = state_writes.size();
            block = vxg_q35::q35_batched_delta_net(ctx, a, l, t, h, L, state_writes);
            // Reaches the delta-net operation through the second write the layer recorded, so it
            // relies on the order in which q35_batched_delta_net appends. One layer is enough, as
            // the geometry is shared.
            if (first_delta && !vxg::backend_supports_op(state_writes[before + 1]->src[0]->src[0]))
                return refuse(e, "gated_delta_net unsupported for the arena shapes.");
            first_delta = false;
        }
        if (!b.error.empty()) return refuse(e, b.error);
        ggml_tensor* r = ggml_add(ctx, x, block);
        ggml_tensor* h2 = normed(ctx, r, t.post_attn_norm, a.eps);
        x = ggml_add(ctx, r, d.is_moe ? b.moe(l, h2) : vxg_q35::q35_dense_ffn(ctx, a, l, t, h2));
    }
    ggml_tensor* logits = vxg::bonsai_mul_mat(ctx, head, normed(ctx, x, out_norm, a.eps), a.lm_head);
    e.logits_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.n_vocab, L);
    ggml_tensor* copy = ggml_cpy(ctx, logits, e.logits_out);
    ggml_set_output(e.logits_out);
    // The argmax reads logits_out itself, not the copy node, so the graph has no edge between
    // them. The copy must therefore be expanded before the argmax further down.
    ggml_tensor* argmax = ggml_argmax(ctx, e.logits_out);
    e.device_argmax = vxg::backend_supports_op(argmax);
    if (e.device_argmax) {
        ggml_set_output(argmax);
        e.argmax_out = argmax;
    }
    e.graph = ggml_new_graph_custom(ctx, nodes, false);
    for (ggml_tensor* n : b.writes) {
        ggml_set_output(n);
        ggml_build_forward_expand(e.graph, n);
    }
    // Expanding a root adds only that node and what it depends on, so a state write the logits do
    // not need would be missing without this loop.
    for (ggml_tensor* n : state_writes) {
        ggml_set_output(n);
        ggml_build_forward_expand(e.graph, n);
    }
    ggml_build_forward_expand(e.graph, copy);
    if (e.device_argmax) ggml_build_forward_expand(e.graph, argmax);

    vxg::CachePinScope pins;
    vxg::HostBindContext bind;
    bind_weights(bind, a, w);
    vxg::bind_arena_weight(bind, head, a.lm_head, size_t(a.lm_head_bytes));
    vxg::bind_arena_weight(bind, out_norm, a.output_norm, size_t(4) * size_t(a.n_embd));
    if (table) vxg::bind_arena_weight(bind, table, a.tok_embd, size_t(a.tok_embd_bytes));
    e.buffer = vxg::alloc_ctx_tensors_with_attention_reuse(ctx, e.graph, vxg::active_backend(), {});
    if (!e.buffer) return refuse(e, "failed to allocate the arena backend buffer.");
    // Starts rows and states from zero. This has to precede the uploads, since clearing afterwards
    // would wipe weights placed in this buffer.
    ggml_backend_buffer_clear(e.buffer, 0);
    vxg::host_read_barrier();
    for (vxg::HostUpload& u : bind.uploads) u.host = vxg::resolve_upload_source(u.host);
    if (!vxg::perform_host_uploads(bind)) return refuse(e, "failed to allocate the arena backend buffer.");
    e.pins = pins.take();
    const size_t lanes = size_t(L);
    if (e.hidden_mode) e.rows_stage.assign(lanes * size_t(e.n_embd), 0.0f);
    e.tok_stage.assign(lanes, 0);
    e.pos_stage.assign(lanes, 0);
    e.index_stage.assign(lanes * size_t(e.n_kv_heads), 0);
    e.logits_stage.assign(lanes * size_t(e.n_vocab), 0.0f);
    e.argmax_stage.assign(lanes, 0);
    // Set only when all steps above succeeded, because same_model takes an entry with this flag as
    // ready to run.
    e.valid = true;
    return 1;
}

}  // namespace vxg_q35arena

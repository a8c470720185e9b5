/*
 * Builds, binds and feeds a ggml graph that takes several consecutive token rows through all
 * layers at once. Each layer projects and rotates its rows, takes its keys and values from the
 * cache, from the fresh rows or from a copied earlier window joined with them, attends whole or in
 * tiles of queries, and passes the result to the expert block. MoeVerifyGraph collects tensors,
 * masks, segments and cut points along the way. The order is build, bind, allocation by the
 * caller, then feed, since feeding writes into tensors that must already have memory.
 */
#include "runners/gemma4/gemma4_moe_verify_graph.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/gemma4/gemma4_verify_parts.h"
#include "runners/shared/cached_host_binder.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/kv_window.h"

namespace vxg_gemma4 {

namespace {

constexpr const char* kLabel = "Gemma4 MoE model verify";
constexpr uint16_t kNegInf = 0xFC00;  // F16 minus infinity
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// Rounds up to the next multiple of m: 300 with 256 gives 512, and 256 stays 256. Meant for n of 0
// or more and a positive m.
int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// The keys one layer attends: kv_len rows whose first is the key at position kp0.
struct MoeKv {
    ggml_tensor *k = nullptr, *v = nullptr;
    // n_valid counts the rows that really hold keys; kv_len can be larger through padding, and the
    // mask has to hide the difference. A win of 0 means the keys lie in the cache from position 0
    // on, with no sliding limit.
    int64_t kv_len = 0, n_valid = 0, win = 0, kp0 = 0;
    bool prev_fresh = false, fresh = false;
};

// Picks one of three key sources. With a ring of 1024 rows, position 0 and 2000 rows use the fresh
// keys alone, position 1000 and 100 rows join the earlier window with the fresh keys, and position
// 100 and 100 rows read the cache. It reads fields of L that fresh_rows sets, so it must run after
// that.
MoeKv attention_kv(ggml_context* ctx, const Gemma4VerifyArgs& va, const LayerGeometry& geom, const VerifyLayer& L) {
    const Gemma4DecodeArgs& a = va.d;
    const int N = va.n_rows;
    const int64_t cap = geom.capacity, end = int64_t(a.position) + N;
    MoeKv kv;
    if (geom.ring && a.position == 0 && cap < end) {
        // More rows than the ring holds: the cache could not show early queries all their keys, so
        // attention uses the fresh rows directly.
        kv.fresh = true;
        kv.kv_len = kv.n_valid = N;
        kv.win = cap;
        kv.k = attn_rows(ctx, L.k_fresh, N, a.kv_type);
        kv.v = attn_rows(ctx, L.v_fresh, N, a.kv_type);
    } else if (geom.ring && a.position > 0 && cap < end) {
        // Writing the new rows overwrites ring rows that the first queries still need, so the
        // earlier window is copied out and put in front. Positions then run without a gap:
        // position 3000, L.prev 1024 and 16 rows give kv_len 1040 and kp0 1976.
        kv.prev_fresh = true;
        kv.kv_len = kv.n_valid = L.prev + N;
        kv.win = cap;
        kv.kp0 = a.position - L.prev;
        kv.k = attn_rows(ctx, ggml_concat(ctx, L.k_prev, L.k_fresh, 1), kv.kv_len, a.kv_type);
        kv.v = attn_rows(ctx, ggml_concat(ctx, L.v_prev, L.v_fresh, 1), kv.kv_len, a.kv_type);
    } else {
        // The whole window sits in the cache (a ring that has not wrapped starts at row 0).
        const int64_t n = geom.ring ? std::min(cap, end) : end;
        int64_t len = n;
        // For these two head sizes the length is padded to a multiple of 256, within the cache.
        // With 300 valid rows and a large enough cache, len is 512, and rows 300 to 511 must stay
        // masked.
        if (geom.head_dim == 512 || geom.head_dim == 576) len = std::min(round_up(n, 256), cap);
        const ggml_type kt = ggml_type(a.kv_type);
        kv.kv_len = len;
        kv.n_valid = n;
        kv.k = vxg::view_kv_cache_window(ctx, L.t.k_cache, geom.head_dim, int32_t(cap), geom.kv_heads, 0,
                                         int32_t(len), kt, 1, 0);
        kv.v = vxg::view_kv_cache_window(ctx, L.t.v_cache, geom.head_dim, int32_t(cap), geom.kv_heads, 0,
                                         int32_t(len), kt, 1, 0);
    }
    return kv;
}

// The scale is 1.0, so the scores are not divided by the root of the head size; queries and keys
// have been through norm_rope by then. A null result means the shape is not supported, and both
// callers test for it.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
    return vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), kLabel, q, k, v, mask, 1.0f, 0.0f, 0.0f, nullptr,
                                      GGML_PREC_F32);
}

struct LayerBuild {
    const MoeDesc* records;
    const Gemma4VerifyArgs& va;
    const std::vector<LayerGeometry>& geo;
    bool plan_mode;
    int tile;
};

// Queries [hd, heads, rows] of rows r0 .. r0 + n - 1 of h, normed and rotated.
ggml_tensor* queries(ggml_context* ctx, const LayerBuild& b, int l, ggml_tensor* h, int64_t r0, int64_t n,
                     ggml_tensor* freqs, MoeVerifyGraph& m) {
    const G4LayerTensors& t = m.g.layers[size_t(l)].t;
    const LayerGeometry& geom = b.geo[size_t(l)];
    // Rows and positions are views at the same offset, so each query is rotated by its own
    // absolute position, whichever tile it falls in.
    ggml_tensor* rows = ggml_view_2d(ctx, h, h->ne[0], n, h->nb[1], size_t(r0) * h->nb[1]);
    ggml_tensor* pos = ggml_view_1d(ctx, m.g.pos, n, size_t(r0) * m.g.pos->nb[0]);
    ggml_tensor* q = heads_of(ctx, ggml_mul_mat(ctx, t.wq, rows), 0, geom.q_width, geom.head_dim);
    return norm_rope(ctx, q, t.q_norm, pos, freqs, b.va.d, l);
}

ggml_tensor* ffn(ggml_context* ctx, const LayerBuild& b, int l, ggml_tensor* a, MoeVerifyGraph& m) {
    const MoeDesc& d = b.records[l];
    // The block reports back through the pointers at the end: the layer's routing tensor, and
    // segments for experts that run on the host. build_moe_verify_graph needs both when it puts
    // the nodes in order.
    const MoeBlockCall call{&d,    b.va.d.n_embd, b.va.d.eps, l, d.host_experts != 0, false, true, false,
                            b.plan_mode ? &m.g.boundary : nullptr, nullptr, &m.segments, &m.routing[size_t(l)]};
    return moe_ffn_block(ctx, m.blocks[size_t(l)], a, call);
}

// o = wo x the attention of qn rows, its norm and residual with rows x, then the block.
ggml_tensor* finish_rows(ggml_context* ctx, const LayerBuild& b, int l, ggml_tensor* att, ggml_tensor* x, int64_t qn,
                         MoeVerifyGraph& m) {
    const G4LayerTensors& t = m.g.layers[size_t(l)].t;
    // ggml can reshape only contiguous tensors.
    if (!ggml_is_contiguous(att)) att = ggml_cont(ctx, att);
    ggml_tensor* o = ggml_mul_mat(ctx, t.wo, ggml_reshape_2d(ctx, att, b.geo[size_t(l)].q_width, qn));
    // In plan mode this tensor is one of the places where the graph is cut between ranks, so it is
    // recorded before the norm and residual use it.
    if (b.plan_mode) m.g.boundary.push_back(o);
    ggml_tensor* a = ggml_add(ctx, g4_normed(ctx, o, t.post_attn, b.va.d.eps), x);
    return ffn(ctx, b, l, a, m);
}

// Builds one layer and returns its output rows, or null with the error set. Queries, keys and
// values come from the normed input, while the residual takes the untouched x.
ggml_tensor* build_layer(ggml_context* ctx, const LayerBuild& b, int l, ggml_tensor* x, MoeVerifyGraph& m) {
    const Gemma4VerifyArgs& va = b.va;
    const Gemma4DecodeArgs& a = va.d;
    const LayerGeometry& geom = b.geo[size_t(l)];
    VerifyLayer& L = m.g.layers[size_t(l)];
    G4LayerTensors& t = L.t;
    const int N = va.n_rows;
    const int64_t hd = geom.head_dim, cap = geom.capacity;
    const int64_t end = int64_t(a.position) + N;
    ggml_tensor* freqs = geom.ring ? nullptr : m.g.freqs;
    // These two tests repeat the cases of attention_kv and must stay equal to them, since the
    // tiling decision relies on which key source that function picks.
    const bool fresh = geom.ring && a.position == 0 && cap < end;
    const bool prev_fresh = geom.ring && a.position > 0 && cap < end;
    // Flagged rows rule tiling out: a tile's keys end at about its own last row, so a flagged
    // query could not reach flagged rows further on. A joined window is otherwise tiled at any
    // size. The rest needs more than two tiles of rows (with 1024, 2048 rows stay whole and 2049
    // are split), and a ring read from the cache stays whole.
    const bool tiled = !va.bidir_rows && (prev_fresh || (N > 2 * int64_t(b.tile) && (!geom.ring || fresh)));

    ggml_tensor* h = g4_normed(ctx, x, t.attn_norm, a.eps);
    // Tiled with separate projections, each tile projects its own queries.
    const VerifyQkv p = verify_qkv(ctx, t, h, geom, !tiled);
    // Null when the layer is tiled and has separate projections; queries() then makes them tile by
    // tile.
    ggml_tensor* q = p.q;
    ggml_tensor* k = norm_rope(ctx, p.k, t.k_norm, m.g.pos, freqs, a, l);
    // Values are normed without a weight and are not rotated.
    ggml_tensor* v = g4_normed(ctx, p.v, nullptr, a.eps);
    if (q) q = norm_rope(ctx, q, t.q_norm, m.g.pos, freqs, a, l);
    const std::string prev_failure = msg("failed to view prev SWA window.");
    // Has to precede attention_kv, which reads the fresh rows, the earlier window and its length
    // from the layer.
    if (!fresh_rows(ctx, va, geom, l, k, v, m.g, prev_failure.c_str())) return nullptr;
    const MoeKv kv = attention_kv(ctx, va, geom, L);
    if (!kv.k || !kv.v) {
        vxg::set_last_error(msg("failed to build KV cache views."));
        return nullptr;
    }

    if (!tiled) {
        ggml_tensor* mask = kv.win == 0
                                ? mask_tensor(ctx, m.g, {kv.kv_len, kv.n_valid, 0, -1, 0, 0, 0, nullptr, {}})
                                : moe_tile_mask(ctx, m, kv.kv_len, N, a.position, kv.kp0, kv.win);
        // Swaps heads and rows, turning [hd, heads, rows] into the [hd, rows, heads] that flash
        // attention expects.
        ggml_tensor* att = attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), kv.k, kv.v, mask);
        if (!att) {
            vxg::set_last_error(msg("flash attention unsupported for this shape; use per-op path."));
            return nullptr;
        }
        return finish_rows(ctx, b, l, att, x, N, m);
    }
    ggml_tensor* out = nullptr;
    for (int64_t t0 = 0; t0 < N; t0 += b.tile) {
        const int64_t t1 = std::min<int64_t>(t0 + b.tile, N), qn = t1 - t0;
        // With separate projections each tile multiplies only its own rows; with a joined one the
        // queries already exist and the tile takes a view of them.
        ggml_tensor* qt = t.wk ? queries(ctx, b, l, h, t0, qn, freqs, m)
                               : ggml_view_3d(ctx, q, q->ne[0], q->ne[1], qn, q->nb[1], q->nb[2],
                                              size_t(t0) * q->nb[2]);
        int64_t k0 = 0, kn, kp = 0;
        if (kv.win > 0) {
            // Index of the tile's first query within the keys. With position 3000, kp0 1976, win
            // 1024, tile 1024 and 2000 rows, the second tile has qr 2048 and qn 976, so k0 is
            // 1024, kn is 2000 and kp is 3000. Its first query, at 4024, needs keys from 3001 on;
            // the extra one at 3000 is hidden by the mask.
            const int64_t qr = a.position + t0 - kv.kp0;
            k0 = std::max<int64_t>(qr - kv.win, 0);
            kn = std::min(qr + qn - k0, kv.kv_len);
            kp = kv.kp0 + k0;
        } else {
            // Row index equals position here, so keys start at 0 and end with the tile's last row.
            // Position 100 and t1 1024 give 1124, padded to 1280 for the two special head sizes;
            // the last min keeps the view inside the keys that were built.
            kn = a.position + t1;
            if (hd == 512 || hd == 576) kn = std::min(round_up(kn, 256), cap);
            kn = std::min(kn, kv.kv_len);
        }
        ggml_tensor* mask = moe_tile_mask(ctx, m, kn, qn, a.position + t0, kp, kv.win);
        ggml_tensor* att = attention(ctx, ggml_permute(ctx, qt, 0, 2, 1, 3), rows_of(ctx, kv.k, k0, kn),
                                     rows_of(ctx, kv.v, k0, kn), mask);
        if (!att) {
            vxg::set_last_error(msg("tiled flash attention unsupported for this shape; use per-op path."));
            return nullptr;
        }
        // The residual must take the same rows as the queries.
        ggml_tensor* xt = ggml_view_2d(ctx, x, x->ne[0], qn, x->nb[1], size_t(t0) * x->nb[1]);
        ggml_tensor* y = finish_rows(ctx, b, l, att, xt, qn, m);
        // Tiles are joined in ascending row order, so the next layer sees the rows as they came
        // in.
        out = out ? ggml_concat(ctx, out, y, 1) : y;
    }
    return out;
}

}  // namespace

// Read from the environment once and then fixed, so that context size, node count and graph agree
// on it. Anything below 256 becomes 1024, which covers an unset variable and text that atoi reads
// as 0; 256 itself is accepted.
int moe_verify_tile() {
    static const int tile = [] {
        const auto v = vxg::env_value("VX_G4_MOE_ATTN_TILE");
        const int n = v ? std::atoi(v->c_str()) : 0;
        return n < 256 ? 1024 : n;
    }();
    return tile;
}

// A mask is fully determined by these five numbers, so layers with the same shape share one
// tensor. Its host values stay empty until the whole graph is known.
ggml_tensor* moe_tile_mask(ggml_context* ctx, MoeVerifyGraph& m, int64_t kn, int64_t qn, int64_t qp, int64_t kp,
                           int64_t win) {
    for (const MoeTileMask& t : m.tile_masks)
        if (t.kn == kn && t.qn == qn && t.qp == qp && t.kp == kp && t.win == win) return t.t;
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kn, qn, 1, 1);
    ggml_set_input(t);
    m.tile_masks.push_back({kn, qn, qp, kp, win, t, {}});
    return t;
}

// Starts with everything hidden and opens entries one by one. Padded key rows lie after every
// query position, so they stay hidden without a special case.
void fill_moe_tile_mask(MoeTileMask& t, int position, int n_rows, const uint8_t* bidir) {
    t.host.assign(size_t(t.kn * t.qn), kNegInf);
    // Positions before this call give a negative row and count as not flagged, so older cache rows
    // are reached only by the causal rule.
    auto flagged = [&](int64_t pos) {
        const int64_t row = pos - position;
        return bidir && row >= 0 && row < n_rows && bidir[row];
    };
    for (int64_t r = 0; r < t.qn; ++r) {
        const int64_t qpos = t.qp + r;
        uint16_t* row = t.host.data() + r * t.kn;
        for (int64_t c = 0; c < t.kn; ++c) {
            const int64_t kpos = t.kp + c;
            // With win 4 a query at position 10 sees keys 7 to 10; without a window it sees 0 to
            // 10. Two flagged rows see each other in both directions, even outside the window.
            const bool causal = kpos <= qpos && (t.win <= 0 || qpos - kpos < t.win);
            if (causal || (flagged(qpos) && flagged(kpos))) row[c] = 0;
        }
    }
}

// Upper budget for nodes, with the tile count rounded up: 3000 rows at tile 1024 make 3 tiles, so
// a layer gets 56 * 3 + 128 = 296, and 30 layers get 8880 + 512 = 9392.
size_t moe_verify_graph_nodes(int n_rows, int tile, int n_layers) {
    const int64_t t = std::max(tile, 1), tiles = (int64_t(n_rows) + t - 1) / t;
    return size_t(56 * tiles + 128) * size_t(std::max(n_layers, 0)) + 512;
}

int build_moe_verify_graph(ggml_context* ctx, const MoeDesc* records, const Gemma4VerifyArgs& va,
                           const std::vector<LayerGeometry>& geo, bool plan_mode, int tile, MoeVerifyGraph& m) {
    const Gemma4DecodeArgs& a = va.d;
    G4VerifyGraph& g = m.g;
    const int N = va.n_rows;
    g.rows = N;
    g.inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, N);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    ggml_set_input(g.inp);
    ggml_set_input(g.pos);
    if (a.freqs_read() > 0) g.freqs = g4_vec(ctx, a.freqs_read());
    const size_t n = size_t(a.n_layers);
    g.layers.assign(n, VerifyLayer{});
    m.blocks.assign(n, MoeBlockTensors{});
    m.routing.assign(n, nullptr);
    for (size_t l = 0; l < n; ++l) {
        G4LayerTensors& t = g.layers[l].t;
        create_g4_layer(ctx, a, geo[l], int(l), t);
        // Expert tensors are asked for only where the record does not keep its experts on the
        // host.
        create_moe_block(ctx, records[l], a.n_embd, records[l].host_experts == 0, false, m.blocks[l]);
        MoeBlockTensors& bt = m.blocks[l];
        // The block borrows these four tensors from the layer instead of creating its own, so each
        // weight exists once and is bound once, through the layer.
        bt.ffn_norm = t.ffn_norm;
        bt.gate_up = t.gate_up;
        bt.down = t.down;
        bt.post_norm_1 = t.post_ffn;
    }
    const LayerBuild b{records, va, geo, plan_mode, tile};
    ggml_tensor* x = g.inp;
    for (size_t l = 0; l < n; ++l) {
        x = build_layer(ctx, b, int(l), x, m);
        if (!x) return 0;
    }
    // The result is copied into a tensor of its own that is marked as output, so the allocator
    // does not reuse its memory before the download.
    m.out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, N);
    ggml_tensor* copy = ggml_cpy(ctx, x, m.out);
    ggml_set_output(m.out);

    g.graph = ggml_new_graph_custom(ctx, moe_verify_graph_nodes(N, tile, a.n_layers), false);
    // Every previous-window copy reads the ring before any row of it is overwritten.
    for (const VerifyLayer& L : g.layers) {
        if (L.k_prev) ggml_build_forward_expand(g.graph, L.k_prev);
        if (L.v_prev) ggml_build_forward_expand(g.graph, L.v_prev);
    }
    size_t next = 0;
    for (size_t l = 0; l < n; ++l) {
        const VerifyLayer& L = g.layers[l];
        // Attention reads the cache through views that do not depend on these writes, so ggml sees
        // no link between them. Only this order of expansion puts a layer's writes ahead of its
        // attention, which comes in with the routing tensor below.
        for (ggml_tensor* w : {L.t.k_write, L.t.v_write, L.k_wrap, L.v_wrap})
            if (w) ggml_build_forward_expand(g.graph, w);
        ggml_build_forward_expand(g.graph, m.routing[l]);
        // Segments were added in layer order, so one running index is enough; a tiled layer can
        // have several. What the host experts read is put into the graph at its own layer, ahead
        // of the layers that follow.
        for (; next < m.segments.size() && m.segments[next].layer == int(l); ++next) {
            ggml_build_forward_expand(g.graph, m.segments[next].input);
            ggml_build_forward_expand(g.graph, m.segments[next].ids);
            ggml_build_forward_expand(g.graph, m.segments[next].weights);
        }
    }
    ggml_build_forward_expand(g.graph, copy);
    // Runs after all layers are built, so a mask shared by several layers is filled once.
    for (VerifyMask& mk : g.masks) fill_untiled(mk, N, va.bidir_rows);
    for (MoeTileMask& t : m.tile_masks) fill_moe_tile_mask(t, a.position, N, va.bidir_rows);
    return 1;
}

void bind_moe_verify_graph(vxg::HostBindContext& bc, const MoeDesc* records, const Gemma4VerifyArgs& va,
                           MoeVerifyGraph& m) {
    const Gemma4DecodeArgs& a = va.d;
    // Tensors that a layer does not have are null and skipped, so the calls below can list every
    // weight without testing for it.
    const MoeBind bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
        if (t) vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, t, host, bytes, kWeights);
    };
    const size_t embd_bytes = size_t(a.n_embd) * sizeof(float);
    for (int l = 0; l < a.n_layers; ++l) {
        const MoeDesc& d = records[l];
        G4LayerTensors& t = m.g.layers[size_t(l)].t;
        const size_t hd_bytes = size_t(d.head_dim) * sizeof(float);
        bind(t.wq, d.wq, size_t(d.wq_bytes));
        bind(t.wk, d.wk, size_t(d.wk_bytes));
        bind(t.wv, d.wv, size_t(d.wv_bytes));
        bind(t.wo, d.wo, size_t(d.wo_bytes));
        bind(t.gate_up, d.ffn_gate_up, size_t(d.ffn_gate_up_bytes));
        bind(t.down, d.ffn_down, size_t(d.ffn_down_bytes));
        bind(t.attn_norm, d.attn_norm, embd_bytes);
        bind(t.post_attn, d.attn_post_norm, embd_bytes);
        bind(t.ffn_norm, d.ffn_norm, embd_bytes);
        bind(t.post_ffn, d.ffn_post_norm_1, embd_bytes);
        bind_moe_block(bind, d, a.n_embd, false, m.blocks[size_t(l)]);
        bind(t.q_norm, d.attn_q_norm, hd_bytes);
        bind(t.k_norm, d.attn_k_norm, hd_bytes);
        // Written caches stay with their host pointer (or come back to it after the compute).
        vxg::bind_written_cache(bc, t.k_cache, d.k_cache, size_t(t.cache_bytes));
        vxg::bind_written_cache(bc, t.v_cache, d.v_cache, size_t(t.cache_bytes));
    }
    if (m.g.freqs) bind(m.g.freqs, a.rope_freqs, ggml_nbytes(m.g.freqs));
}

// Needs allocated tensors and masks already filled by the build. It only copies, so the graph
// description stays unchanged.
void feed_moe_verify_inputs(const Gemma4VerifyArgs& va, const MoeVerifyGraph& m) {
    const Gemma4DecodeArgs& a = va.d;
    const size_t N = size_t(va.n_rows), e = size_t(a.n_embd);
    ggml_backend_tensor_set(m.g.inp, a.hidden, 0, N * e * sizeof(float));
    std::vector<int32_t> pos(N);
    // Rows are consecutive: position 100 with 3 rows gives 100, 101 and 102.
    for (size_t j = 0; j < N; ++j) pos[j] = a.position + int32_t(j);
    ggml_backend_tensor_set(m.g.pos, pos.data(), 0, N * sizeof(int32_t));
    // Mask entries are F16, hence two bytes each.
    for (const VerifyMask& mk : m.g.masks) ggml_backend_tensor_set(mk.t, mk.host.data(), 0, mk.host.size() * 2);
    for (const MoeTileMask& t : m.tile_masks) ggml_backend_tensor_set(t.t, t.host.data(), 0, t.host.size() * 2);
}

}  // namespace vxg_gemma4

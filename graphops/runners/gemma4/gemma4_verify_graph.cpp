/*
 * Builds one ggml graph that takes all rows of a call through every layer, ties its tensors to
 * host memory and uploads its inputs. The build reads g.rows, so that is set first; binding
 * follows the build, and feeding needs allocated tensors. Each layer leaves its fresh keys,
 * previous ring window and cache writes in G4VerifyGraph, where its own attention and that of
 * layers sharing its cache find them. Cache reads and writes have no graph edge between them, so
 * their order rests on the order in which the build expands the nodes.
 */
#include "runners/gemma4/gemma4_verify_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ggml-backend.h"
#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/gemma4/gemma4_verify_parts.h"
#include "runners/shared/cached_host_binder.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/kv_window.h"

namespace vxg_gemma4 {

namespace {

constexpr const char* kTag = "Gemma4 model verify";
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
constexpr uint16_t kNegInf = 0xFC00;  // F16 minus infinity

// For n >= 0 and m > 0: 65 to a multiple of 64 gives 128, 64 stays 64.
int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }


}  // namespace

// Columns [first, first + n) of every row of p [cols, R] as a contiguous [hd, n / hd, R].
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n, int64_t hd) {
    // The view keeps p's full row stride, so slices of a combined projection lie interleaved in p;
    // the copy packs them. n must be a multiple of hd.
    ggml_tensor* v = ggml_view_3d(ctx, p, hd, n / hd, p->ne[1], size_t(hd) * p->nb[0], p->nb[1],
                                  size_t(first) * p->nb[0]);
    return ggml_cont(ctx, v);
}

// Columns [first, first + n) of p [cols, R], contiguous.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w, ggml_tensor* pos, ggml_tensor* freqs,
                       const Gemma4DecodeArgs& a, int l) {
    // Normalizes before rotating. ggml takes one position per entry of the third dimension, so v
    // must still be [hd, heads, rows] here. With null freqs the layer's base alone sets the
    // angles; otherwise freqs must hold at least n_rot / 2 factors.
    return ggml_rope_ext(ctx, g4_normed(ctx, v, w, a.eps), pos, freqs, a.n_rots[l], GGML_ROPE_TYPE_NEOX, 0,
                         a.rope_bases[l], 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

// Rows [r0, r0 + n) of t [hd, rows, heads].
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t r0, int64_t n) {
    // Shares t's memory and strides, so with fewer rows than t the result is not contiguous.
    return ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], size_t(r0) * t->nb[1]);
}

// Zero rows appended up to len, then the cache type unless it is F32.
ggml_tensor* attn_rows(ggml_context* ctx, ggml_tensor* t, int64_t len, int kv_type) {
    // Padding is done while the rows are still F32, before the cast. The zero rows lie past
    // n_valid, where the mask stays closed.
    if (len > t->ne[1]) t = ggml_pad(ctx, t, 0, int(len - t->ne[1]), 0, 0);
    if (kv_type != GGML_TYPE_F32) t = ggml_cast(ctx, t, ggml_type(kv_type));
    return t;
}

ggml_tensor* mask_tensor(ggml_context* ctx, G4VerifyGraph& g, VerifyMask key) {
    // Layers and tiles that agree in these seven values share one tensor, which is then filled and
    // uploaded once. The pointer t and the host values are not part of the comparison.
    for (VerifyMask& m : g.masks)
        if (m.kn == key.kn && m.qn == key.qn && m.t0 == key.t0 && m.k0 == key.k0 && m.kv_len == key.kv_len &&
            m.n_valid == key.n_valid && m.win == key.win)
            return m.t;
    // Untiled callers pass kn = -1 and take their shape from kv_len and the graph's rows.
    const bool tiled = key.kn >= 0;
    const int64_t cols = tiled ? key.kn : key.kv_len, rows = tiled ? key.qn : g.rows;
    key.t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, cols, rows, 1, 1);
    ggml_set_input(key.t);
    g.masks.push_back(std::move(key));
    return g.masks.back().t;
}

void fill_untiled(VerifyMask& m, int n, const uint8_t* bidir) {
    // off is the column of row 0's own key. With 3 previous keys, 4 rows and a window of 4,
    // n_valid is 7 and off is 3; row 2 then sees columns 3 + 2 + 1 - 4 = 2 to 5.
    const int64_t R = m.t->ne[1], cols = m.kv_len, off = m.n_valid - n;
    m.host.assign(size_t(cols * R), kNegInf);
    for (int64_t r = 0; r < R; ++r) {
        const int64_t lo = m.win > 0 ? std::max<int64_t>(off + r + 1 - m.win, 0) : 0;
        // Padding rows past n would otherwise reach columns that hold no key of the call.
        const int64_t hi = std::min(off + r, m.n_valid - 1);
        uint16_t* row = m.host.data() + r * cols;
        for (int64_t c = lo; c <= hi; ++c) row[c] = 0;
        if (!bidir || r >= n || !bidir[r]) continue;
        // A flagged row also sees the keys of other flagged rows, later ones included and
        // regardless of the window. With flags 0, 1, 1, 0 and off 0, row 1 gains column 2.
        for (int64_t j = 0; j < n; ++j)
            if (bidir[j] && off + j < cols) row[off + j] = 0;
    }
}

namespace {

void fill_tiled(VerifyMask& m) {
    m.host.assign(size_t(m.kn * m.qn), kNegInf);
    for (int64_t r = 0; r < m.qn; ++r) {
        // Query r is row t0 + r and column c is key k0 + c. With t0 = 256, a window of 100 and k0
        // = 156, row 0 sees columns 1 to 100, just its 100 keys. attend() tiles only when win > 0,
        // which this formula relies on.
        const int64_t lo = std::max<int64_t>(m.t0 + r + 1 - m.win - m.k0, 0);
        const int64_t hi = std::min(m.t0 + r - m.k0, m.kn - 1);
        for (int64_t c = lo; c <= hi; ++c) m.host[size_t(r * m.kn + c)] = 0;
    }
}

// The attention keys and values of layer l (cases in order: reuse, fresh rows,
// previous window + fresh rows, cache window); false when a view fails.
bool attention_kv(ggml_context* ctx, const Gemma4VerifyArgs& va, const std::vector<LayerGeometry>& geo,
                  const VerifyBuild& mode, int l, G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    const LayerGeometry& geom = geo[size_t(l)];
    VerifyLayer& L = g.layers[size_t(l)];
    const int N = va.n_rows, R = g.rows;
    const int64_t cap = geom.capacity, end = int64_t(a.position) + N;
    const VerifyLayer& src = g.layers[size_t(geom.source)];
    // has_kv is set only once the source layer has been built, so the source must come earlier.
    // Besides the same cache tensors, the shape must match, because the finished views already
    // carry head size, head count and length.
    if (geom.sharing && mode.reuse_kv && mode.backend_type == vxg::kBackendMetal && src.has_kv &&
        src.t.k_cache == L.t.k_cache && src.t.v_cache == L.t.v_cache) {
        const LayerGeometry& sg = geo[size_t(geom.source)];
        if (sg.head_dim == geom.head_dim && sg.kv_heads == geom.kv_heads && sg.capacity == geom.capacity &&
            sg.ring == geom.ring) {
            L.kv = src.kv;
            return true;
        }
    }
    AttnKv& kv = L.kv;
    // The ring keeps only the last cap rows of such a chunk. With cap 8 and 12 rows it ends up
    // holding rows 4 to 11, while row 5 still needs keys 0 to 5, so attention reads the fresh rows
    // with the ring size as window.
    if (geom.ring && a.position == 0 && cap < end && src.k_fresh) {
        // Rows already padded for the backend are used as they are; otherwise 12 rows are padded
        // to 64 keys, with n_valid still 12.
        kv.kv_len = R > N ? R : round_up(N, 64);
        kv.n_valid = N;
        kv.win = cap;
        kv.k = attn_rows(ctx, src.k_fresh, kv.kv_len, a.kv_type);
        kv.v = attn_rows(ctx, src.v_fresh, kv.kv_len, a.kv_type);
    } else if (geom.ring && a.position > 0 && cap < end && src.k_prev) {
        // The new rows would overwrite keys that earlier rows of the chunk need. With cap 8,
        // position 6 and 4 rows, positions 8 and 9 take slots 0 and 1, yet row 6 still sees keys 0
        // and 1. The copied window and the fresh rows give 6 + 4 = 10 keys, oldest first.
        kv.kv_len = src.prev + R;
        if (mode.backend_type == vxg::kBackendVulkan) kv.kv_len = round_up(kv.kv_len, 64);
        kv.n_valid = src.prev + N;
        kv.win = cap;
        kv.k = attn_rows(ctx, ggml_concat(ctx, src.k_prev, src.k_fresh, 1), kv.kv_len, a.kv_type);
        kv.v = attn_rows(ctx, ggml_concat(ctx, src.v_prev, src.v_fresh, 1), kv.kv_len, a.kv_type);
    } else {
        const int64_t n = geom.ring ? std::min(cap, end) : end;
        const int64_t start = geom.ring ? (end - n) % cap : 0;
        int64_t len = n;
        // The length may grow past the n real keys but not past the capacity: 300 keys at head
        // size 512 become 512 if the cache has that many rows. n_valid stays n, so the mask closes
        // the surplus.
        if (geom.head_dim == 512 || geom.head_dim == 576) len = std::min(round_up(n, 256), cap);
        if (mode.backend_type == vxg::kBackendVulkan) len = std::max(len, std::min(round_up(n, 64), cap));
        const ggml_type kt = ggml_type(a.kv_type);
        kv.kv_len = len;
        kv.n_valid = n;
        kv.win = 0;
        // This view is of the cache tensor itself and not of the write nodes, so it sees the new
        // rows only because the build expands the writes first.
        kv.k = vxg::view_kv_cache_window(ctx, L.t.k_cache, geom.head_dim, int32_t(cap), geom.kv_heads,
                                         int32_t(start), int32_t(len), kt, 1, 0);
        kv.v = vxg::view_kv_cache_window(ctx, L.t.v_cache, geom.head_dim, int32_t(cap), geom.kv_heads,
                                         int32_t(start), int32_t(len), kt, 1, 0);
    }
    if (!kv.k || !kv.v) return vxg::fail("Failed to create Gemma4 verify KV cache views.") != 0;
    L.has_kv = true;
    return true;
}

}  // namespace

VerifyQkv verify_qkv(ggml_context* ctx, const G4LayerTensors& t, ggml_tensor* h, const LayerGeometry& geom,
                     bool queries) {
    const int64_t hd = geom.head_dim, qw = geom.q_width, kvw = geom.kv_width;
    VerifyQkv r;
    // Separate matrices give three products, and r.q stays null unless queries is set. A combined
    // matrix holds the columns in the order q, k, v: widths of 128 and 32 put k at 128 to 159 and
    // v at 160 to 191.
    if (t.wk) {
        if (queries) r.q = heads_of(ctx, ggml_mul_mat(ctx, t.wq, h), 0, qw, hd);
        r.k = heads_of(ctx, ggml_mul_mat(ctx, t.wk, h), 0, kvw, hd);
        r.v = heads_of(ctx, ggml_mul_mat(ctx, t.wv, h), 0, kvw, hd);
    } else {
        ggml_tensor* p = ggml_mul_mat(ctx, t.wq, h);
        r.q = heads_of(ctx, p, 0, qw, hd);
        r.k = heads_of(ctx, p, qw, kvw, hd);
        r.v = heads_of(ctx, p, qw + kvw, kvw, hd);
    }
    return r;
}

// Fresh keys and values of an owning layer, the previous ring window and the writes.
bool fresh_rows(ggml_context* ctx, const Gemma4VerifyArgs& va, const LayerGeometry& geom, int l, ggml_tensor* k,
                ggml_tensor* v, G4VerifyGraph& g, const char* prev_failure) {
    const Gemma4DecodeArgs& a = va.d;
    VerifyLayer& L = g.layers[size_t(l)];
    const int N = va.n_rows;
    const int64_t cap = geom.capacity, end = int64_t(a.position) + N;
    // From [hd, heads, rows] to [hd, rows, heads]: concatenation, padding and rows_of all work on
    // rows as the second dimension.
    L.k_fresh = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    L.v_fresh = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    const ggml_type kt = ggml_type(a.kv_type);
    // Matches the case in attention_kv that reads k_prev; the two conditions have to change
    // together. At position 0 there is nothing earlier to save.
    if (geom.ring && a.position > 0 && cap < end) {
        L.prev = std::min<int64_t>(a.position, cap);
        // Slot of the oldest row kept: at position 10 with cap 8, prev is 8 and start is 2, so the
        // window runs over slots 2 to 7, then 0 and 1, for positions 2 to 9.
        const int32_t start = int32_t((a.position - L.prev) % cap);
        ggml_tensor* kw = vxg::view_kv_cache_window(ctx, L.t.k_cache, geom.head_dim, int32_t(cap), geom.kv_heads,
                                                    start, int32_t(L.prev), kt, 0, 0);
        ggml_tensor* vw = vxg::view_kv_cache_window(ctx, L.t.v_cache, geom.head_dim, int32_t(cap), geom.kv_heads,
                                                    start, int32_t(L.prev), kt, 0, 0);
        if (!kw || !vw) return vxg::fail(prev_failure) != 0;
        // A real copy, as a view would show the new rows once the ring is written. It is F32 so
        // that it can be joined with the fresh rows.
        L.k_prev = ggml_cpy(ctx, kw, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, geom.head_dim, L.prev, geom.kv_heads));
        L.v_prev = ggml_cpy(ctx, vw, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, geom.head_dim, L.prev, geom.kv_heads));
    }
    if (geom.ring) {
        // Only the last cap rows survive in the ring.
        const int64_t skip = std::max<int64_t>(N - cap, 0), count = N - skip;
        // Example with cap 8, position 6 and 12 rows: skip is 4, count 8 and start (6 + 4) % 8 =
        // 2, so 6 rows go to slots 2 to 7 and the other 2 wrap to slot 0. Counting from N leaves
        // padding rows out of the cache.
        const int64_t start = (a.position + skip) % cap;
        const int64_t first = start + count > cap ? cap - start : count;
        L.t.k_write = vxg::write_cache_rows(ctx, L.t.k_cache, rows_of(ctx, L.k_fresh, skip, first), start);
        L.t.v_write = vxg::write_cache_rows(ctx, L.t.v_cache, rows_of(ctx, L.v_fresh, skip, first), start);
        if (first < count) {
            L.k_wrap = vxg::write_cache_rows(ctx, L.t.k_cache, rows_of(ctx, L.k_fresh, skip + first, count - first), 0);
            L.v_wrap = vxg::write_cache_rows(ctx, L.t.v_cache, rows_of(ctx, L.v_fresh, skip + first, count - first), 0);
        }
    } else {
        // A global layer's slot is the position itself, so the capacity must reach position + N;
        // nothing here checks that.
        L.t.k_write = vxg::write_cache_rows(ctx, L.t.k_cache, rows_of(ctx, L.k_fresh, 0, N), a.position);
        L.t.v_write = vxg::write_cache_rows(ctx, L.t.v_cache, rows_of(ctx, L.v_fresh, 0, N), a.position);
    }
    return true;
}

namespace {

// Flash attention of q [hd, R, heads] over the layer's keys; [hd, heads, R].
ggml_tensor* attend(ggml_context* ctx, const Gemma4VerifyArgs& va, const VerifyBuild& mode, ggml_tensor* q,
                    const AttnKv& kv, G4VerifyGraph& g) {
    ggml_backend_t backend = vxg::active_backend();
    const int N = va.n_rows, R = g.rows, tile = mode.tile;
    // Tiles need n_valid == N, which means fresh rows only, so that key index and row index agree;
    // flagged rows could look ahead beyond their tile. With a tile of 1024, splitting starts at
    // 2049 rows. Each mask then spans about window + tile keys instead of all of them.
    if (!va.bidir_rows && kv.win > 0 && 2 * int64_t(tile) < N && kv.n_valid == N) {
        ggml_tensor* out = nullptr;
        for (int64_t t0 = 0; t0 < R; t0 += tile) {
            const int64_t t1 = std::min<int64_t>(t0 + tile, R), qn = t1 - t0;
            // One key more than the tile's first row can see; the mask's lower bound closes it.
            const int64_t k0 = std::max<int64_t>(t0 - kv.win, 0);
            int64_t kn = t1 - k0;
            if (mode.backend_type == vxg::kBackendVulkan) kn = round_up(kn, 64);
            // Rounding up may run past the stored keys, so the length is cut back to keep the view
            // inside them. Keys taken in beyond a row's own position stay masked.
            kn = std::min(kn, kv.kv_len - k0);
            ggml_tensor* m = mask_tensor(ctx, g, {0, 0, kv.win, kn, qn, t0, k0, nullptr, {}});
            ggml_tensor* qt = ggml_view_3d(ctx, q, q->ne[0], qn, q->ne[2], q->nb[1], q->nb[2], size_t(t0) * q->nb[1]);
            ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, backend, kTag, qt, rows_of(ctx, kv.k, k0, kn),
                                                        rows_of(ctx, kv.v, k0, kn), m, 1.0f, 0.0f, 0.0f, nullptr,
                                                        GGML_PREC_F32);
            // The attention result is [hd, heads, rows], so tiles are joined along the third
            // dimension, in row order.
            out = out ? ggml_concat(ctx, out, o, 2) : o;
        }
        return out;
    }
    ggml_tensor* m = mask_tensor(ctx, g, {kv.kv_len, kv.n_valid, kv.win, -1, 0, 0, 0, nullptr, {}});
    return vxg_flash_attn_ext_guarded(ctx, backend, kTag, q, kv.k, kv.v, m, 1.0f, 0.0f, 0.0f, nullptr,
                                      GGML_PREC_F32);
}

// Adds one layer to the graph and returns its output rows, or null when a cache view fails. In an
// owning layer fresh_rows must run before attention_kv, which picks its case by the tensors stored
// there. A sharing layer computes only queries and attends to its source's keys and values.
ggml_tensor* build_layer(ggml_context* ctx, const Gemma4VerifyArgs& va, const std::vector<LayerGeometry>& geo,
                         const VerifyBuild& mode, int l, ggml_tensor* x, ggml_tensor* ple, G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    const LayerGeometry& geom = geo[size_t(l)];
    VerifyLayer& L = g.layers[size_t(l)];
    G4LayerTensors& t = L.t;
    const int64_t hd = geom.head_dim, qw = geom.q_width, kvw = geom.kv_width;
    // Ring layers rotate by their base alone; the factors apply to global layers.
    ggml_tensor* freqs = geom.ring ? nullptr : g.freqs;
    ggml_tensor* h = g4_normed(ctx, x, t.attn_norm, a.eps);
    ggml_tensor* q;
    if (geom.sharing) {
        q = heads_of(ctx, ggml_mul_mat(ctx, t.wq, h), 0, qw, hd);
    } else {
        const VerifyQkv p = verify_qkv(ctx, t, h, geom, true);
        q = p.q;
        ggml_tensor* k = norm_rope(ctx, p.k, t.k_norm, g.pos, freqs, a, l);
        ggml_tensor* v = p.v;
        // Values are normalized without a weight and are not rotated: position enters through
        // queries and keys only.
        v = g4_normed(ctx, v, nullptr, a.eps);
        if (!fresh_rows(ctx, va, geom, l, k, v, g, "Gemma4 model verify: failed to view prev SWA window.")) return nullptr;
    }
    q = norm_rope(ctx, q, t.q_norm, g.pos, freqs, a, l);
    if (!attention_kv(ctx, va, geo, mode, l, g)) return nullptr;
    ggml_tensor* att = attend(ctx, va, mode, ggml_permute(ctx, q, 0, 2, 1, 3), L.kv, g);
    // ggml can reshape only contiguous tensors, and here heads and head size are merged into one
    // width.
    if (!ggml_is_contiguous(att)) att = ggml_cont(ctx, att);
    ggml_tensor* o = ggml_mul_mat(ctx, t.wo, ggml_reshape_2d(ctx, att, qw, g.rows));
    // Each layer records two boundaries, this one and then the feed-forward's, so in a list that
    // starts empty layer l owns entries 2l and 2l + 1.
    if (mode.plan_mode) g.boundary.push_back(o);
    ggml_tensor* r = ggml_add(ctx, g4_normed(ctx, o, t.post_attn, a.eps), x);

    ggml_tensor* y = g4_normed(ctx, r, t.ffn_norm, a.eps);
    ggml_tensor* act;
    if (t.gate) {
        act = ggml_mul(ctx, ggml_gelu(ctx, ggml_mul_mat(ctx, t.gate, y)), ggml_mul_mat(ctx, t.up, y));
    } else {
        ggml_tensor* gu = ggml_mul_mat(ctx, t.gate_up, y);
        // The combined matrix yields the gate in its first f rows and the up projection in the
        // next f, so its row count must be even.
        const int64_t f = t.gate_up->ne[1] / 2;
        act = ggml_mul(ctx, ggml_gelu(ctx, g4_rows(ctx, gu, 0, f)), g4_rows(ctx, gu, f, f));
    }
    ggml_tensor* d = ggml_mul_mat(ctx, t.down, act);
    if (mode.plan_mode) g.boundary.push_back(d);
    x = ggml_add(ctx, g4_normed(ctx, d, t.post_ffn, a.eps), r);

    return g4_ple_block_scaled(ctx, a, l, x, ple, t.ple_gate, t.ple_proj, t.ple_post);
}

// Per-layer inputs [L * ple_dim, R]; null without them.
ggml_tensor* per_layer_inputs(ggml_context* ctx, const Gemma4VerifyArgs& va, G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    if (a.n_layers < 1 || a.ple_dim < 1) return nullptr;
    const int64_t width = int64_t(a.n_layers) * a.ple_dim;
    // In token mode the values are computed in the graph from token ids and the input rows. The
    // tensors are kept in g because binding and feeding need them later.
    if (va.token_mode()) {
        G4PleTokenTensors t;
        ggml_tensor* ple = g4_token_ple(ctx, a, g.inp, g.rows, t);
        g.ple_table = t.table;
        g.tok = t.tok;
        g.ple_model_proj = t.model_proj;
        g.ple_proj_norm = t.proj_norm;
        return ple;
    }
    if (!a.ple_inputs) return nullptr;
    g.ple_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, g.rows);
    ggml_set_input(g.ple_in);
    return g.ple_in;
}

}  // namespace

// Only Vulkan pads, and only above 64 rows: 64 stays 64, 65 becomes 128. The extra rows are
// computed but never written to a cache.
int verify_graph_rows(int n_rows, int backend_type) {
    return backend_type == vxg::kBackendVulkan && n_rows > 64 ? int(round_up(n_rows, 64)) : n_rows;
}

// The variable is read on the first call and the result kept for the process, so later changes
// have no effect. Unset, non-numeric or below 256 gives 1024.
int verify_swa_tile() {
    static const int tile = [] {
        const auto v = vxg::env_value("VX_G4_SWA_TILE");
        const int n = v ? std::atoi(v->c_str()) : 0;
        return n < 256 ? 1024 : n;
    }();
    return tile;
}

// An upper bound, since ggml aborts when a graph outgrows its size. 3000 rows in tiles of 1024
// make 3 tiles, so 8 * 3 + 208 = 232 nodes a layer; two layers give 464 + 512 = 976. Adding nodes
// to a layer or a tile means raising these numbers.
size_t verify_graph_nodes(int rows, int tile, int n_layers) {
    const int64_t R = rows, t = std::max(tile, 1);
    const int64_t per_layer = R > t ? 8 * ((R + t - 1) / t) + 208 : 216;
    return size_t(per_layer) * size_t(std::max(n_layers, 0)) + 512;
}

int build_g4_verify_graph(ggml_context* ctx, const Gemma4VerifyArgs& va, const std::vector<LayerGeometry>& geo,
                          const VerifyBuild& mode, G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    g.fold = mode.fold;
    g.inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, g.rows);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.rows);
    ggml_set_input(g.inp);
    ggml_set_input(g.pos);
    if (a.freqs_read() > 0) {
        g.freqs = g4_vec(ctx, a.freqs_read());
        ggml_set_input(g.freqs);
    }
    ggml_tensor* ple = per_layer_inputs(ctx, va, g);
    g.layers.assign(size_t(a.n_layers), VerifyLayer{});
    for (int l = 0; l < a.n_layers; ++l) create_g4_layer(ctx, a, geo[size_t(l)], l, g.layers[size_t(l)].t);
    // A sharing layer takes over its source's cache tensors, so its attention reads what the
    // source writes, and the pointer comparison in attention_kv can succeed. This runs after all
    // layers exist.
    for (int l = 0; l < a.n_layers; ++l) {
        const int s = geo[size_t(l)].source;
        if (s == l) continue;
        g.layers[size_t(l)].t.k_cache = g.layers[size_t(s)].t.k_cache;
        g.layers[size_t(l)].t.v_cache = g.layers[size_t(s)].t.v_cache;
    }
    ggml_tensor* x = g.inp;
    for (int l = 0; l < a.n_layers; ++l) {
        x = build_layer(ctx, va, geo, mode, l, x, ple, g);
        if (!x) return 0;
    }
    ggml_tensor* logits = nullptr;
    if (g.fold) {
        g.head = g4_matrix(ctx, a.output);
        g.out_norm = g4_vec(ctx, a.n_embd);
        // x is replaced here, so with fold set hidden_out receives the normalized rows rather than
        // the last layer's raw output.
        x = g4_normed(ctx, x, g.out_norm, a.eps);
        ggml_tensor* z = ggml_mul_mat(ctx, g.head, x);
        // Bounds each logit to the open range of plus or minus the cap while keeping order: with a
        // cap of 30, a value of 60 becomes 30 * tanh(2), about 28.9. A cap of 0 turns it off.
        if (a.final_softcap > 0.0f)
            z = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, z, 1.0f / a.final_softcap)), a.final_softcap);
        g.logits_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_vocab, g.rows);
        logits = ggml_cpy(ctx, z, g.logits_out);
        ggml_set_output(g.logits_out);
    }
    g.hidden_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, g.rows);
    ggml_tensor* hidden = ggml_cpy(ctx, x, g.hidden_out);
    ggml_set_output(g.hidden_out);

    g.graph = ggml_new_graph_custom(ctx, verify_graph_nodes(g.rows, mode.tile, a.n_layers), false);
    // Every previous-window copy reads the ring before any row of it is overwritten, and
    // every write comes before the attention that reads its cache window.
    for (const VerifyLayer& L : g.layers) {
        if (L.k_prev) ggml_build_forward_expand(g.graph, L.k_prev);
        if (L.v_prev) ggml_build_forward_expand(g.graph, L.v_prev);
    }
    // Expanding a layer's write also pulls in the attention of the layers below it, whose own
    // writes are already in the graph. This holds only in layer order; the last layers' attention
    // enters with hidden, after the writes.
    for (const VerifyLayer& L : g.layers) {
        for (ggml_tensor* w : {L.t.k_write, L.t.v_write, L.k_wrap, L.v_wrap})
            if (w) ggml_build_forward_expand(g.graph, w);
    }
    ggml_build_forward_expand(g.graph, hidden);
    if (logits) ggml_build_forward_expand(g.graph, logits);
    // Filled once all layers have registered their masks; the values wait in host memory until the
    // tensors are allocated.
    for (VerifyMask& m : g.masks) {
        if (m.kn >= 0)
            fill_tiled(m);
        else
            fill_untiled(m, va.n_rows, va.bidir_rows);
    }
    return 1;
}

// Ties weights and caches to host memory, following the tensors the build created: a null matrix
// tensor is skipped before its host arrays are indexed. Byte sizes come from the caller's
// arguments, so they must match the tensor shapes.
void bind_g4_verify_graph(vxg::HostBindContext& bc, const Gemma4VerifyArgs& va, G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    auto bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
        vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindSmallThreshold, t, host, bytes, kWeights);
    };
    auto weight = [&](ggml_tensor* t, const LayerMatrix& m, int l) {
        if (t) bind(t, m.ptr[l], size_t(m.bytes[l]));
    };
    const size_t embd_bytes = size_t(a.n_embd) * sizeof(float);
    for (int l = 0; l < a.n_layers; ++l) {
        G4LayerTensors& t = g.layers[size_t(l)].t;
        const size_t hd_bytes = size_t(a.head_dims[l]) * sizeof(float);
        weight(t.wq, a.wq, l);
        weight(t.wk, a.wk, l);
        weight(t.wv, a.wv, l);
        weight(t.wo, a.wo, l);
        weight(t.gate_up, a.ffn_gate_up, l);
        weight(t.gate, a.ffn_gate, l);
        weight(t.up, a.ffn_up, l);
        weight(t.down, a.ffn_down, l);
        bind(t.attn_norm, a.attn_norm[l], embd_bytes);
        bind(t.post_attn, a.attn_post_norm[l], embd_bytes);
        bind(t.ffn_norm, a.ffn_norm[l], embd_bytes);
        bind(t.post_ffn, a.ffn_post_norm[l], embd_bytes);
        bind(t.q_norm, a.attn_q_norm[l], hd_bytes);
        // Caches are bound on the turn of the layer that owns them; a sharing layer holds the same
        // tensors and must not bind them again.
        if (t.k_norm) {
            bind(t.k_norm, a.attn_k_norm[l], hd_bytes);
            // Written caches stay with their host pointer (or come back to it after the compute).
            vxg::bind_written_cache(bc, t.k_cache, a.k_caches[l], size_t(t.cache_bytes));
            vxg::bind_written_cache(bc, t.v_cache, a.v_caches[l], size_t(t.cache_bytes));
        }
        if (t.ple_gate) {
            weight(t.ple_gate, a.ple_gate, l);
            weight(t.ple_proj, a.ple_proj, l);
            bind(t.ple_post, a.ple_post_norm[l], embd_bytes);
        }
    }
    if (g.ple_table) {
        bind(g.ple_table, a.ple_tok_embd.ptr, size_t(a.ple_tok_embd.bytes));
        bind(g.ple_model_proj, a.ple_model_proj.ptr, size_t(a.ple_model_proj.bytes));
        bind(g.ple_proj_norm, a.ple_proj_norm, size_t(a.ple_dim) * sizeof(float));
    }
    if (g.fold) {
        bind(g.head, a.output.ptr, size_t(a.output.bytes));
        bind(g.out_norm, a.output_norm, embd_bytes);
    }
}

namespace {

// Inputs no node reads (factors on ring-only models) get no memory from the allocator.
void set_input(ggml_tensor* t, const void* data, size_t bytes) {
    if (t && t->buffer) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

// Uploads the call's values after allocation. When the graph has more rows than the call, say 128
// for 70, the surplus gets zero states, continuing positions and the last token repeated, so that
// a table lookup still has a real id.
void feed_g4_verify_inputs(const Gemma4VerifyArgs& va, const G4VerifyGraph& g) {
    const Gemma4DecodeArgs& a = va.d;
    const size_t N = size_t(va.n_rows), R = size_t(g.rows), e = size_t(a.n_embd);
    std::vector<float> rows(R * e, 0.0f);
    std::copy(a.hidden, a.hidden + N * e, rows.begin());
    set_input(g.inp, rows.data(), rows.size() * sizeof(float));
    std::vector<int32_t> pos(R);
    for (size_t j = 0; j < R; ++j) pos[j] = a.position + int32_t(j);
    set_input(g.pos, pos.data(), R * sizeof(int32_t));
    // The tensor's size limits the read, so the host array must hold freqs_read() factors.
    if (g.freqs) set_input(g.freqs, a.rope_freqs, ggml_nbytes(g.freqs));
    for (const VerifyMask& m : g.masks) set_input(m.t, m.host.data(), m.host.size() * sizeof(uint16_t));
    if (g.tok) {
        std::vector<int32_t> tok(R, va.tokens[N - 1]);
        std::copy(va.tokens, va.tokens + N, tok.begin());
        set_input(g.tok, tok.data(), R * sizeof(int32_t));
    } else if (g.ple_in) {
        const size_t w = size_t(a.n_layers) * size_t(a.ple_dim);
        std::vector<float> ple(R * w, 0.0f);
        std::copy(a.ple_inputs, a.ple_inputs + N * w, ple.begin());
        set_input(g.ple_in, ple.data(), ple.size() * sizeof(float));
    }
}

}  // namespace vxg_gemma4

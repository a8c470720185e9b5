/*
 * Assembles the ggml graph of one transformer forward pass, gives it memory and uploads its
 * constants. build_graph drives a Builder through conditioning, token embedding, the layers and
 * the output projection, while the Builder records on the side which tensors are per-run inputs,
 * which weights are bound and which still wait for an upload. The mode decides the token range: a
 * full or extract pass runs the whole sequence, and extract also copies the prefix keys and values
 * into the cache; a cached pass runs the last segment alone against those copies. Allocation has
 * to follow the last node, and uploads have to follow allocation. Errors leave as
 * std::runtime_error.
 */
#include "media/qwen_image/qwen_image21_builder.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

#include "ggml-alloc.h"
#include "media/qwen_image/qwen_image21_validate.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/graph/thread_graph_sessions.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/memory/span_math.h"

namespace vxg_qi21 {

namespace {

// Device memory, 512 MiB, that should stay free beyond a persistent graph's own need; with less
// left, allocate_and_upload clears the rank's slots first.
constexpr size_t kSlotHeadroom = size_t(512) << 20;

[[noreturn]] void error(const char* text) { throw std::runtime_error(text); }

void expect_width(const ggml_tensor* t, int64_t n) {
    if (t->ne[0] != n) error("QwenImage21: projection shape mismatch");
}

// The range test precedes the traits lookup, which is indexed by type. A row must consist of whole
// blocks: with 32 values per block, width 64 passes and 70 does not.
bool usable_weight_type(int32_t type, int64_t in) {
    if (type < 0 || type >= 43) return false;
    const ggml_type_traits* tr = ggml_get_type_traits(ggml_type(type));
    return tr && tr->blck_size > 0 && tr->type_size > 0 && in % tr->blck_size == 0;
}

// Changes the node in place and returns it, so that a product can be wrapped where it is built.
ggml_tensor* accumulate_f32(ggml_tensor* t) {
    ggml_prec_set_acc(t, GGML_PREC_F32);
    return t;
}

// For non-negative v and positive m: round_up(300, 256) is 555 / 256 * 256 = 512.
int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

}  // namespace

// Takes the context out of g.meta, so the session context must be initialised before a Builder is
// made; backend and device are those active at this moment.
Builder::Builder(ForwardGraph& g, const VXGQi21Desc& d)
    : ctx(g.meta.context.get()), g_(g), d_(d), backend_(vxg::active_backend()), device_(vxg::active_device()) {}

// Creates the tensor and notes which field fills it; no data is written here. The offset counts
// values, not bytes: callers pass a row index times the row width.
ggml_tensor* Builder::input(int field, int64_t offset, int64_t ne0, int64_t ne1, ggml_type type) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    g_.inputs.push_back({t, field, offset});
    return t;
}

// Tries to place the tensor in a cached device buffer keyed to its host memory, and otherwise
// makes it a graph input that allocate_and_upload fills. In the second case the host memory must
// stay valid until that upload. The size must match exactly, which catches descriptors that
// disagree with the tensor's shape.
void Builder::bind(ggml_tensor* t, const void* host, size_t bytes) {
    if (!host || bytes != ggml_nbytes(t)) error("QwenImage21: invalid weight descriptor");
    bool needs_upload = false;
    // A failed placement forgets the host buffer itself (and so reaches the invalidate hook).
    if (vxg::try_bind_cached_tensor(backend_, device_, t, host, bytes, needs_upload,
                                    GGML_BACKEND_BUFFER_USAGE_WEIGHTS)) {
        // A cache placement already has memory, so a needed upload can happen at once; the
        // fallback has none until the whole graph is allocated.
        if (needs_upload) {
            vxg::host_read_barrier();
            ggml_backend_tensor_set(t, host, 0, bytes);
        }
        g_.bindings.push_back({host, bytes, t->buffer});
        return;
    }
    ggml_set_input(t);
    uploads.push_back({t, host, bytes});
}

// Maps [in, T] to [out, T] as W x, then applies the adapter: the multiplier scales the base
// product only, and the low-rank term U (D x) is added afterwards, unscaled. A caller that has
// already run shrink passes its result as down.
ggml_tensor* Builder::linear(const VXGQi21Weight& w, ggml_tensor* x, const VXGQi21Lora* a, ggml_tensor* down) {
    if (x->ne[0] != w.in) error("QwenImage21: projection shape mismatch");
    if (w.in <= 0 || w.out <= 0 || !usable_weight_type(w.type, w.in)) error("QwenImage21: invalid weight shape/type");
    // The byte count bounds the output width before ggml sizes the product by it.
    const uint64_t row = ggml_row_size(ggml_type(w.type), w.in);
    // Dividing first keeps out x row from overflowing. F32 with in 64 has rows of 256 bytes, so
    // 32768 bytes match exactly 128 outputs; any remainder is rejected too.
    if (!w.data || uint64_t(w.out) > w.bytes / row || uint64_t(w.out) * row != w.bytes)
        error("QwenImage21: invalid weight descriptor");
    // The matrix's element count (a block holds more values than bytes) and the product [out, T].
    if (!vxg::tensor_extents_fit({w.in, w.out}, 1) || !vxg::tensor_extents_fit({w.out, x->ne[1]}, 4))
        error("QwenImage21: invalid weight shape/type");
    ggml_tensor* W = ggml_new_tensor_2d(ctx, ggml_type(w.type), w.in, w.out);
    ggml_tensor* y = ggml_mul_mat(ctx, W, x);
    // Asked before bind, so a type the backend cannot multiply fails without the weight having
    // been placed on the device.
    if (!vxg::backend_supports_op(y)) error("QwenImage21: invalid weight shape/type");
    bind(W, w.data, size_t(w.bytes));
    if (!a || !lora_in_use(*a)) return y;
    // Rank 0 leaves down null, and such an adapter acts through its multiplier alone.
    if (!down && a->rank > 0) down = shrink({a}, x)[0];
    if (a->out != y->ne[0]) error("QwenImage21: LoRA output shape mismatch");
    if (a->multiplier) {
        ggml_tensor* m = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a->out);
        bind(m, a->multiplier, size_t(4 * a->out));
        y = ggml_mul(ctx, y, m);
    }
    if (a->rank > 0) {
        const ggml_type t = ggml_type(a->type);
        if (!vxg::tensor_extents_fit({a->rank, a->out}, 4)) error("QwenImage21: LoRA output shape mismatch");
        ggml_tensor* U = ggml_new_tensor_2d(ctx, t, a->rank, a->out);
        bind(U, a->up, ggml_row_size(t, a->rank) * size_t(a->out));
        y = ggml_add(ctx, y, accumulate_f32(ggml_mul_mat(ctx, U, down)));
    }
    return y;
}

// Computes D x for several adapters that read the same x and returns one result per list entry,
// null for entries that are missing or have rank 0. Merging neighbouring matrices and sharing
// identical ones saves separate products.
std::vector<ggml_tensor*> Builder::shrink(const std::vector<const VXGQi21Lora*>& list, ggml_tensor* x) {
    std::vector<ggml_tensor*> out(list.size(), nullptr);
    auto ranked = [](const VXGQi21Lora* e) { return e && e->rank > 0; };
    size_t i = 0;
    while (i < list.size()) {
        const VXGQi21Lora* e = list[i];
        if (!ranked(e)) {
            ++i;
            continue;
        }
        if (x->ne[0] != e->in) error("QwenImage21: LoRA input shape mismatch");
        const ggml_type t = ggml_type(e->type);
        const size_t row = ggml_row_size(t, e->in);
        // Down matrices laid out back to back run as one product.
        size_t j = i + 1;
        int64_t total = e->rank;
        const VXGQi21Lora* prev = e;
        // A matrix joins the run only if it starts at the byte where the previous one ends. For
        // F16, in 64 and rank 8, a row is 128 bytes, so the next must start 1024 bytes later.
        // Ranks 8, 8 and 4 merge into 20 rows.
        while (j < list.size() && ranked(list[j]) && list[j]->type == e->type && list[j]->in == e->in &&
               static_cast<const char*>(list[j]->down) == static_cast<const char*>(prev->down) + row * prev->rank) {
            total += list[j]->rank;
            prev = list[j];
            ++j;
        }
        // The joint down matrix and its product [total rank, T].
        if (!vxg::tensor_extents_fit({e->in, total}, 4) || !vxg::tensor_extents_fit({total, x->ne[1]}, 4))
            error("QwenImage21: LoRA input shape mismatch");
        ggml_tensor* D = ggml_new_tensor_2d(ctx, t, e->in, total);
        bind(D, e->down, row * size_t(total));
        ggml_tensor* p = accumulate_f32(ggml_mul_mat(ctx, D, x));
        if (j - i > 1) {
            int64_t at = 0;
            for (size_t k = i; k < j; ++k) {
                // Each entry gets its own columns of the joint product, which is F32: ranks 8, 8
                // and 4 start at bytes 0, 32 and 64. The row stride stays that of the joint
                // product, so these views are not contiguous.
                out[k] = ggml_view_2d(ctx, p, list[k]->rank, p->ne[1], p->nb[1], size_t(at) * sizeof(float));
                at += list[k]->rank;
            }
        } else {
            out[i] = p;
            // Reached only when nothing was merged, so j is i + 1. Following entries with the very
            // same down matrix reuse the product instead of repeating it.
            while (j < list.size() && ranked(list[j]) && list[j]->down == e->down && list[j]->rank == e->rank &&
                   list[j]->type == e->type && list[j]->in == e->in)
                out[j++] = p;
        }
        i = j;
    }
    return out;
}

// Scales rows from split onward by chunk row 0 and the rows before it by chunk row 1. With 100
// rows and split 40, rows 0 to 39 use row 1 and rows 40 to 99 use row 0. The factor is tanh(r) for
// a gate and 1 + r otherwise, so a zero r closes a gate but leaves a scaled input unchanged.
ggml_tensor* Builder::modulate(ggml_tensor* x, ggml_tensor* chunk, int64_t split, bool gate) {
    const int64_t n = x->ne[0], rows = x->ne[1];
    auto factor = [&](int row) {
        ggml_tensor* r = ggml_view_1d(ctx, chunk, n, size_t(row) * chunk->nb[1]);
        return gate ? ggml_tanh(ctx, r) : ggml_scale_bias(ctx, r, 1.0f, 1.0f);
    };
    ggml_tensor* rest = ggml_view_2d(ctx, x, n, rows - split, x->nb[1], size_t(split) * x->nb[1]);
    ggml_tensor* second = ggml_mul(ctx, rest, factor(0));
    if (split == 0) return second;
    ggml_tensor* first = ggml_mul(ctx, ggml_view_2d(ctx, x, n, split, x->nb[1], 0), factor(1));
    return ggml_concat(ctx, first, second, 1);
}

// Rotates neighbouring pairs (x0, x1), (x2, x3) by the angle of their position. The output is not
// interleaved again: for head_dim 4 it holds both first components, then both second ones. Queries
// and keys, cached keys included, share this order, so their dot products are unaffected.
ggml_tensor* Builder::rope(ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin, int64_t head_dim, int64_t heads,
                           int64_t tokens) {
    const int64_t half = head_dim / 2;
    const size_t es = ggml_element_size(x);
    // The leading extent of 1 turns the step of two elements into an ordinary row stride. The
    // strides are computed from the extents, so x must be contiguous.
    auto part = [&](int which) {
        return ggml_view_4d(ctx, x, 1, half, heads, tokens, 2 * es, size_t(head_dim) * es,
                            size_t(head_dim * heads) * es, size_t(which) * es);
    };
    ggml_tensor* e = part(0);
    ggml_tensor* o = part(1);
    ggml_tensor* c = ggml_reshape_4d(ctx, cos, 1, half, 1, tokens);
    ggml_tensor* s = ggml_reshape_4d(ctx, sin, 1, half, 1, tokens);
    ggml_tensor* first = ggml_sub(ctx, ggml_mul(ctx, e, c), ggml_mul(ctx, o, s));
    ggml_tensor* second = ggml_add(ctx, ggml_mul(ctx, o, c), ggml_mul(ctx, e, s));
    return ggml_reshape_3d(ctx, ggml_concat(ctx, first, second, 1), head_dim, heads, tokens);
}

// Appends the fresh tokens to the cached prefix along the token axis. The cached tensor is already
// [head_dim, prefix, heads]; the fresh one arrives as [head_dim, heads, T] and is permuted to
// match. The prefix goes first so that an index on that axis stays the absolute token position,
// and both sides need one type for the concatenation.
ggml_tensor* Builder::joined(ggml_tensor* cached, ggml_tensor* fresh, ggml_type type) {
    ggml_tensor* n = ggml_permute(ctx, fresh, 0, 2, 1, 3);
    ggml_tensor* c = cached;
    if (type == GGML_TYPE_F32) {
        n = ggml_cont(ctx, n);
        if (c->type != GGML_TYPE_F32) c = ggml_cast(ctx, c, GGML_TYPE_F32);
    } else {
        n = ggml_cast(ctx, n, type);
        if (c->type != type) {
            // ggml's CPU copy claims quantised-to-F16 but only dequantises to F32.
            ggml_tensor* direct = ggml_cast(ctx, c, type);
            // When the detour through F32 is chosen, the direct node has no consumer and so does
            // not enter the graph.
            c = c->type != GGML_TYPE_F32 && (ggml_is_quantized(c->type) || !vxg::backend_supports_op(direct))
                    ? ggml_cast(ctx, ggml_cast(ctx, c, GGML_TYPE_F32), type)
                    : direct;
        }
    }
    return ggml_concat(ctx, c, n, 1);
}

// Builds an additive mask, 0 where attention is allowed and -infinity elsewhere, or returns null
// where an image segment can do without one. Text rows are causal, while image rows see every key
// up to the segment's end. For start 10 and end 300 the mask has 512 keys and 320 query rows for
// 290 tokens; text row 0 sees 11 keys.
ggml_tensor* Builder::mask_for(const VXGQi21Segment& s) {
    const int bt = vxg::g_backend_type.load();
    const bool image = s.kind != 0;
    if (image && (bt == vxg::kBackendMetal || bt == vxg::kBackendCpu || (bt == vxg::kBackendCuda && !g_.pad_mask)))
        return nullptr;
    const int64_t keys = round_up(s.end, 256), len = s.end - s.start, queries = round_up(len, 64);
    // Everything starts out blocked, so the rounded-up keys and query rows stay blocked without
    // further work.
    std::vector<ggml_fp16_t> m(size_t(keys * queries), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int64_t j = 0; j < len; ++j) {
        const int64_t seen = image ? s.end : s.start + j + 1;
        for (int64_t i = 0; i < seen; ++i) m[size_t(j * keys + i)] = zero;
    }
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, keys, queries);
    ggml_set_input(t);
    // Moving the vector keeps its heap block, so the pointer queued for upload stays good until
    // the masks are cleared.
    masks.push_back(std::move(m));
    uploads.push_back({t, masks.back().data(), ggml_nbytes(t)});
    return t;
}

namespace {

// The seven entries follow the order of use in a layer: 0 to 2 for to_q, to_k and to_v, 3 for
// to_out, 4 for mlp_gate, 5 for mlp_up, 6 for mlp_out.
struct LayerAdapters {
    const VXGQi21Lora* a = nullptr;  // 7 entries or null
    const VXGQi21Lora* at(int i) const { return a ? a + i : nullptr; }
};

// Attention of one working segment, [heads x head_dim, end - start].
ggml_tensor* segment_attention(Builder& b, const ForwardGraph& g, ggml_tensor* Q, ggml_tensor* K, ggml_tensor* V,
                               ggml_tensor* mask, const VXGQi21Segment& s, int64_t p0, int64_t head_dim,
                               int64_t heads, bool unpadded) {
    ggml_context* ctx = b.ctx;
    const int64_t len = s.end - s.start;
    const float scale = 1.0f / std::sqrt(float(head_dim));
    // Q holds only the working tokens, hence the shift by p0, whereas K and V begin at token 0. In
    // a cached pass with prefix 300 and a segment from 300 to 400, the query offset is 0 and the
    // keys cover 0 to 400.
    ggml_tensor* Qs = ggml_view_3d(ctx, Q, head_dim, len, heads, Q->nb[1], Q->nb[2], size_t(s.start - p0) * Q->nb[1]);
    auto keys = [&](ggml_tensor* t) { return ggml_view_3d(ctx, t, head_dim, s.end, heads, t->nb[1], t->nb[2], 0); };
    ggml_tensor* Ks = keys(K);
    ggml_tensor* Vs = keys(V);
    if (g.flash) {
        ggml_tensor* Kf = Ks;
        ggml_tensor* Vf = Vs;
        if (!unpadded) {
            // Keys and values grow to the mask's rounded width: end 300 gets 212 zero tokens to
            // reach 512, and the mask blocks them.
            if (mask && mask->ne[0] != s.end) {
                Kf = ggml_pad(ctx, Kf, 0, int(mask->ne[0] - s.end), 0, 0);
                Vf = ggml_pad(ctx, Vf, 0, int(mask->ne[0] - s.end), 0, 0);
            }
            if (vxg::g_backend_type.load() == vxg::kBackendMetal) {
                if (Kf->type == GGML_TYPE_F32) Kf = ggml_cast(ctx, Kf, GGML_TYPE_F16);
                if (Vf->type == GGML_TYPE_F32) Vf = ggml_cast(ctx, Vf, GGML_TYPE_F16);
            } else {
                // A view that ends before the last token leaves gaps between heads, so it is
                // packed first.
                if (!ggml_is_contiguous(Kf)) Kf = ggml_cont(ctx, Kf);
                if (!ggml_is_contiguous(Vf)) Vf = ggml_cont(ctx, Vf);
            }
        }
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, Qs, Kf, Vf, mask, scale, 0.0f, 0.0f);
        accumulate_f32(fa);
        // Support can only be asked of a built node. If the backend refuses, the node is simply
        // left unused and the plain path below takes over.
        if (vxg::backend_supports_op(fa)) return ggml_reshape_2d(ctx, fa, head_dim * heads, len);
    }
    // The plain path holds every score of the segment: [end, end - start, heads].
    if (!vxg::tensor_extents_fit({s.end, len, heads}, 4))
        error("QwenImage21: sequence segment too long for plain attention");
    ggml_tensor* scores = accumulate_f32(ggml_mul_mat(ctx, Ks, Qs));
    ggml_tensor* m = nullptr;
    // The plain path works on unpadded keys, so the mask is cropped to [end, len]. Image segments
    // need none, because the key view already stops at the segment's end.
    if (s.kind == 0 && mask)
        m = ggml_cast(ctx, ggml_cont(ctx, ggml_view_2d(ctx, mask, s.end, len, mask->nb[1], 0)), GGML_TYPE_F32);
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, m, scale, 0.0f);
    // ggml_mul_mat sums over the first axis, so values become [end, head_dim, heads] to meet the
    // scores [end, len, heads] and yield [head_dim, len, heads].
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, Vs, 1, 0, 2, 3));
    ggml_tensor* o = accumulate_f32(ggml_mul_mat(ctx, vt, p));
    return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), head_dim * heads, len);
}

// Gives the graph memory, from its own allocator if it is to persist or from the shared reusable
// one otherwise, and then fills the tensors that bind and mask_for queued.
void allocate_and_upload(ForwardGraph& g, Builder& b, bool own_allocator) {
    if (own_allocator) {
        // Uploaded once: the allocator must never hand that memory to another tensor.
        for (const vxg::HostUpload& u : b.uploads) ggml_set_output(u.tensor);
        g.gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(g.backend));
        if (!g.gallocr) error("QwenImage21: graph allocator creation failed");
        size_t need = 0;
        // Only measures; nothing is allocated yet, so memory can still be freed before the real
        // reservation.
        ggml_gallocr_reserve_n_size(g.gallocr, g.graph, nullptr, nullptr, &need);
        size_t free_bytes = 0, total_bytes = 0;
        if (ggml_backend_dev_t dev = vxg::active_device()) ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        // Zero total means the device reports no figures, and the check is skipped. Both sizes are
        // unsigned, so free_bytes < need must be tested before subtracting. A need of 10 GiB with
        // 10.25 GiB free leaves 256 MiB and triggers the clearing.
        if (total_bytes > 0 && (free_bytes < need || free_bytes - need < kSlotHeadroom))
            clear_rank_slots(vxg::g_active_rank);
        if (!ggml_gallocr_reserve(g.gallocr, g.graph) || !ggml_gallocr_alloc_graph(g.gallocr, g.graph))
            error("QwenImage21: persistent graph allocation failed");
        g.scratch_bytes = ggml_gallocr_get_buffer_size(g.gallocr, 0);
    } else if (!vxg::alloc_graph_reuse_gallocr(g.graph)) {
        error("QwenImage21: graph allocation failed");
    }
    vxg::host_read_barrier();
    // A queued tensor that no graph node uses has no buffer and is passed over, for instance an
    // image mask when attention took the plain path.
    for (const vxg::HostUpload& u : b.uploads)
        if (u.tensor->buffer) ggml_backend_tensor_set(u.tensor, u.host, 0, u.bytes);
    // The queued mask pointers led into these vectors, so they can be released only after the
    // uploads.
    b.masks.clear();
}

}  // namespace

// Returns a graph that is allocated and has its weights in place, while the tensors listed in
// inputs still need their data for each run. The extract and cached modes dereference cache, so it
// must not be null there.
std::unique_ptr<ForwardGraph> build_graph(const VXGQi21Desc& d, bool own_allocator, Mode mode, PrefixCache* cache) {
    auto g = std::make_unique<ForwardGraph>();
    // Opened before the first bind, so that it covers every cached buffer this build uses.
    vxg::CachePinScope pin_scope;
    g->backend = vxg::active_backend();
    g->desc = d;
    g->ids = weights(d);
    g->segments = segments_of(d);
    g->flash = flash_on();
    g->pad_mask = pad_mask_on();
    g->mode = mode;
    g->cache_id = mode != Mode::kFull && cache ? cache->id : 0;

    const bool cached = mode == Mode::kCached;
    const int64_t total = d.total, prefix = d.prefix, hidden = d.hidden, heads = d.heads, hd = d.head_dim;
    // T is the number of tokens computed, S how many of them belong to the prefix, P0 the absolute
    // position of the first. Total 1000 and prefix 300 give 700, 0, 300 in a cached pass and 1000,
    // 300, 0 otherwise. The cached pass relies on the last segment running exactly from prefix to
    // total.
    const int64_t T = cached ? total - prefix : total;
    const int64_t S = cached ? 0 : prefix;
    const int64_t P0 = cached ? prefix : 0;
    std::vector<VXGQi21Segment> working =
        cached ? std::vector<VXGQi21Segment>{g->segments.back()} : g->segments;
    const int64_t L = d.layer_count, G = int64_t(working.size()), A = d.adapters ? 1 : 0;
    // ggml keeps a graph's size in an int; metadata memory that cannot be had is this
    // error rather than ggml's assertion.
    const char* no_context = "QwenImage21: graph context allocation failed";
    vxg::SpanSum budget;
    // A ggml graph cannot grow, so this must be an upper bound on its nodes; extra operations in a
    // layer or segment need larger factors here. Two layers, three segments and no adapters give 2
    // x (135 + 190) + 1024 = 1674.
    budget.add_product(L, 45 * G + 64 * A + 190).add(1024 + 128 * A);
    if (budget.value() > std::numeric_limits<int32_t>::max()) error(no_context);
    const size_t nodes = size_t(budget.value());
    if (vxg::init_session_context(g->meta, ggml_graph_overhead_custom(nodes, false) +
                                               ggml_tensor_overhead() * (nodes + 1024),
                                  no_context, no_context))
        error(no_context);
    Builder b(*g, d);
    ggml_context* ctx = b.ctx;
    g->graph = ggml_new_graph_custom(ctx, nodes, false);

    const VXGQi21LoraSet* set = d.adapters;
    // Slots by use: 0 img_in, 1 and 2 the text projections, 3 and 4 the time projections, 5
    // modulation, 6 norm_out, 7 proj_out.
    auto global = [&](int i) { return set ? &set->global[i] : nullptr; };

    // Conditioning.
    ggml_tensor* ts = b.input(kTimestep, 0, 256, 2, GGML_TYPE_F32);
    ggml_tensor* temb = ggml_silu(ctx, b.linear(d.time_linear_1, ts, global(3), nullptr));
    temb = ggml_silu(ctx, b.linear(d.time_linear_2, temb, global(4), nullptr));
    ggml_tensor* mod = b.linear(d.modulation, temb, global(5), nullptr);
    expect_width(mod, 4 * hidden);
    // Four [hidden, 2] pieces used by every layer: 0 scales the attention input, 1 gates its
    // output, 2 scales the MLP input, 3 gates its output. The two rows come from the two timestep
    // columns.
    ggml_tensor* chunk[4];
    for (int c = 0; c < 4; ++c)
        chunk[c] = ggml_cont(ctx, ggml_view_2d(ctx, mod, hidden, 2, mod->nb[1], size_t(c * hidden) * sizeof(float)));

    // Token embedding.
    ggml_tensor* h = nullptr;
    if (cached) {
        const VXGQi21Segment& t = working[0];
        ggml_tensor* img = b.input(kImageRows, int64_t(d.channels) * t.source_offset, d.channels, T, GGML_TYPE_F32);
        h = b.linear(d.img_in, img, global(0), nullptr);
        expect_width(h, hidden);
    } else {
        ggml_tensor* img_rows = b.input(kImageRows, 0, d.channels, d.image_row_count, GGML_TYPE_F32);
        ggml_tensor* img = b.linear(d.img_in, img_rows, global(0), nullptr);
        expect_width(img, hidden);
        ggml_tensor* text_rows = b.input(kTextRows, 0, d.text_width, d.text_row_count, GGML_TYPE_F32);
        ggml_tensor* tn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.text_width);
        b.bind(tn, d.text_norm, size_t(4) * d.text_width);
        // text_norm is stored as an offset from 1, unlike q_norm and k_norm, which multiply
        // directly.
        ggml_tensor* txt = ggml_mul(ctx, ggml_rms_norm(ctx, text_rows, d.eps), ggml_scale_bias(ctx, tn, 1.0f, 1.0f));
        txt = ggml_gelu(ctx, b.linear(d.txt_in_in, txt, global(1), nullptr));
        txt = b.linear(d.txt_in_out, txt, global(2), nullptr);
        expect_width(txt, hidden);
        // Restores sequence order: each segment takes its rows from the text or image stream,
        // starting at its own offset within that stream.
        for (const VXGQi21Segment& s : g->segments) {
            ggml_tensor* src = s.kind == 0 ? txt : img;
            ggml_tensor* rows = ggml_view_2d(ctx, src, hidden, s.end - s.start, src->nb[1],
                                             size_t(s.source_offset) * src->nb[1]);
            h = h ? ggml_concat(ctx, h, rows, 1) : rows;
        }
    }

    // The tables cover the whole sequence, so a cached pass skips the prefix: 300 tokens at
    // head_dim 64 are 9600 values.
    ggml_tensor* rc = b.input(kRopeCos, P0 * (hd / 2), hd / 2, T, GGML_TYPE_F32);
    ggml_tensor* rs = b.input(kRopeSin, P0 * (hd / 2), hd / 2, T, GGML_TYPE_F32);
    std::vector<ggml_tensor*> masks;
    // Masks depend only on the segments, so one set serves all layers.
    for (const VXGQi21Segment& s : working) masks.push_back(b.mask_for(s));

    const int bt = vxg::g_backend_type.load();
    const bool cuda_unpadded = g->flash && bt == vxg::kBackendCuda && !g->pad_mask;
    const bool tp = d.ranks >= 2;

    for (int64_t l = 0; l < L; ++l) {
        const VXGQi21Layer& w = d.layers[l];
        LayerAdapters la{set && set->layer_adapters ? set->layer_adapters + l * 7 : nullptr};
        ggml_tensor* x = b.modulate(ggml_norm(ctx, h, d.eps), chunk[0], S, false);
        std::vector<ggml_tensor*> downs(3, nullptr);
        // These three projections read the same x, which is what allows their down matrices to run
        // as one product.
        if (la.a) downs = b.shrink({la.at(0), la.at(1), la.at(2)}, x);
        ggml_tensor* qkv[3];
        const VXGQi21Weight* proj[3] = {&w.to_q, &w.to_k, &w.to_v};
        for (int i = 0; i < 3; ++i) {
            ggml_tensor* y = b.linear(*proj[i], x, la.at(i), downs[i]);
            expect_width(y, heads * hd);
            qkv[i] = ggml_reshape_3d(ctx, y, hd, heads, T);
        }
        ggml_tensor* qn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hd);
        b.bind(qn, w.q_norm, size_t(4) * hd);
        ggml_tensor* kn = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hd);
        b.bind(kn, w.k_norm, size_t(4) * hd);
        ggml_tensor* q = b.rope(ggml_mul(ctx, ggml_rms_norm(ctx, qkv[0], d.eps), qn), rc, rs, hd, heads, T);
        ggml_tensor* k = b.rope(ggml_mul(ctx, ggml_rms_norm(ctx, qkv[1], d.eps), kn), rc, rs, hd, heads, T);
        ggml_tensor* v = qkv[2];

        if (mode == Mode::kExtract) {
            auto keep = [&](ggml_tensor* src, ggml_tensor* dst) {
                ggml_tensor* rows = ggml_view_3d(ctx, src, hd, heads, prefix, src->nb[1], src->nb[2], 0);
                // The output does not depend on these copies, so they must be added to the graph
                // explicitly or they would never run. Keys are stored after normalisation and
                // rotation, in the layout joined expects.
                ggml_build_forward_expand(g->graph, ggml_cpy(ctx, ggml_permute(ctx, rows, 0, 2, 1, 3), dst));
            };
            keep(k, cache->k[size_t(l)]);
            keep(v, cache->v[size_t(l)]);
        }
        ggml_tensor* Q = ggml_permute(ctx, q, 0, 2, 1, 3);
        ggml_tensor *K, *V;
        // Either way K and V end up as [head_dim, tokens, heads] starting at token 0; in a cached
        // pass they are longer than Q by the prefix.
        if (cached) {
            K = b.joined(cache->k[size_t(l)], k, cache->attn_type);
            V = b.joined(cache->v[size_t(l)], v, cache->attn_type);
        } else {
            K = ggml_permute(ctx, k, 0, 2, 1, 3);
            V = ggml_permute(ctx, v, 0, 2, 1, 3);
        }
        // Done once per layer rather than per segment, since segment_attention skips its own
        // conversion in this case. K and V have the same type here, so testing K is enough.
        if (cuda_unpadded && K->type == GGML_TYPE_F32) {
            K = ggml_cast(ctx, K, GGML_TYPE_F16);
            V = ggml_cast(ctx, V, GGML_TYPE_F16);
        }
        ggml_tensor* att = nullptr;
        for (size_t s = 0; s < working.size(); ++s) {
            ggml_tensor* part =
                segment_attention(b, *g, Q, K, V, masks[s], working[s], P0, hd, heads, cuda_unpadded);
            att = att ? ggml_concat(ctx, att, part, 1) : part;
        }
        ggml_tensor* o = b.linear(w.to_out, att, la.at(3), nullptr);
        expect_width(o, hidden);
        // With several ranks the two projection outputs of each layer are collected in execution
        // order, before gating, and later mark the plan's boundaries.
        if (tp) g->partials.push_back(o);
        ggml_tensor* h1 = ggml_add(ctx, h, b.modulate(o, chunk[1], S, true));
        ggml_tensor* x2 = b.modulate(ggml_norm(ctx, h1, d.eps), chunk[2], S, false);

        ggml_tensor* act = nullptr;
        ggml_tensor *gate = nullptr, *up = nullptr;
        // Gate and up values come either from two projections or from one of double width, whose
        // first half is the gate and second half the up values.
        if (w.mlp_up.data) {
            std::vector<ggml_tensor*> mdowns(2, nullptr);
            if (la.a) mdowns = b.shrink({la.at(4), la.at(5)}, x2);
            gate = b.linear(w.mlp_gate, x2, la.at(4), mdowns[0]);
            up = b.linear(w.mlp_up, x2, la.at(5), mdowns[1]);
            if (gate->ne[0] != up->ne[0]) error("QwenImage21: projection shape mismatch");
        } else {
            ggml_tensor* y = b.linear(w.mlp_gate, x2, la.at(4), nullptr);
            if (y->ne[0] % 2 != 0) error("QwenImage21: projection shape mismatch");
            ggml_tensor* fused = ggml_swiglu(ctx, y);
            if (vxg::backend_supports_op(fused)) {
                act = fused;
            } else {
                const int64_t half = y->ne[0] / 2;
                gate = ggml_cont(ctx, ggml_view_2d(ctx, y, half, T, y->nb[1], 0));
                up = ggml_cont(ctx, ggml_view_2d(ctx, y, half, T, y->nb[1], size_t(half) * sizeof(float)));
            }
        }
        // Still unset with separate projections or when the fused operator was refused. All
        // variants compute up x silu(gate).
        if (!act) {
            ggml_tensor* split = ggml_swiglu_split(ctx, gate, up);
            act = vxg::backend_supports_op(split) ? split : ggml_mul(ctx, up, ggml_silu(ctx, gate));
        }
        ggml_tensor* dn = b.linear(w.mlp_out, act, la.at(6), nullptr);
        expect_width(dn, hidden);
        if (tp) g->partials.push_back(dn);
        h = ggml_add(ctx, h1, b.modulate(dn, chunk[3], S, true));
    }

    // Output.
    ggml_tensor* F = ggml_view_2d(ctx, h, hidden, T - S, h->nb[1], size_t(S) * h->nb[1]);
    // Row 0 belongs to the tokens after the prefix, as in modulate, and F holds only those.
    ggml_tensor* temb0 = ggml_view_2d(ctx, temb, temb->ne[0], 1, temb->nb[1], 0);
    ggml_tensor* shift = b.linear(d.norm_out, temb0, global(6), nullptr);
    expect_width(shift, hidden);
    F = ggml_mul(ctx, ggml_norm(ctx, F, d.eps), ggml_scale_bias(ctx, shift, 1.0f, 1.0f));
    ggml_tensor* out;
    // A supplied head replaces proj_out together with its adapter slot 7. It enters as a run
    // input, not as a bound weight.
    if (set && set->head) {
        ggml_tensor* head = b.input(kHead, 0, hidden, d.channels, ggml_type(set->head_type));
        out = accumulate_f32(ggml_mul_mat(ctx, head, F));
    } else {
        out = b.linear(d.proj_out, F, global(7), nullptr);
    }
    expect_width(out, d.channels);
    g->output = out;

    // Has to be set before allocation, so that the allocator does not reuse the result's memory
    // for another tensor.
    ggml_set_output(out);
    ggml_build_forward_expand(g->graph, out);
    allocate_and_upload(*g, b, own_allocator);

    // The plan points at tensors of this graph, so it is valid only as long as the ForwardGraph
    // holding both.
    if (tp) {
        g->plan.reset();
        g->plan.graph = g->graph;
        g->plan.boundary = g->partials;
        if (!vxg::tp_plan_segments(g->plan, g->partials)) error("QwenImage21: tensor-parallel segment plan failed");
        g->plan.output_tensor = out;
        g->plan.output_bytes = ggml_nbytes(out);
    }
    if (trace_on())
        std::fprintf(stderr, "[qwen21-graph] build mode=%s tokens=%d/%d segments=%d nodes=%d scratch=%.1f MiB\n",
                     mode_name(mode), int(T), int(total), int(G), ggml_graph_n_nodes(g->graph),
                     double(g->scratch_bytes) / (1024.0 * 1024.0));
    // The cached buffers bound here stay alive as long as the graph.
    g->pins = pin_scope.take();
    return g;
}

}  // namespace vxg_qi21

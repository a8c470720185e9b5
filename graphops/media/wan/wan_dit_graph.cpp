/*
 * Checks a transformer descriptor, sizes a ggml context for it and builds its forward graph, in
 * that order: sizing and building multiply and index descriptor fields without checking them
 * again. The graph embeds the patches, time and text, runs the blocks and projects the result
 * through the head. Weights pass through a WanBind, whose upload and resident lists move into the
 * WanDitGraph at the end. The caller then allocates the graph, writes the weights and inputs,
 * computes, and may dump the traced tensors. Sizing and building share the same settings and chunk
 * plan, so their node counts agree.
 */
#include "media/wan/wan_dit_graph.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "media/wan/wan_extents.h"
#include "media/wan/wan_vae_blocks.h"
#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/memory/weight_types.h"

namespace vxg::wan {

namespace {

// Unset and empty values both give false, so a switch negated from this is on by default and only
// a value starting with '0' turns it off.
bool led_by_zero(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '0'; }

WanDitSettings read_settings() {
    WanDitSettings s;
    // atoi turns text that is not a number into 0, which runs no blocks; a negative value runs all
    // of them.
    if (const auto v = env_value("VX_WAN_DIT_MAX_LAYERS")) s.max_layers = std::atoi(v->c_str());
    const auto mb = env_value("VX_WAN_DIT_FFN_CHUNK_MB");
    const long long m = mb ? std::strtoll(mb->c_str(), nullptr, 10) : 256;
    // The count is clamped before it is scaled to bytes, so a huge value saturates instead of
    // overflowing. The default of 256 gives 268435456 bytes; zero or less passes through and turns
    // chunking off.
    s.ffn_chunk_bytes = m > (INT64_MAX >> 20) ? INT64_MAX : (m < (INT64_MIN >> 20) ? INT64_MIN : m * (int64_t(1) << 20));
    s.kv_f16 = !led_by_zero(env_value("VX_WAN_DIT_KV_F16"));
    s.flash = !led_by_zero(env_value("VX_WAN_DIT_FLASH"));
    const auto capture = env_value("VX_WAN_DIT_CAPTURE");
    s.capture = !led_by_zero(capture);
    s.capture_abandon = capture && *capture == "abandon";
    return s;
}

constexpr int kMaxLayers = 1024;

// Negative means no override. Zero is a real override, which makes wan_ffn_chunks keep the
// feed-forward whole.
int64_t g_test_chunk_bytes = -1;
std::atomic<int64_t> g_builds{0};

// A linear map's weight and bias, bound.
struct Lin {
    ggml_tensor* w = nullptr;
    // Null when the record has no bias; apply then skips the add.
    ggml_tensor* b = nullptr;
};

// Holds what the layer helpers share during one build. A is the number of leading token columns
// that take the alternative modulation vectors, and 0 when all L columns share one set. The
// references to the binder and descriptor limit its life to that build.
struct Build {
    ggml_context* ctx;
    WanBind& bind;
    const VXGgmlWanDitDesc& d;
    int64_t D, L, A;

    // The record must have passed wan_lin_problem, as its type and shape go straight to ggml. A
    // bias is read as F32, one value per output, whatever the weight's type.
    Lin lin(const VXGWanLin& r) {
        Lin l;
        l.w = ggml_new_tensor_2d(ctx, ggml_type(r.type), r.ne0, r.ne1);
        bind.bind(l.w, r.weight, size_t(r.bytes));
        if (r.bias) {
            l.b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, r.ne1);
            bind.bind(l.b, r.bias, size_t(r.ne1) * sizeof(float));
        }
        return l;
    }
    ggml_tensor* vec(const float* host, int64_t n) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        bind.bind(t, host, size_t(n) * sizeof(float));
        return t;
    }
    ggml_tensor* apply(const Lin& l, ggml_tensor* x) {
        // The weight is [in, out] and x is [in, columns], giving [out, columns]; the bias then
        // broadcasts over the columns.
        ggml_tensor* y = ggml_mul_mat(ctx, l.w, x);
        return l.b ? ggml_add(ctx, y, l.b) : y;
    }
    ggml_tensor* norm(ggml_tensor* x) { return ggml_norm(ctx, x, d.eps); }
    // Normalises over the whole first dimension, so q and k must come here D wide, before they are
    // reshaped into heads.
    ggml_tensor* rms(ggml_tensor* x, ggml_tensor* w) { return ggml_mul(ctx, ggml_rms_norm(ctx, x, d.eps), w); }

    // Columns [c0, c0 + n) of x [rows, L].
    ggml_tensor* cols(ggml_tensor* x, int64_t c0, int64_t n) {
        // This is a view on x's own data with x's column stride, so c0 + n must stay within x's
        // columns.
        return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(c0) * x->nb[1]);
    }
    // f(columns, normal vectors) and, with the split, f(first A columns, alternative vectors).
    template <class F>
    ggml_tensor* split(ggml_tensor* x, F&& f) {
        // With A = 0 the alternative vectors are never used and may be null. With L = 10 and A =
        // 4, columns 0 to 3 take the alternative vectors and 4 to 9 the normal ones, and joining
        // along dimension 1 restores the token order.
        if (A == 0) return f(x, false);
        ggml_tensor* a = f(cols(x, 0, A), true);
        ggml_tensor* b = f(cols(x, A, L - A), false);
        return ggml_concat(ctx, a, b, 1);
    }
    ggml_tensor* modulate(ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale, ggml_tensor* shift_alt,
                          ggml_tensor* scale_alt) {
        return split(x, [&](ggml_tensor* v, bool alt) {
            ggml_tensor* sc = alt ? scale_alt : scale;
            ggml_tensor* sh = alt ? shift_alt : shift;
            // Computes v * (1 + scale) + shift as v + v * scale + shift, which needs no tensor of
            // ones.
            return ggml_add(ctx, ggml_add(ctx, v, ggml_mul(ctx, v, sc)), sh);
        });
    }
    ggml_tensor* gate(ggml_tensor* y, ggml_tensor* g, ggml_tensor* g_alt) {
        return split(y, [&](ggml_tensor* v, bool alt) { return ggml_mul(ctx, v, alt ? g_alt : g); });
    }
};

// x [Dh, H, L] rotated pairwise; the result holds the rotated even elements first.
ggml_tensor* wan_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin) {
    const int64_t Dh = x->ne[0], H = x->ne[1], L = x->ne[2], half = Dh / 2;
    auto part = [&](int64_t off) {
        // A stride of two elements picks every second value: for Dh = 8, part(0) takes elements 0,
        // 2, 4, 6 and part(1) takes 1, 3, 5, 7. The view has gaps, so it is made contiguous before
        // the reshape.
        ggml_tensor* v = ggml_view_4d(ctx, x, 1, half, H, L, 2 * x->nb[0], x->nb[1], x->nb[2], size_t(off) * x->nb[0]);
        return ggml_reshape_3d(ctx, ggml_cont(ctx, v), half, H, L);
    };
    auto even = [&](ggml_tensor* t) {
        // Only the even entries of the tables are read, so the odd ones have no effect. The middle
        // extent of 1 lets one row per token broadcast over all heads.
        ggml_tensor* v = ggml_view_4d(ctx, t, 1, half, 1, L, 2 * t->nb[0], t->nb[1], t->nb[1], 0);
        return ggml_reshape_3d(ctx, ggml_cont(ctx, v), half, 1, L);
    };
    ggml_tensor* a = part(0);
    ggml_tensor* b = part(1);
    ggml_tensor* c = even(cos);
    ggml_tensor* s = even(sin);
    ggml_tensor* re = ggml_sub(ctx, ggml_mul(ctx, a, c), ggml_mul(ctx, b, s));
    ggml_tensor* im = ggml_add(ctx, ggml_mul(ctx, b, c), ggml_mul(ctx, a, s));
    // The pairs are not interleaved again. Attention scores are dot products, which do not depend
    // on element order as long as q and k share it, so both must go through this function.
    return ggml_concat(ctx, re, im, 0);
}

// x [Dh, H, S] as [Dh, S, H], in F16 when the backend copies to it.
ggml_tensor* wan_heads_seq_kv(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* y = ggml_permute(ctx, x, 0, 2, 1, 3);
    if (wan_dit_settings().kv_f16) {
        // The copy is created first and then offered to the backend. If it is refused, nothing in
        // the graph refers to it and it only takes up room in the context.
        ggml_tensor* h = ggml_cpy(ctx, y, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, y->ne[0], y->ne[1], y->ne[2]));
        if (backend_supports_op(h)) return h;
    }
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// q [Dh, L, H], k and v [Dh, S, H] to [D, L].
ggml_tensor* wan_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t D, int64_t L,
                           float scale) {
    if (wan_dit_settings().flash) {
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(fa, GGML_PREC_F32);
        // The flash result already comes out as [Dh, H, L], so heads join into D by a plain
        // reshape; the path below has to permute first.
        if (backend_supports_op(fa)) return ggml_reshape_2d(ctx, fa, D, L);
    }
    // One score per key, query and head.
    const std::string scores = wan_extents_problem("attention scores", {k->ne[1], q->ne[1], q->ne[2]}, 4);
    // Only this path stores the full score tensor, hence the check here and not in the descriptor
    // check. In self-attention it grows with the square of the tokens: 10000 tokens and 10 heads
    // make 10^9 scores, or 4 GB. The exception ends the build and is caught in
    // wan_dit_build_graph.
    if (!scores.empty()) throw WanBuildRefused(scores, true);
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
    ggml_tensor* p = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    // v becomes [S, Dh, H] so that the product with the [S, L, H] probabilities sums over the keys
    // and yields [Dh, L, H].
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* o = ggml_mul_mat(ctx, vt, p);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), D, L);
}

// Only the presence of the modulation and norm arrays is checked here. The build reads 6 * D
// floats of modulation and D floats from each of the others, so the caller must supply that many.
std::string block_problem(const VXGWanDitBlock& b, int i, int64_t D, int64_t F) {
    if (!b.modulation || !b.self_q_norm || !b.self_k_norm || !b.cross_norm_w || !b.cross_norm_b || !b.cross_q_norm ||
        !b.cross_k_norm)
        return kWanBadDescriptor;
    return wan_lins_problem({{b.self_q, "self-attention q", D, D},
                             {b.self_k, "self-attention k", D, D},
                             {b.self_v, "self-attention v", D, D},
                             {b.self_o, "self-attention output", D, D},
                             {b.cross_q, "cross-attention q", D, D},
                             {b.cross_k, "cross-attention k", D, D},
                             {b.cross_v, "cross-attention v", D, D},
                             {b.cross_o, "cross-attention output", D, D},
                             {b.ffn_up, "feed-forward up", D, F},
                             {b.ffn_down, "feed-forward down", F, D}},
                            "block " + std::to_string(i) + " ");
}

}  // namespace

// Returns an empty string for a usable record. Missing data or mismatched shapes give the general
// descriptor message, while type, block and size problems name the weight through what.
std::string wan_lin_problem(const VXGWanLin& l, int64_t in, int64_t out, const std::string& what, WanLinUse use) {
    if (!l.weight || l.ne0 != in || l.ne1 != out || in < 1 || out < 1) return kWanBadDescriptor;
    // The type has to pass before ggml_blck_size below, which looks it up in ggml's type table.
    const bool readable = use == WanLinUse::kRows ? weight_type_for_rows(l.type) : weight_type_for_product(l.type);
    if (!readable)
        return what + " weight type " + std::to_string(l.type) +
               (use == WanLinUse::kRows ? " is not one ggml reads rows of." : " is not one ggml multiplies.");
    // ggml makes no tensor of a partial block.
    if (in % ggml_blck_size(ggml_type(l.type)) != 0)
        return what + " weight rows of " + std::to_string(in) + " values are not whole blocks of type " +
               std::to_string(l.type) + ".";
    // Quantized rows hold fewer bytes than values: both counts must stay within 64 bits.
    const int64_t row = checked_row_size(l.type, in);
    if (row == 0 || !wan_extents_fit({in, out}, 1) || !wan_extents_fit({row, out}, 1))
        return wan_past_64_bits(what + " weight", {in, out});
    // Surplus bytes are accepted. An F32 weight of 2 inputs and 3 outputs has rows of 8 bytes and
    // needs at least 24.
    return l.bytes >= uint64_t(row) * uint64_t(out) ? std::string() : kWanBadDescriptor;
}

// Stops at the first problem in list order, so the message names one weight even when several are
// wrong.
std::string wan_lins_problem(std::initializer_list<WanLinShape> lins, const std::string& prefix) {
    for (const WanLinShape& m : lins)
        if (std::string p = wan_lin_problem(m.l, m.in, m.out, prefix + m.name); !p.empty()) return p;
    return {};
}

// Read once, at the first call; later changes to the environment have no effect on the process.
// Sizing and building therefore see the same values.
const WanDitSettings& wan_dit_settings() {
    static const WanDitSettings s = read_settings();
    return s;
}

int64_t wan_ffn_chunk_bytes() { return g_test_chunk_bytes >= 0 ? g_test_chunk_bytes : wan_dit_settings().ffn_chunk_bytes; }
void wan_ffn_chunk_bytes_for_tests(int64_t bytes) { g_test_chunk_bytes = bytes; }

int64_t wan_dit_graph_builds_for_tests() { return g_builds.load(); }

// A limit that is negative, or no smaller than the descriptor's layer count, leaves the count as
// it is; a limit of 2 on 30 layers gives 2.
int wan_dit_effective_layers(const VXGgmlWanDitDesc& d) {
    const int m = wan_dit_settings().max_layers;
    return (m >= 0 && m < d.layers) ? m : d.layers;
}

// Splits L tokens so that each chunk's F32 intermediate of F values per token stays within budget.
// With F = 8192 a token takes 32768 bytes, so 268435456 bytes hold 8192 tokens, and L = 20000
// needs 3 chunks. The tokens stay in one piece when they all fit, when budget is not positive, or
// when a single token already exceeds it.
WanFfnChunks wan_ffn_chunks(int64_t L, int64_t F, int64_t budget) {
    WanFfnChunks c{L, 1};
    if (budget <= 0 || L < 1) return c;
    const uint64_t row = uint64_t(std::max<int64_t>(4 * F, 1));
    const int64_t r = uint64_t(4 * F) > uint64_t(budget) ? L : std::min<int64_t>(int64_t(uint64_t(budget) / row), L);
    if (r >= 1 && r < L) c = {r, (L + r - 1) / r};
    return c;
}

// An allowance per block, not an exact count; 3 chunks give 184. Each chunk costs a view, two
// products, two bias adds, a GELU and its share of the joining. Operations added to the block loop
// must still fit, because the graph's capacity and the context size both come from this number.
int64_t wan_dit_layer_nodes(const VXGgmlWanDitDesc& d) {
    const WanFfnChunks c = wan_ffn_chunks(d.tokens, d.ffn_dim, wan_ffn_chunk_bytes());
    return c.count > 1 ? 160 + 8 * c.count : 168;
}

// The limit is tested by division, so the product cannot overflow before it is checked. Returns 0
// for a graph that is too large.
size_t wan_dit_context_bytes(const VXGgmlWanDitDesc& d) {
    const int64_t l = wan_dit_layer_nodes(d);
    // ggml counts a graph's nodes in an int: a graph past that gets no context.
    if (d.layers < 0 || (d.layers > 0 && l > (INT32_MAX - 3072) / d.layers)) return 0;
    // Sized by the descriptor's full layer count, which is never below the count built. 30
    // unchunked layers give 5040 + 2048 = 7088 graph slots and 5040 + 3072 = 8112 tensors, plus 8
    // MiB to spare.
    return ggml_graph_overhead_custom(size_t(d.layers * l + 2048), false) +
           ggml_tensor_overhead() * size_t(d.layers * l + 3072) + (size_t(8) << 20);
}

std::string wan_dit_desc_problem(const VXGgmlWanDitDesc* d) {
    // The size must match before any other field is read, since a caller with another struct
    // layout would have them elsewhere.
    if (!d || d->size != int32_t(sizeof(VXGgmlWanDitDesc))) return kWanBadDescriptor;
    if (!d->x || !d->out || !d->context || !d->t || !d->rope_cos || !d->rope_sin || !d->head_modulation)
        return kWanBadDescriptor;
    const int64_t D = d->dim, F = d->ffn_dim, H = d->heads, Dh = d->head_dim, L = d->tokens, Lt = d->text_tokens;
    // The head width must be even because the rotation works on pairs, and the heads must fill D
    // exactly because attention reshapes between [Dh, H] and D.
    if (d->layers < 0 || D < 1 || F < 1 || H < 1 || Dh < 2 || Dh % 2 != 0 || H * Dh != D) return kWanBadDescriptor;
    if (L < 1 || Lt < 1 || d->time_dim < 1 || d->text_dim < 1) return kWanBadDescriptor;
    if (d->layers > 0 && !d->blocks) return kWanBadDescriptor;
    // The context's spare room holds the tensors of this many layers.
    if (d->layers > kMaxLayers) return kWanBadDescriptor;
    // The patch and output widths come from the weight records themselves. The caller's x must
    // therefore hold P * L floats and out O * L.
    const int64_t P = d->patch_embed.ne0, O = d->head.ne1;
    if (std::string p = wan_lins_problem({{d->patch_embed, "patch embedding", P, D},
                                          {d->text_embed0, "text embedding 0", d->text_dim, D},
                                          {d->text_embed2, "text embedding 2", D, D},
                                          {d->time_embed0, "time embedding 0", d->time_dim, D},
                                          {d->time_embed2, "time embedding 2", D, D},
                                          {d->time_proj, "time projection", D, 6 * D},
                                          {d->head, "head", D, O}});
        !p.empty())
        return p;
    // Blocks past the layer limit are not built, so they are not checked either.
    const int n = wan_dit_effective_layers(*d);
    for (int i = 0; i < n; ++i)
        if (std::string p = block_problem(d->blocks[i], i, D, F); !p.empty()) return p;
    // The activations the graph makes from them, F32: the widest of each kind.
    const struct {
        const char* name;
        int64_t rows, cols;
    } acts[] = {{"patch tokens", P, L}, {"text features", d->text_dim, Lt}, {"hidden states", D, L},
                {"text states", D, Lt}, {"feed-forward states", F, L},     {"output", O, L}};
    for (const auto& a : acts)
        if (std::string p = wan_extents_problem(a.name, {a.rows, a.cols}, 4); !p.empty()) return p;
    return {};
}

namespace {

bool build_graph(ggml_context* ctx, const VXGgmlWanDitDesc& d, WanDitGraph& g) {
    const int N = wan_dit_effective_layers(d);
    const int64_t l = wan_dit_layer_nodes(d);
    // Counted before anything can fail, so refused builds are included.
    ++g_builds;
    g.graph = ggml_new_graph_custom(ctx, size_t(N * l + 2048), false);
    if (!g.graph) return false;
    const int64_t D = d.dim, L = d.tokens, Lt = d.text_tokens, H = d.heads, Dh = d.head_dim;
    // The split needs a first-frame count from 1 to L - 1 and a t0. Otherwise t drives every
    // token, even when the count equals L.
    const int64_t A = (d.first_frame_tokens >= 1 && d.first_frame_tokens < L && d.t0) ? d.first_frame_tokens : 0;
    // Unlike the cached settings, this is read at every build, so tracing can be switched between
    // builds.
    const bool trace = env_value("VX_WAN_DIT_TRACE").has_value();
    WanBind bind(ctx);
    Build b{ctx, bind, d, D, L, A};
    const float scale = 1.0f / std::sqrt(float(Dh));

    g.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.patch_embed.ne0, L);
    g.context = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.text_dim, Lt);
    g.t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.time_dim);
    g.t0 = A > 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.time_dim) : nullptr;
    g.cos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Dh, L);
    g.sin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Dh, L);
    for (ggml_tensor* t : {g.x, g.context, g.t, g.t0, g.cos, g.sin})
        if (t) ggml_set_input(t);

    g.taps.clear();
    auto tap = [&](const std::string& name, ggml_tensor* t) {
        if (!trace) return;
        // The output flag stops the allocator from giving this memory to later nodes; without it
        // the values could be overwritten before they are read.
        ggml_set_output(t);
        g.taps.emplace_back(name, t);
    };

    const Lin patch = b.lin(d.patch_embed), te0 = b.lin(d.text_embed0), te2 = b.lin(d.text_embed2),
              tm0 = b.lin(d.time_embed0), tm2 = b.lin(d.time_embed2), tproj = b.lin(d.time_proj), head = b.lin(d.head);
    ggml_tensor* head_mod = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2);
    // Two vectors of D floats at 4 bytes each.
    bind.bind(head_mod, d.head_modulation, size_t(8 * D));

    ggml_tensor* h = b.apply(patch, g.x);
    tap("patch_embed", h);

    // Returns the embedding the head uses and leaves in e0 its projection to 6 * D values, which
    // the blocks use. Both timesteps go through the same bound weights, so t0 binds none of its
    // own.
    auto time_embed = [&](ggml_tensor* t, ggml_tensor** e0) {
        ggml_tensor* e = b.apply(tm2, ggml_silu(ctx, b.apply(tm0, t)));
        e = ggml_reshape_2d(ctx, e, D, 1);
        *e0 = b.apply(tproj, ggml_silu(ctx, e));
        return e;
    };
    ggml_tensor* e0 = nullptr;
    ggml_tensor* e = time_embed(g.t, &e0);
    tap("time_e", e);
    tap("time_e0", e0);
    ggml_tensor* e0_alt = nullptr;
    ggml_tensor* e_alt = A > 0 ? time_embed(g.t0, &e0_alt) : nullptr;

    // The text is embedded once; each block derives its own cross-attention keys and values from
    // it.
    ggml_tensor* c = b.apply(te2, ggml_gelu(ctx, b.apply(te0, g.context)));
    tap("text_embed", c);

    const WanFfnChunks chunks = wan_ffn_chunks(L, d.ffn_dim, wan_ffn_chunk_bytes());
    for (int i = 0; i < N; ++i) {
        const VXGWanDitBlock& r = d.blocks[i];
        ggml_tensor* mod = b.vec(r.modulation, 6 * D);
        const Lin sq = b.lin(r.self_q), sk = b.lin(r.self_k), sv = b.lin(r.self_v), so = b.lin(r.self_o);
        ggml_tensor* sqn = b.vec(r.self_q_norm, D);
        ggml_tensor* skn = b.vec(r.self_k_norm, D);
        ggml_tensor* cnw = b.vec(r.cross_norm_w, D);
        ggml_tensor* cnb = b.vec(r.cross_norm_b, D);
        const Lin cq = b.lin(r.cross_q), ck = b.lin(r.cross_k), cv = b.lin(r.cross_v), co = b.lin(r.cross_o);
        ggml_tensor* cqn = b.vec(r.cross_q_norm, D);
        ggml_tensor* ckn = b.vec(r.cross_k_norm, D);
        const Lin up = b.lin(r.ffn_up), down = b.lin(r.ffn_down);

        ggml_tensor* m[6] = {};
        ggml_tensor* ma[6] = {};
        auto six = [&](ggml_tensor* base, ggml_tensor** out) {
            ggml_tensor* s = ggml_add(ctx, base, mod);
            // View k starts k * D floats in: for D = 1024, k = 3 starts at byte 12288. Views 0 to
            // 2 are shift, scale and gate for self-attention, and 3 to 5 the same for the
            // feed-forward.
            for (int k = 0; k < 6; ++k) out[k] = ggml_view_1d(ctx, s, D, size_t(k) * 4 * D);
        };
        six(e0, m);
        if (A > 0) six(e0_alt, ma);

        // Self-attention over the video tokens.
        ggml_tensor* u = b.modulate(b.norm(h), m[0], m[1], ma[0], ma[1]);
        ggml_tensor* q = ggml_reshape_3d(ctx, b.rms(b.apply(sq, u), sqn), Dh, H, L);
        ggml_tensor* k = ggml_reshape_3d(ctx, b.rms(b.apply(sk, u), skn), Dh, H, L);
        ggml_tensor* v = ggml_reshape_3d(ctx, b.apply(sv, u), Dh, H, L);
        // The rotation expects [Dh, H, L], so it comes before the permute to [Dh, L, H]. Values
        // are not rotated, as position enters through the scores alone.
        q = wan_rope(ctx, q, g.cos, g.sin);
        k = wan_rope(ctx, k, g.cos, g.sin);
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
        ggml_tensor* a = wan_attention(ctx, q, wan_heads_seq_kv(ctx, k), wan_heads_seq_kv(ctx, v), D, L, scale);
        ggml_tensor* h1 = ggml_add(ctx, h, b.gate(b.apply(so, a), m[2], ma[2]));

        // Cross-attention to the text.
        ggml_tensor* n = ggml_add(ctx, ggml_mul(ctx, b.norm(h1), cnw), cnb);
        ggml_tensor* xq = ggml_reshape_3d(ctx, b.rms(b.apply(cq, n), cqn), Dh, H, L);
        ggml_tensor* xk = ggml_reshape_3d(ctx, b.rms(b.apply(ck, c), ckn), Dh, H, Lt);
        ggml_tensor* xv = ggml_reshape_3d(ctx, b.apply(cv, c), Dh, H, Lt);
        xq = ggml_cont(ctx, ggml_permute(ctx, xq, 0, 2, 1, 3));
        ggml_tensor* xa = wan_attention(ctx, xq, wan_heads_seq_kv(ctx, xk), wan_heads_seq_kv(ctx, xv), D, L, scale);
        ggml_tensor* h2 = ggml_add(ctx, h1, b.apply(co, xa));

        // Feed-forward, in token chunks when the intermediate would be too large.
        ggml_tensor* f = b.modulate(b.norm(h2), m[3], m[4], ma[3], ma[4]);
        auto ffn = [&](ggml_tensor* x) { return b.apply(down, ggml_gelu(ctx, b.apply(up, x))); };
        ggml_tensor* gff = nullptr;
        if (chunks.count > 1) {
            std::vector<ggml_tensor*> parts;
            // The feed-forward treats each token column on its own, so splitting changes only the
            // size of the intermediate. The last chunk takes what is left: 20000 tokens in chunks
            // of 8192 leave 3616.
            for (int64_t c0 = 0; c0 < L; c0 += chunks.rows) parts.push_back(ffn(b.cols(f, c0, std::min(chunks.rows, L - c0))));
            gff = wan_concat_all(ctx, parts, 1);
        } else {
            gff = ffn(f);
        }
        h = ggml_add(ctx, h2, b.gate(gff, m[5], ma[5]));
        // With a single layer both conditions meet in one tap.
        if (i == 0 || i == N - 1) tap("block" + std::to_string(i) + "_out", h);
    }

    auto head_vectors = [&](ggml_tensor* emb, ggml_tensor** shift, ggml_tensor** sc) {
        // The [D, 1] embedding broadcasts over both columns of head_mod; column 0 becomes the
        // shift and column 1, at byte 4 * D, the scale.
        ggml_tensor* hm = ggml_add(ctx, head_mod, emb);
        *shift = ggml_view_1d(ctx, hm, D, 0);
        *sc = ggml_view_1d(ctx, hm, D, size_t(4 * D));
    };
    ggml_tensor *shift = nullptr, *sc = nullptr, *shift_alt = nullptr, *sc_alt = nullptr;
    head_vectors(e, &shift, &sc);
    if (A > 0) head_vectors(e_alt, &shift_alt, &sc_alt);
    ggml_tensor* s = b.modulate(b.norm(h), shift, sc, shift_alt, sc_alt);
    tap("head_norm", s);
    ggml_tensor* y = b.apply(head, s);
    g.out = ggml_cpy(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.head.ne1, L));
    ggml_set_output(g.out);

    ggml_build_forward_expand(g.graph, g.out);
    // A tap may lie off the path to the output, as text_embed does when no blocks run, and then
    // enters the graph only here.
    for (const auto& t : g.taps) ggml_build_forward_expand(g.graph, t.second);
    // The binder ends with this function while its lists are needed after allocation. They are
    // handed over only on success, so a refused build leaves g's lists as they were.
    g.uploads = std::move(bind.uploads);
    g.resident = std::move(bind.resident);
    return true;
}

}  // namespace

bool wan_dit_build_graph(ggml_context* ctx, const VXGgmlWanDitDesc& d, WanDitGraph& g) {
    g.problem.clear();
    try {
        // False with an empty problem means the graph object could not be made; a refusal brings
        // its own text. Other exceptions pass through to the caller.
        return build_graph(ctx, d, g);
    } catch (const WanBuildRefused& e) {
        g.problem = e.what();
        return false;
    }
}

void wan_dit_upload_inputs(const WanDitGraph& g, const VXGgmlWanDitDesc& d) {
    // Each input tensor has the caller's array's shape: x [P, L], context [Ct, Lt], t and
    // t0 [Ft], the rotation tables [Dh, L].
    auto put = [](ggml_tensor* t, const void* host) {
        // A tensor the graph never reaches gets no buffer and is skipped, as the rotation tables
        // are when no blocks run. t0 is null without the split, even if the caller passed one.
        if (t && t->buffer && host) ggml_backend_tensor_set(t, host, 0, ggml_nbytes(t));
    };
    put(g.x, d.x);
    put(g.context, d.context);
    put(g.t, d.t);
    put(g.t0, d.t0);
    put(g.cos, d.rope_cos);
    put(g.sin, d.rope_sin);
}

// Call this after the compute has been synchronised, as it reads tensors back. Output is appended,
// so successive calls add to the same file.
void wan_dit_trace_taps(const WanDitGraph& g) {
    const std::optional<std::string> path = env_value("VX_WAN_DIT_TRACE");
    if (!path || g.taps.empty()) return;
    FILE* f = std::fopen(path->c_str(), "a");
    if (!f) return;
    for (const auto& [name, t] : g.taps) {
        if (!t->buffer) {
            std::fprintf(f, "[wan-trace] %s: NO BUFFER\n", name.c_str());
            continue;
        }
        const long long n = (long long)(t->ne[0] * t->ne[1]);
        std::vector<float> v(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        long long nan = 0, finite = 0;
        double mn = 1e300, mx = -1e300, sum = 0;
        for (float x : v) {
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            // An exponent of all ones marks both NaN and infinity, so the nan count includes
            // infinities. Testing the bits works even where the compiler assumes finite math. Such
            // values stay out of min, max and mean.
            if ((bits & 0x7fffffffu) >= 0x7f800000u) {
                ++nan;
                continue;
            }
            ++finite;
            mn = std::min(mn, double(x));
            mx = std::max(mx, double(x));
            sum += x;
        }
        // Without finite values the divisor is 1 and the mean prints as 0, while min and max keep
        // their starting values of 1e300 and -1e300.
        const double mean = sum / double(finite > 1 ? finite : 1);
        std::fprintf(f, "[wan-trace] %-14s ne=[%lld,%lld] nan=%lld/%lld min=%g max=%g mean=%g\n", name.c_str(),
                     (long long)t->ne[0], (long long)t->ne[1], nan, n, mn, mx, mean);
    }
    std::fclose(f);
}

}  // namespace vxg::wan

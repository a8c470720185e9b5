/*
 * Builds ggml graph nodes for the convolutions, norm, attention and residual block of a causal
 * video VAE; the returned tensors get their values later, when a graph holding them runs. A
 * WanVaeBuild passes through the blocks with the context, the weight binding, the im2col byte
 * budget and the cache of past frames. After each begin_chunk a caller must build its temporal
 * convolutions in the same order, because a convolution finds its history by its position in the
 * chunk. Convolutions whose im2col would pass the budget are split into rows of output, and
 * records that do not fit are refused by exceptions.
 */
#include "media/wan/wan_vae_blocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/wan/wan_extents.h"
#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/memory/span_math.h"

namespace vxg::wan {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kDefaultBudget = 384 * kMiB;
constexpr int64_t kMetalBudgetCap = int64_t(8) << 30;

[[noreturn]] void refuse(const char* what) { throw WanBuildRefused(what); }

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool active_backend_is_metal_named() {
    ggml_backend_t backend = active_backend();
    return backend && std::strncmp(ggml_backend_name(backend), "MTL", 3) == 0;
}

// Rows [r0, r0 + n) of x, contiguous.
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int64_t r0, int64_t n) {
    ggml_tensor* v = ggml_view_4d(ctx, x, x->ne[0], n, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], r0 * x->nb[1]);
    return ggml_cont(ctx, v);
}

ggml_tensor* as_f16(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F16 ? t : ggml_cast(ctx, t, GGML_TYPE_F16);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Zeros shaped like the leading n entries of x along dim, made from x itself so that
// no extra input is needed.
ggml_tensor* leading_zeros(ggml_context* ctx, ggml_tensor* x, int dim, int64_t n) {
    // n may be at most x->ne[dim], since the view covers real entries of x before they are scaled
    // to zero.
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim] = n;
    ggml_tensor* v = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    return ggml_scale(ctx, ggml_cont(ctx, v), 0.0f);
}

// One round can add no more zeros than x has entries along dim, so a count of 3 on 2 frames adds
// 2, then 1. A count of 0 or less returns x unchanged.
ggml_tensor* lead_pad(ggml_context* ctx, ggml_tensor* x, int dim, int64_t count) {
    int64_t added = 0;
    while (added < count) {
        const int64_t n = std::min(x->ne[dim], count - added);
        x = ggml_concat(ctx, leading_zeros(ctx, x, dim, n), x, dim);
        added += n;
    }
    return x;
}

int conv_pad(const VXGWanVaeConv& c) { return c.k == 3 ? 1 : 0; }

void check_conv_fits(const ggml_tensor* w, const ggml_tensor* x, int pad, int stride) {
    if (w->ne[2] != x->ne[2]) refuse("convolution input channels differ from the tensor's");
    if (stride < 1 || x->ne[0] + 2 * pad < w->ne[0] || x->ne[1] + 2 * pad < w->ne[1])
        refuse("convolution kernel larger than its padded input");
}

// "W x H x C x T" of t's first n extents.
std::string extents_text(const ggml_tensor* t, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " x " : "") + std::to_string(t->ne[i]);
    return s;
}

// F16 im2col bytes of out_rows rows of output over frames: kw kh cin values per output
// pixel; INT64_MAX when past 64 bits.
int64_t im2col_bytes(int64_t kw, int64_t kh, int64_t cin, int64_t ow, int64_t out_rows, int64_t frames) {
    int64_t n = 0;
    // A saturated size compares as over budget, so callers split into rows instead of acting on a
    // wrapped number.
    return checked_product({kw, kh, cin, ow, out_rows, frames, 2}, n) ? n : INT64_MAX;
}

}  // namespace

// Inside "stage 1 block 2", a place named "conv 1" reads "stage 1 block 2 conv 1". Places must end
// in reverse order of creation, since each destructor writes back the text it saved; this also
// happens while a refusal unwinds, after its message was composed.
WanVaePlace::WanVaePlace(WanVaeBuild& b, const std::string& name) : b_(b), outer_(b.where) {
    b.where = outer_.empty() ? name : outer_ + " " + name;
}

WanVaePlace::~WanVaePlace() { b_.where = outer_; }

void wan_vae_refuse(const WanVaeBuild& b, const std::string& what) {
    throw WanBuildRefused(b.where.empty() ? what : b.where + " " + what, true);
}

void wan_vae_check_extents(const WanVaeBuild& b, const std::string& what, std::initializer_list<int64_t> ne,
                           int64_t element_bytes) {
    if (!wan_extents_fit(ne, element_bytes)) wan_vae_refuse(b, wan_past_64_bits(what, ne));
}

void wan_vae_check_conv(const WanVaeBuild& b, const VXGWanVaeConv& c, const ggml_tensor* x, int pad) {
    if (!c.tap[0]) refuse("convolution tap weight missing");
    if (c.k < 1 || c.cin < 1 || c.cout < 1) refuse("convolution extents must be positive");
    wan_vae_check_extents(b, "kernel", {c.k, c.k, c.cin, c.cout}, c.weight_type == 1 ? 2 : 4);
    if (c.cin != x->ne[2]) refuse("convolution input channels differ from the tensor's");
    if (x->ne[0] + 2 * pad < c.k || x->ne[1] + 2 * pad < c.k) refuse("convolution kernel larger than its padded input");
}

// ggml_concat aborts on differing frame sizes, so they become a named exception first. The joined
// extents are checked too, because x and y can each fit where their sum does not.
ggml_tensor* wan_vae_join_frames(const WanVaeBuild& b, ggml_tensor* x, ggml_tensor* y) {
    for (int i = 0; i < 3; ++i)
        if (x->ne[i] != y->ne[i])
            wan_vae_refuse(b, "joins " + extents_text(y, 3) + " frames to " + extents_text(x, 3) + " frames.");
    wan_vae_check_extents(b, "frames", {x->ne[0], x->ne[1], x->ne[2], x->ne[3] + y->ne[3]}, ggml_type_size(x->type));
    return ggml_concat(b.ctx, x, y, 3);
}

WanVaeBuild::WanVaeBuild(ggml_context* c, WanBind& b, int64_t gemm_budget, int64_t nodes)
    : ctx(c), bind(b), budget(gemm_budget), graph_nodes(nodes), base_used(ggml_used_mem(c)) {}

void WanVaeBuild::check_room(int64_t tensors) const {
    // Charges one header per tensor, as in a context that holds no tensor data; dividing by the
    // same size turns the bytes used since construction into a tensor count.
    const size_t per = ggml_tensor_overhead();
    const size_t used = ggml_used_mem(ctx);
    if (used + size_t(tensors) * per > ggml_get_mem_size(ctx)) throw WanBuildNoRoom("graph context full");
    // Every node is a tensor of ctx: fewer tensors than nodes keeps the graph from overflowing.
    if (graph_nodes > 0 && int64_t((used - base_used) / per) + tensors > graph_nodes)
        throw WanBuildNoRoom("graph node capacity reached");
}

void WanVaeBuild::begin_chunk(int index) {
    // Only the position restarts; the cache keeps the frames of the previous chunk for the next
    // one to read.
    cursor = 0;
    chunk = index;
}

int WanVaeBuild::take_slot() {
    if (cursor >= kTapCacheSlots) refuse("more temporal convolutions in a time chunk than cache slots");
    return cursor++;
}

ggml_tensor* wan_vae_tap(WanVaeBuild& b, const VXGWanVaeConv& c, int i) {
    if (!c.tap[i]) refuse("convolution tap weight missing");
    if (c.k < 1 || c.cin < 1 || c.cout < 1) refuse("convolution extents must be positive");
    const bool f16 = c.weight_type == 1;
    wan_vae_check_extents(b, "kernel", {c.k, c.k, c.cin, c.cout}, f16 ? 2 : 4);
    ggml_tensor* w = ggml_new_tensor_4d(b.ctx, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.k, c.k, c.cin, c.cout);
    b.bind.bind(w, c.tap[i], ggml_nbytes(w));
    return w;
}

ggml_tensor* wan_vae_bias(WanVaeBuild& b, const VXGWanVaeConv& c) {
    if (!c.bias) return nullptr;
    ggml_tensor* t = ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 1, 1, c.cout, 1);
    b.bind.bind(t, c.bias, ggml_nbytes(t));
    return t;
}

ggml_tensor* wan_frames(ggml_context* ctx, ggml_tensor* x, int64_t t0, int64_t n) {
    if (t0 < 0 || n < 1 || t0 + n > x->ne[3]) refuse("frame range outside the tensor");
    ggml_tensor* v = ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], n, x->nb[1], x->nb[2], x->nb[3], t0 * x->nb[3]);
    // Frames are the outermost extent, so a range of a contiguous x is contiguous and needs no
    // copy.
    return ggml_is_contiguous(v) ? v : ggml_cont(ctx, v);
}

ggml_tensor* wan_add_same(const WanVaeBuild& b, ggml_tensor* x, ggml_tensor* y) {
    if (!ggml_are_same_shape(x, y))
        wan_vae_refuse(b, "adds a " + extents_text(y, 4) + " map to " + extents_text(x, 4) + ".");
    return ggml_add(b.ctx, x, y);
}

// Output frame t is the sum over i of tap i applied to window frame t + i, where the window is kt
// - 1 history frames followed by x. The last tap thus meets the current frame and none meets a
// later one, and T frames come out whatever the chunk length. With kt 3 and one-frame chunks f0,
// f1, f2 the windows are [0, 0, f0], [0, f0, f1] and [f0, f1, f2]. With kt 1 the window is x
// itself and the cache is not touched.
ggml_tensor* wan_vae_causal_conv(WanVaeBuild& b, const VXGWanVaeConv& c, ggml_tensor* x) {
    if (c.kt != 1 && c.kt != 3) refuse("causal convolution with a kt other than 1 or 3");
    ggml_context* ctx = b.ctx;
    const int64_t T = x->ne[3];
    const int pad = conv_pad(c);
    wan_vae_check_conv(b, c, x, pad);
    // The window with its history frames and pad rows, the largest input the taps meet.
    wan_vae_check_extents(b, "padded input", {x->ne[0] + 2 * pad, x->ne[1] + 2 * pad, x->ne[2], T + c.kt - 1});
    b.check_room(32);
    ggml_tensor* win = x;
    if (c.kt == 3) {
        const int slot = b.take_slot();
        ggml_tensor* prev = b.cache[slot];
        ggml_tensor* next = nullptr;
        if (prev) {
            ggml_tensor* p = as_f32(ctx, prev);
            // A first chunk of one frame caches only that frame, so a zero frame goes in front of
            // it.
            if (p->ne[3] < 2) p = wan_pad_ext_compat(ctx, p, 0, 0, 0, int(2 - p->ne[3]));
            win = wan_vae_join_frames(b, p, x);
            // A one-frame chunk cannot fill the history alone, so the newest old frame is carried
            // over with it.
            next = T > 1 ? wan_frames(ctx, x, T - 2, 2)
                         : wan_vae_join_frames(b, wan_frames(ctx, p, p->ne[3] - 1, 1), x);
        } else {
            win = wan_pad_ext_compat(ctx, x, 0, 0, 0, 2);
            next = T >= 2 ? wan_frames(ctx, x, T - 2, 2) : x;
        }
        // F16 halves the memory held between chunks. The im2col routes round their input to F16
        // anyway and lose nothing more by it; a direct convolution does see rounded history
        // frames.
        b.cache[slot] = ggml_cast(ctx, next, GGML_TYPE_F16);
    }
    std::vector<ggml_tensor*> taps;
    for (int i = 0; i < c.kt; ++i) taps.push_back(wan_vae_tap(b, c, i));

    ggml_tensor* y = nullptr;
    // Sharing makes one im2col over T + 2 frames instead of three over T frames each: 6 frames
    // instead of 12 for T = 4. A budget below 1 selects direct convolutions, which have no im2col
    // to share.
    const bool shared = wan_vae_tap_share_enabled() && c.kt > 1 && b.budget >= 1 && !fast_conv_enabled(false);
    if (shared) {
        y = wan_vae_conv2d_taps(b, taps, win, pad, T);
    } else {
        for (int i = 0; i < c.kt; ++i) {
            ggml_tensor* in = c.kt >= 2 ? wan_frames(ctx, win, i, T) : win;
            ggml_tensor* yi = wan_vae_conv2d(b, taps[i], in, pad, 1);
            y = y ? ggml_add(ctx, y, yi) : yi;
        }
    }
    if (ggml_tensor* bias = wan_vae_bias(b, c)) y = ggml_add(ctx, y, bias);
    return y;
}

// Takes one of three routes: a direct convolution when fast convolutions are on or the budget is 0
// or less, a single im2col convolution when the whole output fits the budget, and otherwise row
// chunks joined along the height.
ggml_tensor* wan_vae_conv2d(WanVaeBuild& b, ggml_tensor* w, ggml_tensor* x, int p, int s) {
    check_conv_fits(w, x, p, s);
    const int64_t KW = w->ne[0], KH = w->ne[1], cin = w->ne[2], N = x->ne[3];
    const int64_t OW = (x->ne[0] + 2 * p - KW) / s + 1;
    const int64_t OH = (x->ne[1] + 2 * p - KH) / s + 1;
    wan_vae_check_extents(b, "output", {OW, OH, w->ne[3], N});
    b.check_room(16);
    ggml_context* ctx = b.ctx;
    if (fast_conv_enabled(false) || b.budget <= 0) return ggml_conv_2d_direct(ctx, w, x, s, s, p, p, 1, 1);
    ggml_tensor* w16 = w;
    if (w->type != GGML_TYPE_F16) {
        w16 = ggml_cast(ctx, w, GGML_TYPE_F16);
        // Keeps its own memory on Metal.
        if (active_backend_is_metal_named()) ggml_set_output(w16);
    }
    if (im2col_bytes(KW, KH, cin, OW, OH, N) <= b.budget) return ggml_conv_2d(ctx, w16, x, s, s, p, p, 1, 1);
    // R is the im2col size of one output row and r the number of rows that fit, at least 1 even if
    // that row alone passes the budget. Dividing OH by n evens the chunks out: 7 rows with r = 5
    // give n = 2 and rc = 4, so chunks of 4 and 3 rather than 5 and 2. rc cannot exceed r.
    const int64_t R = im2col_bytes(KW, KH, cin, OW, 1, N);
    const int64_t r = std::max<int64_t>(b.budget / std::max<int64_t>(R, 1), 1);
    const int64_t n = ceil_div(OH, r);
    const int64_t rc = ceil_div(OH, n);
    // One chunk's im2col, and the input with its pad rows.
    wan_vae_check_extents(b, "im2col", {KW, KH, cin, OW, rc, N}, 2);
    wan_vae_check_extents(b, "padded input", {x->ne[0], x->ne[1] + (p != 0 ? 2 : 0), cin, N});
    b.check_room(16 + 8 * n);
    ggml_tensor* xp = p != 0 ? wan_pad_ext_compat(ctx, x, 0, 1, 1, 0) : x;
    std::vector<ggml_tensor*> parts;
    for (int64_t start = 0; start < OH; start += rc) {
        const int64_t m = std::min(rc, OH - start);
        // Output row j reads KH input rows from j * s on, so m output rows need KH + (m - 1) * s
        // of them: 5 for m = 2, KH = 3, s = 2. Padding a slice vertically would put zeros at the
        // seams, hence the vertical pad of 0 below.
        ggml_tensor* in = rows(ctx, xp, start * s, KH + (m - 1) * s);
        parts.push_back(ggml_conv_2d(ctx, w16, in, s, s, p, 0, 1, 1));
    }
    return wan_concat_all(ctx, parts, 1);
}

// Relies on the caller for what it does not test: the taps share one shape, and their input
// channels equal those of win. The stride is fixed at 1.
ggml_tensor* wan_vae_conv2d_taps(WanVaeBuild& b, const std::vector<ggml_tensor*>& taps, ggml_tensor* win, int p,
                                 int64_t T) {
    ggml_context* ctx = b.ctx;
    const int64_t kt = int64_t(taps.size());
    std::vector<ggml_tensor*> w16;
    for (ggml_tensor* w : taps) w16.push_back(as_f16(ctx, w));
    const int64_t KW = taps[0]->ne[0], KH = taps[0]->ne[1], cin = win->ne[2], cout = taps[0]->ne[3];
    const int64_t Tin = win->ne[3];
    if (Tin != T + kt - 1) refuse("window frames do not match the taps");
    const int64_t OW = win->ne[0] + 2 * p - KW + 1;
    const int64_t OH = win->ne[1] + 2 * p - KH + 1;
    wan_vae_check_extents(b, "output", {OW, OH, cout, T});
    const int64_t K = KW * KH * cin;
    b.check_room(16 + 8 * kt);

    auto run = [&](ggml_tensor* in, int64_t m, int pv) {
        // w16[0] only lends its kernel extents; the patches do not depend on the weights, which is
        // what lets the taps share them.
        ggml_tensor* im = ggml_im2col(ctx, w16[0], in, 1, 1, p, pv, 1, 1, true, GGML_TYPE_F16);
        ggml_tensor* sum = nullptr;
        for (int64_t i = 0; i < kt; ++i) {
            // im is [K, OW, m, frames], so tap i's patches are the T frames from frame i on, a
            // contiguous range that can be reshaped without a copy.
            ggml_tensor* v = kt == 1 ? im
                                     : ggml_view_4d(ctx, im, im->ne[0], im->ne[1], im->ne[2], T, im->nb[1], im->nb[2],
                                                    im->nb[3], i * im->nb[3]);
            ggml_tensor* mat = ggml_reshape_2d(ctx, v, K, OW * m * T);
            ggml_tensor* y = ggml_mul_mat(ctx, mat, ggml_reshape_2d(ctx, w16[i], K, cout));
            sum = sum ? ggml_add(ctx, sum, y) : y;
        }
        ggml_tensor* y4 = ggml_reshape_4d(ctx, sum, OW, m, T, cout);
        return ggml_cont(ctx, ggml_permute(ctx, y4, 0, 1, 3, 2));
    };

    // Sized by Tin, not T, because the shared im2col also covers the history frames.
    if (im2col_bytes(KW, KH, cin, OW, OH, Tin) <= b.budget) return run(win, OH, p);
    const int64_t R = im2col_bytes(KW, KH, cin, OW, 1, Tin);
    const int64_t r = std::max<int64_t>(b.budget / std::max<int64_t>(R, 1), 1);
    const int64_t n = ceil_div(OH, r);
    const int64_t rc = ceil_div(OH, n);
    wan_vae_check_extents(b, "im2col", {KW, KH, cin, OW, rc, Tin}, 2);
    b.check_room(16 + (8 + 8 * kt) * n);
    ggml_tensor* xp = p != 0 ? wan_pad_ext_compat(ctx, win, 0, p, p, 0) : win;
    std::vector<ggml_tensor*> parts;
    for (int64_t start = 0; start < OH; start += rc) {
        const int64_t m = std::min(rc, OH - start);
        // With KH 3, pad 1 and 7 output rows split 4 and 3, xp has 9 rows and the chunks read rows
        // 0 to 5 and 4 to 8.
        parts.push_back(run(rows(ctx, xp, start, m + KH - 1), m, 0));
    }
    return wan_concat_all(ctx, parts, 1);
}

ggml_tensor* wan_vae_norm(WanVaeBuild& b, const VXGWanVaeNorm& n, ggml_tensor* x) {
    if (!n.gamma) refuse("norm gamma missing");
    if (n.channels != x->ne[2]) refuse("norm channels differ from the tensor's");
    b.check_room(16);
    ggml_context* ctx = b.ctx;
    ggml_tensor* gamma = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n.channels);
    b.bind.bind(gamma, n.gamma, ggml_nbytes(gamma));
    // ggml_rms_norm works along the first extent, so channels are moved there and back. Each
    // position is divided by the root mean square of its channels, then scaled by gamma: with
    // gamma 1, channels 3 and 4 have a mean square of 12.5 and become about 0.85 and 1.13. The
    // epsilon keeps an all-zero position at 0 instead of dividing by zero.
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, T]
    t = ggml_mul(ctx, ggml_rms_norm(ctx, t, 1e-12f), gamma);
    return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));
}

ggml_tensor* wan_vae_res_block(WanVaeBuild& b, const VXGWanVaeResBlockW& r, ggml_tensor* x) {
    ggml_context* ctx = b.ctx;
    // Without a shortcut tap the input itself is added, so conv 2 must then give x's shape or the
    // sum is refused. A shortcut with kt 3 would take its cache slot ahead of conv 1.
    ggml_tensor* shortcut = x;
    if (r.shortcut.tap[0]) {
        WanVaePlace at(b, "shortcut");
        shortcut = wan_vae_causal_conv(b, r.shortcut, x);
    }
    ggml_tensor* h = nullptr;
    {
        WanVaePlace at(b, "conv 1");
        h = wan_vae_causal_conv(b, r.conv1, ggml_silu(ctx, wan_vae_norm(b, r.norm1, x)));
    }
    {
        WanVaePlace at(b, "conv 2");
        h = wan_vae_causal_conv(b, r.conv2, ggml_silu(ctx, wan_vae_norm(b, r.norm2, h)));
    }
    WanVaePlace at(b, "shortcut");
    return wan_add_same(b, h, shortcut);
}

ggml_tensor* wan_vae_attn(WanVaeBuild& b, const VXGWanVaeAttnW& a, ggml_tensor* x) {
    if (!a.qkv_w || !a.qkv_b || !a.proj_w || !a.proj_b) refuse("attention weight missing");
    if (!a.norm.gamma) refuse("norm gamma missing");
    b.check_room(64);
    ggml_context* ctx = b.ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    if (a.norm.channels != C) refuse("attention channels differ from the tensor's");
    // The projections and one score per pair of positions of a frame, F32.
    wan_vae_check_extents(b, "qkv weight", {C, 3, C});
    wan_vae_check_extents(b, "qkv", {3, C, W, H, T});
    // Positions attend only within their own frame, so no cache is needed, but scores grow with
    // the square of the frame area: 64 x 64 positions make 4096 * 4096 scores, 64 MiB per frame.
    // The GEMM budget does not limit this.
    wan_vae_check_extents(b, "scores", {W, H, W, H, T});
    ggml_tensor* wqkv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, 3 * C);
    ggml_tensor* bqkv = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * C);
    ggml_tensor* wproj = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, C);
    ggml_tensor* bproj = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
    ggml_tensor* gamma = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
    b.bind.bind(wqkv, a.qkv_w, ggml_nbytes(wqkv));
    b.bind.bind(bqkv, a.qkv_b, ggml_nbytes(bqkv));
    b.bind.bind(wproj, a.proj_w, ggml_nbytes(wproj));
    b.bind.bind(bproj, a.proj_b, ggml_nbytes(bproj));
    b.bind.bind(gamma, a.norm.gamma, ggml_nbytes(gamma));

    // Kept from before the norm because it is also the residual added at the end.
    ggml_tensor* r = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)), C, W * H, T);
    ggml_tensor* n = ggml_mul(ctx, ggml_rms_norm(ctx, r, 1e-12f), gamma);
    ggml_tensor* qkv = ggml_add(ctx, ggml_mul_mat(ctx, wqkv, n), bqkv);  // [3C, WH, T]
    auto part = [&](int64_t i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, C, W * H, T, qkv->nb[1], qkv->nb[2], i * C * qkv->nb[0]));
    };
    ggml_tensor* q = part(0);
    ggml_tensor* k = part(1);
    ggml_tensor* v = part(2);
    // Entry [j, i] scores key j for query i; the soft-max runs over the first extent, so the
    // weights of one query sum to 1 over its frame.
    ggml_tensor* s = ggml_soft_max(ctx, ggml_scale(ctx, ggml_mul_mat(ctx, k, q), 1.0f / std::sqrt(float(C))));
    // ggml_mul_mat sums over the first extent of both operands, so the positions of v must come
    // first to be weighted by s.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [WH, C, T]
    ggml_tensor* o = ggml_mul_mat(ctx, wproj, ggml_mul_mat(ctx, vt, s));
    o = ggml_add(ctx, ggml_add(ctx, o, bproj), r);
    o = ggml_reshape_4d(ctx, o, C, W, H, T);
    return ggml_cont(ctx, ggml_permute(ctx, o, 2, 0, 1, 3));
}

ggml_tensor* wan_pad_ext_compat(ggml_context* ctx, ggml_tensor* x, int rp0, int lp1, int rp1, int lp3) {
    if (lp1 == 0 && lp3 <= 0) return ggml_pad_ext(ctx, x, 0, rp0, 0, rp1, 0, 0, 0, 0);
    // Trailing pads first gives lead_pad more entries to work from: 3 rows with rp1 = 1 and lp1 =
    // 4 then need one round, not two.
    if (rp0 != 0 || rp1 != 0) x = ggml_pad_ext(ctx, x, 0, rp0, 0, rp1, 0, 0, 0, 0);
    x = lead_pad(ctx, x, 1, lp1);
    return lead_pad(ctx, x, 3, lp3);
}

ggml_tensor* wan_concat_all(ggml_context* ctx, std::vector<ggml_tensor*>& list, int dim) {
    if (list.empty()) return nullptr;
    // Five tensors become [01][23][4], then [0123][4], then [01234]. The odd one out is the last
    // and stays last, which keeps the order.
    while (list.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < list.size(); i += 2) next.push_back(ggml_concat(ctx, list[i], list[i + 1], dim));
        if (list.size() % 2) next.push_back(list.back());
        list.swap(next);
    }
    ggml_tensor* out = list.front();
    list.clear();
    return out;
}

int64_t wan_vae_gemm_budget_rule(const WanGemmBudgetInputs& in) {
    if (in.max_mb) {
        // An override wins over the backend rules, and text without a leading number parses as 0,
        // which selects direct convolutions. The clamp keeps the product with kMiB within 64 bits.
        const long long v = std::strtoll(in.max_mb->c_str(), nullptr, 10);
        const long long cap = LLONG_MAX / kMiB;
        return int64_t(std::clamp(v, -cap, cap)) * kMiB;
    }
    const bool metal = starts_with(in.backend_name, "MTL");
    const bool cuda = starts_with(in.backend_name, "CUDA");
    // Only whether the two variables are set counts, not their values; a set disable variable
    // outweighs both the chip list and the enable variable.
    if (metal && !in.tensor_disable) {
        for (const char* chip : {"M5", "M6", "A19", "A20"})
            if (in.device_description.find(chip) != std::string::npos) return 0;
        if (in.tensor_enable) return 0;
    }
    if (!metal && !cuda) return kDefaultBudget;
    // On Metal this is an eighth of free memory held between 384 MiB and 8 GiB: 16 GiB free gives
    // 2 GiB. On CUDA cap and floor coincide, so the result is 384 MiB. Without a device the floor
    // applies.
    const int64_t free_bytes = in.has_device ? int64_t(std::min<uint64_t>(in.free_memory, uint64_t(INT64_MAX))) : 0;
    const int64_t cap = cuda ? kDefaultBudget : kMetalBudgetCap;
    return std::max(std::min(free_bytes / 8, cap), kDefaultBudget);
}

int64_t wan_vae_gemm_budget() {
    WanGemmBudgetInputs in;
    // Without an active backend the name stays empty and the rule gives its default. Free memory
    // is read anew on each call, so two calls on Metal can differ.
    if (ggml_backend_t backend = active_backend()) {
        in.backend_name = ggml_backend_name(backend);
        if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
            in.has_device = true;
            if (const char* d = ggml_backend_dev_description(dev)) in.device_description = d;
            size_t free_bytes = 0, total = 0;
            ggml_backend_dev_memory(dev, &free_bytes, &total);
            in.free_memory = free_bytes;
        }
    }
    in.max_mb = env_value("VX_WAN_VAE_GEMM_MAX_MB");
    in.tensor_disable = env_value("GGML_METAL_TENSOR_DISABLE");
    in.tensor_enable = env_value("GGML_METAL_TENSOR_ENABLE");
    return wan_vae_gemm_budget_rule(in);
}

bool wan_vae_tap_share_enabled() {
    // The first call fixes the answer; changing the variable later in the process has no effect.
    static const bool enabled = env_switch_default_on("VX_WAN_VAE_TAP_SHARE");
    return enabled;
}

}  // namespace vxg::wan

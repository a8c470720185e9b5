// Encoding with the V4.1 vision companion: one cached graph per patch grid, host-built
// rotary tables and merge index, and the delimiter rows around the merged tokens.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "deepseek/dsv41_vision_impl.h"

namespace vxg_dsv41_vision {

namespace {

// Turns a grid of image patches into text-width rows by building and running a ggml graph. encode
// checks the grid through span_rows, takes the mutex, and calls build when the grid or the tracing
// state differs from the cached graph. It then uploads the patches and the host-made tables,
// computes, and copies the tokens out between delimiter rows. graph_builder holds the layer pieces
// that build strings together, so rounding and tracing are decided in one place.
constexpr size_t kGraphBytes = size_t(16) << 20;
constexpr size_t kGraphNodes = 16384;

const char* trace_dir() { return std::getenv("VX_DSV41_VISION_TRACE_DIR"); }

// Consulted while a graph is being built, so a cached graph keeps the attention form it was built
// with.
bool flash_requested() {
    const char* v = std::getenv("VX_DSV41_VISION_FA");
    return v && std::strtol(v, nullptr, 10) != 0;
}

struct graph_builder {
    const encoder::implementation& m;
    ggml_context* ctx;
    encoder::implementation::graph& g;

    // With bf16 set, the trip through BF16 drops the low mantissa bits while later operators still
    // see F32. Otherwise no node is added.
    ggml_tensor* round(ggml_tensor* x) const {
        if (!m.bf16) return x;
        return ggml_cast(ctx, ggml_cast(ctx, x, GGML_TYPE_BF16), GGML_TYPE_F32);
    }
    ggml_tensor* as_f32(ggml_tensor* w) const { return w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32); }

    ggml_tensor* norm(ggml_tensor* x, const std::string& name) const {
        ggml_tensor* w = m.weight(name, m.p.vision_width, 1);
        return round(ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), as_f32(w)));
    }
    // Product and bias are summed in F32 and rounded once at the end; rounding before the bias as
    // well would change BF16 results.
    ggml_tensor* linear(ggml_tensor* x, const std::string& name, int64_t in, int64_t out, bool bias) const {
        ggml_tensor* w = m.weight(name + ".weight", in, out);
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        ggml_prec_set_acc(y, GGML_PREC_F32);
        if (w->type == GGML_TYPE_F32) ggml_prec_set_src(y, GGML_PREC_F32, 1);
        if (bias) y = ggml_add(ctx, y, as_f32(m.weight(name + ".bias", out, 1)));
        return round(y);
    }
    // Rotates element k of a head with element k + half, not with its neighbour: for head width 4
    // the pairs are (0, 2) and (1, 3). The tables have size 1 on the head axis, so ggml broadcasts
    // a patch's angles across its heads.
    ggml_tensor* rotary(ggml_tensor* x) const {
        const int64_t half = x->ne[0] / 2;
        ggml_tensor* a = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
        ggml_tensor* b = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], size_t(half) * x->nb[0]);
        ggml_tensor* first = ggml_sub(ctx, ggml_mul(ctx, a, g.cos), ggml_mul(ctx, b, g.sin));
        ggml_tensor* second = ggml_add(ctx, ggml_mul(ctx, b, g.cos), ggml_mul(ctx, a, g.sin));
        return round(ggml_concat(ctx, first, second, 0));
    }
    void trace(const std::string& name, ggml_tensor* t) const {
        if (!g.trace) return;
        if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
        // An output's memory is not reused by the allocator, so encode can still read it after the
        // run.
        ggml_set_output(t);
        g.traces.emplace_back(name, t);
    }
};

}  // namespace

int encoder::span_rows(int grid_rows, int grid_cols) const {
    require(grid_rows >= 1 && grid_rows <= 65536 && grid_cols >= 1 && grid_cols <= 65536, "invalid patch grid");
    const int64_t r = impl_->p.downsample_ratio;
    // Both divisions round up, so a partial block at the edge still gives a token. A 3 x 5 grid at
    // ratio 2 has rm = 2 and cm = 3; with a newline per merged row, a start and an end, that is 2
    // * 4 + 2 = 10 rows.
    const int64_t rm = (grid_rows + r - 1) / r, cm = (grid_cols + r - 1) / r;
    const int64_t rows = rm * (cm + 1) + 2;
    // The patch bound keeps merge indices within int32, including the value N used for padding.
    require(rows <= impl_->p.max_image_tokens && int64_t(grid_rows) * grid_cols < (int64_t(1) << 31),
            "image exceeds companion token budget");
    return int(rows);
}

std::unique_ptr<encoder::implementation::graph> encoder::implementation::build(int R, int C) {
    auto g = std::make_unique<graph>();
    g->rows = R;
    g->cols = C;
    g->trace = trace_dir() != nullptr;
    g->ctx = ggml_init({kGraphBytes, nullptr, true});
    require(g->ctx != nullptr, "cannot allocate graph metadata");
    ggml_context* ctx = g->ctx;
    g->gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    const int64_t N = int64_t(R) * C, ps = p.patch_size, r = p.downsample_ratio, W = p.vision_width,
                  H = p.vision_heads, h = W / H, F = p.vision_ff, T = p.text_width;
    const int64_t M = ((R + r - 1) / r) * ((C + r - 1) / r);
    g->patches = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ps * ps * 3, N);
    ggml_set_name(g->patches, "vision.patches");
    g->cos = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h / 2, 1, N);
    g->sin = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h / 2, 1, N);
    g->merge = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, M * r * r);
    g->zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, 1);
    for (ggml_tensor* t : {g->patches, g->cos, g->sin, g->merge, g->zero}) ggml_set_input(t);

    const graph_builder b{*this, ctx, *g};
    ggml_tensor* x = b.linear(b.round(g->patches), "vision.patch_embed.proj", ps * ps * 3, W, true);
    b.trace("vision.patch_embed", x);
    const bool flash = flash_requested();
    const float scale = 1.0f / std::sqrt(float(h));
    for (int i = 0; i < p.vision_layers; ++i) {
        const std::string P = "vision.blocks." + std::to_string(i);
        ggml_tensor* z1 = b.norm(x, P + ".norm1.weight");
        ggml_tensor* t = b.linear(z1, P + ".attn.wqkv", W, 3 * W, true);
        // wqkv puts query, key and value side by side, 3 * W floats per patch. Part k starts at k
        // * W and is viewed as H heads of h floats; the 4 is the byte size of F32.
        auto head_view = [&](int64_t k) {
            return ggml_view_3d(ctx, t, h, H, N, size_t(h) * 4, t->nb[1], size_t(k * W) * 4);
        };
        // Queries and keys are rotated, values are not. The permute gives [h, N, H], so attention
        // runs over patches with the heads as a batch.
        ggml_tensor* q = ggml_permute(ctx, b.rotary(head_view(0)), 0, 2, 1, 3);
        ggml_tensor* k = ggml_permute(ctx, b.rotary(head_view(1)), 0, 2, 1, 3);
        ggml_tensor* v = ggml_permute(ctx, head_view(2), 0, 2, 1, 3);
        ggml_tensor* attn = nullptr;
        if (flash) {
            ggml_tensor* kf = ggml_cast(ctx, ggml_cont(ctx, k), GGML_TYPE_F16);
            ggml_tensor* vf = ggml_cast(ctx, ggml_cont(ctx, v), GGML_TYPE_F16);
            ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, kf, vf, nullptr, scale, 0.0f, 0.0f);
            ggml_prec_set_acc(fa, GGML_PREC_F32);
            // If the backend refuses the op, attn stays null and the explicit form is built. The
            // rejected nodes stay out of the graph, which is expanded from the output.
            if (ggml_backend_supports_op(backend, fa)) attn = ggml_reshape_2d(ctx, fa, W, N);
        }
        if (!attn) {
            // scores is [keys, queries, heads], and softmax normalises along the keys. Without a
            // mask, a patch attends to the whole grid. Transposing v puts patches on the axis that
            // ggml_mul_mat sums over.
            ggml_tensor* scores = ggml_mul_mat(ctx, k, q);
            ggml_prec_set_acc(scores, GGML_PREC_F32);
            ggml_prec_set_src(scores, GGML_PREC_F32, 1);
            ggml_tensor* sm = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
            ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), sm);
            ggml_prec_set_acc(o, GGML_PREC_F32);
            ggml_prec_set_src(o, GGML_PREC_F32, 1);
            attn = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), W, N);
        }
        attn = b.round(attn);
        ggml_tensor* o = b.linear(attn, P + ".attn.wo", W, W, true);
        x = b.round(ggml_add(ctx, x, o));
        ggml_tensor* z2 = b.norm(x, P + ".norm2.weight");
        ggml_tensor* u = b.linear(z2, P + ".mlp.w1", W, 2 * F, false);
        ggml_tensor* gate = ggml_view_2d(ctx, u, F, N, u->nb[1], 0);
        ggml_tensor* up = ggml_view_2d(ctx, u, F, N, u->nb[1], size_t(F) * 4);
        ggml_tensor* s = b.round(ggml_mul(ctx, b.round(ggml_silu(ctx, ggml_cont(ctx, gate))), up));
        ggml_tensor* d = b.linear(s, P + ".mlp.w2", F, W, false);
        x = b.round(ggml_add(ctx, x, d));
        if (i == 0) {
            b.trace(P + ".norm1", z1);
            b.trace(P + ".attn.wqkv", t);
            b.trace(P + ".attn.context", attn);
            b.trace(P + ".attn.wo", o);
            b.trace(P + ".attn", o);
            b.trace(P + ".norm2", z2);
            b.trace(P + ".mlp.w1", u);
            b.trace(P + ".mlp.w2", d);
            b.trace(P + ".mlp", d);
        }
        b.trace(P, x);
    }
    x = b.norm(x, "vision.norm.weight");
    b.trace("vision.norm", x);

    // The zero row lands at index N, right after patches 0 to N - 1.
    ggml_tensor* padded = ggml_concat(ctx, x, g->zero, 1);
    ggml_tensor* groups = ggml_reshape_3d(ctx, ggml_get_rows(ctx, padded, g->merge), W, r * r, M);
    // Swapping the first two axes makes the r * r patch values of one channel adjacent, so slot s
    // of channel c sits at c * r * r + s. Patch-major order would have the same size and give
    // wrong tokens without an error.
    ggml_tensor* merged = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3)), r * r * W, M);
    ggml_tensor* a1 = b.linear(merged, "aligner.w1", r * r * W, T, true);
    b.trace("aligner.w1", a1);
    ggml_tensor* out = b.linear(b.round(ggml_gelu_erf(ctx, a1)), "aligner.w2", T, T, true);
    b.trace("aligner.w2", out);
    ggml_set_name(out, "vision.aligned");
    ggml_set_output(out);
    g->output = out;
    ggml_build_forward_expand(g->gf, out);
    // A contiguous copy made by trace does not lead to the output, so it needs its own expansion
    // to be computed.
    for (const auto& tr : g->traces) ggml_build_forward_expand(g->gf, tr.second);

    // The graph runs on this one backend with no fallback, so an unsupported operator is refused
    // by name before memory is allocated.
    for (int i = 0; i < ggml_graph_n_nodes(g->gf); ++i) {
        const ggml_tensor* n = ggml_graph_node(g->gf, i);
        require(ggml_backend_supports_op(backend, n), std::string("backend does not support ") + ggml_op_name(n->op));
    }
    g->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    require(g->alloc && ggml_gallocr_alloc_graph(g->alloc, g->gf), "cannot allocate vision graph");
    ++built;
    return g;
}

int encoder::encode(const float* patches, int R, int C, float* out, int out_capacity) {
    const int rows = span_rows(R, C);
    implementation& m = *impl_;
    const vision_params& p = m.p;
    // Capacity counts floats, and the 64-bit product cannot wrap. The length of patches is not
    // passed in: the caller must supply R * C * patch_size * patch_size * 3 floats.
    require(patches && out && int64_t(p.text_width) * rows <= out_capacity, "invalid image buffers/capacity");
    // Held until return, because concurrent calls share one cached graph and its tensors.
    std::lock_guard<std::mutex> lock(m.mutex);

    const char* dir = trace_dir();
    if (!m.cached || m.cached->rows != R || m.cached->cols != C || m.cached->trace != (dir != nullptr)) {
        // Dropping the old graph first avoids holding two at once, and a failed build leaves the
        // cache empty.
        m.cached.reset();
        m.cached = m.build(R, C);
    }
    implementation::graph& g = *m.cached;

    const int64_t N = int64_t(R) * C, r = p.downsample_ratio, W = p.vision_width, h = W / p.vision_heads;
    const int64_t Rm = (R + r - 1) / r, Cm = (C + r - 1) / r, M = Rm * Cm, half = h / 2, q = h / 4;
    std::vector<float> cos(static_cast<size_t>(N * half)), sin(size_t(N * half));
    for (int64_t i = 0; i < R; ++i)
        for (int64_t j = 0; j < C; ++j)
            for (int64_t k = 0; k < half; ++k) {
                // The first h / 4 angles follow the patch row and the rest the column, with the
                // same frequencies. For h = 16, half is 8 and q is 4, so k = 1 and k = 5 both use
                // the exponent 2 / 8 = 0.25.
                const float pos = float(k < q ? i : j);
                const float inv = 1.0f / std::pow(p.rope_theta, float(2 * (k % q)) / float(half));
                const float angle = pos * inv;
                const size_t at = size_t((i * C + j) * half + k);
                cos[at] = std::cos(angle);
                sin[at] = std::sin(angle);
            }
    std::vector<int32_t> merge(static_cast<size_t>(M * r * r));
    for (int64_t I = 0; I < Rm; ++I)
        for (int64_t J = 0; J < Cm; ++J)
            for (int64_t n = 0; n < r; ++n)
                for (int64_t z = 0; z < r; ++z) {
                    // In a 3 x 5 grid at ratio 2, merged token (1, 2) covers patches (2, 4), (2,
                    // 5), (3, 4) and (3, 5). The first gives 2 * 5 + 4 = 14; the others lie
                    // outside and give N = 15, the zero row.
                    const int64_t pi = I * r + n, pj = J * r + z;
                    merge[size_t((I * Cm + J) * r * r + n * r + z)] = int32_t(pi < R && pj < C ? pi * C + pj : N);
                }
    const std::vector<float> zero(static_cast<size_t>(W), 0.0f);

    // Inputs are uploaded on a cached graph too, even the constant zeros, since the allocator may
    // reuse an input's memory once it has been consumed.
    ggml_backend_tensor_set(g.patches, patches, 0, ggml_nbytes(g.patches));
    ggml_backend_tensor_set(g.cos, cos.data(), 0, ggml_nbytes(g.cos));
    ggml_backend_tensor_set(g.sin, sin.data(), 0, ggml_nbytes(g.sin));
    ggml_backend_tensor_set(g.zero, zero.data(), 0, ggml_nbytes(g.zero));
    ggml_backend_tensor_set(g.merge, merge.data(), 0, ggml_nbytes(g.merge));
    require(ggml_backend_graph_compute(m.backend, g.gf) == GGML_STATUS_SUCCESS, "vision graph computation failed");

    // Runs before the finite check, so a run that fails that check still leaves its traces.
    if (g.trace) {
        const std::filesystem::path base(dir);
        std::filesystem::create_directories(base);
        for (const auto& [name, t] : g.traces) {
            std::vector<float> data(static_cast<size_t>(ggml_nelements(t)));
            ggml_backend_tensor_get(t, data.data(), 0, ggml_nbytes(t));
            std::ofstream f(base / (name + ".f32"), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size() * sizeof(float)));
            require(bool(f), "cannot write vision trace " + name);
        }
    }

    const size_t T = size_t(p.text_width);
    std::vector<float> tokens(T * size_t(M));
    ggml_backend_tensor_get(g.output, tokens.data(), 0, tokens.size() * sizeof(float));
    // Checked before out is touched, so a failure leaves the caller's buffer unchanged.
    for (float v : tokens) require(std::isfinite(v), "vision produced nonfinite embeddings");

    float* row = out;
    auto put = [&](const float* src) {
        std::memcpy(row, src, T * sizeof(float));
        row += T;
    };
    put(m.image_start.data());
    for (int64_t I = 0; I < Rm; ++I) {
        for (int64_t J = 0; J < Cm; ++J) put(&tokens[size_t(I * Cm + J) * T]);
        put(m.image_newline.data());
    }
    put(m.image_end.data());
    return rows;
}

}  // namespace vxg_dsv41_vision

#include "runners/qwen35/qwen35_gdn_chunked_graph.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runners/shared/hybrid_graph.h"

namespace vxg_q35gdn {

namespace {

constexpr size_t kF = sizeof(float);

// [X, H, T] rows (any strides) as contiguous [X, C, H, nc], the tail zero-padded.
ggml_tensor* chunk_rows(ggml_context* ctx, ggml_tensor* x, int64_t C, int64_t nc, int64_t pad) {
    x = ggml_cont(ctx, x);
    if (pad > 0) x = ggml_pad(ctx, x, 0, 0, int(pad), 0);
    x = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], C, nc);
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// [H, T] per-token scalars as contiguous [C, H, nc].
ggml_tensor* chunk_scalars(ggml_context* ctx, ggml_tensor* x, int64_t C, int64_t nc, int64_t pad) {
    x = ggml_cont(ctx, x);
    if (pad > 0) x = ggml_pad(ctx, x, 0, int(pad), 0, 0);
    x = ggml_reshape_3d(ctx, x, x->ne[0], C, nc);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Chunk c of a contiguous [X, Y, H, nc] tensor as [X, Y, H].
ggml_tensor* chunk(ggml_context* ctx, ggml_tensor* x, int64_t c) {
    return ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], size_t(c) * x->nb[3]);
}

}  // namespace

size_t gdn_chunked_graph_nodes(int64_t nc) { return std::max<size_t>(16384, size_t(nc) * 48 + 1024); }

GdnChunkedResult build_gdn_chunked(ggml_context* ctx, const GdnChunkedInputs& in, int64_t T, int64_t H, int64_t D,
                                   int64_t C, float eps, bool sigmoid_gate) {
    const int64_t nc = (T + C - 1) / C, pad = nc * C - T;

    ggml_tensor* q = ggml_scale(ctx, vxg::build_gdn_l2_norm(ctx, ggml_cont(ctx, in.q), eps), 1.0f / std::sqrt(float(D)));
    ggml_tensor* k = vxg::build_gdn_l2_norm(ctx, ggml_cont(ctx, in.k), eps);
    q = chunk_rows(ctx, q, C, nc, pad);  // [D, C, H, nc]
    k = chunk_rows(ctx, k, C, nc, pad);
    ggml_tensor* v = chunk_rows(ctx, in.v, C, nc, pad);
    ggml_tensor* g = chunk_scalars(ctx, in.alpha, C, nc, pad);     // [C, H, nc]
    ggml_tensor* beta = chunk_scalars(ctx, in.beta, C, nc, pad);

    ggml_tensor* beta4 = ggml_reshape_4d(ctx, beta, 1, C, H, nc);
    ggml_tensor* vb = ggml_mul(ctx, v, beta4);
    ggml_tensor* kb = ggml_mul(ctx, k, beta4);

    ggml_tensor* G = ggml_cumsum(ctx, g);  // [C, H, nc]
    ggml_tensor* Gi = ggml_reshape_4d(ctx, G, 1, C, H, nc);
    ggml_tensor* Gj = ggml_reshape_4d(ctx, G, C, 1, H, nc);

    // Rows i, columns j: [C(j), C(i), H, nc].
    ggml_tensor* kbk = ggml_mul_mat(ctx, k, kb);
    ggml_tensor* diff = ggml_sub(ctx, ggml_repeat(ctx, Gi, kbk), Gj);
    // Masked before the exponential: above the diagonal G_i - G_j may overflow.
    ggml_tensor* decay = ggml_tri(ctx, ggml_exp(ctx, ggml_tri(ctx, diff, GGML_TRI_TYPE_LOWER_DIAG)),
                                  GGML_TRI_TYPE_LOWER_DIAG);
    ggml_tensor* A = ggml_tri(ctx, ggml_neg(ctx, ggml_mul(ctx, kbk, decay)), GGML_TRI_TYPE_LOWER);

    ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, C), 1.0f);
    ggml_tensor* eye = ggml_sub(ctx, ggml_tri(ctx, ones, GGML_TRI_TYPE_LOWER_DIAG), ggml_tri(ctx, ones, GGML_TRI_TYPE_LOWER));
    // (I - A)^-1 = I + (I - A)^-1 A, with A strictly lower.
    ggml_tensor* X = ggml_solve_tri(ctx, ggml_add(ctx, ggml_neg(ctx, A), eye), A, true, true, false);
    ggml_tensor* Tm = ggml_add(ctx, ggml_tri(ctx, X, GGML_TRI_TYPE_LOWER), eye);

    ggml_tensor* expG = ggml_exp(ctx, Gi);
    ggml_tensor* U = ggml_mul_mat(ctx, transposed(ctx, vb), Tm);                      // [D, C, H, nc]
    ggml_tensor* W = ggml_mul_mat(ctx, transposed(ctx, ggml_mul(ctx, kb, expG)), Tm);  // [D, C, H, nc]
    ggml_tensor* Aqk = ggml_mul(ctx, ggml_mul_mat(ctx, k, q), decay);                  // [C(j), C(i), H, nc]

    ggml_tensor* g_last = ggml_view_3d(ctx, G, 1, H, nc, G->nb[1], G->nb[2], size_t(C - 1) * kF);  // [1, H, nc]
    ggml_tensor* kd = ggml_mul(ctx, k, ggml_reshape_4d(ctx, ggml_exp(ctx, ggml_neg(ctx, ggml_sub(ctx, G, g_last))),
                                                       1, C, H, nc));
    ggml_tensor* kdT = ggml_cont(ctx, ggml_permute(ctx, kd, 1, 0, 2, 3));  // [C, D, H, nc]
    ggml_tensor* qg = ggml_mul(ctx, q, expG);
    ggml_tensor* decay_last = ggml_cont(ctx, ggml_exp(ctx, g_last));     // [1, H, nc]

    ggml_tensor* S = in.state;  // [D key, D value, H]
    std::vector<ggml_tensor*> outs;
    outs.reserve(size_t(nc));
    for (int64_t c = 0; c < nc; ++c) {
        ggml_tensor* v_new = ggml_sub(ctx, chunk(ctx, U, c), ggml_mul_mat(ctx, S, chunk(ctx, W, c)));  // [D, C, H]
        ggml_tensor* v_newT = transposed(ctx, v_new);                                                   // [C, D, H]
        ggml_tensor* o = ggml_add(ctx, ggml_mul_mat(ctx, S, chunk(ctx, qg, c)),
                                  ggml_mul_mat(ctx, v_newT, chunk(ctx, Aqk, c)));
        outs.push_back(o);
        ggml_tensor* dl = ggml_view_3d(ctx, decay_last, 1, 1, H, kF, kF, size_t(c * H) * kF);
        S = ggml_add(ctx, ggml_mul(ctx, S, dl), ggml_mul_mat(ctx, chunk(ctx, kdT, c), v_newT));
    }
    // Pairwise joins keep the concatenation depth logarithmic in the chunk count.
    while (outs.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < outs.size(); i += 2) next.push_back(ggml_concat(ctx, outs[i], outs[i + 1], 1));
        if (outs.size() % 2) next.push_back(outs.back());
        outs.swap(next);
    }
    ggml_tensor* o = outs.front();  // [D, Tp, H]
    if (pad > 0) o = ggml_view_3d(ctx, o, D, T, H, o->nb[1], o->nb[2], 0);
    o = ggml_rms_norm(ctx, ggml_cont(ctx, o), eps);
    o = ggml_mul(ctx, o, in.norm_w);
    ggml_tensor* z = ggml_cont(ctx, ggml_permute(ctx, in.z, 0, 2, 1, 3));  // [D, T, H]
    o = ggml_mul(ctx, o, sigmoid_gate ? ggml_sigmoid(ctx, z) : ggml_silu(ctx, z));

    GdnChunkedResult r;
    r.out = ggml_permute(ctx, o, 0, 2, 1, 3);  // [D, H, T]
    r.state = S;
    return r;
}

}  // namespace vxg_q35gdn

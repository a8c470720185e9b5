/*
 * Adds graph nodes that collapse n parallel streams of width H into one and later spread a block's
 * output back over them. Nothing is computed here; weights are handed to the binder as they are
 * declared. Q4eMixed carries the reshaped input and the optional gate from the first step to the
 * second, so both must use the same graph context.
 */
#include "runners/qwen4exp/q4e_stream_mixer.h"

#include "runners/qwen4exp/q4e_row_kernels.h"

namespace vxg::q4e {

ggml_tensor* q4e_weight(ggml_context* ctx, Q4eBinder& b, const void* data, int type, uint64_t bytes, int64_t ne0,
                        int64_t ne1, int64_t ne2) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, ggml_type(type), ne0, ne1, ne2);
    b.add(t, data, static_cast<size_t>(bytes), 1);
    return t;
}

ggml_tensor* q4e_vector(ggml_context* ctx, Q4eBinder& b, const void* data, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    b.add(t, data, static_cast<size_t>(n) * 4, 1);
    return t;
}

// hidden must hold H * n * T values. With H = 4, n = 2, T = 3, xn2 is [8, 3], mi is [M, 3], the
// gate g is [8, 3] and mixed is [4, 3].
Q4eMixed q4e_mix_streams(ggml_context* ctx, Q4eBinder& b, const Q4eMixerWeights& w, ggml_tensor* hidden, int64_t H,
                         int64_t n, int64_t M, int64_t T, float eps) {
    ggml_tensor* norm = q4e_vector(ctx, b, w.norm, n * H);
    ggml_tensor* mix_in = q4e_weight(ctx, b, w.mix_in, w.mix_in_type, w.mix_in_bytes, n * H, M);
    ggml_tensor* mix_out = q4e_weight(ctx, b, w.mix_out, w.mix_out_type, w.mix_out_bytes, M, n * H);
    ggml_tensor* sgate =
        w.stream_gate ? q4e_weight(ctx, b, w.stream_gate, w.stream_gate_type, w.stream_gate_bytes, n * H, n) : nullptr;

    Q4eMixed m;
    m.x3 = ggml_reshape_3d(ctx, hidden, H, n, T);
    // The norm runs along H, so each stream is normalised by itself; the weights broadcast over T.
    ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, m.x3, eps), ggml_reshape_3d(ctx, norm, H, n, 1));
    ggml_tensor* xn2 = ggml_reshape_2d(ctx, xn, n * H, T);
    ggml_tensor* mi = q4e_mul_mat(ctx, mix_in, xn2);
    ggml_tensor* g = ggml_sigmoid(ctx, q4e_mul_mat(ctx, mix_out, ggml_silu(ctx, ggml_scale(ctx, mi, 1.0f / n))));
    ggml_tensor* y = ggml_mul(ctx, xn2, g);
    ggml_tensor* sum = nullptr;
    for (int64_t s = 0; s < n; ++s) {
        // Stream s starts s * H values into each row, while the stride stays that of the full row.
        // For H = 4, n = 2, s = 1 in F32 that is offset 16 and stride 32 bytes.
        ggml_tensor* part = ggml_view_2d(ctx, y, H, T, y->nb[1], s * H * ggml_element_size(y));
        sum = sum ? ggml_add(ctx, sum, part) : ggml_cont(ctx, part);
    }
    m.mixed = ggml_scale(ctx, sum, 1.0f / n);
    if (sgate) {
        ggml_tensor* s = q4e_mul_mat(ctx, sgate, xn2);
        // The gate lies between 0 and 2, and a score of 0 gives 1, which leaves the block output
        // unchanged.
        m.gate = ggml_reshape_3d(ctx, ggml_scale(ctx, ggml_sigmoid(ctx, ggml_scale(ctx, s, 1.0f / n)), 2.0f), 1, n, T);
    }
    return m;
}

ggml_tensor* q4e_add_streams(ggml_context* ctx, const Q4eMixed& m, ggml_tensor* o) {
    const int64_t H = m.x3->ne[0], n = m.x3->ne[1], T = m.x3->ne[2];
    // The reshape needs contiguous data, hence the copy of o before it is repeated over the n
    // streams.
    ggml_tensor* spread = ggml_repeat(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, o), H, 1, T), m.x3);
    if (m.gate) spread = ggml_mul(ctx, spread, m.gate);
    return ggml_reshape_2d(ctx, ggml_add(ctx, m.x3, spread), n * H, T);
}

}  // namespace vxg::q4e

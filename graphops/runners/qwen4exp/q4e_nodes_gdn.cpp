/*
 * Builds the graph nodes of one gated delta net layer. The n streams of each token are mixed into
 * one vector, which is projected to joint query, key and value channels and to the gates. The
 * channels pass through a convolution over time that starts from the stored past steps, then are
 * split into heads for the delta net op. Its output is normalised, gated, projected back to H and
 * added to the streams. The next value of both states is handed back through the writeback, not
 * stored here.
 */
#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg::q4e {

// Nothing here writes to conv_state or delta_state or expands a graph. A caller that carries state
// across calls must compute both writeback tensors and store them itself.
ggml_tensor* q4e_nodes_gdn(ggml_context* ctx, Q4eBinder& b, const VXGgmlQwen4ExpGdnArgs& a, ggml_tensor* hidden,
                           ggml_tensor* conv_state, ggml_tensor* delta_state, int64_t H, int64_t n, int64_t M,
                           int64_t T, int64_t Dk, int64_t Dv, int64_t Hk, int64_t Hv, int64_t C, float eps,
                           Q4eGdnWriteback& writeback, std::vector<ggml_tensor*>* outputs) {
    // Each token's channels hold all queries, then all keys, then all values. With Hk = 2, Hv = 4
    // and Dk = Dv = 4 that is 8 + 8 + 16 = 32, so keys start at 8 and values at 16. The views
    // below rely on this order.
    const int64_t channels = 2 * Hk * Dk + Hv * Dv;
    const Q4eMixerWeights mw{a.gdn_norm,     a.mix_in,        a.mix_out,      a.stream_gate,
                             a.mix_in_bytes, a.mix_out_bytes, a.stream_gate_bytes,
                             a.mix_in_type,  a.mix_out_type,  a.stream_gate_type};
    const Q4eMixed m = q4e_mix_streams(ctx, b, mw, hidden, H, n, M, T, eps);
    ggml_tensor* wqkv = q4e_weight(ctx, b, a.qkv, a.qkv_type, a.qkv_bytes, H, channels);
    ggml_tensor* wz = q4e_weight(ctx, b, a.z, a.z_type, a.z_bytes, H, Hv * Dv);
    ggml_tensor* wbeta = q4e_weight(ctx, b, a.beta, a.beta_type, a.beta_bytes, H, Hv);
    ggml_tensor* walpha = q4e_weight(ctx, b, a.alpha, a.alpha_type, a.alpha_bytes, H, Hv);
    ggml_tensor* conv_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, channels);
    b.add(conv_w, a.conv_weight, static_cast<size_t>(C * channels) * 4, 1);
    ggml_tensor* dt_bias = q4e_vector(ctx, b, a.dt_bias, Hv);
    ggml_tensor* decay = q4e_vector(ctx, b, a.decay, Hv);
    ggml_tensor* out_norm = q4e_vector(ctx, b, a.out_norm, Dv);
    ggml_tensor* wout = q4e_weight(ctx, b, a.out_proj, a.out_proj_type, a.out_proj_bytes, Hv * Dv, H);

    ggml_tensor* qkv = q4e_mul_mat(ctx, wqkv, m.mixed);  // [channels, T]
    ggml_tensor* z = q4e_mul_mat(ctx, wz, m.mixed);
    ggml_tensor* beta = ggml_sigmoid(ctx, q4e_mul_mat(ctx, wbeta, m.mixed));
    // Softplus is never negative, so the sign of g is set by decay alone.
    ggml_tensor* g = ggml_mul(ctx, ggml_softplus(ctx, ggml_add(ctx, q4e_mul_mat(ctx, walpha, m.mixed), dt_bias)), decay);

    // The convolution runs along the first dimension, so time has to be moved there. The copy is
    // needed because a transposed tensor is not contiguous and cannot be reshaped.
    ggml_tensor* seq = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, qkv)), T, channels, 1);
    ggml_tensor* conv_in = ggml_concat(ctx, conv_state, seq, 0);  // [C - 1 + T, channels, 1]
    ggml_tensor* conv = ssm_conv_any(ctx, conv_in, conv_w);
    if (!conv) throw std::invalid_argument("qwen4exp GDN: invalid convolution shape");
    ggml_tensor* act = ggml_silu(ctx, conv);  // [channels, T, 1]
    // The last C - 1 steps of the joined input become the next state. With C = 4 and T = 1 the
    // input has 4 steps and steps 1 to 3 are kept, so two old steps survive beside the new one.
    writeback.conv_state = ggml_cont(ctx, ggml_view_3d(ctx, conv_in, C - 1, channels, 1, conv_in->nb[1],
                                                       conv_in->nb[2], T * ggml_element_size(conv_in)));

    const size_t es = ggml_element_size(act);
    ggml_tensor* q = ggml_view_3d(ctx, act, Dk, Hk, T, Dk * es, act->nb[1], 0);
    ggml_tensor* k = ggml_view_3d(ctx, act, Dk, Hk, T, Dk * es, act->nb[1], Hk * Dk * es);
    ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, act, Dv, Hv, T, Dv * es, act->nb[1], 2 * Hk * Dk * es));
    q = ggml_l2_norm(ctx, ggml_cont(ctx, q), eps);
    k = ggml_l2_norm(ctx, ggml_cont(ctx, k), eps);
    // The op gets equal head counts, so the key heads are tiled up to Hv: 2 heads become 0, 1, 0,
    // 1 for Hv = 4. Hv must be a multiple of Hk, or ggml asserts. The shape tensor lends only its
    // dimensions.
    if (Hk != Hv) {
        ggml_tensor* shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Dk, Hv, T);
        q = ggml_repeat(ctx, q, shape);
        k = ggml_repeat(ctx, k, shape);
    }
    ggml_tensor* g4 = ggml_reshape_4d(ctx, g, 1, Hv, T, 1);
    ggml_tensor* b4 = ggml_reshape_4d(ctx, beta, 1, Hv, T, 1);
    ggml_tensor* gdn = ggml_gated_delta_net(ctx, q, k, v, g4, b4, delta_state, 1);
    const size_t fs = ggml_element_size(gdn);
    ggml_tensor* out = ggml_view_3d(ctx, gdn, Dv, Hv, T, Dv * fs, Dv * Hv * fs, 0);
    // The op packs its output and the new state into one tensor, output first. With Dv = 4, Hv = 2
    // and T = 3 the output takes 24 values and the 4 x 4 x 2 state starts at value 24.
    writeback.delta_state =
        ggml_cont(ctx, ggml_view_3d(ctx, gdn, Dv, Dv, Hv, Dv * fs, Dv * Dv * fs, Dv * Hv * T * fs));

    ggml_tensor* zg = ggml_sigmoid(ctx, ggml_reshape_3d(ctx, z, Dv, Hv, T));
    // The norm runs over the Dv values of each head, and all heads share the same Dv weights.
    ggml_tensor* normed = ggml_mul(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, ggml_cont(ctx, out), eps), out_norm), zg);
    ggml_tensor* o = q4e_mul_mat(ctx, wout, ggml_reshape_2d(ctx, normed, Hv * Dv, T));
    // Marking the tensors as outputs keeps the allocator from reusing their memory, so they can be
    // read after the compute. Readers find them by position, so the order matters.
    if (outputs)
        for (ggml_tensor* t : {m.mixed, qkv, act, out, o}) {
            ggml_set_output(t);
            outputs->push_back(t);
        }
    return q4e_add_streams(ctx, m, o);
}

}  // namespace vxg::q4e

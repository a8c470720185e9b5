/*
 * Builds two parts of the model as graph nodes: the per-layer embedding block and the output head.
 * The embedding block weighs a projected row per stream by how well it matches the hidden state,
 * runs the weighted values through a causal convolution over time, and adds both to the hidden
 * state. That convolution needs rows from earlier calls, so the block also advances a state tensor
 * in place. The head mixes the streams into one vector and projects it to the vocabulary.
 */
#include <cmath>
#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"

namespace vxg::q4e {

namespace {

// RMS-norm of [n x H, w] over each stream's H values, times weight [n x H].
ggml_tensor* stream_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, int64_t H, int64_t n, int64_t w,
                         float eps) {
    ggml_tensor* x3 = ggml_reshape_3d(ctx, ggml_cont(ctx, x), H, n, w);
    return ggml_mul(ctx, ggml_rms_norm(ctx, x3, eps), ggml_reshape_3d(ctx, weight, H, n, 1));
}

}  // namespace

// Rows of a sequence must lie next to each other in hidden and rows, one sequence after another.
// The node that updates the state goes to copies when given, and the caller must then add it to
// the graph; otherwise it is added here.
ggml_tensor* q4e_nodes_ple(ggml_context* ctx, ggml_cgraph* graph, Q4eBinder& b, const VXGgmlQwen4ExpPleArgs& a,
                           ggml_tensor* hidden, ggml_tensor* rows, ggml_tensor* state, int64_t H, int64_t n,
                           int64_t rows_per_seq, int64_t sequences, float eps, std::vector<ggml_tensor*>* copies) {
    // P is the number of past rows the convolution reaches back: a gap of 2 with 3 taps needs 4.
    // With one tap it is 0, and the state may be null.
    const int64_t nH = n * H, w = rows_per_seq * sequences, taps = a.taps, P = int64_t(a.gap) * (a.taps - 1);
    if (taps < 1 || a.gap < 0 || (P > 0 && !state))
        throw std::invalid_argument("qwen4exp PLE: invalid temporal convolution");
    ggml_tensor* proj = q4e_weight(ctx, b, a.projection, a.projection_type, a.projection_bytes, H, nH);
    ggml_tensor* value = q4e_weight(ctx, b, a.value, a.value_type, a.value_bytes, H, H);
    ggml_tensor* na = q4e_vector(ctx, b, a.norm_a, nH);
    ggml_tensor* nb = q4e_vector(ctx, b, a.norm_b, nH);
    ggml_tensor* nc = q4e_vector(ctx, b, a.norm_c, nH);
    ggml_tensor* tw = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nH, taps);
    b.add(tw, a.taps_weight, static_cast<size_t>(nH * taps) * 4, 1);

    ggml_tensor* e = stream_norm(ctx, q4e_mul_mat(ctx, proj, rows), na, H, n, w, eps);  // [H, n, w]
    ggml_tensor* h = stream_norm(ctx, hidden, nb, H, n, w, eps);
    ggml_tensor* score = ggml_scale(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, e, h)), 1.0f / std::sqrt(float(H)));
    // The weight is the sigmoid of a signed square root, which flattens large scores. A score of 4
    // gives sigmoid(2), about 0.88, and -4 gives about 0.12. At exactly 0 the sign is 0, so the
    // weight is 0.5.
    ggml_tensor* mag = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_abs(ctx, score), 1e-6f, 3e38f));
    ggml_tensor* weight = ggml_sigmoid(ctx, ggml_mul(ctx, ggml_sgn(ctx, score), mag));  // [1, n, w]
    ggml_tensor* v1 = ggml_reshape_3d(ctx, q4e_mul_mat(ctx, value, rows), H, 1, w);
    // Each row has a single value vector; it is repeated for every stream and scaled by that
    // stream's own weight.
    ggml_tensor* v = ggml_mul(ctx, ggml_repeat(ctx, v1, h), weight);  // [H, n, w]
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, v, eps), ggml_reshape_3d(ctx, nc, H, n, 1));

    ggml_tensor* f3 = ggml_reshape_3d(ctx, f, nH, rows_per_seq, sequences);
    ggml_tensor* seq = P > 0 ? ggml_concat(ctx, ggml_reshape_3d(ctx, state, nH, P, sequences), f3, 1) : f3;
    ggml_tensor* sum = nullptr;
    for (int64_t i = 0; i < taps; ++i) {
        // Window i starts i * gap rows in, so the last tap reads the current row and earlier taps
        // read older ones. With a gap of 2 and 3 taps, new row 0 sits at row 4 of seq and sums
        // rows 0, 2 and 4.
        ggml_tensor* win = ggml_view_3d(ctx, seq, nH, rows_per_seq, sequences, seq->nb[1], seq->nb[2],
                                        i * a.gap * seq->nb[1]);
        ggml_tensor* tap = ggml_view_1d(ctx, tw, nH, i * tw->nb[1]);
        ggml_tensor* term = ggml_mul(ctx, win, tap);
        sum = sum ? ggml_add(ctx, sum, term) : term;
    }
    ggml_tensor* g = ggml_silu(ctx, sum);
    if (P > 0) {
        // The newest P rows become the next state. When a call brings fewer than P rows, the rest
        // are older state rows moved forward.
        ggml_tensor* last =
            ggml_view_3d(ctx, seq, nH, P, sequences, seq->nb[1], seq->nb[2], rows_per_seq * seq->nb[1]);
        // The source is a view of the concatenated copy, so the old state has been read before it
        // is overwritten. No later node uses the result, so expanding the output alone would leave
        // this copy out.
        ggml_tensor* copy = ggml_cpy(ctx, last, state);
        if (copies)
            copies->push_back(copy);
        else
            ggml_build_forward_expand(graph, copy);
    }
    ggml_tensor* out = ggml_add(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, hidden, nH, w), ggml_reshape_2d(ctx, v, nH, w)),
                                ggml_reshape_2d(ctx, g, nH, w));
    return out;
}

ggml_tensor* q4e_nodes_head(ggml_context* ctx, Q4eBinder& b, const VXGgmlQwen4ExpHeadArgs& a, ggml_tensor* hidden,
                            int64_t H, int64_t n, int64_t M, int64_t T, float eps) {
    // The head has no stream gate, as its result goes to the vocabulary projection and is not
    // added back to the streams.
    const Q4eMixerWeights mw{a.head_norm,    a.mix_in,        a.mix_out, nullptr, a.mix_in_bytes, a.mix_out_bytes, 0,
                             a.mix_in_type,  a.mix_out_type,  0};
    const Q4eMixed m = q4e_mix_streams(ctx, b, mw, hidden, H, n, M, T, eps);
    ggml_tensor* out = q4e_weight(ctx, b, a.output, a.output_type, a.output_bytes, H, a.vocabulary);
    return q4e_mul_mat(ctx, out, m.mixed);
}

}  // namespace vxg::q4e

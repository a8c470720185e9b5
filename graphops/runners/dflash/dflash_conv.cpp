/*
 * Builds a gated causal convolution from plain ggml nodes: a tap that looks back fetches earlier
 * rows by index, zeroes the ones before the block start and adds its weighted rows to the sum. The
 * index and validity tensors are made once per graph, filled from the host tap by tap, and shared
 * by all the convolutions of that graph.
 */
#include "runners/dflash/dflash_conv.h"

namespace vxg_dflash {

DfConvShifts df_conv_shift_inputs(ggml_context* ctx, const DfConvShape& s) {
    DfConvShifts out;
    for (int j = 1; j < s.taps; ++j) {
        ggml_tensor* index = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, s.n_block);
        ggml_tensor* valid = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 1, s.n_block);
        ggml_set_input(index);
        ggml_set_input(valid);
        out.index.push_back(index);
        out.validity.push_back(valid);
    }
    return out;
}

// For n_block 4 and tap 2 this gives index 0 0 0 1 and validity 0 0 1 1. The zeros in index keep
// the row lookup in range, and validity then cancels what they fetched.
void df_conv_shift_values(const DfConvShape& s, int tap, std::vector<int32_t>& index, std::vector<float>& validity) {
    index.assign(size_t(s.n_block), 0);
    validity.assign(size_t(s.n_block), 0.0f);
    for (int i = tap; i < s.n_block; ++i) {
        index[size_t(i)] = i - tap;
        validity[size_t(i)] = 1.0f;
    }
}

ggml_tensor* df_grouped_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* g, ggml_tensor* w, int phase,
                             const DfConvShape& s, const DfConvShifts& shifts) {
    const int64_t cw = s.group_width, cg = s.groups, n = s.n_block;
    ggml_tensor* x3 = ggml_reshape_3d(ctx, x, cw, cg, n);
    ggml_tensor* y = nullptr;
    for (int j = 0; j < s.taps; ++j) {
        // With 3 taps, phase 1 and j = 2 give t = 5: column 5 of w, and the gate entries from 5 x
        // groups on.
        const int64_t t = int64_t(phase) * s.taps + j;
        ggml_tensor* w_t = ggml_view_2d(ctx, w, cw, cg, size_t(cw) * sizeof(float), size_t(t) * w->nb[1]);
        ggml_tensor* gate_t =
            ggml_cont(ctx, ggml_view_3d(ctx, g, 1, cg, n, g->nb[0], g->nb[1], size_t(t * cg) * g->nb[0]));
        ggml_tensor* shifted = x3;
        if (j > 0) {
            shifted = ggml_reshape_3d(ctx, ggml_get_rows(ctx, x, shifts.index[size_t(j - 1)]), cw, cg, n);
            shifted = ggml_mul(ctx, shifted, shifts.validity[size_t(j - 1)]);
        }
        // (w_t + gate_t) x shifted, as the two broadcasts ggml can take.
        ggml_tensor* term = ggml_add(ctx, ggml_mul(ctx, shifted, w_t), ggml_mul(ctx, shifted, gate_t));
        y = y ? ggml_add(ctx, y, term) : term;
    }
    return ggml_reshape_2d(ctx, y, s.n_embd, n);
}

}  // namespace vxg_dflash

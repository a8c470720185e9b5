/*
 * Adds convolution nodes to a caller's ggml context, runs a finished graph, and holds the plain
 * arithmetic for extents and input scaling. Graph construction computes nothing; work starts when
 * compute_conv_graph receives the graph.
 */
#include "media/qwen_image/conv2d_graph.h"

#include <cmath>

#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"

namespace vxg {

ggml_tensor* vae_conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride_x,
                             int stride_y, int pad_x, int pad_y) {
    if (g_backend_type.load() == kBackendMetal)
        return ggml_conv_2d_direct(ctx, kernel, input, stride_x, stride_y, pad_x, pad_y, 1, 1);
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride_x, stride_y, pad_x, pad_y, 1, 1, true, GGML_TYPE_F32);
    // cols: [kw x kh x in channels, out W, out H, batch]
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]),
                                  ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2],
                                                  kernel->ne[3]));
    ggml_prec_set_acc(y, GGML_PREC_F32);
    // The patches are the first operand, so the product is [out W x out H x batch, out channels];
    // batch unfolds before channels, and the permute swaps them.
    y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

void mark_direct_conv(ggml_tensor* node) {
    if (node && node->op == GGML_OP_CONV_2D) node->op_params[7] = 1;
}

int64_t conv_out_extent(int64_t in, int64_t pad_start, int64_t pad_end, int64_t kernel, int64_t stride) {
    if (stride < 1) return 0;
    const int64_t span = in + pad_start + pad_end - kernel;
    // Division truncates toward zero, so span -1 at stride 2 would wrongly give 1 without the sign
    // test. Extent 8, padding 1 and 1, kernel 3, stride 2: span 7, result 4.
    return span < 0 ? 0 : span / stride + 1;
}

float max_abs_value(const float* values, int64_t n) {
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float a = std::fabs(values[i]);
        if (a > m) m = a;
    }
    return m;
}

float conv_input_scale(float max_abs) {
    constexpr float kLimit = 32768.0f;
    float f = 1.0f;
    // Infinity would otherwise halve f down to zero. 100000 passes 50000 and stops at 25000,
    // giving 0.25.
    if (!std::isfinite(max_abs) || !(max_abs > kLimit)) return f;
    do f *= 0.5f;
    while (max_abs * f > kLimit);
    return f;
}

ggml_status compute_conv_graph(ggml_cgraph* graph, bool fast, const char* tag) {
    if (fast) return graph_compute_fast_conv(graph, tag);
    return graph_compute_checked(active_backend(), graph);
}

}  // namespace vxg

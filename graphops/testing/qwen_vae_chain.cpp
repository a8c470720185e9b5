/*
 * Assembles a short chain of VAE operations that uses one of each kind set up here, together with
 * its weights, input and descriptor. Operations name their weights by index and pass data through
 * numbered slots, so their order matters. The descriptor points into the object's own vectors.
 */
#include "testing/qwen_vae_chain.h"

#include <cmath>

#include "testing/graph_test_util.h"

namespace vxg_test {

VXGgmlQwenVaeOp qwen_vae_op(int32_t kind, int32_t src, int32_t dst) {
    VXGgmlQwenVaeOp op{};
    op.kind = kind;
    op.src = src;
    op.dst = dst;
    // Index 0 is a real weight, so -1 stands for no bias.
    op.weight_b = -1;
    return op;
}

VXGgmlQwenVaeOp qwen_vae_conv(int32_t kernel, int32_t bias, std::initializer_list<int32_t> p, int32_t src,
                              int32_t dst) {
    VXGgmlQwenVaeOp op = qwen_vae_op(VXG_QWEN_VAE_CONV, src, dst);
    op.weight_a = kernel;
    op.weight_b = bias;
    int i = 0;
    // Parameters fill op.p from index 0 in the order given; the list must not be longer than that
    // array.
    for (int32_t v : p) op.p[i++] = v;
    op.aux = 1;
    return op;
}

VXGgmlQwenVaeOp qwen_vae_resample(int32_t kind, int32_t out_c, int32_t t, int32_t r, int32_t src, int32_t dst) {
    VXGgmlQwenVaeOp op = qwen_vae_op(kind, src, dst);
    op.p[0] = out_c;
    op.p[2] = t;
    op.p[3] = r;
    return op;
}

QwenVaeChain::QwenVaeChain() {
    const int32_t W = 4, H = 4, C = 2;
    uint32_t seed = 300;
    auto values = [&](size_t n) { return seeded_values(n, seed++, -0.5f, 0.5f); };
    // 0: 3x3 kernel 2 -> 4, 1: its bias, 2: gamma, 3: 1x1 kernel 4 -> 12, 4: 1x1 kernel 4 -> 3.
    weights = {values(3 * 3 * 2 * 4), values(4), seeded_values(4, seed++, 0.5f, 1.5f), values(4 * 12), values(4 * 3)};
    VXGgmlQwenVaeOp norm = qwen_vae_op(VXG_QWEN_VAE_RMS_NORM, 1, 1);
    norm.weight_a = 2;
    VXGgmlQwenVaeOp attention = qwen_vae_op(VXG_QWEN_VAE_ATTENTION, 1, 1);
    attention.p[0] = 4;
    VXGgmlQwenVaeOp add = qwen_vae_op(VXG_QWEN_VAE_ADD, 1, 1);
    add.aux = 2;
    // Slot 1 carries the running result. The copy into slot 2 must come before the 12-channel
    // convolution overwrites slot 1, because the later add reads it back. The down and up steps go
    // to 8 channels and return to 4, so both sides of the add match.
    ops = {qwen_vae_conv(0, 1, {4, 2, 3, 3, 1, 1, 1, 1, 1, 1}, 0, 1),
           norm,
           qwen_vae_op(VXG_QWEN_VAE_SILU, 1, 1),
           qwen_vae_op(VXG_QWEN_VAE_COPY, 1, 2),
           qwen_vae_conv(3, -1, {12, 4, 1, 1, 1, 1, 0, 0, 0, 0}, 1, 1),
           attention,
           qwen_vae_resample(VXG_QWEN_VAE_AVERAGE_DOWN, 8, 1, 2, 1, 1),
           qwen_vae_resample(VXG_QWEN_VAE_DUPLICATE_UP, 4, 1, 2, 1, 1),
           add,
           qwen_vae_op(VXG_QWEN_VAE_UPSCALE2, 1, 1),
           qwen_vae_conv(4, -1, {3, 4, 1, 1, 1, 1, 0, 0, 0, 0}, 1, 0)};
    for (const std::vector<float>& w : weights) table.push_back({w.data(), w.size() * sizeof(float)});
    input = seeded_values(size_t(W) * H * C, seed++);
    // Upscaling doubles 4 x 4 to 8 x 8, and the last convolution leaves 3 channels: 192 values.
    output.assign(size_t(2 * W) * (2 * H) * 3, NAN);
    desc.input = input.data();
    desc.W = W;
    desc.H = H;
    desc.C = C;
    desc.output = output.data();
    desc.output_elements = int64_t(output.size());
    desc.ops = ops.data();
    desc.op_count = int32_t(ops.size());
    desc.weights = table.data();
    desc.weight_count = int32_t(table.size());
    desc.size = int32_t(sizeof(VXGgmlQwenVaeRunDesc));
}

}  // namespace vxg_test

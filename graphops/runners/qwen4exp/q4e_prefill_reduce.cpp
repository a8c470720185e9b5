/*
 * Adds one custom graph node that sums the expert outputs of each token by weight. The builder
 * checks types, shapes and strides and returns null on a mismatch; the kernel relies on those
 * checks and repeats none of them.
 */
#include "runners/qwen4exp/q4e_prefill_reduce.h"

#include <cstdint>

#include "graphops/fused_desc.h"

namespace vxg::q4e {

namespace {

// Static because the node keeps its address as user data until the graph runs. The CPU kernel
// ignores it.
vxg_dsv4_fused_desc g_reduce_desc = {VXG_DSV4_FUSED_MAGIC, VXG_MOE_WEIGHTED_SUM, 0, 0, 0, 0, 0.0f, 0.0f};

// Outer strides may come in any order, so permuted views pass, but multiples of 4 keep every float
// read aligned.
bool strides_fit(const ggml_tensor* t) {
    return t->nb[0] == 4 && t->nb[1] % 4 == 0 && t->nb[2] % 4 == 0 && t->nb[3] % 4 == 0;
}

}  // namespace

ggml_tensor* vxg_q4e_prefill_expert_reduce(ggml_context* ctx, ggml_tensor* experts, ggml_tensor* weights) {
    if (!ctx || !experts || !weights) return nullptr;
    if (experts->type != GGML_TYPE_F32 || weights->type != GGML_TYPE_F32) return nullptr;
    const int64_t W = experts->ne[0], K = experts->ne[1], T = experts->ne[2];
    if (W < 1 || K < 2 || K > 64 || T < 9 || T > 65535) return nullptr;
    if (experts->ne[3] != 1 || weights->ne[3] != 1 || weights->ne[0] != 1 || weights->ne[1] != K ||
        weights->ne[2] != T)
        return nullptr;
    if (!strides_fit(experts) || !strides_fit(weights)) return nullptr;
    ggml_tensor* args[2] = {experts, weights};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, W, T, 1, 1, args, 2, q4e_reduce_cpu, GGML_N_TASKS_MAX, &g_reduce_desc);
}

void q4e_reduce_cpu(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* ex = dst->src[0];
    const ggml_tensor* wt = dst->src[1];
    const int64_t W = ex->ne[0], K = ex->ne[1], total = W * ex->ne[2];
    const char* eb = static_cast<const char*>(ex->data);
    const char* wb = static_cast<const char*>(wt->data);
    float* out = static_cast<float*>(dst->data);
    // Threads take interleaved elements: with W = 7 and nth = 4, thread 1 computes 1, 5, 9 and so
    // on, and element 9 is token 1, column 2.
    for (int64_t e = ith; e < total; e += nth) {
        const int64_t t = e / W, i = e % W;
        auto expert = [&](int64_t k) { return *reinterpret_cast<const float*>(eb + i * ex->nb[0] + k * ex->nb[1] + t * ex->nb[2]); };
        auto weight = [&](int64_t k) { return *reinterpret_cast<const float*>(wb + k * wt->nb[1] + t * wt->nb[2]); };
        float v = expert(0) * weight(0);
        for (int64_t k = 1; k < K; ++k) v += expert(k) * weight(k);
        out[e] = v;
    }
}

}  // namespace vxg::q4e

// Kinds 4-8: routed-expert selection, routing weights, the weighted expert sum, the
// clamped SwiGLU and the hyper-connection gates. Sources are contiguous.
#include <algorithm>
#include <cmath>
#include <vector>

#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

namespace vxg_dsv4 {

namespace {

// Scores and selects experts per token, weights them, sums their outputs, and computes two
// elementwise gating functions. The top-k step ranks by the square root of softplus plus a bias;
// the weights step recomputes that root for the chosen indices without the bias, so the bias
// affects the choice but not the weight. Indices and weights share a K-per-token layout, which the
// expert sum also reads. Data is indexed as flat float arrays, with no use of strides.
float* f32(const ggml_tensor* t) { return static_cast<float*>(t->data); }

// Above 20 the exact result exceeds x by about 2e-9, less than float spacing there, and the
// shortcut also keeps exp from overflowing for large x.
float softplus(float x) { return x > 20.0f ? x : std::log(std::exp(x) + 1.0f); }

}  // namespace

// Scans all scores once per pick, so indices come out in descending score order. They are distinct
// only while K is at most E.
void vxg_dsv4_cpu_moe_topk(ggml_tensor* dst) {
    const float* logits = f32(dst->src[0]);
    const float* bias = f32(dst->src[1]);
    const int64_t E = dst->src[0]->ne[0], T = dst->src[0]->ne[1], K = dst->ne[0];
    auto* out = static_cast<int32_t*>(dst->data);
    std::vector<float> score(static_cast<size_t>(E));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t e = 0; e < E; ++e) score[size_t(e)] = std::sqrt(softplus(logits[t * E + e])) + bias[e];
        for (int64_t k = 0; k < K; ++k) {
            int64_t best = 0;
            for (int64_t e = 1; e < E; ++e)
                if (score[size_t(e)] > score[size_t(best)]) best = e;  // ties keep the lower index
            out[t * K + k] = int32_t(best);
            // Removes the winner from later passes; the guard covers an empty score buffer.
            if (E > 0) score[size_t(best)] = -INFINITY;
        }
    }
}

void vxg_dsv4_cpu_moe_weights(ggml_tensor* dst, int32_t normalise, float scale) {
    const float* logits = f32(dst->src[0]);
    const int32_t* sel = static_cast<const int32_t*>(dst->src[1]->data);
    const int64_t E = dst->src[0]->ne[0], K = dst->src[1]->ne[0], T = dst->src[1]->ne[1];
    // Logits may have more rows than the selection; the first T are read.
    GGML_ASSERT(dst->src[0]->ne[1] >= T);
    float* out = f32(dst);
    for (int64_t t = 0; t < T; ++t) {
        float* w = out + t * K;
        for (int64_t j = 0; j < K; ++j) {
            const int32_t e = sel[t * K + j];
            GGML_ASSERT(e >= 0 && e < E);
            w[j] = std::sqrt(softplus(logits[t * E + e]));
        }
        if (normalise != 0) {
            float sum = 0.0f;
            for (int64_t j = 0; j < K; ++j) sum += w[j];
            // The floor keeps the division finite when all weights are zero. Otherwise weights 1
            // and 3 become 0.25 and 0.75.
            const float den = std::max(sum, 0x1p-14f);
            for (int64_t j = 0; j < K; ++j) w[j] /= den;
        }
        // Applied after normalising, so normalised weights sum to about scale.
        for (int64_t j = 0; j < K; ++j) w[j] *= scale;
    }
}

void vxg_dsv4_cpu_expert_reduce(ggml_tensor* dst) {
    const float* outs = f32(dst->src[0]);
    const float* w = f32(dst->src[1]);
    const float* add = f32(dst->src[2]);
    const int64_t D = dst->src[0]->ne[0], K = dst->src[0]->ne[1], T = dst->src[0]->ne[2];
    float* out = f32(dst);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t e = 0; e < D; ++e) {
            float acc = 0.0f;
            // Each step rounds once, so changing the order of j or splitting the fma can change
            // the last bits.
            for (int64_t j = 0; j < K; ++j) acc = std::fma(outs[(t * K + j) * D + e], w[t * K + j], acc);
            out[t * D + e] = acc + add[t * D + e];
        }
}

void vxg_dsv4_cpu_swiglu_clamp(ggml_tensor* dst, float limit) {
    const float* gate = f32(dst->src[0]);
    const float* up = f32(dst->src[1]);
    float* out = f32(dst);
    const int64_t n = ggml_nelements(dst);
    for (int64_t i = 0; i < n; ++i) {
        // The gate needs no lower clamp, since g / (1 + exp(-g)) tends to zero for very negative
        // g. With limit 10, gate 50 and up -20 give about -99.995.
        const float g = std::min(gate[i], limit);
        const float u = std::min(std::max(up[i], -limit), limit);
        out[i] = u * g / (1.0f + std::exp(-g));
    }
}

void vxg_dsv4_cpu_hc_gates(ggml_tensor* dst, float eps) {
    const ggml_tensor* mixes = dst->src[0];
    const float* scale = f32(dst->src[1]);
    const float* base = f32(dst->src[2]);
    // stride can exceed N; the first N mixes of each row are used.
    const int64_t N = dst->ne[0], T = dst->ne[1], stride = mixes->ne[0];
    float* out = f32(dst);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t j = 0; j < N; ++j) {
            // For a zero mix and base, the first half yields 0.5 + eps and the second half 1.
            const bool pre = j < N / 2;
            const float s = pre ? scale[0] : scale[1];
            const float sig = 1.0f / (std::exp(-(f32(mixes)[t * stride + j] * s) - base[j]) + 1.0f);
            out[t * N + j] = pre ? sig + eps : 2.0f * sig;
        }
}

}  // namespace vxg_dsv4

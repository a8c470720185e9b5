/*
 * Builds small ggml graphs and moves float data between host vectors and tensors, so that a
 * backend's results can be set against values computed on the host. Contexts hold tensor metadata
 * only, so a backend has to allocate the tensors before anything is uploaded or downloaded. Inputs
 * follow from a seed alone, and max_rel_diff folds a whole result into one number.
 */
#include "testing/graph_test_util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace vxg_test {

vxg::ContextHandle make_graph_context(size_t bytes) {
    ggml_init_params p = {bytes, nullptr, true};
    return vxg::ContextHandle(ggml_init(p));
}

std::vector<float> seeded_values(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Any type other than F16 is sent as raw floats, so t has to be F32 there.
void upload_values(ggml_tensor* t, const std::vector<float>& values) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(values.size());
        ggml_fp32_to_fp16_row(values.data(), h.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
}

std::vector<float> download_values(ggml_tensor* t) {
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), 0, n * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), out.data(), static_cast<int64_t>(n));
    } else {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    }
    return out;
}

std::vector<uint8_t> download_bytes(ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

TestGraph elementwise_graph(int64_t n) {
    TestGraph g{make_graph_context()};
    ggml_context* c = g.ctx.get();
    g.x = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
    g.out = ggml_sqr(c, ggml_add(c, ggml_scale(c, g.x, 2.0f), g.x));
    ggml_set_output(g.out);
    g.graph = ggml_new_graph(c);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

void fill_inputs(ggml_context* ctx, uint32_t seed) {
    uint32_t i = 0;
    // i also counts the skipped tensors, so a leaf's seed depends on its place in creation order:
    // with seed 1 the third tensor gets 7919 + 2 = 7921.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t), ++i) {
        // Computed nodes and views are left out, since writing a view would overwrite part of its
        // source.
        if (t->op != GGML_OP_NONE || t->view_src || !t->buffer) continue;
        upload_values(t, seeded_values(static_cast<size_t>(ggml_nelements(t)), seed * 7919u + i));
    }
}

void poison(std::vector<float>& v) { std::fill(v.begin(), v.end(), std::numeric_limits<float>::quiet_NaN()); }

double max_rel_diff(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        // The floor of 1 makes the error absolute for small targets: 0.02 against 0.01 counts as
        // 0.01, not as 1.
        const double d = std::fabs(double(got[i]) - want[i]) / std::max(1.0, std::fabs(want[i]));
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // NaN: never close
    }
    return worst;
}

}  // namespace vxg_test

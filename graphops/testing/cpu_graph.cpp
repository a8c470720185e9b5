/*
 * Builds one ggml graph, computes it on the CPU backend and returns the result as floats. input
 * only records its values, because a no-alloc context gives tensors no memory; run allocates the
 * context's tensors and then uploads. rerun uses the graph, buffer and uploaded inputs of the last
 * run, so run has to come first.
 */
#include "testing/cpu_graph.h"

#include <gtest/gtest.h>

#include "ggml-cpu.h"
#include "testing/graph_test_util.h"

namespace vxg_test {

namespace {

void upload_as(ggml_tensor* t, const std::vector<float>& values) {
    if (t->type != GGML_TYPE_BF16) {
        upload_values(t, values);
        return;
    }
    std::vector<ggml_bf16_t> h(values.size());
    ggml_fp32_to_bf16_row(values.data(), h.data(), int64_t(values.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
}

}  // namespace

CpuGraph::CpuGraph() : backend_(ggml_backend_cpu_init()), ctx_(make_graph_context(64u << 20)) {}

CpuGraph::~CpuGraph() {
    // Buffer and context are released by hand because member destructors would run only after
    // ggml_backend_free, when the backend they were made with is gone.
    buffer_.reset();
    ctx_.reset();
    ggml_backend_free(backend_);
}

ggml_tensor* CpuGraph::input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             const std::vector<float>& values) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne0, ne1, ne2, ne3);
    EXPECT_EQ(size_t(ggml_nelements(t)), values.size());
    inputs_.emplace_back(t, values);
    return t;
}

std::vector<float> CpuGraph::run(ggml_tensor* out, int threads) {
    graph_ = ggml_new_graph_custom(ctx(), 16384, false);
    ggml_build_forward_expand(graph_, out);
    buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx(), backend_));
    EXPECT_TRUE(buffer_);
    for (const auto& in : inputs_) upload_as(in.first, in.second);
    return rerun(out, threads);
}

std::vector<float> CpuGraph::rerun(ggml_tensor* out, int threads) {
    ggml_backend_cpu_set_n_threads(backend_, threads);
    EXPECT_EQ(ggml_backend_graph_compute(backend_, graph_), GGML_STATUS_SUCCESS);
    return download_values(out);
}

}  // namespace vxg_test

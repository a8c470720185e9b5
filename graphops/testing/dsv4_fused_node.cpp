/*
 * Wraps the vxg_dsv4_fused_cpu callback in a ggml custom node so that one fused operator can run
 * on plain vectors. Callers make source tensors with the typed helpers, pass them to node with a
 * descriptor, call run, and read the result through floats_of or ints_of. Tensors and graphs live
 * in one context, so they last no longer than the FusedNode.
 */
#include "testing/dsv4_fused_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ggml-cpu.h"
#include "graphops/dsv4_fused.h"

namespace vxg_test {

vxg_dsv4_fused_desc fused_desc(int32_t kind, int32_t i0, int32_t i1, int32_t i2, int32_t i3, float f0, float f1) {
    return vxg_dsv4_fused_desc{VXG_DSV4_FUSED_MAGIC, kind, i0, i1, i2, i3, f0, f1};
}

FusedNode::FusedNode() {
    // no_alloc is false, so tensor data also comes out of this 64 MiB pool, as does the graph that
    // each run builds.
    ggml_init_params p = {size_t(64) << 20, nullptr, false};
    ctx_.reset(ggml_init(p));
}

ggml_tensor* FusedNode::f32(const std::vector<float>& v, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    EXPECT_EQ(size_t(ggml_nelements(t)), v.size());
    // The length comes from the tensor, and EXPECT_EQ reports a mismatch without stopping, so v
    // has to match the shape.
    if (ggml_nbytes(t) > 0) std::memcpy(t->data, v.data(), ggml_nbytes(t));
    return t;
}

ggml_tensor* FusedNode::f16(const std::vector<float>& v, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx(), GGML_TYPE_F16, ne0, ne1, ne2, ne3);
    EXPECT_EQ(size_t(ggml_nelements(t)), v.size());
    ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), int64_t(v.size()));
    return t;
}

ggml_tensor* FusedNode::i32(const std::vector<int32_t>& v, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx(), GGML_TYPE_I32, ne0, ne1);
    EXPECT_EQ(size_t(ggml_nelements(t)), v.size());
    if (ggml_nbytes(t) > 0) std::memcpy(t->data, v.data(), ggml_nbytes(t));
    return t;
}

ggml_tensor* FusedNode::i64(const std::vector<int64_t>& v, int64_t ne0) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx(), GGML_TYPE_I64, ne0);
    EXPECT_EQ(size_t(ggml_nelements(t)), v.size());
    if (ggml_nbytes(t) > 0) std::memcpy(t->data, v.data(), ggml_nbytes(t));
    return t;
}

ggml_tensor* FusedNode::node(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                             const std::vector<ggml_tensor*>& srcs, const vxg_dsv4_fused_desc& desc, int n_tasks) {
    // ggml keeps only the descriptor's address until the graph is computed. A deque leaves earlier
    // elements in place on push_back, so older nodes keep a valid descriptor.
    descs_.push_back(desc);
    std::vector<ggml_tensor*> args = srcs;
    last_ = ggml_custom_4d(ctx(), type, ne0, ne1, ne2, ne3, args.data(), int(args.size()), vxg_dsv4_fused_cpu, n_tasks,
                           &descs_.back());
    return last_;
}

void FusedNode::run(int threads) {
    ggml_cgraph* g = ggml_new_graph(ctx());
    // Starting from last_, ggml pulls in its sources too; an earlier node that last_ does not
    // depend on is not computed.
    ggml_build_forward_expand(g, last_);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx(), g, threads), GGML_STATUS_SUCCESS);
}

std::vector<float> floats_of(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), v.data(), int64_t(v.size()));
    } else {
        if (!v.empty()) std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    }
    return v;
}

std::vector<int32_t> ints_of(const ggml_tensor* t) {
    std::vector<int32_t> v(size_t(ggml_nelements(t)));
    if (!v.empty()) std::memcpy(v.data(), t->data, v.size() * sizeof(int32_t));
    return v;
}

}  // namespace vxg_test

// Which nodes of the DeepSeek operators the Metal stand-in takes: the shapes and types
// the Metal kernels have, so that other nodes fall back to the CPU as on a Mac.
#include "platform/metal_backend.h"
#include "platform/metal_standin_test_util.h"

#include <string>

#include "deepseek/ops/dsv4_graph_ops.h"

#if defined(__linux__)

namespace {

using namespace vxg_standin_test;

ggml_tensor* t4(ggml_context* c, ggml_type type, int64_t a, int64_t b = 1, int64_t d = 1, int64_t e = 1) {
    return ggml_new_tensor_4d(c, type, a, b, d, e);
}

// Only the head width and the key type vary. The mask stays F16 and the other inputs F32, so a
// refusal comes from one of those two.
ggml_tensor* indexer(ggml_context* c, int64_t head_width, ggml_type k_type) {
    return vxg_dsv4::lightning_indexer(c, t4(c, GGML_TYPE_F32, head_width, 3, 2), t4(c, k_type, head_width, 1, 8),
                                       t4(c, GGML_TYPE_F32, 3, 2), t4(c, GGML_TYPE_F16, 8, 2));
}

// hc sizes all the shapes together, so the three-stream rows are well formed and fail only because
// hc_post_supported wants 4.
ggml_tensor* post(ggml_context* c, int64_t hc, bool comb) {
    return vxg_dsv4::hc_post(c, t4(c, GGML_TYPE_F32, 32, 2), t4(c, GGML_TYPE_F32, 32, hc, 2),
                             t4(c, GGML_TYPE_F32, hc, 2), comb ? t4(c, GGML_TYPE_F32, hc, hc, 2) : nullptr);
}

struct Row {
    const char* name;
    ggml_tensor* (*build)(ggml_context*);
    bool supported;
};

// Q4_K packs 256 values into a block, so its row needs a head width of 256 rather than 128. It is
// refused for its key type all the same: the switch in indexer_supported returns false before the
// width is looked at.
const Row kRows[] = {
    {"indexer_head_width_128", [](ggml_context* c) { return indexer(c, 128, GGML_TYPE_F32); }, true},
    {"indexer_head_width_64", [](ggml_context* c) { return indexer(c, 64, GGML_TYPE_F32); }, false},
    {"indexer_f16_keys", [](ggml_context* c) { return indexer(c, 128, GGML_TYPE_F16); }, true},
    {"indexer_bf16_keys", [](ggml_context* c) { return indexer(c, 128, GGML_TYPE_BF16); }, true},
    {"indexer_q8_0_keys", [](ggml_context* c) { return indexer(c, 128, GGML_TYPE_Q8_0); }, true},
    {"indexer_q4_k_keys", [](ggml_context* c) { return indexer(c, 256, GGML_TYPE_Q4_K); }, false},
    {"indexer_strided_queries",
     [](ggml_context* c) {
         // [3, 128, 2] becomes [128, 3, 2] with 12 bytes between neighbouring elements instead of
         // 4. The head width is right, so the refusal comes from the contiguous-rows check.
         ggml_tensor* q = ggml_permute(c, t4(c, GGML_TYPE_F32, 3, 128, 2), 1, 0, 2, 3);
         return vxg_dsv4::lightning_indexer(c, q, t4(c, GGML_TYPE_F32, 128, 1, 8), t4(c, GGML_TYPE_F32, 3, 2),
                                            t4(c, GGML_TYPE_F16, 8, 2));
     },
     false},
    {"comb_24_mixes",
     [](ggml_context* c) {
         // The leading sizes 24, 3 and 24 meet what hc_comb_supported asks for: exactly 24, at
         // least 3, exactly 24.
         return vxg_dsv4::hc_comb(c, t4(c, GGML_TYPE_F32, 24, 5), t4(c, GGML_TYPE_F32, 3), t4(c, GGML_TYPE_F32, 24), 20,
                                  1e-6f);
     },
     true},
    {"pre_three_streams",
     [](ggml_context* c) { return vxg_dsv4::hc_pre(c, t4(c, GGML_TYPE_F32, 32, 3, 2), t4(c, GGML_TYPE_F32, 3, 2)); },
     true},
    {"pre_gated",
     [](ggml_context* c) {
         return vxg_dsv4::hc_pre_gated(c, t4(c, GGML_TYPE_F32, 32, 4, 2), t4(c, GGML_TYPE_F32, 32, 4, 2), 2.0f);
     },
     true},
    {"post_four_streams", [](ggml_context* c) { return post(c, 4, true); }, true},
    {"post_four_streams_no_comb", [](ggml_context* c) { return post(c, 4, false); }, true},
    {"post_three_streams", [](ggml_context* c) { return post(c, 3, true); }, false},
    {"post_three_streams_no_comb", [](ggml_context* c) { return post(c, 3, false); }, false},
};

class MetalStandinShapeRule : public ::testing::TestWithParam<Row> {};

TEST_P(MetalStandinShapeRule, SupportsOpFollowsTheMetalKernels) {
    BackendPtr b(vxg::platform::metal_backend_init());
    ASSERT_NE(b, nullptr);
    CtxPtr ctx = header_ctx();
    // The node is built but not computed; the question to the device is only about its operation,
    // types, sizes and strides.
    ggml_tensor* node = GetParam().build(ctx.get());
    EXPECT_EQ(ggml_backend_dev_supports_op(ggml_backend_get_device(b.get()), node), GetParam().supported);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dsv4Ops, MetalStandinShapeRule, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif

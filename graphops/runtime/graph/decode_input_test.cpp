/*
 * Checks the upload against an eight-float tensor on the test backend. Requests to be ignored run
 * first, over zeroed values, so a stray write would show.
 */
#include "runtime/graph/decode_input.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

class DecodeInputTest : public vxg_test::BackendTest {};

TEST_F(DecodeInputTest, WritesBytesFromTheStartAndIgnoresEmptyOrOversizedRequests) {
    auto ctx = vxg_test::make_graph_context();
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
    const std::vector<float> zeros(8, 0.0f);
    vxg_test::upload_values(t, zeros);
    // Nine floats are 36 bytes, four more than the tensor's 32, so the whole array is an oversized
    // request.
    const float src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    vxg::decode_input_set_async(t, src, 0);
    vxg::decode_input_set_async(t, nullptr, 8);
    vxg::decode_input_set_async(nullptr, src, 8);
    vxg::decode_input_set_async(t, src, sizeof src);  // beyond the tensor
    EXPECT_EQ(vxg_test::download_values(t), zeros);

    // A 12-byte write must leave the last five floats as they were.
    vxg::decode_input_set_async(t, src, 3 * sizeof(float));
    EXPECT_EQ(vxg_test::download_values(t), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0}));
}

}  // namespace

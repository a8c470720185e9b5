// The four operator-parameter setters of the pinned ggml: the slots they set, what they
// refuse, and that the backends honour a rotary offset and a key/value bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// Reads a parameter slot as the raw 32-bit integer it is stored as.
int32_t param(const ggml_tensor* t, int i) { return t->op_params[i]; }

// Works on nodes alone: nothing is allocated or computed, only the parameter slots are inspected.
// The expected 10 is the numeric value of GGML_PREC_F32.
TEST(OpParamSetters, SetTheNamedSlotsAndRefuseOtherOperators) {
    auto ctx = vxg_test::make_graph_context();
    ggml_context* c = ctx.get();
    ggml_tensor* a = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 4);
    ggml_tensor* b = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 3);
    ggml_tensor* mm = ggml_mul_mat(c, a, b);
    ggml_tensor* experts = ggml_new_tensor_3d(c, GGML_TYPE_F32, 8, 4, 2);
    ggml_tensor* ids = ggml_new_tensor_2d(c, GGML_TYPE_I32, 1, 3);
    // Each of the three columns of b becomes its own batch entry, and ids names one of the two
    // expert matrices for each.
    ggml_tensor* mmid = ggml_mul_mat_id(c, experts, ggml_reshape_3d(c, b, 8, 1, 3), ids);
    ggml_tensor* q = ggml_new_tensor_3d(c, GGML_TYPE_F32, 8, 1, 2);
    ggml_tensor* kv = ggml_new_tensor_3d(c, GGML_TYPE_F16, 8, 6, 2);
    ggml_tensor* fa = ggml_flash_attn_ext(c, q, kv, kv, nullptr, 1.0f, 0.0f, 0.0f);
    ggml_tensor* add = ggml_add(c, a, a);

    EXPECT_TRUE(ggml_prec_set_acc(mm, GGML_PREC_F32));
    EXPECT_EQ(param(mm, 0), 10);
    EXPECT_TRUE(ggml_prec_set_acc(mmid, GGML_PREC_F32));
    EXPECT_EQ(param(mmid, 0), 10);
    // Flash attention keeps this precision in slot 3, unlike the two matrix products, which use
    // slot 0.
    EXPECT_TRUE(ggml_prec_set_acc(fa, GGML_PREC_F32));
    EXPECT_EQ(param(fa, 3), 10);
    // For a matrix product the precision of source 1 goes to slot 3, apart from the accumulator
    // precision in slot 0. Source 0 is refused further down.
    EXPECT_TRUE(ggml_prec_set_src(mm, GGML_PREC_F32, 1));
    EXPECT_EQ(param(mm, 3), 10);

    // A refusal must also leave the node as it was, so all slots are saved and compared, not just
    // the one that would have been written.
    int32_t before[GGML_MAX_OP_PARAMS / sizeof(int32_t)];
    std::memcpy(before, add->op_params, sizeof before);
    EXPECT_FALSE(ggml_prec_set_acc(add, GGML_PREC_F32));
    EXPECT_EQ(std::memcmp(before, add->op_params, sizeof before), 0);
    // Taken after the accepted calls, so the comparison also proves that the refused one keeps the
    // values 10 already in slots 0 and 3.
    std::memcpy(before, mm->op_params, sizeof before);
    EXPECT_FALSE(ggml_prec_set_src(mm, GGML_PREC_F32, 0));
    EXPECT_FALSE(ggml_prec_set_src(fa, GGML_PREC_F32, 1));
    EXPECT_EQ(std::memcmp(before, mm->op_params, sizeof before), 0);

    ggml_tensor* pos = ggml_new_tensor_1d(c, GGML_TYPE_I32, 4);
    // ggml_rope wants one position per index of the third dimension, hence the reshape that moves
    // the 4 rows there.
    ggml_tensor* rope = ggml_rope(c, ggml_reshape_3d(c, a, 8, 1, 4), pos, 4, 0);
    // The setter returns its argument, which lets the next test wrap it directly around ggml_rope.
    EXPECT_EQ(ggml_rope_set_offset(rope, 2), rope);
    EXPECT_EQ(param(rope, 15), 2);
    ggml_flash_attn_ext_set_n_kv_max(fa, 5);
    EXPECT_EQ(param(fa, 4), 5);
}

class OpParamComputeTest : public vxg_test::BackendTest {};

// Reference rotary embedding of one row with the rotated span at offs.
void rope_row(std::vector<double>& row, int offs, int n_dims, int p, bool neox) {
    for (int i = 0; i < n_dims / 2; ++i) {
        // Later pairs turn more slowly. With n_dims = 4 the rates are 1 and 0.01, so position 7
        // gives angles of 7 and 0.07.
        const double theta = p * std::pow(10000.0, -2.0 * i / n_dims);
        // NeoX pairs an element with the one half a span away, the plain mode with its neighbour.
        // For offs = 2 and n_dims = 4 the pairs are (2,4) and (3,5) against (2,3) and (4,5).
        const int i0 = offs + (neox ? i : 2 * i);
        const int i1 = neox ? i0 + n_dims / 2 : i0 + 1;
        // Both values are read before either is written, as the row is rotated in place.
        const double x0 = row[i0], x1 = row[i1];
        row[i0] = x0 * std::cos(theta) - x1 * std::sin(theta);
        row[i1] = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
}

TEST_F(OpParamComputeTest, RotaryEmbeddingStartsAtTheOffset) {
    // Elements 2 to 5 of each 10-wide row are rotated, leaving unrotated ones on both sides, so a
    // span that starts or ends in the wrong place shows up.
    constexpr int kEmbd = 10, kHeads = 2, kTokens = 3, kDims = 4, kOffs = 2;
    for (int mode : {0, GGML_ROPE_TYPE_NEOX}) {
        SCOPED_TRACE(mode);
        auto ctx = vxg_test::make_graph_context();
        ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kEmbd, kHeads, kTokens);
        ggml_tensor* pos = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, kTokens);
        ggml_tensor* y = ggml_rope_set_offset(ggml_rope(ctx.get(), x, pos, kDims, mode), kOffs);
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, y);
        vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
        const auto xs = vxg_test::seeded_values(kEmbd * kHeads * kTokens, 21);
        vxg_test::upload_values(x, xs);
        // Position 0 must leave the row unchanged; 3 and 7 differ from their token indices, so
        // using the index instead would fail.
        const int32_t positions[kTokens] = {0, 3, 7};
        ggml_backend_tensor_set(pos, positions, 0, sizeof positions);
        ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g), GGML_STATUS_SUCCESS);
        const auto ys = vxg_test::download_values(y);
        for (int t = 0; t < kTokens; ++t) {
            for (int h = 0; h < kHeads; ++h) {
                // Embedding runs fastest, then head, then token: token 1, head 1 starts at (1 * 2
                // + 1) * 10 = 30.
                const size_t base = (static_cast<size_t>(t) * kHeads + h) * kEmbd;
                std::vector<double> row(xs.begin() + base, xs.begin() + base + kEmbd);
                rope_row(row, kOffs, kDims, positions[t], mode == GGML_ROPE_TYPE_NEOX);
                // Float angles at positions up to 7: a few 1e-7 rad on values below 1.5.
                for (int i = 0; i < kEmbd; ++i) EXPECT_NEAR(ys[base + i], row[i], 1e-5) << t << "," << h << "," << i;
            }
        }
    }
}

TEST_F(OpParamComputeTest, FlashAttentionBoundedByNKvMaxMatchesTheVisibleRows) {
    constexpr int kDim = 8, kHeads = 2, kBatch = 2, kKv = 16, kVisible = 5;
    auto ctx = vxg_test::make_graph_context();
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kDim, kBatch, kHeads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, kDim, kKv, kHeads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, kDim, kKv, kHeads);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, kKv, kBatch);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kDim));
    ggml_tensor* fa = ggml_flash_attn_ext(ctx.get(), q, k, v, mask, scale, 0.0f, 0.0f);
    // The bound agrees with the mask below, which opens exactly the first kVisible rows. A smaller
    // bound would leave out rows that the reference counts.
    ggml_flash_attn_ext_set_n_kv_max(fa, kVisible);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, fa);
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
    const auto qs = vxg_test::seeded_values(kDim * kBatch * kHeads, 1);
    vxg_test::upload_values(q, qs);
    vxg_test::upload_values(k, vxg_test::seeded_values(kDim * kKv * kHeads, 2));
    vxg_test::upload_values(v, vxg_test::seeded_values(kDim * kKv * kHeads, 3));
    // Everything starts hidden at minus infinity, then each query row opens its first five
    // entries: 0 to 4 for the first, 16 to 20 for the second. Hidden rows get zero weight, so the
    // reference may loop over the visible ones alone.
    std::vector<float> m(kKv * kBatch, -INFINITY);
    for (int b = 0; b < kBatch; ++b)
        for (int j = 0; j < kVisible; ++j) m[b * kKv + j] = 0.0f;
    vxg_test::upload_values(mask, m);
    ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g), GGML_STATUS_SUCCESS);
    const auto ks = vxg_test::download_values(k);  // the F16-rounded values
    const auto vs = vxg_test::download_values(v);
    const auto out = vxg_test::download_values(fa);  // [kDim, kHeads, kBatch]
    // Queries are stored with the batch index inside the head, but the output has the head inside
    // the batch, so the two index formulas below differ on purpose.
    for (int h = 0; h < kHeads; ++h) {
        for (int b = 0; b < kBatch; ++b) {
            std::vector<double> w(kVisible);
            double mx = -INFINITY, sum = 0.0;
            for (int j = 0; j < kVisible; ++j) {
                double dot = 0.0;
                for (int d = 0; d < kDim; ++d)
                    dot += double(qs[(h * kBatch + b) * kDim + d]) * ks[(h * kKv + j) * kDim + d];
                w[j] = dot * scale;
                // Subtracting the largest score keeps the exponentials at or below 1; the common
                // factor cancels when dividing by sum.
                mx = std::max(mx, w[j]);
            }
            // Replaces each score by its exponential and adds it up in the same pass.
            for (double& x : w) sum += (x = std::exp(x - mx));
            for (int d = 0; d < kDim; ++d) {
                double ref = 0.0;
                for (int j = 0; j < kVisible; ++j) ref += w[j] / sum * vs[(h * kKv + j) * kDim + d];
                // q is rounded to F16 for the dot products on the CPU (2^-11 over 8 terms) and
                // the 5 value rows are summed in F16: ~4.9e-4 each of values below 1.
                EXPECT_NEAR(out[(b * kHeads + h) * kDim + d], ref, 2e-3) << h << "," << b << "," << d;
            }
        }
    }
}

}  // namespace

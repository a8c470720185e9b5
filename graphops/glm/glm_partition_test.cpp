/*
 * Checks the head and expert-row bounds on small synthetic models that carry tensor types but no
 * weight data. The first test runs the choose functions and then partition_layers, in the order a
 * split needs, and compares every rank's share in every layer with a table. The other two look at
 * the head group alone: which group a block size leads to, when it is refused, and how layers of
 * different head widths combine. Standard error is captured where a notice or refusal may be
 * printed.
 */
#include "glm/glm_partition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphops/control.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"

namespace vxg_glm {
namespace {

// Turns n_rank + 1 bounds into n_rank sizes: 0, 22, 44, 64 becomes 22, 22, 20.
std::vector<int> shares(const int* bounds, int n_rank) {
    std::vector<int> s;
    for (int r = 0; r < n_rank; ++r) s.push_back(bounds[r + 1] - bounds[r]);
    return s;
}

// A model of n_layer MoE layers whose attention outputs and down experts have the given types.
struct Fixture {
    glm_model model;
    tensor_index index;
    Fixture(int n_layer, int n_head, int head_v, int n_ff_exp, int n_rank, int tp_shard, ggml_type out_type,
            ggml_type down_type) {
        model.hparams.n_layer = n_layer;
        model.hparams.n_head = n_head;
        model.hparams.head_v = head_v;
        model.hparams.n_ff_exp = n_ff_exp;
        model.n_rank = n_rank;
        model.tp_shard = tp_shard;
        model.layers.assign(size_t(n_layer), glm_layer{});
        for (int il = 0; il < n_layer; ++il) {
            const std::string b = "blk." + std::to_string(il) + ".";
            // The keys have to match the names block_tensor formats. The type is the one field the
            // partition code reads from an entry, so the others keep their defaults.
            index[b + "attn_output.weight"].type = out_type;
            index[b + "ffn_down_exps.weight"].type = down_type;
        }
    }
};

TEST(GlmPartition, BoundsTileTheHeadsAndRowsAndTheRemainderRotates) {
    struct Row {
        const char* what;
        int n_head, head_v;
        ggml_type out_type;
        int n_ff_exp;
        ggml_type down_type;
        int n_rank, tp_shard;
        // One list serves all layers because head shares, unlike expert rows, do not rotate.
        std::vector<int> heads;                     // per rank, every layer
        std::vector<std::vector<int>> expert_rows;  // per layer, per rank
        bool split_experts;
    };
    // The block sizes behind the figures are 256 for q4_K, 32 for q4_0 and 1 for F16 and F32. So
    // 1536 q4_K rows are 6 units, which 4 ranks share as 2, 2, 1, 1, and 96 q4_0 rows are 3 units,
    // which 2 ranks share as 2 and 1. The 64 F32 rows over 3 ranks leave a remainder of one row,
    // and four layers show it coming back to rank 0.
    const Row rows[] = {
        {"64 heads of 128, q4_K outputs, tp 2",
         64,
         128,
         GGML_TYPE_Q4_K,
         512,
         GGML_TYPE_F16,
         2,
         3,
         {32, 32},
         {{256, 256}, {256, 256}},
         true},
        {"64 heads of 128, q4_K outputs, tp 3",
         64,
         128,
         GGML_TYPE_Q4_K,
         64,
         GGML_TYPE_F32,
         3,
         3,
         {22, 22, 20},
         {{22, 21, 21}, {21, 22, 21}, {21, 21, 22}, {22, 21, 21}},
         true},
        {"1536 q4_K rows over 4 ranks",
         8,
         128,
         GGML_TYPE_F16,
         1536,
         GGML_TYPE_Q4_K,
         4,
         3,
         {2, 2, 2, 2},
         {{512, 512, 256, 256}, {256, 512, 512, 256}, {256, 256, 512, 512}, {512, 256, 256, 512}},
         true},
        {"1536 q4_K rows over 8 ranks stay whole",
         8,
         128,
         GGML_TYPE_F16,
         1536,
         GGML_TYPE_Q4_K,
         8,
         3,
         {1, 1, 1, 1, 1, 1, 1, 1},
         {{1536, 0, 0, 0, 0, 0, 0, 0}},
         false},
        {"heads whole, rows split",
         6,
         32,
         GGML_TYPE_F32,
         96,
         GGML_TYPE_Q4_0,
         2,
         2,
         {6, 0},
         {{64, 32}, {32, 64}, {64, 32}},
         true},
        {"rows whole, heads split", 6, 32, GGML_TYPE_F32, 96, GGML_TYPE_Q4_0, 2, 1, {3, 3}, {{96, 0}}, true},
        {"no tensor parallelism", 6, 32, GGML_TYPE_Q4_K, 96, GGML_TYPE_Q4_K, 1, 3, {6}, {{96}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The expected table sets the layer count, so a case with a single row of shares builds a
        // one-layer model.
        const int n_layer = int(row.expert_rows.size());
        Fixture f(n_layer, row.n_head, row.head_v, row.n_ff_exp, row.n_rank, row.tp_shard, row.out_type, row.down_type);
        glm_model& m = f.model;
        // Stays 1 in the cases that never choose a block, which partition_layers accepts because
        // their rows are not split.
        int64_t block = 1;
        std::string log = vxg_test::capture_output(stderr, [&] {
            // A failed assertion here leaves the lambda alone; the checks after the capture still
            // run.
            if (m.n_rank >= 2 && (m.tp_shard & 1) != 0) ASSERT_TRUE(choose_head_group(m, f.index));
            if (m.n_rank >= 2 && (m.tp_shard & 2) != 0) block = choose_expert_row_block(m, f.index);
        });
        EXPECT_EQ(m.tp_split_experts, row.split_experts);
        partition_layers(m, block);
        const int R = m.n_rank;
        // These two conditions mirror the ones partition_layers applies. Without them the
        // divisibility checks would run on whole shares, and tp_head_group would be used in cases
        // that never chose it.
        const bool heads_split = R >= 2 && (m.tp_shard & 1) != 0;
        const bool rows_split = R >= 2 && (m.tp_shard & 2) != 0 && m.tp_split_experts;
        for (int il = 0; il < n_layer; ++il) {
            SCOPED_TRACE(il);
            const glm_layer& l = m.layers[size_t(il)];
            EXPECT_EQ(l.head_bounds[0], 0);
            EXPECT_EQ(l.head_bounds[R], row.n_head);
            EXPECT_EQ(l.expert_row_bounds[0], 0);
            EXPECT_EQ(l.expert_row_bounds[R], row.n_ff_exp);
            const std::vector<int> h = shares(l.head_bounds, R), e = shares(l.expert_row_bounds, R);
            EXPECT_EQ(h, row.heads);
            if (row.split_experts) {
                EXPECT_EQ(e, row.expert_rows[size_t(il)]);
            } else {
                EXPECT_EQ(e, row.expert_rows[0]);
            }
            for (int r = 0; r < R; ++r) {
                EXPECT_GE(h[size_t(r)], 0);
                if (heads_split) EXPECT_EQ(h[size_t(r)] % m.tp_head_group, 0);
                if (rows_split) EXPECT_EQ(e[size_t(r)] % block, 0);
                // The share rank r holds in this layer, rank r + 1 holds in the next.
                if (rows_split && il + 1 < n_layer) {
                    // The modulo wraps the last rank round to rank 0, so the rotation is checked
                    // as a full cycle.
                    EXPECT_EQ(e[size_t(r)], shares(m.layers[size_t(il) + 1].expert_row_bounds, R)[size_t((r + 1) % R)]);
                }
            }
        }
        if (!row.split_experts) {
            EXPECT_EQ(log,
                      "[glm] 1536 expert rows are not 8 whole 256-element q4_K blocks: keeping the experts whole and "
                      "splitting only the attention heads\n");
        } else {
            // An empty log shows that a case that can be split prints neither a refusal nor a
            // notice.
            EXPECT_EQ(log, "");
        }
    }
}

TEST(GlmPartition, HeadGroupsFollowTheOutputBlocks) {
    struct Row {
        const char* what;
        int n_head, head_v, n_rank;
        ggml_type type;
        int group;          // 0: refused
        const char* error;  // the refusal
    };
    // The groups follow from block / gcd(block, head width). For q4_K, 8-wide heads give 256 / 8 =
    // 32, so 96 heads make 3 groups; 64-wide heads give 4, and 6 % 4 leaves 2 heads over.
    const Row rows[] = {
        {"q4_K over 128-wide heads", 64, 128, 2, GGML_TYPE_Q4_K, 2, nullptr},
        {"q4_0 over 128-wide heads", 64, 128, 4, GGML_TYPE_Q4_0, 1, nullptr},
        {"q4_K over 8-wide heads: 3 groups for 4 ranks", 96, 8, 4, GGML_TYPE_Q4_K, 0,
         "[glm] --tp 4 cannot split 96 heads in the 32-head groups required by the output weights' quantization "
         "blocks"},
        {"groups that do not divide the heads", 6, 64, 2, GGML_TYPE_Q4_K, 0,
         "[glm] --tp 2 cannot split 6 heads in the 4-head groups required by the output weights' quantization "
         "blocks"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both layers share one output type, so the lcm equals the group of a single layer. The
        // expert arguments have no effect here, as the row block is never chosen.
        Fixture f(2, row.n_head, row.head_v, 256, row.n_rank, 3, row.type, GGML_TYPE_F16);
        // Cleared for each row so that the refusal of an earlier one cannot satisfy the comparison
        // below.
        vxg::clear_last_error();
        bool ok = false;
        vxg_test::capture_output(stderr, [&] { ok = choose_head_group(f.model, f.index); });
        EXPECT_EQ(ok, row.group != 0);
        if (ok) {
            EXPECT_EQ(f.model.tp_head_group, row.group);
        } else {
            // The expected text has no trailing newline, although the format passed to the refusal
            // ends in one.
            EXPECT_EQ(std::string(VXGgml_GetLastError()), row.error);
        }
    }
}

TEST(GlmPartition, KdaLayersGroupByTheirHeadWidth) {
    Fixture f(2, 64, 128, 256, 2, 3, GGML_TYPE_Q4_K, GGML_TYPE_F16);
    // Without a width of its own the KDA layer could not differ from layer 0. At 32 it needs 256 /
    // 32 = 8 heads where layer 0 needs 2.
    f.model.hparams.kda_head_dim = 32;
    f.model.layers[1].is_kda = true;
    // 128-wide heads need 2 per q4_K block, 32-wide ones 8: the lcm holds for both.
    EXPECT_EQ(required_head_group(f.model, f.index), 8);
}

}  // namespace
}  // namespace vxg_glm

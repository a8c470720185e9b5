// The precise attention operators against attention computed naively in double. They
// are CPU operators on either backend type, so every graph here runs on a CPU backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graphops/attention.h"
#include "runtime/precise/precise_attention_ops.h"
#include "testing/attention_reference.h"
#include "testing/cpu_graph.h"
#include "testing/graph_test_util.h"

namespace {

using vxg_test::AttnShape;
using vxg_test::CpuGraph;

// Builds small attention graphs from seeded inputs, runs them and compares the output with a
// double-precision reference. A table of cases drives both graph forms with different masks,
// sinks, key types and capacities through shared helpers that make operands, mask and graph.
// Separate tests check the chunk arithmetic, the content of the compaction list, the vision
// operator and the backend assignment.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

enum class MaskKind { kNone, kCausal, kWindow, kHideRowZero };

// One row of the table: shape, mask, operand type and capacity choose the path through the
// builder, and tol is the largest absolute difference from the reference that passes.
struct Case {
    const char* name;
    AttnShape s;
    MaskKind mask;
    bool sinks;
    ggml_type kv_type;
    int32_t capacity;  // 0 dense
    double tol;
};

vxg_test::AttnMask mask_of(const Case& c) {
    // The offset is how many more keys than query rows there are, for example 300 - 4 = 296.
    const int64_t offset = c.s.Nk - c.s.Nq;
    switch (c.mask) {
        case MaskKind::kNone: return nullptr;
        case MaskKind::kCausal: return vxg_test::causal_mask(offset);
        case MaskKind::kWindow: return vxg_test::causal_mask(offset, 5);
        case MaskKind::kHideRowZero:
            // Row 0 loses every key while the other rows see them all, which reaches the kernels'
            // handling of an empty row.
            return [](int64_t, int64_t r, int64_t, int64_t) { return r == 0 ? kNegInf : 0.0; };
    }
    return nullptr;
}

// Lays the mask out row by row with the key index running fastest, as ggml expects. Only head 0
// and batch 0 are asked for, because the tensor made from it has one of each. The mask must not be
// null.
std::vector<float> mask_values(const vxg_test::AttnMask& m, int64_t cols, int64_t rows) {
    std::vector<float> out(size_t(cols * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) out[size_t(r * cols + j)] = float(m(j, r, 0, 0));
    return out;
}

struct Operands {
    std::vector<float> q, k, v, sinks;
};

// Each operand has its own seed, so q, k and v differ and a mix-up between them would show in the
// result.
Operands operands_of(const Case& c) {
    const AttnShape& s = c.s;
    Operands o;
    o.q = vxg_test::seeded_values(size_t(s.D * s.Nq * s.Hq * s.B), 1);
    o.k = vxg_test::seeded_values(size_t(s.D * s.Nk * s.Hk * s.Bk), 2);
    o.v = vxg_test::seeded_values(size_t(s.Dv * s.Nk * s.Hv * s.Bk), 3);
    o.sinks = vxg_test::seeded_values(size_t(s.Hq), 4, -0.5f, 1.5f);
    // The vectors are rounded to the stored type here so that the reference works on the same
    // values as the operator. Otherwise the loss from F16 or BF16 would count as an error of the
    // kernel.
    if (c.kv_type == GGML_TYPE_F16) {
        o.k = vxg_test::round_to_f16(o.k);
        o.v = vxg_test::round_to_f16(o.v);
    } else if (c.kv_type == GGML_TYPE_BF16) {
        for (auto* vec : {&o.k, &o.v})
            for (float& x : *vec) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
    }
    return o;
}

// Builds the case's attention in g and returns the result tensor.
ggml_tensor* build(CpuGraph& g, const Case& c, const Operands& o) {
    const AttnShape& s = c.s;
    ggml_tensor* q = g.input(GGML_TYPE_F32, s.D, s.Nq, s.Hq, s.B, o.q);
    ggml_tensor* k = g.input(c.kv_type, s.D, s.Nk, s.Hk, s.Bk, o.k);
    ggml_tensor* v = g.input(c.kv_type, s.Dv, s.Nk, s.Hv, s.Bk, o.v);
    const vxg_test::AttnMask m = mask_of(c);
    ggml_tensor* mask = m ? g.input(GGML_TYPE_F32, s.Nk, s.Nq, 1, 1, mask_values(m, s.Nk, s.Nq)) : nullptr;
    ggml_tensor* sinks = c.sinks ? g.input(GGML_TYPE_F32, s.Hq, 1, 1, 1, o.sinks) : nullptr;
    // A positive capacity needs a mask, since the sparse builder asserts one; a case with capacity
    // and MaskKind::kNone would abort.
    if (c.capacity > 0) return vxg_attention_f32_sparse(g.ctx(), q, k, v, mask, sinks, c.capacity, 0.3f);
    return vxg_attention_f32(g.ctx(), q, k, v, mask, sinks, 0.3f);
}

class PreciseAttentionCase : public ::testing::TestWithParam<Case> {};

// The operator receives 0.3f and the reference 0.3. They differ by about 1.2e-8, far below the
// tolerances in the table.
TEST_P(PreciseAttentionCase, MatchesDoubleReference) {
    const Case& c = GetParam();
    const Operands o = operands_of(c);
    CpuGraph g;
    ggml_tensor* out = build(g, c, o);
    const std::vector<float> got = g.run(out);
    const std::vector<double> want =
        vxg_test::reference_attention(c.s, o.q, o.k, o.v, mask_of(c), c.sinks ? &o.sinks : nullptr, 0.3);
    EXPECT_LE(vxg_test::max_abs_diff(got, want), c.tol);
    // Each output value is computed by one thread from start to end.
    EXPECT_EQ(g.rerun(out, 1), got);
}

// D, Dv, Nq, Nk, Hq, Hk, Hv, B, Bk. The kernels sum in double; what remains is the F32
// result (~6e-8 of values below 1) and, across key chunks, partial sums kept in F32:
// 1e-5, or 2e-5 where chunks combine, leaves a wide margin.
const Case kCases[] = {
    {"decode_gqa_causal_sinks", {16, 16, 4, 300, 8, 2, 2, 1, 1}, MaskKind::kCausal, true, GGML_TYPE_F32, 0, 1e-5},
    {"eight_rows_window_f16", {8, 12, 8, 150, 4, 4, 2, 1, 1}, MaskKind::kWindow, false, GGML_TYPE_F16, 0, 1e-5},
    {"nine_rows_chunked_batches", {8, 8, 9, 40, 4, 2, 2, 2, 1}, MaskKind::kCausal, true, GGML_TYPE_F32, 0, 2e-5},
    {"chunked_bf16_unmasked", {12, 6, 20, 33, 2, 1, 1, 1, 1}, MaskKind::kNone, false, GGML_TYPE_BF16, 0, 2e-5},
    {"sparse_window", {8, 8, 12, 64, 4, 2, 2, 1, 1}, MaskKind::kWindow, true, GGML_TYPE_F32, 16, 1e-5},
    {"sparse_over_capacity_scans_all", {8, 8, 6, 50, 2, 1, 1, 1, 1}, MaskKind::kCausal, false, GGML_TYPE_F32, 4, 1e-5},
    {"hidden_row_is_zero", {8, 8, 3, 20, 2, 1, 1, 1, 1}, MaskKind::kHideRowZero, false, GGML_TYPE_F32, 0, 1e-5},
    {"hidden_row_with_sink_is_zero", {8, 8, 3, 20, 2, 1, 1, 1, 1}, MaskKind::kHideRowZero, true, GGML_TYPE_F32, 0, 1e-5},
    {"chunked_hidden_row_with_sink", {8, 8, 10, 20, 2, 1, 1, 1, 1}, MaskKind::kHideRowZero, true, GGML_TYPE_F32, 0, 2e-5},
};

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, PreciseAttentionCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreciseAttention, DenseEqualsSparseWithEveryKeySelected) {
    const Case dense{"", {8, 8, 5, 90, 4, 2, 2, 1, 1}, MaskKind::kCausal, true, GGML_TYPE_F32, 0, 0};
    Case sparse = dense;
    // Capacity equals the 90 keys, so no row can overflow its list and fall back to the full scan.
    // Rows under the causal mask may still list fewer keys.
    sparse.capacity = 90;
    const Operands o = operands_of(dense);
    // With 5 query rows and 90 keys both builds use the partial and finish nodes with a single key
    // chunk, so the way keys are visited is what differs.
    CpuGraph gd, gs;
    const std::vector<float> a = gd.run(build(gd, dense, o));
    const std::vector<float> b = gs.run(build(gs, sparse, o));
    ASSERT_EQ(a.size(), b.size());
    // Both sum in double over the same keys: at most an ulp of the F32 results apart.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << i;
}

// Eight rows is the last count that takes the partial form, whose result is a custom node. Nine
// rows take the chunked form, whose result is the last in-place set.
TEST(PreciseAttention, QueryRowCountSelectsTheForm) {
    for (int64_t nq : {8, 9}) {
        CpuGraph g;
        const Case c{"", {8, 8, nq, 16, 2, 1, 1, 1, 1}, MaskKind::kNone, false, GGML_TYPE_F32, 0, 0};
        ggml_tensor* out = build(g, c, operands_of(c));
        EXPECT_EQ(out->op, nq == 8 ? GGML_OP_CUSTOM : GGML_OP_SET) << nq;
    }
}

TEST(PreciseAttention, KeyChunksAndQueryRowChunks) {
    struct Chunks { int64_t n, divisor, length, count; };
    // 5000 / 16 rounds up to 313 and then to 320, which needs 16 chunks. 100 and 0 keys show the
    // minimum length of 128, and divisor 1 rounds 700 up to 704 in one chunk.
    for (const Chunks& c : {Chunks{100, 16, 128, 1}, Chunks{5000, 16, 320, 16}, Chunks{0, 16, 128, 0},
                            Chunks{700, 1, 704, 1}}) {
        const vxg::KeyChunks k = vxg::attention_key_chunks(c.n, c.divisor);
        EXPECT_EQ(k.length, c.length) << c.n;
        EXPECT_EQ(k.count, c.count) << c.n;
    }
    struct Rows { int64_t nk, hq, b, rows; };
    // These rows cover the limits on either side. 1000 keys would allow far more than 512 rows and
    // are capped; 10000 keys with 32 heads allow 78, cut to 64; 8192 keys with 128 heads allow 24,
    // kept as it is. Zero keys make the row cost 0, which must give 1 row and not a division by
    // zero.
    for (const Rows& r : {Rows{1000, 8, 1, 512}, Rows{8191, 32, 1, 512}, Rows{10000, 32, 1, 64},
                          Rows{8192, 128, 1, 24}, Rows{100000, 64, 1, 3}, Rows{0, 4, 1, 1}}) {
        EXPECT_EQ(vxg::chunked_explicit_rows(r.nk, r.hq, r.b), r.rows) << r.nk << " x " << r.hq;
    }
}

TEST(PreciseAttention, CompactionListsAllowedKeysOrFlagsThem) {
    // Row 0 allows keys 1, 2, 4, 5, 7, 8 (six, capacity 4); row 1 holds a +inf.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> mask(20, -inf);
    for (int j : {1, 2, 4, 5, 7, 8}) mask[size_t(j)] = 0.0f;
    // The mask is 10 keys wide, so index 10 + 3 is key 3 of row 1.
    mask[10 + 3] = inf;
    mask[10 + 6] = 0.0f;
    const std::vector<float> qv = vxg_test::seeded_values(8, 1);
    const std::vector<float> kv = vxg_test::seeded_values(40, 2);
    const std::vector<float> vv = vxg_test::seeded_values(40, 3);
    CpuGraph g;
    ggml_tensor* q = g.input(GGML_TYPE_F32, 4, 2, 1, 1, qv);
    ggml_tensor* k = g.input(GGML_TYPE_F32, 4, 10, 1, 1, kv);
    ggml_tensor* v = g.input(GGML_TYPE_F32, 4, 10, 1, 1, vv);
    ggml_tensor* m = g.input(GGML_TYPE_F32, 10, 2, 1, 1, mask);
    ggml_tensor* out = vxg_attention_f32_sparse(g.ctx(), q, k, v, m, nullptr, 4, 1.0f);
    const std::vector<float> got = g.run(out);
    // The result is the finish node, its src[0] is the partial node, and slot 4 of that holds the
    // compaction list. Reordering the builder's arguments would break this lookup.
    ggml_tensor* compact = out->src[0]->src[4];
    ASSERT_NE(compact, nullptr);
    // Two mask rows of capacity + 1 = 5 entries each, so row 1 begins at index 5 with its own
    // count.
    std::vector<int32_t> rows(10);
    ggml_backend_tensor_get(compact, rows.data(), 0, rows.size() * sizeof(int32_t));
    // The count is the full 6 although only four keys fit, which is what sends this row to the
    // full scan.
    EXPECT_EQ(std::vector<int32_t>(rows.begin(), rows.begin() + 5), (std::vector<int32_t>{6, 1, 2, 4, 5}));
    EXPECT_EQ(rows[5], -1);
    // Both rows fall back to every key, so the +inf takes part as it is.
    const AttnShape s{4, 4, 2, 10, 1, 1, 1, 1, 1};
    const std::vector<double> want = vxg_test::reference_attention(
        s, qv, kv, vv,
        [&](int64_t j, int64_t r, int64_t, int64_t) { return double(mask[size_t(r * 10 + j)]); }, nullptr, 1.0);
    for (int d = 0; d < 4; ++d) EXPECT_NEAR(got[size_t(d)], want[size_t(d)], 1e-5);  // as kCases
}

TEST(PreciseAttention, VisionAttentionMatchesReference) {
    // Two batches and three heads with different row and key counts, 5 and 7, so that a swapped
    // axis in the kernel would change the output.
    const AttnShape s{72, 72, 5, 7, 3, 3, 3, 2, 2};
    const std::vector<float> q = vxg_test::seeded_values(size_t(72 * 5 * 3 * 2), 5);
    const std::vector<float> k = vxg_test::seeded_values(size_t(72 * 7 * 3 * 2), 6);
    const std::vector<float> v = vxg_test::seeded_values(size_t(72 * 7 * 3 * 2), 7);
    CpuGraph g;
    // The scale 0.125 is exact in binary, so the float given here and the double given to the
    // reference are equal.
    ggml_tensor* out = vxg_vision_attention_f32(g.ctx(), g.input(GGML_TYPE_F32, 72, 5, 3, 2, q),
                                                g.input(GGML_TYPE_F32, 72, 7, 3, 2, k),
                                                g.input(GGML_TYPE_F32, 72, 7, 3, 2, v), 0.125f);
    // Double sums over dots of 72 and 7 keys: the F32 result's rounding, a few 1e-8.
    EXPECT_LE(vxg_test::max_abs_diff(g.run(out), vxg_test::reference_attention(s, q, k, v, nullptr, nullptr, 0.125)),
              1e-6);
}

TEST(PreciseAttention, BackendVariantPinsItsNodes) {
    // Four rows give the partial and finish nodes; twelve give the chunked form, which also
    // contains views of q and mask that the pinning has to leave alone.
    for (int64_t nq : {4, 12}) {
        const Case c{"", {8, 8, nq, 40, 4, 2, 2, 1, 1}, MaskKind::kCausal, true, GGML_TYPE_F32, 0, 0};
        const Operands o = operands_of(c);
        CpuGraph g;
        ggml_backend_t cpu = g.backend();
        // The scheduler only records which backend each tensor was given. The graph itself is run
        // by g, so the numbers do not depend on it.
        ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 16384, false, false);
        ggml_tensor* q = g.input(GGML_TYPE_F32, 8, nq, 4, 1, o.q);
        ggml_tensor* k = g.input(GGML_TYPE_F32, 8, 40, 2, 1, o.k);
        ggml_tensor* v = g.input(GGML_TYPE_F32, 8, 40, 2, 1, o.v);
        ggml_tensor* mask = g.input(GGML_TYPE_F32, 40, nq, 1, 1, mask_values(mask_of(c), 40, nq));
        ggml_tensor* sinks = g.input(GGML_TYPE_F32, 4, 1, 1, 1, o.sinks);
        // In this variant scale comes before capacity, the reverse of the sparse builder; 0 asks
        // for dense attention.
        ggml_tensor* out = vxg_attention_f32_on_backend(g.ctx(), sched, cpu, q, k, v, mask, sinks, 0.3f, 0);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, out), cpu);
        // An operand must come back without a backend, which shows that the walk stopped at q.
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, q), nullptr);
        const std::vector<double> want = vxg_test::reference_attention(c.s, o.q, o.k, o.v, mask_of(c), &o.sinks, 0.3);
        EXPECT_LE(vxg_test::max_abs_diff(g.run(out), want), 2e-5);  // as kCases
        ggml_backend_sched_free(sched);
    }
}

}  // namespace

// Kinds 1-11 of the fused CPU operator against double transcriptions of their formulas,
// and the records and ids that must end the process instead of reading out of bounds.
// These are CPU operators on either backend type.
#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "testing/child_abort.h"
#include "testing/dsv4_fused_node.h"
#include "testing/graph_test_util.h"

namespace {

using vxg_test::floats_of;
using vxg_test::fused_desc;
using vxg_test::FusedNode;
using vxg_test::ints_of;
using vxg_test::seeded_values;

// Used with a minus sign for masked scores and mask cells, and as the SwiGLU limit that turns
// clamping off.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The allowed error grows with the reference, and abs keeps a band around references near zero.
// With rel 1e-3 and abs 1e-5, a reference of 0.25 may be missed by 2.6e-4. A size mismatch returns
// from this helper before the loop can index past the shorter vector, but the calling test carries
// on.
void expect_near_rel(const std::vector<float>& got, const std::vector<double>& ref, double rel, double abs = 1e-6) {
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], rel * std::fabs(ref[i]) + abs) << i;
}

// Past 20 the exact value exceeds x by less than about 2e-9, so x itself is returned and the
// exponential cannot overflow for large inputs.
double softplus(double x) { return x > 20.0 ? x : std::log(std::exp(x) + 1.0); }

// (cos, sin) pairs of rows x pairs, from angles.
std::vector<float> rotation_table(int64_t rows, int64_t rotated, uint32_t seed) {
    // One angle serves two floats, so rotated must be even. Row r starts at t[r * rotated]:
    // rotation_table(3, 4, seed) draws 6 angles and returns 12 floats, with row 2 starting at
    // t[8].
    const std::vector<float> angle = seeded_values(size_t(rows * rotated / 2), seed, -3.0f, 3.0f);
    std::vector<float> t(size_t(rows * rotated));
    for (size_t i = 0; i < angle.size(); ++i) {
        t[2 * i] = std::cos(angle[i]);
        t[2 * i + 1] = std::sin(angle[i]);
    }
    return t;
}

// Turns only the last `rotated` values of the block at off and leaves the leading ones alone. With
// width 8 and rotated 4 the pairs are elements (4, 5) and (6, 7). The inverse flips the sign of
// the sine, which undoes the forward turn made with the same table row.
void rotate_ref(std::vector<double>& y, int64_t off, int64_t width, int64_t rotated, const float* pairs, bool inverse) {
    for (int64_t p = 0; p < rotated / 2; ++p) {
        double& a = y[size_t(off + width - rotated + 2 * p)];
        double& b = y[size_t(off + width - rotated + 2 * p + 1)];
        // a and b are references into y, so both old values are saved first; otherwise b would be
        // computed from the a that was just overwritten.
        const double c = pairs[2 * p], s = pairs[2 * p + 1], a0 = a, b0 = b;
        a = inverse ? a0 * c + b0 * s : a0 * c - b0 * s;
        b = inverse ? b0 * c - a0 * s : a0 * s + b0 * c;
    }
}

// --- records and ids that end the process: first, before anything else runs ---

struct AbortCase {
    const char* name;
    // The words expect_abort_with is given to look for: the failed condition or the message, so
    // that a process ending for another reason does not pass as this case.
    const char* text;
    std::function<void()> body;
};

// A kind-5 node whose only selection is the given expert of five.
void moe_weights_with_expert(int32_t expert) {
    FusedNode f;
    f.node(GGML_TYPE_F32, 1, 1, 1, 1, {f.f32(seeded_values(5, 1), 5, 1), f.i32({expert}, 1, 1)},
           fused_desc(5, 1, 0, 0, 0, 1.0f));
    f.run();
}

// A kind-11 node gathering one cache row of three after one prefix row.
void kgather_with_id(int32_t id) {
    // The output has two rows, one from the prefix and one gathered. The cache has three, so ids 0
    // to 2 are in range.
    FusedNode f;
    f.node(GGML_TYPE_F16, 4, 1, 2, 1,
           {f.f16(seeded_values(4, 1), 4, 1), f.f16(seeded_values(12, 2), 4, 3), f.i32({id}, 1)}, fused_desc(11, 1));
    f.run();
}

// A kind-2 node of one token writing its key row to the given row of a two-row cache.
void attn_prep_with_dest(int64_t dest, int32_t pos) {
    // The rotation table and the cache have two rows each, and pos picks from the first while dest
    // picks from the second. Either can therefore be put out of range while the other stays valid.
    FusedNode f;
    f.node(GGML_TYPE_F32, 4, 1, 1, 1,
           {f.f32(seeded_values(4, 1), 4, 1, 1), f.f32(seeded_values(4, 2), 4, 1), f.f32(seeded_values(4, 3), 4),
            f.f32(rotation_table(2, 2, 4), 2, 2), f.i32({pos}, 1), f.f16(std::vector<float>(8, 0.0f), 4, 2),
            f.i64({dest}, 1)},
           fused_desc(2, 2, 0, 0, 0, 1e-6f));
    f.run();
}

// A kind-1 node of one entry (window 1, one segment) over one state and one current row.
void compress_with_plan(std::vector<int32_t> plan) {
    // The plan reads {candidate id, cache row, table row} and then, if present, {current row,
    // state row} for one copy. Candidate id 0 is the state row and id 1 the current row. The table
    // has a single row, so the third number must be 0. A plan longer than three numbers makes the
    // record declare one copy.
    FusedNode f;
    const int64_t W = 4;
    f.node(
        GGML_TYPE_F32, 1, 1, 1, 1,
        {f.f32(seeded_values(W, 1), W, 1), f.f32(seeded_values(W, 2), W, 1), f.f32(seeded_values(W, 3), W, 1),
         f.f32(seeded_values(W, 4), W, 1), f.f32(std::vector<float>(W, 1.0f), W), f.f32(rotation_table(1, 2, 5), 2, 1),
         f.i32(plan, int64_t(plan.size())), f.f16(std::vector<float>(2 * W, 0.0f), W, 2)},
        fused_desc(1, 1, 1, 1, 2, 1e-6f, float(plan.size() > 3 ? 1 : 0)));
    f.run();
}

// Calls the operator directly as thread 0 of 1, with d in place of the node's own record, so a
// null or altered record reaches its checks. The node is built from a well-formed kind-7 record,
// which keeps the record under test as the thing that differs.
void run_record(const vxg_dsv4_fused_desc* d) {
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, 4, 1, 1, 1, {f.f32(seeded_values(4, 1), 4)}, fused_desc(7));
    vxg_dsv4_fused_cpu(out, 0, 1, const_cast<vxg_dsv4_fused_desc*>(d));
}

// The bad ids and rows sit just outside their range, one past the end or at -1, so a bound that is
// off by one would be noticed.
const AbortCase kAbortCases[] = {
    {"null record", "d && d->magic == VXG_DSV4_FUSED_MAGIC", [] { run_record(nullptr); }},
    {"bad magic", "d && d->magic == VXG_DSV4_FUSED_MAGIC",
     [] {
         vxg_dsv4_fused_desc d = fused_desc(7);
         // Flips the lowest bit, so the value is certain to differ from the expected one while the
         // rest of the record stays well formed.
         d.magic ^= 1;
         run_record(&d);
     }},
    {"kind 10", "vxg_dsv4_fused_cpu: unknown kind 10",
     [] {
         const vxg_dsv4_fused_desc d = fused_desc(10);
         run_record(&d);
     }},
    {"kind 15", "vxg_dsv4_fused_cpu: unknown kind 15",
     [] {
         const vxg_dsv4_fused_desc d = fused_desc(15);
         run_record(&d);
     }},
    {"kind 0", "vxg_dsv4_fused_cpu: unknown kind 0",
     [] {
         const vxg_dsv4_fused_desc d = fused_desc(0);
         run_record(&d);
     }},
    {"routing weight of expert 5 of 5", "e >= 0 && e < E", [] { moe_weights_with_expert(5); }},
    {"routing weight of expert -1", "e >= 0 && e < E", [] { moe_weights_with_expert(-1); }},
    {"gather of cache row 3 of 3", "id >= 0 && id < cache_rows", [] { kgather_with_id(3); }},
    {"key row to cache row 2 of 2", "dest[t] >= 0 && dest[t] < cache_rows", [] { attn_prep_with_dest(2, 0); }},
    {"rotation row 2 of 2", "z >= 0 && z < rows_of(table, rotated)", [] { attn_prep_with_dest(0, 2); }},
    {"compression candidate past the current rows", "id >= S && id - S < cur_rows",
     [] {
         // With one state row, id 2 means current row 2 - 1 = 1, and only current row 0 exists.
         compress_with_plan({2, 0, 0});
     }},
    {"compression into cache row 2 of 2", "C >= 0 && C < cache_rows",
     [] {
         compress_with_plan({0, 2, 0});
     }},
    {"state copy to row 1 of 1", "b >= 0 && b < state_rows",
     [] {
         compress_with_plan({0, 0, 0, 0, 1});
     }},
    {"plan shorter than its entries", "ggml_nelements(plan) >= pair_base + 2 * E + 2 * n_copies",
     [] {
         // One entry with one candidate needs 1 + 2 = 3 numbers even without copies, and this plan
         // has 2.
         compress_with_plan({0, 0});
     }},
};

// gtest moves only suites whose names end in DeathTest to the front. This one does not, so its
// place at the top of the file is what puts it before the other suites here.
TEST(Dsv4FusedCpuAbort, BadRecordsKindsAndIdsEndTheProcess) {
    for (const AbortCase& a : kAbortCases) {
        SCOPED_TRACE(a.name);
        vxg_test::expect_abort_with(a.body, a.text);
    }
}

// The same helpers with ids inside their tensors compute.
TEST(Dsv4FusedCpuAbort, IdsInsideTheirTensorsCompute) {
    // These calls use the highest valid expert, cache row, destination and position. The test
    // shows only that they return; the values are compared in the tests further down.
    moe_weights_with_expert(4);
    kgather_with_id(2);
    attn_prep_with_dest(1, 1);
    compress_with_plan({1, 1, 0, 0, 0});
}

// --- kind 1: compression ---

TEST(Dsv4FusedCpu, CompressionPoolsNormalisesRotatesAndCopiesState) {
    // A row of n = 16 floats holds both segments side by side, 8 features each. Candidate ids 0 to
    // 2 name state rows and 3 to 6 current rows. The plan is 2 * 2 * 3 = 12 ids, then 2 * 2
    // numbers for the entries' rows, then 2 * 2 for the copies.
    const int64_t W = 8, seg = 2, n = seg * W, S = 3, cur = 4, E = 2, R = 3, P = 4, copies = 2, cache_rows = 5;
    const float eps = 1e-6f;
    std::vector<float> cur_kv = seeded_values(size_t(n * cur), 1), cur_sc = seeded_values(size_t(n * cur), 2, -3, 3);
    std::vector<float> st_kv = seeded_values(size_t(n * S), 3), st_sc = seeded_values(size_t(n * S), 4, -3, 3);
    // Feature 3 scores -inf everywhere, so it pools to 0; feature 5 ties everywhere.
    for (auto* sc : {&cur_sc, &st_sc})
        for (size_t r = 0; r < sc->size() / size_t(n); ++r) {
            (*sc)[r * size_t(n) + 3] = -kInf;
            (*sc)[r * size_t(n) + W + 3] = -kInf;
            (*sc)[r * size_t(n) + 5] = 0.5f;
        }
    // Masks one feature of current row 0 (id 3), which entry 1 names twice in its first segment.
    // The next line masks one of state row 1, used by entry 0 in its second segment. Here other
    // candidates remain, so the pool must drop just the masked ones.
    cur_sc[1] = -kInf;
    st_sc[size_t(n) + W + 6] = -kInf;
    const std::vector<float> norm = seeded_values(size_t(W), 5, 0.5f, 1.5f);
    const std::vector<float> table = rotation_table(3, P, 6);
    // Segment-1 ids, segment-2 ids, (cache row, table row) per entry, copy pairs.
    const std::vector<int32_t> plan = {0,      4, 6,      /**/ 2, 3,      3, /**/ 1, 5, 0, /**/ 6, 2, 4,
                                       /**/ 4, 2, /**/ 1, 0,      /**/ 2, 0, /**/ 3, 2};
    std::vector<float> cache0 = seeded_values(size_t(W * cache_rows), 7);

    FusedNode f;
    ggml_tensor *t_cur_kv = f.f32(cur_kv, n, cur), *t_cur_sc = f.f32(cur_sc, n, cur);
    ggml_tensor *t_st_kv = f.f32(st_kv, n, S), *t_st_sc = f.f32(st_sc, n, S);
    ggml_tensor* t_cache = f.f16(cache0, W, cache_rows);
    f.node(GGML_TYPE_F32, 1, 1, 1, 1,
           {t_cur_kv, t_cur_sc, t_st_kv, t_st_sc, f.f32(norm, W), f.f32(table, P, 3), f.i32(plan, int64_t(plan.size())),
            t_cache},
           fused_desc(1, int32_t(E), int32_t(R), int32_t(seg), int32_t(P), eps, float(copies)));
    // Read back before the run, so it holds the values as rounded to half precision. The plan
    // writes cache rows 4 and 1; rows 0, 2 and 3 must still hold these values afterwards.
    const std::vector<float> cache_before = floats_of(t_cache);
    f.run();

    // Resolves ids against the original vectors, not the tensors after the run. The copies
    // overwrite state rows 0 and 2, which the entries also pool from, so the operator has to
    // finish pooling before it copies.
    auto row = [&](int32_t id, const std::vector<float>& st, const std::vector<float>& cu) {
        return id < S ? &st[size_t(id * n)] : &cu[size_t((id - S) * n)];
    };
    std::vector<double> expect(cache_before.begin(), cache_before.end());
    for (int64_t k = 0; k < E; ++k) {
        std::vector<double> y(static_cast<size_t>(W));
        double sumsq = 0.0;
        for (int64_t l = 0; l < W; ++l) {
            double mx = -INFINITY;
            std::vector<std::pair<double, double>> cands;  // (score, value)
            for (int64_t s = 0; s < seg; ++s)
                for (int64_t j = 0; j < R; ++j) {
                    // Ids are ordered by segment, then entry, then candidate. For s = 1, k = 1, j
                    // = 2 the index is 6 + 3 + 2 = 11, which holds id 4, that is current row 1.
                    const int32_t id = plan[size_t(s * E * R + k * R + j)];
                    cands.push_back({row(id, st_sc, cur_sc)[s * W + l], row(id, st_kv, cur_kv)[s * W + l]});
                    mx = std::max(mx, cands.back().first);
                }
            double num = 0.0, den = 0.0;
            for (const auto& [sc, v] : cands)
                if (sc != -INFINITY) {
                    // Subtracting the maximum keeps each exponential at or below 1. Masked scores
                    // are skipped because, when all candidates are masked, mx is also -inf and the
                    // difference would be NaN; den then stays 0 and the feature becomes 0.
                    num += std::exp(sc - mx) * v;
                    den += std::exp(sc - mx);
                }
            y[size_t(l)] = den > 0.0 ? num / den : 0.0;
            sumsq += y[size_t(l)] * y[size_t(l)];
        }
        // The mean square is taken over the pooled values before the norm weights are applied, and
        // the rotation comes last. Changing that order changes the result.
        const double r = 1.0 / std::sqrt(eps + sumsq / W);
        for (int64_t l = 0; l < W; ++l) y[size_t(l)] *= r * norm[size_t(l)];
        // The row pairs follow the 12 ids: entry 0 reads plan[12] = 4 and plan[13] = 2, so it is
        // turned by table row 2 and stored in cache row 4.
        const int32_t C = plan[size_t(E * R * seg + 2 * k)], Z = plan[size_t(E * R * seg + 2 * k + 1)];
        rotate_ref(y, 0, W, P, &table[size_t(Z * P)], false);
        for (int64_t l = 0; l < W; ++l) expect[size_t(C * W + l)] = y[size_t(l)];
    }
    expect_near_rel(floats_of(t_cache), expect, 1e-3, 1e-5);  // half-precision cache

    std::vector<float> st_kv_want = st_kv, st_sc_want = st_sc;
    for (int64_t i = 0; i < copies; ++i) {
        // The source here is a plain current-row number, without the offset of S that candidate
        // ids carry. The pairs (2, 0) and (3, 2) fill state rows 0 and 2, and state row 1 stays as
        // it was.
        const int32_t a = plan[size_t(E * R * seg + 2 * E + 2 * i)], b = plan[size_t(E * R * seg + 2 * E + 2 * i + 1)];
        std::copy_n(&cur_kv[size_t(a * n)], n, &st_kv_want[size_t(b * n)]);
        std::copy_n(&cur_sc[size_t(a * n)], n, &st_sc_want[size_t(b * n)]);
    }
    EXPECT_EQ(floats_of(t_st_kv), st_kv_want);
    EXPECT_EQ(floats_of(t_st_sc), st_sc_want);
}

// --- kinds 2 and 3: attention input and output ---

TEST(Dsv4FusedCpu, AttentionPreparationNormalisesRotatesAndWritesTheKeyRow) {
    const int64_t D = 8, H = 3, T = 2, P = 4, cache_rows = 6;
    const float eps = 1e-5f;
    const std::vector<float> q = seeded_values(size_t(D * H * T), 11), kv = seeded_values(size_t(D * T), 12);
    const std::vector<float> norm = seeded_values(size_t(D), 13, 0.5f, 1.5f), table = rotation_table(5, P, 14);
    const std::vector<int32_t> pos = {3, 1};
    const std::vector<int64_t> dest = {4, 1};
    FusedNode f;
    // 0.25 is exact in half precision, so the rows that dest does not name can be compared with
    // the same constant.
    ggml_tensor* cache = f.f16(std::vector<float>(size_t(D * cache_rows), 0.25f), D, cache_rows);
    ggml_tensor* out = f.node(
        GGML_TYPE_F32, D, H, T, 1,
        {f.f32(q, D, H, T), f.f32(kv, D, T), f.f32(norm, D), f.f32(table, P, 5), f.i32(pos, T), cache, f.i64(dest, T)},
        fused_desc(2, int32_t(P), 0, 0, 0, eps));
    f.run();
    std::vector<double> want(size_t(D * H * T)), want_cache(size_t(D * cache_rows), 0.25);
    // Queries pass a null w and are only scaled to unit root mean square; the key row also takes
    // the norm weights.
    auto normalise = [&](const float* x, std::vector<double>& y, int64_t off, const float* w) {
        double ss = 0.0;
        for (int64_t i = 0; i < D; ++i) ss += double(x[i]) * x[i];
        const double r = 1.0 / std::sqrt(eps + ss / D);
        for (int64_t i = 0; i < D; ++i) y[size_t(off + i)] = x[i] * r * (w ? w[i] : 1.0f);
    };
    for (int64_t t = 0; t < T; ++t) {
        // One table row per token, chosen by its position, turns all of its query heads and its
        // key row alike.
        const float* pairs = &table[size_t(pos[size_t(t)] * P)];
        for (int64_t h = 0; h < H; ++h) {
            normalise(&q[size_t((t * H + h) * D)], want, (t * H + h) * D, nullptr);
            rotate_ref(want, (t * H + h) * D, D, P, pairs, false);
        }
        normalise(&kv[size_t(t * D)], want_cache, dest[size_t(t)] * D, norm.data());
        rotate_ref(want_cache, dest[size_t(t)] * D, D, P, pairs, false);
    }
    expect_near_rel(floats_of(out), want, 1e-5);
    expect_near_rel(floats_of(cache), want_cache, 1e-3, 1e-5);
}

TEST(Dsv4FusedCpu, AttentionFinishingRotatesBackAndRegroups) {
    const int64_t D = 8, P = 4, G = 2, c = 2, H = G * c, T = 3;
    const std::vector<float> in = seeded_values(size_t(H * D * T), 21), table = rotation_table(4, P, 22);
    const std::vector<int32_t> pos = {2, 0, 3};
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, D, c, T, G, {f.f32(in, H * D, T), f.f32(table, P, 4), f.i32(pos, T)},
                              fused_desc(3, int32_t(P), int32_t(G), int32_t(D)));
    f.run();
    std::vector<double> want(in.size());
    for (int64_t t = 0; t < T; ++t)
        for (int64_t g = 0; g < G; ++g)
            for (int64_t m = 0; m < c; ++m) {
                // The output puts the group outermost, then token, then head within the group,
                // while the input is token first. For g = 1, t = 2, m = 1 the output row is 6 + 4
                // + 1 = 11, taken from head 3 of token 2.
                const int64_t off = (g * (T * c) + t * c + m) * D;
                for (int64_t i = 0; i < D; ++i) want[size_t(off + i)] = in[size_t(t * H * D + (g * c + m) * D + i)];
                rotate_ref(want, off, D, P, &table[size_t(pos[size_t(t)] * P)], true);
            }
    expect_near_rel(floats_of(out), want, 1e-6);
}

// --- kinds 4-8: routing, reduction, SwiGLU, gates ---

std::vector<int32_t> topk_ref(const std::vector<float>& logits, const std::vector<float>& bias, int64_t E, int64_t T,
                              int64_t K) {
    std::vector<int32_t> out;
    for (int64_t t = 0; t < T; ++t) {
        std::vector<int32_t> idx(static_cast<size_t>(E));
        std::iota(idx.begin(), idx.end(), 0);
        auto score = [&](int32_t e) { return std::sqrt(softplus(logits[size_t(t * E + e)])) + bias[size_t(e)]; };
        // The strict comparison with a stable sort leaves equal scores in index order, so the
        // lower expert wins a tie.
        std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) { return score(a) > score(b); });
        // When K exceeds E the last-ranked expert repeats, and with no experts the answer is 0
        // without touching the empty idx.
        for (int64_t k = 0; k < K; ++k) out.push_back(E > 0 ? idx[size_t(std::min(k, E - 1))] : 0);
    }
    return out;
}

TEST(Dsv4FusedCpu, TopKPicksTheBestExpertsAndTiesTakeTheLowerIndex) {
    const int64_t E = 7, T = 3, K = 4;
    std::vector<float> logits = seeded_values(size_t(E * T), 31, -4.0f, 4.0f);
    std::vector<float> bias = seeded_values(size_t(E), 32, -0.2f, 0.2f);
    // Token 0: experts 5 and 2 tie at the top; token 1: experts 1 and 6 tie below a winner.
    logits[5] = logits[2] = 9.0f;
    bias[5] = bias[2];
    logits[size_t(E + 1)] = logits[size_t(E + 6)] = 8.0f;
    bias[6] = bias[1];
    logits[size_t(E + 3)] = 25.0f;  // softplus is linear past 20
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_I32, K, T, 1, 1, {f.f32(logits, E, T), f.f32(bias, E)}, fused_desc(4));
    f.run();
    const std::vector<int32_t> got = ints_of(out);
    EXPECT_EQ(got, topk_ref(logits, bias, E, T, K));
    // Pinned by hand so the tie rule does not rest on the reference alone. A logit of 9 scores
    // about 3.0 before bias, and the other logits of token 0 stay near 2.0 or below, so a bias
    // within 0.2 cannot reorder them.
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 5);
    EXPECT_EQ(got[size_t(K)], 3);
    EXPECT_EQ(got[size_t(K + 1)], 1);
    EXPECT_EQ(got[size_t(K + 2)], 6);
}

TEST(Dsv4FusedCpu, TopKOverOneOrNoExpertSelectsZero) {
    for (const int64_t E : {1, 0}) {
        FusedNode f;
        ggml_tensor* out = f.node(
            GGML_TYPE_I32, 3, 2, 1, 1,
            {f.f32(seeded_values(size_t(2 * E), 33), E, 2), f.f32(seeded_values(size_t(E), 34), E)}, fused_desc(4));
        // Filled with 77 so that the zeros compared below must have been written by the operator.
        std::fill_n(static_cast<int32_t*>(out->data), 6, 77);
        f.run();
        EXPECT_EQ(ints_of(out), std::vector<int32_t>(6, 0)) << E;
    }
}

TEST(Dsv4FusedCpu, RoutingWeightsNormaliseWithAFloorOnTheSum) {
    const int64_t E = 6, K = 3, T = 3;
    std::vector<float> logits = seeded_values(size_t(E * T), 41, -3.0f, 3.0f);
    // Token 1 names expert 1 twice, and its weight counts twice in the sum.
    const std::vector<int32_t> sel = {4, 0, 2, /**/ 1, 1, 5, /**/ 3, 0, 5};
    for (const int32_t e : {3, 0, 5}) logits[size_t(2 * E + e)] = -40.0f;  // token 2: a tiny sum
    for (const int32_t normalise : {0, 1}) {
        SCOPED_TRACE(normalise);
        const float scale = 2.5f;
        FusedNode f;
        ggml_tensor* out = f.node(GGML_TYPE_F32, 1, K, T, 1, {f.f32(logits, E, T), f.i32(sel, K, T)},
                                  fused_desc(5, normalise, 0, 0, 0, scale));
        f.run();
        std::vector<double> want;
        for (int64_t t = 0; t < T; ++t) {
            std::vector<double> w;
            double sum = 0.0;
            for (int64_t j = 0; j < K; ++j) {
                w.push_back(std::sqrt(softplus(logits[size_t(t * E + sel[size_t(t * K + j)])])));
                sum += w.back();
            }
            // The divisor never falls below 2^-14, about 6.1e-5, which avoids 0 / 0 for token 2:
            // in double, exp(-40) + 1 rounds to 1, so its reference weights and their sum are 0.
            for (double v : w) want.push_back((normalise ? v / std::max(sum, std::ldexp(1.0, -14)) : v) * scale);
        }
        const std::vector<float> got = floats_of(out);
        // The wider absolute band covers token 2. Without that rounding a weight is
        // sqrt(exp(-40)), about 2.1e-9, and after the floor and the scale of 2.5 it comes to about
        // 8.4e-5, not 0.
        expect_near_rel(got, want, 1e-5, 2e-4);
        for (float v : got) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(Dsv4FusedCpu, ExpertReductionIsTheWeightedSumPlusTheAddend) {
    for (const int64_t K : {3, 0}) {
        const int64_t D = 5, T = 2;
        const std::vector<float> outs = seeded_values(size_t(D * K * T), 51), w = seeded_values(size_t(K * T), 52);
        const std::vector<float> add = seeded_values(size_t(D * T), 53);
        FusedNode f;
        ggml_tensor* out =
            f.node(GGML_TYPE_F32, D, T, 1, 1, {f.f32(outs, D, K, T), f.f32(w, K, T), f.f32(add, D, T)}, fused_desc(6));
        f.run();
        std::vector<double> want(size_t(D * T));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t e = 0; e < D; ++e) {
                // Starting from the addend means that K = 0 must give back the addend unchanged.
                double acc = add[size_t(t * D + e)];
                for (int64_t j = 0; j < K; ++j) acc += double(outs[size_t((t * K + j) * D + e)]) * w[size_t(t * K + j)];
                want[size_t(t * D + e)] = acc;
            }
        expect_near_rel(floats_of(out), want, 1e-5);
    }
}

TEST(Dsv4FusedCpu, ClampedSwigluAndItsUnclampedForm) {
    const std::vector<float> gate = seeded_values(40, 61, -6.0f, 6.0f), up = seeded_values(40, 62, -6.0f, 6.0f);
    for (const float limit : {2.0f, kInf}) {
        SCOPED_TRACE(limit);
        FusedNode f;
        ggml_tensor* out =
            f.node(GGML_TYPE_F32, 8, 5, 1, 1, {f.f32(gate, 8, 5), f.f32(up, 8, 5)}, fused_desc(7, 0, 0, 0, 0, limit));
        f.run();
        std::vector<double> want;
        for (size_t i = 0; i < gate.size(); ++i) {
            // The gate is limited from above only, the up value on both sides. With limit 2, a
            // gate of -5 stays -5 while an up value of -5 becomes -2. An infinite limit changes
            // neither.
            const double g = std::min(double(gate[i]), double(limit));
            const double u = std::clamp(double(up[i]), -double(limit), double(limit));
            want.push_back(u * g / (1.0 + std::exp(-g)));
        }
        expect_near_rel(floats_of(out), want, 1e-5);
    }
}

TEST(Dsv4FusedCpu, HyperConnectionGates) {
    const int64_t N = 8, T = 3, stride = 24;
    const float eps = 1e-2f;
    const std::vector<float> mixes = seeded_values(size_t(stride * T), 71, -3.0f, 3.0f);
    const std::vector<float> scale = {0.8f, 1.7f, 5.0f}, base = seeded_values(24, 72);
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, N, T, 1, 1, {f.f32(mixes, stride, T), f.f32(scale, 3), f.f32(base, 24)},
                              fused_desc(8, 0, 0, 0, 0, eps));
    f.run();
    std::vector<double> want;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t j = 0; j < N; ++j) {
            // Each token's row is 24 wide but only its first 8 values are used. The first half
            // takes scale[0] and the second scale[1]; scale[2] is a distinct 5.0, so using it by
            // mistake would show.
            const double z = double(mixes[size_t(t * stride + j)]) * scale[j < N / 2 ? 0 : 1] + base[size_t(j)];
            const double sig = 1.0 / (1.0 + std::exp(-z));
            want.push_back(j < N / 2 ? sig + eps : 2.0 * sig);
        }
    expect_near_rel(floats_of(out), want, 1e-5);
}

// --- kinds 9 and 11: top-k mask and key gather ---

TEST(Dsv4FusedCpu, TopKMaskKeepsThePrefixAndTheSelections) {
    const int64_t W = 10, rows = 3, K = 3, C = 4;
    const std::vector<float> base = seeded_values(size_t(W * rows), 81);
    const std::vector<int32_t> sel = {0, 5, -1, /**/ 6, 6, 2, /**/ -3, 9, 1};
    FusedNode f;
    ggml_tensor* tb = f.f16(base, W, rows);
    ggml_tensor* out = f.node(GGML_TYPE_F16, W, rows, 1, 1, {tb, f.i32(sel, K, rows)}, fused_desc(9, int32_t(C)));
    f.run();
    const std::vector<float> b = floats_of(tb);
    std::vector<float> want(size_t(W * rows), -kInf);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < C; ++c) want[size_t(r * W + c)] = b[size_t(r * W + c)];
        for (int64_t j = 0; j < K; ++j) {
            const int64_t s = sel[size_t(r * K + j)];
            // Selection s stands for column C + s, and those below 0 or past the row are ignored.
            // Row 1 selects 6, 6 and 2: column 10 is outside the width of 10, so only column 6 is
            // opened beyond the prefix.
            if (s >= 0 && C + s < W) want[size_t(r * W + C + s)] = b[size_t(r * W + C + s)];
        }
    }
    EXPECT_EQ(floats_of(out), want);
}

TEST(Dsv4FusedCpu, KeyGatherTakesThePrefixThenTheNamedCacheRows) {
    // The prefix tensor has one row more than C, so taking all of it would be noticed, and cache
    // row 4 is named twice to show that repeats are kept in order.
    const int64_t n = 6, C = 2, pre_rows = 3, cache_rows = 5;
    const std::vector<int32_t> ids = {4, 0, 4};
    FusedNode f;
    ggml_tensor* pre = f.f16(seeded_values(size_t(n * pre_rows), 91), n, pre_rows);
    ggml_tensor* cache = f.f16(seeded_values(size_t(n * cache_rows), 92), n, cache_rows);
    ggml_tensor* out = f.node(GGML_TYPE_F16, n, 1, C + 3, 1, {pre, cache, f.i32(ids, 3)}, fused_desc(11, int32_t(C)));
    f.run();
    // Both sources are read back in their half-precision form, so a plain copy must match exactly.
    const std::vector<float> p = floats_of(pre), k = floats_of(cache);
    std::vector<float> want(p.begin(), p.begin() + C * n);
    for (int32_t id : ids) want.insert(want.end(), k.begin() + id * n, k.begin() + (id + 1) * n);
    EXPECT_EQ(floats_of(out), want);
}

// Only thread 0 computes kinds 1-11: a second thread's call changes nothing.
TEST(Dsv4FusedCpu, OtherThreadsLeaveKindsOneToElevenAlone) {
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, 4, 1, 1, 1, {f.f32(seeded_values(4, 1), 4), f.f32(seeded_values(4, 2), 4)},
                              fused_desc(7, 0, 0, 0, 0, kInf));
    // A known fill, so any write made by the call for thread 1 would show in the comparison.
    std::fill_n(static_cast<float*>(out->data), 4, 3.0f);
    vxg_dsv4_fused_desc d = fused_desc(7, 0, 0, 0, 0, kInf);
    vxg_dsv4_fused_cpu(out, 1, 2, &d);
    EXPECT_EQ(floats_of(out), std::vector<float>(4, 3.0f));
    d.kind = 10;
    vxg_dsv4_fused_cpu(out, 1, 2, &d);  // an unknown kind is thread 0's to report
}

}  // namespace

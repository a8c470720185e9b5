#include "deepseek/dsv4_comp_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "testing/dsv4_record_builder.h"

namespace vxg_dsv4 {
namespace {

constexpr int64_t kPad = -1000000;  // what a pad-row id stands for in the simulator

struct plan_shape {
    const char* name;
    int64_t ratio;
    bool overlap;
    int64_t ring_extra;  // ring = draft_block + ring_extra
};

// V4 "csa" and "hca", V4.1 "csa" and "hca".
const plan_shape kShapes[] = {
    {"v4 csa", 4, true, 8},
    {"v4 hca", 128, false, 128},
    {"v41 csa", 2, false, 2},
    {"v41 hca", 1, false, 1},
};

// Plays one sequence through the plans chunk by chunk, keeping for every ring slot the
// position whose state row it holds, and checks every completed block against the
// positions it must read. After each chunk the sequence may be cut back (a rewind) by
// up to max_rewind positions.
struct ring_simulator {
    plan_shape shape;
    int64_t ring;
    int64_t capacity = 4096;
    std::vector<int64_t> slot_pos;
    std::vector<int64_t> written;  // compressed rows in the order they were written
    std::string trace;

    ring_simulator(const plan_shape& s, int64_t draft_block)
        : shape(s), ring(draft_block + s.ring_extra), slot_pos(size_t(ring), -1) {}

    int64_t resolve(int64_t id, int64_t p0, int64_t nt) const {
        if (id == ring) return kPad;
        if (id >= 0 && id < ring) return slot_pos[size_t(id)];
        const int64_t pos = p0 + id - ring - 1;
        return pos < p0 + nt ? pos : -2;
    }

    int64_t expect_pos(int64_t q) const { return q < 0 ? kPad : q; }

    // Runs one chunk; returns false (with a gtest failure) on the first mismatch.
    bool run(int64_t p0, int64_t nt) {
        const comp_plan p = build_comp_plan(p0, nt, shape.ratio, shape.overlap, ring, capacity, 0);
        const std::string where = trace + " chunk p0=" + std::to_string(p0) + " nt=" + std::to_string(nt);
        const int64_t r = shape.ratio;
        EXPECT_EQ(p.state_pos.size(), size_t(nt)) << where;
        for (int64_t i = 0; i < nt; ++i) {
            EXPECT_EQ(p.state_pos[size_t(i)], (p0 + i) % r) << where;
            EXPECT_EQ(p.visible[size_t(i)], (p0 + i + 1) / r) << where;
        }
        int64_t completed = 0;
        for (int64_t i = 0; i < nt; ++i) completed += (p0 + i + 1) % r == 0;
        const size_t per_block = size_t(shape.overlap ? 2 * r : r);
        if (completed == 0 && r == 4 && nt > 0) {
            // The placeholder: the spare row, position 0, the first own row repeated.
            EXPECT_EQ(p.write_idxs, std::vector<int64_t>{capacity - 1}) << where;
            EXPECT_EQ(p.write_pos, std::vector<int32_t>{0}) << where;
            EXPECT_EQ(p.read_idxs, std::vector<int32_t>(per_block, int32_t(ring + 1))) << where;
        } else {
            if (p.write_idxs.size() != size_t(completed) || p.read_idxs.size() != per_block * size_t(completed)) {
                ADD_FAILURE() << where << ": block counts";
                return false;
            }
            int64_t b = 0;
            for (int64_t i = 0; i < nt; ++i) {
                const int64_t e = p0 + i;
                if ((e + 1) % r != 0) continue;
                EXPECT_EQ(p.write_idxs[size_t(b)], e / r) << where;
                EXPECT_EQ(p.write_pos[size_t(b)], e + 1 - r) << where;
                for (int64_t j = 0; j < r; ++j) {
                    const size_t own = size_t(shape.overlap ? completed * r + b * r + j : b * r + j);
                    const int64_t got = resolve(p.read_idxs[own], p0, nt);
                    if (got != expect_pos(e - r + 1 + j)) {
                        ADD_FAILURE() << where << ": block ending at " << e << " reads " << got << " for "
                                      << e - r + 1 + j;
                        return false;
                    }
                    if (shape.overlap) {
                        const int64_t prev = resolve(p.read_idxs[size_t(b * r + j)], p0, nt);
                        if (prev != expect_pos(e - 2 * r + 1 + j)) {
                            ADD_FAILURE() << where << ": block ending at " << e << " reads " << prev << " for earlier "
                                          << e - 2 * r + 1 + j;
                            return false;
                        }
                    }
                }
                written.push_back(e / r);
                ++b;
            }
        }
        // Persisted rows: one per touched slot, ascending, each the latest of the chunk.
        EXPECT_EQ(p.persist_src.size(), p.persist_dst.size()) << where;
        EXPECT_EQ(p.persist_dst.size(), size_t(std::min(nt, ring))) << where;
        for (size_t k = 0; k < p.persist_dst.size(); ++k) {
            const int64_t s = p.persist_dst[k], pos = p0 + p.persist_src[k];
            if (k > 0) EXPECT_LT(p.persist_dst[k - 1], s) << where;
            EXPECT_EQ(pos % ring, s) << where;
            EXPECT_GT(pos + ring, p0 + nt - 1) << where << ": slot " << s << " is not given its latest row";
            slot_pos[size_t(s)] = pos;
        }
        return !::testing::Test::HasFailure();
    }
};

TEST(Dsv4CompPlan, RandomChunkingsReadExactlyEachBlocksPositionsAndWriteTheSameRows) {
    std::mt19937 rng(7);
    for (const plan_shape& shape : kShapes) {
        for (int64_t draft_block : {0, 5}) {
            const int64_t n = shape.ratio == 128 ? 700 : 90;
            for (int trial = 0; trial < 12; ++trial) {
                ring_simulator sim(shape, draft_block);
                sim.trace =
                    std::string(shape.name) + " D=" + std::to_string(draft_block) + " trial " + std::to_string(trial);
                const int64_t longest = std::vector<int64_t>{1, 3, 17, 300}[size_t(trial % 4)];
                for (int64_t p0 = 0; p0 < n;) {
                    const int64_t nt = std::min<int64_t>(n - p0, 1 + int64_t(rng() % uint32_t(longest)));
                    ASSERT_TRUE(sim.run(p0, nt));
                    p0 += nt;
                }
                std::vector<int64_t> rows;
                for (int64_t j = 0; j < n / shape.ratio; ++j) rows.push_back(j);
                EXPECT_EQ(sim.written, rows) << sim.trace;
            }
        }
    }
}

// With a drafter, the sequence is cut back after a chunk by as much as a rejected draft
// discards (up to draft_block + 1 positions); the rings must still hold what the next
// blocks read. One position more is not safe.
TEST(Dsv4CompPlan, RingsHoldEveryBlockAfterCutsOfUpToDraftBlockPlusOne) {
    std::mt19937 rng(11);
    const int64_t D = 4;
    for (const plan_shape& shape : kShapes) {
        const int64_t n = shape.ratio == 128 ? 600 : 120;
        for (int trial = 0; trial < 12; ++trial) {
            ring_simulator sim(shape, D);
            sim.trace = std::string(shape.name) + " rewinding trial " + std::to_string(trial);
            for (int64_t p0 = 0; p0 < n;) {
                const int64_t nt = std::min<int64_t>(n - p0, 1 + int64_t(rng() % (trial % 2 ? 3u : 40u)));
                ASSERT_TRUE(sim.run(p0, nt));
                const int64_t cut = std::min<int64_t>(p0 + nt, int64_t(rng() % uint32_t(D + 2)));
                p0 += nt - (cut < nt ? cut : 0);
            }
        }
    }
    // A cut of draft_block + 2 right after a ring's worth of single steps loses a row
    // the next block of a compressed layer reads.
    for (const plan_shape& shape : kShapes) {
        if (shape.ratio < 2) continue;
        ring_simulator sim(shape, D);
        const int64_t r = shape.ratio;
        // Step so that after the cut the next token ends a block, which then reads back
        // r - 1 (with overlap 2r - 1) positions from the ring.
        const int64_t n_after_cut = 3 * r - 1;
        const int64_t upto = n_after_cut + D + 2 - 1;
        for (int64_t p = 0; p <= upto; ++p) ASSERT_TRUE(sim.run(p, 1));
        const int64_t first_read = n_after_cut - (shape.overlap ? 2 * r : r) + 1;
        bool lost = false;
        for (int64_t q = std::max<int64_t>(first_read, 0); q < n_after_cut; ++q)
            lost |= sim.slot_pos[size_t(q % sim.ring)] != q;
        EXPECT_TRUE(lost) << shape.name;
    }
}

TEST(Dsv4CompPlan, EdgeRows) {
    struct row {
        const char* what;
        int64_t p0, nt, ratio;
        bool overlap;
        int64_t ring, capacity, min_rows;
        size_t reads, writes;
        int64_t n_comp;
    };
    const row rows[] = {
        {"nt 0", 5, 0, 4, true, 8, 4096, 300, 0, 0, 512},
        {"nt 0, capacity below the power of two", 5, 0, 4, true, 8, 300, 1000, 0, 0, 300},
        {"decode without a completed block: placeholder", 9, 1, 4, true, 8, 1024, 0, 8, 1, 256},
        {"decode completing a block", 11, 1, 4, true, 8, 1024, 0, 8, 1, 256},
        {"ratio 1: every token writes", 3, 5, 1, false, 1, 512, 0, 5, 5, 256},
        {"ratio 128 without a block: no placeholder", 0, 10, 128, false, 128, 512, 0, 0, 0, 256},
        {"visible rows above the capacity", 0, 2048, 2, false, 2, 512, 0, 2048, 1024, 512},
    };
    for (const row& r : rows) {
        const comp_plan p = build_comp_plan(r.p0, r.nt, r.ratio, r.overlap, r.ring, r.capacity, r.min_rows);
        EXPECT_EQ(p.read_idxs.size(), r.reads) << r.what;
        EXPECT_EQ(p.write_idxs.size(), r.writes) << r.what;
        EXPECT_EQ(p.n_comp, r.n_comp) << r.what;
        if (r.nt == 0) {
            EXPECT_TRUE(p.state_pos.empty() && p.persist_src.empty() && p.persist_dst.empty() && p.visible.empty())
                << r.what;
        }
    }
    // Placeholder of the decode row: the spare last row, all eight ids the token's own.
    const comp_plan d = build_comp_plan(9, 1, 4, true, 8, 1024, 0);
    EXPECT_EQ(d.write_idxs, std::vector<int64_t>{1023});
    EXPECT_EQ(d.read_idxs, std::vector<int32_t>(8, 9));
    // Ratio 1 writes the positions and reads each token's own row.
    const comp_plan one = build_comp_plan(3, 5, 1, false, 1, 512, 0);
    EXPECT_EQ(one.write_idxs, (std::vector<int64_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(one.read_idxs, (std::vector<int32_t>{2, 3, 4, 5, 6}));
    // The first V4 block reads four pad ids for its earlier block.
    const comp_plan first = build_comp_plan(0, 4, 4, true, 8, 1024, 0);
    EXPECT_EQ(first.read_idxs, (std::vector<int32_t>{8, 8, 8, 8, 9, 10, 11, 12}));
}

TEST(Dsv4CompPlan, EqualCountsGiveEqualShapesWhateverThePosition) {
    const comp_plan a = build_comp_plan(64, 16, 4, true, 8, 1024, 0);
    const comp_plan b = build_comp_plan(1000, 16, 4, true, 8, 1024, 0);
    EXPECT_EQ(a.persist_src.size(), b.persist_src.size());
    EXPECT_EQ(a.read_idxs.size(), b.read_idxs.size());
    EXPECT_EQ(a.write_idxs.size(), b.write_idxs.size());
    EXPECT_EQ(a.n_comp, b.n_comp);
    EXPECT_NE(a.write_idxs, b.write_idxs);
}

template <class T>
std::vector<T> read_back(ggml_tensor* t) {
    std::vector<T> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Inputs created on the test device, filled, and read back against the plan.
TEST(Dsv4CompPlan, InputsCarryThePlanSeparateOrPacked) {
    ggml_backend_dev_t dev = vxg_test::dsv4_test_device();
    ASSERT_NE(dev, nullptr);
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    const int64_t nt = 6;
    const comp_plan p = build_comp_plan(13, nt, 4, true, 8, 1024, 0);
    for (bool packed : {false, true}) {
        ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        const plan_inputs in = create_plan_inputs(ctx, p, nt, "csa", 1, packed, nullptr, nullptr);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        ASSERT_NE(buf, nullptr);
        fill_plan_inputs(in, p);
        EXPECT_STREQ(ggml_get_name(in.state_pos), "inp_csa_state_pos.1");
        EXPECT_STREQ(ggml_get_name(in.mask), "inp_csa_mask.1");
        EXPECT_EQ(in.n_comp, p.n_comp);
        EXPECT_EQ(read_back<int32_t>(in.state_pos), p.state_pos);
        EXPECT_TRUE(in.state_pos->flags & GGML_TENSOR_FLAG_INPUT);
        if (packed) {
            EXPECT_EQ(in.read_idxs, nullptr);
            EXPECT_STREQ(ggml_get_name(in.comp_meta), "inp_csa_comp_meta.1");
            std::vector<int32_t> want(p.read_idxs);
            for (size_t b = 0; b < p.write_idxs.size(); ++b) {
                want.push_back(int32_t(p.write_idxs[b]));
                want.push_back(p.write_pos[b]);
            }
            for (size_t r = 0; r < p.persist_src.size(); ++r) {
                want.push_back(p.persist_src[r]);
                want.push_back(int32_t(p.persist_dst[r]));
            }
            EXPECT_EQ(read_back<int32_t>(in.comp_meta), want);
        } else {
            EXPECT_EQ(in.comp_meta, nullptr);
            EXPECT_STREQ(ggml_get_name(in.write_idxs), "inp_csa_write_idxs.1");
            EXPECT_STREQ(ggml_get_name(in.persist_dst), "inp_csa_persist_dst.1");
            EXPECT_EQ(read_back<int32_t>(in.read_idxs), p.read_idxs);
            EXPECT_EQ(read_back<int64_t>(in.write_idxs), p.write_idxs);
            EXPECT_EQ(read_back<int32_t>(in.write_pos), p.write_pos);
            EXPECT_EQ(read_back<int32_t>(in.persist_src), p.persist_src);
            EXPECT_EQ(read_back<int64_t>(in.persist_dst), p.persist_dst);
        }
        const std::vector<ggml_fp16_t> mask = read_back<ggml_fp16_t>(in.mask);
        for (int64_t t = 0; t < nt; ++t)
            for (int64_t j = 0; j < p.n_comp; ++j) {
                const float v = ggml_fp16_to_fp32(mask[size_t(t * p.n_comp + j)]);
                const bool open = j < (13 + t + 1) / 4;
                EXPECT_EQ(v, open ? 0.0f : -INFINITY) << "token " << t << " row " << j;
            }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    // A plan without completed blocks has no block inputs; packed metadata keeps one slot.
    const comp_plan none = build_comp_plan(0, 3, 128, false, 128, 512, 0);
    ggml_init_params ip{ggml_tensor_overhead() * 16, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const plan_inputs sep = create_plan_inputs(ctx, none, 3, "hca", 0, false, nullptr, nullptr);
    EXPECT_EQ(sep.read_idxs, nullptr);
    EXPECT_EQ(sep.write_idxs, nullptr);
    const plan_inputs pk =
        create_plan_inputs(ctx, build_comp_plan(0, 0, 128, false, 128, 512, 0), 0, "hca", 0, true, nullptr, nullptr);
    EXPECT_EQ(ggml_nelements(pk.comp_meta), 1);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

}  // namespace
}  // namespace vxg_dsv4

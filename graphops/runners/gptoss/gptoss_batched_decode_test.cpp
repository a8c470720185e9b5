// Batched decode of a tiny random model: a batch at mixed positions against separate
// single-sequence decodes, the arena (the CPU standing in for backend type 3) against the
// window path, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gptoss/gptoss_batched_arena.h"
#include "runners/gptoss/gptoss_batched_decode.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gptoss_model.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::GptOssModel;
using vxg_test::GptOssSpec;
using vxg_test::moe_max_rel_diff;

// Checks the batched decode against other decode paths and checks its error messages. A Batch owns
// random host caches with a prior history, args turns it and a model into call arguments, and
// batched sends them through the exported entry point. A copied Batch starts with equal contents
// in separate buffers, so two paths can run side by side on the same history. Results are compared
// as logits, tokens and, once synced to the host, cache rows. The arena comparison runs in a child
// process and reports through its exit status.
std::string last() { return VXGgml_GetLastError(); }

// Host key/value caches of n sequences, rows before each position filled at random (the
// history each sequence already has).
struct Batch {
    int n = 0;
    // rows is a cache's length and pos the row the next decode writes, so pos rows of history
    // precede it. pos may not exceed rows, or the fill would run past a head's block.
    std::vector<int> rows, pos;
    std::vector<std::vector<uint8_t>> k, v;  // layer * n + sequence
    std::vector<void*> kp, vp;

    Batch(const GptOssModel& m, std::vector<int> positions, std::vector<int> cache_rows, unsigned seed)
        : n(int(positions.size())), rows(std::move(cache_rows)), pos(std::move(positions)) {
        const GptOssSpec& s = m.spec();
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int l = 0; l < s.layers; ++l)
            for (int q = 0; q < n; ++q)
                for (auto* c : {&k, &v}) {
                    // The layout is head, then row, then head_dim, with the full cache length per
                    // head: for 8 rows and head_dim 4, head 1 row 2 starts at (1 * 8 + 2) * 4 =
                    // 40. Rows from pos on stay zero, and a position of -1 fills nothing.
                    std::vector<float> f(size_t(s.kv_heads) * rows[size_t(q)] * s.head_dim, 0.0f);
                    for (int h = 0; h < s.kv_heads; ++h)
                        for (int r = 0; r < pos[size_t(q)]; ++r)
                            for (int d = 0; d < s.head_dim; ++d)
                                f[(size_t(h) * rows[size_t(q)] + r) * s.head_dim + d] = u(rng);
                    c->emplace_back(f.size() * sizeof(float));
                    std::memcpy(c->back().data(), f.data(), c->back().size());
                }
        for (size_t i = 0; i < k.size(); ++i) {
            kp.push_back(k[i].data());
            vp.push_back(v[i].data());
        }
    }
    // Written out because a default copy would keep pointers to the other batch's buffers, and
    // both would then decode into the same caches.
    Batch(const Batch& o) : n(o.n), rows(o.rows), pos(o.pos), k(o.k), v(o.v) {
        for (size_t i = 0; i < k.size(); ++i) {
            kp.push_back(k[i].data());
            vp.push_back(v[i].data());
        }
    }
    // The windows and arena slots of the buffers go before the buffers.
    ~Batch() {
        for (size_t i = 0; i < kp.size(); ++i) VXGgml_GptOssInvalidateKvCache(kp[i], vp[i]);
    }
    // Call this after a decode and after host_rows_diff, which takes pos as the row just written.
    void advance() {
        for (int& p : pos) ++p;
    }
    // Rows the device holds go back into the host buffers.
    void to_host() {
        // i % n recovers the sequence from the layer-major index: with 3 sequences, cache 4 is
        // layer 1 of sequence 1.
        for (size_t i = 0; i < kp.size(); ++i)
            VXGgml_GptOssSyncKvCacheToHost(kp[i], vp[i], rows[i % size_t(n)], rows[i % size_t(n)]);
    }
};

// The result holds pointers into m, b, x and logits, so these must outlive the call that uses it.
// The initializer follows the field order of BatchedArgs.
vxg_gptoss::BatchedArgs args(GptOssModel& m, Batch& b, const std::vector<float>& x, std::vector<float>& logits,
                             int* tokens) {
    const GptOssSpec& s = m.spec();
    // Sized before its pointer is taken, and zeroed so that values from an earlier step can't pass
    // for new ones.
    logits.assign(size_t(b.n) * s.vocab, 0.0f);
    return {m.records().data(), s.layers, b.n, x.data(), b.kp.data(), b.vp.data(), b.rows.data(), b.pos.data(),
            logits.data(), s.vocab, m.lm_head().data(), 0, s.hidden, s.vocab,
            int64_t(m.lm_head().size() * sizeof(float)), m.final_norm().data(), tokens, 1};
}

// Goes through the exported function rather than straight to a decode path, so the argument checks
// are tested too. It returns 1 on success and 0 on refusal.
int batched(GptOssModel& m, Batch& b, const std::vector<float>& x, std::vector<float>& logits, int* tokens = nullptr) {
    const auto a = args(m, b, x, logits, tokens);
    return VXGgml_GptOssModelDecodeBatched(a.layers, a.n_layers, a.n_seqs, const_cast<void*>(a.hidden), b.kp.data(),
                                           b.vp.data(), a.cache_rows, a.positions, a.logits, a.vocab, a.lm_head,
                                           a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes,
                                           a.final_norm, a.out_tokens, a.want_logits);
}

// The largest difference of the host rows 0 .. pos of every sequence's caches.
double host_rows_diff(const GptOssModel& m, const Batch& a, const Batch& b) {
    // Reads host buffers only, so rows still held by the device must be synced first.
    const GptOssSpec& s = m.spec();
    double worst = 0;
    for (size_t i = 0; i < a.k.size(); ++i) {
        const int q = int(i % size_t(a.n)), rows = a.rows[size_t(q)];
        for (const auto* c : {&a.k, &a.v}) {
            const auto& other = c == &a.k ? b.k[i] : b.v[i];
            const float* x = reinterpret_cast<const float*>((*c)[i].data());
            const float* y = reinterpret_cast<const float*>(other.data());
            for (int h = 0; h < s.kv_heads; ++h)
                for (int r = 0; r <= a.pos[size_t(q)] && r < rows; ++r)
                    for (int d = 0; d < s.head_dim; ++d) {
                        const size_t j = (size_t(h) * rows + r) * s.head_dim + d;
                        worst = std::max(worst, double(std::abs(x[j] - y[j])));
                    }
        }
    }
    return worst;
}

std::vector<float> slice(const std::vector<float>& v, int row, int width) {
    return std::vector<float>(v.begin() + size_t(row) * width, v.begin() + size_t(row + 1) * width);
}

// Fresh processes first: a child must fork before this process has a backend.
int in_standin_child(const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        return body();
    });
}

TEST(GptOssBatchedArena, EqualsTheWindowPathIncludingAfterWriteBack) {
    const int status = in_standin_child([] {
        GptOssSpec spec;
        spec.expert_type = 0;
        GptOssModel m(spec);
        // Three sequences on four slots: the idle one writes into the spare region.
        Batch arena(m, {3, 7, 1}, {64, 40, 64}, 5), window(arena);
        std::vector<float> la, lw;
        // Codes from 10 to 53 carry the step in their last digit: 32 is a logits mismatch at step
        // 2.
        for (int step = 0; step < 4; ++step) {
            const auto x = m.inputs(3, 30 + unsigned(step));
            int tokens[3] = {-1, -1, -1};
            if (batched(m, arena, x, la, tokens) != 1) return 10 + step;
            // window has its own host buffers, so this path builds its history independently of
            // what the arena holds.
            if (vxg_gptoss::gob_decode_batched_window(args(m, window, x, lw, nullptr)) != 1) return 20 + step;
            // F32 throughout, another graph: sums of 64 in another order over two layers.
            if (moe_max_rel_diff(la, vxg_test::widened(lw)) > 1e-4) return 30 + step;
            int want[3];
            vxg_gptoss::gob_argmax_rows(la.data(), 3, spec.vocab, want);
            if (std::memcmp(tokens, want, sizeof(want)) != 0) return 40 + step;
            // e refers to the live pool entry, so checks later in this step see what the sync and
            // the reset changed. Three sequences get 4 slots, and positions of at most 10 still
            // get a capacity of 1024.
            const auto& e = vxg_gptoss::g_gob_pools[0].entries[0];
            if (!e.valid || e.n_slots != 4 || e.capacity != 1024) return 50 + step;
            if (step == 1) {
                // A sync of one sequence writes its slot back and frees it.
                if (VXGgml_GptOssSyncKvCacheToHost(arena.kp[1], arena.vp[1], 40, 40) != 0) return 60;
                // One of three used slots is released, leaving 2, although only layer 0's cache
                // pair was named. The next step must then decode sequence 1 from the rows written
                // back to the host.
                if (e.slots[0].in_use + e.slots[1].in_use + e.slots[2].in_use + e.slots[3].in_use != 2) return 61;
            }
            if (step == 2) {
                // The reset is expected to write the arena's rows back and drop the entry, while
                // the window path needs an explicit sync. Step 3 then starts from the host rows
                // and has to end with a valid entry again.
                VXGgml_GptOssResetBatchedDecodeCache();
                window.to_host();
                if (e.valid || !vxg_gptoss::g_gob_registries[0].empty()) return 62;
                // F32 rows up to ~4 after sums of 64: <= 64 * 6e-8 * 4 each, layer 0's
                // difference carried into layer 1's.
                if (host_rows_diff(m, arena, window) > 1e-4) return 63;
            }
            arena.advance();
            window.advance();
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(GptOssBatchedArena, CapacityGrowsAndTheSpareRegionMustHoldEveryIdleSlot) {
    struct Case {
        int64_t rows, old, capacity;
    };
    // With no old capacity, 1500 rows round up to 2048. An old capacity is doubled even when it
    // would have been enough: 10 rows with an old 1024 give 2048.
    for (const Case& c : {Case{1, 0, 1024}, Case{1500, 0, 2048}, Case{2049, 2048, 4096}, Case{10, 1024, 2048}})
        EXPECT_EQ(vxg_gptoss::gob_arena_capacity(c.rows, c.old), c.capacity) << c.rows << " " << c.old;
    // Equal arguments fit, so the bound is inclusive.
    EXPECT_TRUE(vxg_gptoss::gob_spare_region_fits(1024, 1024));
    EXPECT_FALSE(vxg_gptoss::gob_spare_region_fits(2048, 1024));
}

class GptOssBatchedDecode : public vxg_test::BackendTest {};

TEST_F(GptOssBatchedDecode, BatchEqualsSeparateSingleSequenceDecodes) {
    GptOssSpec spec;
    spec.expert_type = 0;
    GptOssModel m(spec);
    // Layer 0 slides over 3 positions: sequence 1 is past it.
    Batch b(m, {0, 5, 2}, {64, 16, 8}, 3), single(b);
    // The longest sequence needs 6 rows, so the third cache with 8 still suffices. Sequence 0
    // decodes with no history at all.
    const auto x = m.inputs(3, 9);
    std::vector<float> logits, one;
    // -1 is no valid token, so an entry left unwritten fails the comparison below.
    int tokens[3] = {-1, -1, -1};
    ASSERT_EQ(batched(m, b, x, logits, tokens), 1) << last();
    int want[3];
    vxg_gptoss::gob_argmax_rows(logits.data(), 3, spec.vocab, want);
    for (int s = 0; s < 3; ++s) {
        // A fresh copy of the records is pointed at one sequence's caches: layer 1 of sequence 2
        // uses entry 1 * 3 + 2 = 5.
        auto r = m.records();
        for (int l = 0; l < spec.layers; ++l) {
            r[size_t(l)].k_cache = single.kp[size_t(l * 3 + s)];
            r[size_t(l)].v_cache = single.vp[size_t(l * 3 + s)];
            r[size_t(l)].cache_rows = single.rows[size_t(s)];
        }
        ASSERT_EQ(m.decode(r, slice(x, s, spec.hidden), single.pos[size_t(s)], one), 1) << last();
        // F32 throughout: sums of 64 in another order over two layers, ~1e-6.
        EXPECT_LT(moe_max_rel_diff(slice(logits, s, spec.vocab), vxg_test::widened(one)), 1e-4) << "sequence " << s;
        EXPECT_EQ(tokens[s], want[s]);
    }
    // Neither batch has advanced, so the comparison includes the row just decoded.
    b.to_host();
    single.to_host();
    EXPECT_LT(host_rows_diff(m, b, single), 1e-4);  // as for the arena against the window path
}

TEST_F(GptOssBatchedDecode, RefusesBeforeAnyWrite) {
    GptOssSpec spec;
    GptOssModel m(spec);
    const auto x = m.inputs(2, 1);
    struct Case {
        const char* what;
        std::vector<int> pos, rows;
        void (*edit)(std::vector<VXGgmlGptOssLayerDesc>&, Batch&);
        const char* message;
    };
    const auto none = [](std::vector<VXGgmlGptOssLayerDesc>&, Batch&) {};
    // Position 8 in a cache of 8 rows fails because the last row is 7. With 2 sequences, vp[3] is
    // layer 1 of sequence 1 and vp[0] is layer 0 of sequence 0, so sharing is caught across layers
    // too. In the last case position 10 needs 11 rows and the first cache has 4.
    const Case cases[] = {
        {"negative position", {-1, 2}, {8, 8}, none, "GPT-OSS batched decode: invalid arguments."},
        {"past the cache", {8, 2}, {8, 8}, none, "GPT-OSS batched decode: sequence exceeds its cache rows (no-wrap v1)."},
        {"shared cache", {1, 2}, {8, 8}, [](auto&, Batch& b) { b.vp[3] = b.vp[0]; },
         "GPT-OSS batched decode: two sequences name the same KV cache."},
        {"size", {1, 2}, {8, 8}, [](auto& r, Batch&) { r[0].size = 0; },
         "GPT-OSS batched decode: descriptor size mismatch (C#/native struct layout drift)."},
        {"kv type", {1, 2}, {8, 8}, [](auto& r, Batch&) { r[0].kv_type = 2; },
         "GPT-OSS batched decode: only F32/F16 KV caches are supported."},
        {"host experts", {1, 2}, {8, 8}, [](auto& r, Batch&) { r[1].host_moe = 1; },
         "GPT-OSS batched decode: MoE CPU offload not supported (v1)."},
        {"heads", {1, 2}, {8, 8}, [](auto& r, Batch&) { r[1].n_kv_heads = 3; },
         "GPT-OSS batched decode: invalid layer geometry."},
        // A type that is no weight has no size: the caller's -1 matches nothing.
        {"wo type -1, bytes -1", {1, 2}, {8, 8},
         [](auto& r, Batch&) {
             r[0].wo_type = -1;
             r[0].wo_bytes = -1;
         },
         "GPT-OSS batched decode: weight byte counts do not match their shapes."},
        {"heads and head_dim near the int32 top", {1, 2}, {8, 8},
         [](auto& r, Batch&) { r[0].n_heads = r[0].n_kv_heads = r[0].head_dim = 2030000000; },
         "GPT-OSS batched decode: invalid layer geometry."},
        {"short window", {2, 10}, {4, 16}, none, "GPT-OSS batched decode: KV window smaller than the longest sequence."},
    };
    for (const Case& c : cases) {
        Batch b(m, c.pos, c.rows, 2);
        const auto before = b.k;
        // The cases share one model, so its records are restored below. EXPECT does not leave the
        // loop on a mismatch, so the restore still runs.
        auto saved = m.records();
        // The edit comes after the batch is built, so the caches have the valid model's sizes
        // whatever it changes.
        c.edit(m.records(), b);
        std::vector<float> logits;
        EXPECT_EQ(batched(m, b, x, logits), 0) << c.what;
        EXPECT_EQ(last(), c.message) << c.what;
        m.records() = saved;
        EXPECT_EQ(b.k, before) << c.what;
    }
    Batch b(m, {1, 2}, {8, 8}, 2);
    // One sequence with null logits and a null token output, while want_logits is 1, is refused as
    // well.
    EXPECT_EQ(VXGgml_GptOssModelDecodeBatched(m.records().data(), spec.layers, 1, const_cast<float*>(x.data()),
                                              b.kp.data(), b.vp.data(), b.rows.data(), b.pos.data(), nullptr,
                                              spec.vocab, m.lm_head().data(), 0, spec.hidden, spec.vocab,
                                              int64_t(m.lm_head().size() * 4), m.final_norm().data(), nullptr, 1),
              0);
    EXPECT_EQ(last(), "GPT-OSS batched decode: invalid arguments.");
}

}  // namespace

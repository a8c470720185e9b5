// The mixture-of-experts batched Gemma 4 decode against single-sequence decodes and the
// model in double: sequences at unequal positions sharing one window (also 10 and 700),
// the cache rows written, sliding layers that never wrap, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gemma4/gemma4_batched_pool.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::G4MoeBatchedEdit;
using vxg_test::G4MoeModel;
using vxg_test::G4MoeReference;
using vxg_test::G4MoeSpec;
using vxg_test::max_cache_diff;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// As for the single decode against the double model; against the single decode the
// order of the sums differs (and padded rows that the mask hides), ~1e-6, which may tip
// one Q8_0 activation or GELU table entry into its neighbour: ~1e-4 at the logits.
constexpr double kTol = 2e-2, kF16Tol = 3e-2, kSameTol = 2e-3;

std::vector<float> row(const std::vector<float>& all, size_t s, size_t n) {
    return std::vector<float>(all.begin() + long(s * n), all.begin() + long((s + 1) * n));
}

// Fresh processes first (the CPU standing in for the CUDA type, which keeps graphs): a
// child must fork before this process has a backend.
TEST(Gemma4MoeBatchedDecodeKept, ReplaysEqualBuildsInTheirOwnPool) {
    const int status = vxg_test::run_in_child([] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        const G4MoeSpec spec = G4MoeSpec::standard();
        G4MoeModel k0(spec), k1(spec), b0(spec), b1(spec);
        const std::vector<G4MoeModel*> kept = {&k0, &k1}, built = {&b0, &b1};
        const auto x = k0.inputs(8, 3);
        auto& pool = vxg_gemma4::g_g4_moe_batched_pool;
        std::vector<std::vector<float>> replayed(5);
        for (int step = 0; step < 5; ++step) {
            std::vector<float> hidden = x[size_t(step)];
            hidden.insert(hidden.end(), x[size_t(step + 2)].begin(), x[size_t(step + 2)].end());
            if (k0.decode_batched(kept, {step, step + 2}, hidden, replayed[size_t(step)]) != 1) return 10;
            // Built once, then found and replayed: one stamp a call.
            if (!pool.slots[0].in_use || pool.slots[1].in_use || pool.counter != uint64_t(step + 1)) return 11;
            if (vxg_gemma4::g_g4_batched_pool.slots[0].in_use) return 12;
        }
        for (int step = 0; step < 5; ++step) {
            VXGgml_Gemma4ResetMoEBatchedDecodeCache();
            std::vector<float> hidden = x[size_t(step)], logits;
            hidden.insert(hidden.end(), x[size_t(step + 2)].begin(), x[size_t(step + 2)].end());
            if (b0.decode_batched(built, {step, step + 2}, hidden, logits) != 1) return 20;
            const std::vector<float>& r = replayed[size_t(step)];
            if (max_scaled_diff(logits, std::vector<double>(r.begin(), r.end())) > 1e-6) return 21;
        }
        VXGgml_Gemma4ResetMoEBatchedDecodeCache();
        return pool.slots[0].in_use ? 22 : 0;
    });
    EXPECT_EQ(status, 0);
}

class Gemma4MoeBatchedDecode : public vxg_test::BackendTest {};

// Decodes each sequence's next positions batched and one at a time, from caches that
// hold the double model's rows before first[s]; both against the double model too.
void expect_batched_equals_single(const G4MoeSpec& spec, const std::vector<int>& first, int steps, double tol) {
    const size_t S = first.size();
    std::vector<std::unique_ptr<G4MoeModel>> single, batched;
    std::vector<std::unique_ptr<G4MoeReference>> ref;
    std::vector<std::vector<std::vector<float>>> x;
    for (size_t s = 0; s < S; ++s) {
        single.push_back(std::make_unique<G4MoeModel>(spec));
        batched.push_back(std::make_unique<G4MoeModel>(spec));
        ref.push_back(std::make_unique<G4MoeReference>(*single.back()));
        x.push_back(single.back()->inputs(first[s] + steps, unsigned(50 + s)));
        for (int p = 0; p < first[s]; ++p) ref.back()->step(p, x.back()[size_t(p)]);
        for (int l = 0; l < int(spec.layers.size()); ++l)
            for (bool values : {false, true}) {
                const std::vector<uint8_t> bytes = ref.back()->cache_bytes(l, values);
                std::memcpy(single.back()->cache_data(l, values), bytes.data(), bytes.size());
                std::memcpy(batched.back()->cache_data(l, values), bytes.data(), bytes.size());
            }
    }
    std::vector<G4MoeModel*> caches;
    for (auto& m : batched) caches.push_back(m.get());
    for (int step = 0; step < steps; ++step) {
        std::vector<int> pos;
        std::vector<float> hidden, logits;
        for (size_t s = 0; s < S; ++s) {
            pos.push_back(first[s] + step);
            hidden.insert(hidden.end(), x[s][size_t(pos[s])].begin(), x[s][size_t(pos[s])].end());
        }
        ASSERT_EQ(batched[0]->decode_batched(caches, pos, hidden, logits), 1) << last();
        for (size_t s = 0; s < S; ++s) {
            const auto want = ref[s]->step(pos[s], x[s][size_t(pos[s])]);
            std::vector<float> h = x[s][size_t(pos[s])], one;
            ASSERT_EQ(single[s]->decode(pos[s], h, one), 1) << last();
            const std::vector<float> got = row(logits, s, size_t(spec.vocab));
            EXPECT_LT(max_scaled_diff(got, std::vector<double>(one.begin(), one.end())), kSameTol)
                << "seq " << s << " position " << pos[s];
            EXPECT_LT(max_scaled_diff(got, want.logits), tol) << "seq " << s << " position " << pos[s];
        }
    }
    // Rows up to ~4.7: an F16 row that rounds apart is off by 2^-8 there, two for margin;
    // in F32 a GELU table or Q8_0 step of layer 0 reaches layer 1's normalised rows at ~1e-4.
    const double row_tol = spec.kv_type == 1 ? 8e-3 : 5e-4;
    for (size_t s = 0; s < S; ++s)
        for (int l = 0; l < int(spec.layers.size()); ++l)
            for (bool values : {false, true})
                EXPECT_LT(max_cache_diff(batched[s]->library_cache(l, values), single[s]->library_cache(l, values),
                                         spec.kv_type),
                          row_tol)
                    << "seq " << s << " layer " << l;
}

TEST_F(Gemma4MoeBatchedDecode, SequencesAtUnequalPositionsEqualSingleDecodes) {
    for (int kv_type : {0, 1}) {
        G4MoeSpec spec = G4MoeSpec::standard();
        spec.kv_type = kv_type;
        // The sliding layer's ring of 8 rows is never wrapped: the last step is at 7.
        expect_batched_equals_single(spec, {0, 5, 2}, 3, kv_type ? kF16Tol : kTol);
    }
}

TEST_F(Gemma4MoeBatchedDecode, SequencesAtTenAndSevenHundredShareOneWindow) {
    G4MoeSpec spec = G4MoeSpec::standard();
    spec.window = 1024;  // the single decode's sliding window covers every row
    for (auto& l : spec.layers) l.capacity = 704;
    // The first sequence reads 701 rows of which 690 are masked.
    expect_batched_equals_single(spec, {10, 700}, 2, kTol);
}

// Rope reads the first n_rot/2 factors: a count past the head's pairs (2^30 over the
// kit's 8, which end at an unreadable page) is a valid call that reads no more and makes
// the same graph over the same shapes as the exact count: bit for bit.
TEST_F(Gemma4MoeBatchedDecode, AFactorCountPastTheHeadsPairsEqualsTheExactCount) {
    const G4MoeSpec spec = G4MoeSpec::standard();
    G4MoeModel a(spec), b(spec), c(spec), d(spec);
    const auto x = a.inputs(2, 4);
    std::vector<float> hidden = x[0], want, got;
    hidden.insert(hidden.end(), x[1].begin(), x[1].end());
    ASSERT_EQ(a.decode_batched({&a, &b}, {3, 7}, hidden, want), 1) << last();
    ASSERT_EQ(c.decode_batched({&c, &d}, {3, 7}, hidden, got,
                               [](G4MoeBatchedEdit& e) { e.records[1].n_rope_freqs = 1 << 30; }),
              1)
        << last();
    EXPECT_EQ(got, want);
}

struct RefusalCase {
    const char* message;
    std::function<void(G4MoeBatchedEdit&)> edit;
};

TEST_F(Gemma4MoeBatchedDecode, RefusesBeforeAnythingIsWritten) {
    const std::string p = "Gemma4 MoE batched decode: ";
    const RefusalCase cases[] = {
        {"invalid arguments.", [](G4MoeBatchedEdit& e) { e.n_layers = 0; }},
        {"invalid arguments.", [](G4MoeBatchedEdit& e) { e.n_seqs = 0; }},
        {"invalid arguments.", [](G4MoeBatchedEdit& e) { e.hidden = false; }},
        {"descriptor size mismatch.", [](G4MoeBatchedEdit& e) { e.records[1].struct_size = 500; }},
        {"folded lm_head required.", [](G4MoeBatchedEdit& e) { e.n_vocab = 0; }},
        {"folded lm_head required.", [](G4MoeBatchedEdit& e) { e.output = false; }},
        {"invalid sequence position.", [](G4MoeBatchedEdit& e) { e.positions[0] = -1; }},
        {"KV-donor layers unsupported.", [](G4MoeBatchedEdit& e) { e.records[1].kv_shared = 1; }},
        // The sliding layer's ring holds 8 rows.
        {"sequence exceeds cache window (wrap unsupported).", [](G4MoeBatchedEdit& e) { e.positions[1] = 8; }},
        {"layer 0 query heads (4) are not a multiple of its key/value heads (3).",
         [](G4MoeBatchedEdit& e) { e.records[0].n_kv_heads = 3; }},
        {"layer 0 key cache is missing.", [](G4MoeBatchedEdit& e) { e.k_caches[1] = nullptr; }},
        {"layer 0 wq is not a usable 64 x 128 weight.", [](G4MoeBatchedEdit& e) { e.records[0].wq_bytes -= 4; }},
        {"output is not a usable 64 x 40 weight.", [](G4MoeBatchedEdit& e) { e.n_vocab = 40; }},
        // The head's count comes signed: a negative one is no memory, not a huge unsigned count.
        {"output is not a usable 64 x 48 weight.", [](G4MoeBatchedEdit& e) { e.output_bytes = -1; }},
        // The global layer reads its own record's factors, not the first record's.
        {"layer 1 has fewer frequency factors than rotary pairs.",
         [](G4MoeBatchedEdit& e) {
             e.records[0].rope_freqs = e.records[1].rope_freqs;
             e.records[0].n_rope_freqs = 8;
             e.records[1].n_rope_freqs = 3;
         }},
    };
    G4MoeModel a(G4MoeSpec::standard()), b(G4MoeSpec::standard());
    const std::vector<G4MoeModel*> seqs = {&a, &b};
    const size_t bytes = a.cache_bytes(0);
    const std::vector<uint8_t> k0(a.cache_data(0, false), a.cache_data(0, false) + bytes);
    const std::vector<float> hidden(size_t(2 * 64), 0.5f);
    for (const RefusalCase& c : cases) {
        std::vector<float> logits;
        EXPECT_EQ(a.decode_batched(seqs, {3, 7}, hidden, logits, c.edit), 0) << c.message;
        EXPECT_EQ(last(), p + c.message);
        EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); })) << c.message;
    }
    EXPECT_EQ(std::vector<uint8_t>(a.cache_data(0, false), a.cache_data(0, false) + bytes), k0);
    std::vector<float> logits;
    EXPECT_EQ(a.decode_batched(seqs, {3, 7}, hidden, logits), 1) << last();
}

}  // namespace

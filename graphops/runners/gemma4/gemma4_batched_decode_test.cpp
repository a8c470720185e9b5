// The dense batched Gemma 4 decode against single-sequence decodes and the model in
// double: sequences at unequal positions (one past its ring), both per-layer-input
// modes, layers that share caches, padded wide-head windows, and the refusals.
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
#include "testing/test_backend.h"

namespace {

using vxg_gemma4::G4BatchedDecodeCache;
using vxg_gemma4::G4BatchedDecodeCachePool;
using vxg_gemma4::g_g4_batched_pool;
using vxg_test::Gemma4BatchedEdit;
using vxg_test::Gemma4BatchedFeed;
using vxg_test::Gemma4Feed;
using vxg_test::Gemma4LayerSpec;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::library_cache;
using vxg_test::max_cache_diff;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// Against the double model as for the single decode (the Q8_0 product's quantized
// activations, the half-precision GELU table); against the single decode the order of
// the sums differs (~1e-6), and that may tip one Q8_0 activation or one GELU table entry
// into its neighbour: a 1/127 or 2^-11 step of one element, ~1e-4 at the logits.
constexpr double kLogitTol = 2e-2, kF16LogitTol = 3e-2, kSameTol = 2e-3;

// The standard model with fused gate and up projections (the only form batched).
Gemma4Spec fused_spec(int kv_type) {
    Gemma4Spec spec = Gemma4Spec::standard();
    spec.kv_type = kv_type;
    for (Gemma4LayerSpec& l : spec.layers) l.separate_gate = false;
    return spec;
}

std::vector<float> row(const std::vector<float>& all, size_t s, size_t n) {
    return std::vector<float>(all.begin() + long(s * n), all.begin() + long((s + 1) * n));
}

// S sequences, each with a reference in double, a model decoded one sequence at a time
// and one whose caches the batched call uses (all of the same weights).
struct Sequences {
    std::vector<std::unique_ptr<Gemma4Model>> single, batched;
    std::vector<std::unique_ptr<Gemma4Reference>> ref;
    std::vector<std::vector<std::vector<float>>> x;
    std::vector<std::vector<int>> tok;

    std::vector<int> first;

    Sequences(const Gemma4Spec& spec, const std::vector<int>& first_positions) : first(first_positions) {
        for (size_t s = 0; s < first.size(); ++s) {
            single.push_back(std::make_unique<Gemma4Model>(spec));
            batched.push_back(std::make_unique<Gemma4Model>(spec));
            ref.push_back(std::make_unique<Gemma4Reference>(*single.back()));
            x.push_back(single.back()->inputs(first[s] + 12, unsigned(30 + s)));
            tok.push_back(single.back()->tokens(first[s] + 12, unsigned(40 + s)));
            // Positions 0 .. first - 1 are already in both models' caches.
            for (int p = 0; p < first[s]; ++p) ref.back()->step(p, x.back()[size_t(p)], tok.back()[size_t(p)]);
            for (int l = 0; l < int(spec.layers.size()); ++l) {
                if (single.back()->source(l) != l) continue;
                for (bool values : {false, true}) {
                    const std::vector<uint8_t> bytes = ref.back()->cache_bytes(l, values);
                    std::memcpy(single.back()->cache_data(l, values), bytes.data(), bytes.size());
                    std::memcpy(batched.back()->cache_data(l, values), bytes.data(), bytes.size());
                }
            }
        }
    }
    std::vector<Gemma4Model*> caches() const {
        std::vector<Gemma4Model*> out;
        for (const auto& m : batched) out.push_back(m.get());
        return out;
    }
    // The batched call of every sequence at first + step (token path); want receives the
    // double model's logits when given.
    int step_batched(int step, std::vector<float>& logits, std::vector<std::vector<double>>* want = nullptr) {
        std::vector<int> pos, tokens;
        std::vector<float> hidden;
        for (size_t s = 0; s < first.size(); ++s) {
            pos.push_back(first[s] + step);
            tokens.push_back(tok[s][size_t(pos[s])]);
            hidden.insert(hidden.end(), x[s][size_t(pos[s])].begin(), x[s][size_t(pos[s])].end());
            if (want) want->push_back(ref[s]->step(pos[s], x[s][size_t(pos[s])], tokens[s]).logits);
        }
        return batched[0]->decode_batched(caches(), pos, hidden, tokens, logits);
    }
};

// The kept graphs of the CUDA backend type (the CPU standing in), each in a fresh process.
int run_as_cuda(const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        return body();
    });
}

std::vector<int> slots_in_use() {
    std::vector<int> out;
    for (int i = 0; i < G4BatchedDecodeCachePool::kSlots; ++i)
        if (g_g4_batched_pool.slots[size_t(i)].in_use) out.push_back(i);
    return out;
}

TEST(Gemma4BatchedDecodeKept, ReplaysEqualBuildsAndA256CrossingRebuildsInPlace) {
    const int status = run_as_cuda([] {
        Gemma4Spec spec = fused_spec(0);
        for (Gemma4LayerSpec& l : spec.layers)
            if (!l.ring) l.capacity = 300;
        const std::vector<int> first = {250, 20};
        const int steps = 9;  // the first sequence crosses 256 at the sixth
        Sequences kept(spec, first), built(spec, first);
        std::vector<std::vector<float>> replayed(steps);
        uint64_t counter = 0;
        for (int step = 0; step < steps; ++step) {
            std::vector<std::vector<double>> want;
            if (kept.step_batched(step, replayed[size_t(step)], &want) != 1) return 10;
            for (size_t s = 0; s < first.size(); ++s)
                if (max_scaled_diff(row(replayed[size_t(step)], s, size_t(spec.vocab)), want[s]) > kLogitTol)
                    return 11;
            if (slots_in_use() != std::vector<int>{0}) return 12;
            const G4BatchedDecodeCache& slot = g_g4_batched_pool.slots[0];
            // A replay takes one stamp (found); a rebuild in place a second (claimed).
            const uint64_t stamps = g_g4_batched_pool.counter - counter;
            counter = g_g4_batched_pool.counter;
            if (stamps != (step == 6 ? 2u : 1u)) return 13;
            // Layer 1 is global: 256 rows until position 255, then the whole cache.
            if (slot.windows[1 * 2 + 0] != (step < 6 ? 256 : 300) || slot.windows[0] != 8) return 14;
        }
        for (int step = 0; step < steps; ++step) {
            VXGgml_Gemma4ResetBatchedDecodeCache();
            std::vector<float> logits;
            if (built.step_batched(step, logits) != 1) return 20;
            if (max_scaled_diff(logits, std::vector<double>(replayed[size_t(step)].begin(),
                                                            replayed[size_t(step)].end())) > 1e-6)
                return 21;  // the same graph over the same shapes: equal up to a few ulps
        }
        VXGgml_Gemma4ResetBatchedDecodeCache();
        return slots_in_use().empty() ? 0 : 22;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4BatchedDecodeKept, CachesThatCannotStayResidentComeBackAndKeepNoGraph) {
    const int status = run_as_cuda([] {
        // Caches off the buffer alignment and no room for device copies: their rows come
        // back through the call's own memory, and no graph is kept over them.
        VXGgml_SetDeviceCopyBudget(1);
        Gemma4Spec spec = fused_spec(0);
        spec.cache_offset = 4;
        Sequences q(spec, {0, 3});
        for (int step = 0; step < 3; ++step) {
            std::vector<std::vector<double>> want;
            std::vector<float> logits;
            if (q.step_batched(step, logits, &want) != 1) return 10;
            for (size_t s = 0; s < 2; ++s)
                if (max_scaled_diff(row(logits, s, size_t(spec.vocab)), want[s]) > kLogitTol) return 11;
            if (!slots_in_use().empty()) return 12;
        }
        for (size_t s = 0; s < 2; ++s)
            for (int l : {0, 1})
                // Normalised keys (~1) after F32 products of 64 and the GELU table of layer 0.
                if (max_cache_diff(q.batched[s]->cache(l, false), q.ref[s]->cache_bytes(l, false), 0) > 5e-3)
                    return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4BatchedDecodeKept, AFifthCacheSetEvictsTheLeastRecentlyUsedSlot) {
    const int status = run_as_cuda([] {
        const Gemma4Spec spec = fused_spec(0);
        std::vector<std::unique_ptr<Sequences>> sets;
        for (int i = 0; i < 5; ++i) sets.push_back(std::make_unique<Sequences>(spec, std::vector<int>{0, 1}));
        auto holder = [&](int slot) {
            for (int i = 0; i < 5; ++i)
                if (g_g4_batched_pool.slots[size_t(slot)].key_list.front() == sets[size_t(i)]->batched[0]->cache_data(0, false))
                    return i;
            return -1;
        };
        std::vector<float> logits;
        for (int i = 0; i < 4; ++i)
            if (sets[size_t(i)]->step_batched(0, logits) != 1) return 10 + i;
        if (slots_in_use().size() != 4 || g_g4_batched_pool.counter != 4) return 20;
        // A replay stamps the first set's slot; the second set's is now the oldest.
        if (sets[0]->step_batched(1, logits) != 1) return 21;
        if (g_g4_batched_pool.counter != 5 || g_g4_batched_pool.stamps[0] != 5) return 22;
        if (sets[4]->step_batched(0, logits) != 1) return 23;
        if (holder(0) != 0 || holder(1) != 4 || holder(2) != 2 || holder(3) != 3) return 24;
        if (g_g4_batched_pool.stamps[1] != 6) return 25;
        // The evicted set builds again, over the next oldest.
        if (sets[1]->step_batched(1, logits) != 1) return 26;
        if (holder(2) != 1) return 27;
        VXGgml_Gemma4ResetBatchedDecodeCache();
        return slots_in_use().empty() && g_g4_batched_pool.counter == 7 ? 0 : 28;
    });
    EXPECT_EQ(status, 0);
}


class Gemma4BatchedDecode : public vxg_test::BackendTest {};

struct ModeCase {
    int kv_type;
    bool token_path;
};

TEST_F(Gemma4BatchedDecode, SequencesAtUnequalPositionsEqualSingleDecodesAndTheDoubleModel) {
    for (const ModeCase& mc : {ModeCase{0, true}, ModeCase{1, true}, ModeCase{0, false}, ModeCase{1, false}}) {
        const Gemma4Spec spec = fused_spec(mc.kv_type);
        const int L = int(spec.layers.size()), e = spec.embd, V = spec.vocab;
        // The second sequence is past its ring of 8 rows; the third wraps during the test.
        const std::vector<int> first = {2, 13, 6};
        Sequences q(spec, first);
        const double tol = mc.kv_type == 1 ? kF16LogitTol : kLogitTol;
        for (int step = 0; step < 3; ++step) {
            std::vector<int> pos, tokens;
            std::vector<float> hidden, ple;
            std::vector<std::vector<double>> want;
            for (size_t s = 0; s < first.size(); ++s) {
                const int p = first[s] + step;
                pos.push_back(p);
                tokens.push_back(q.tok[s][size_t(p)]);
                const std::vector<float>& xs = q.x[s][size_t(p)];
                hidden.insert(hidden.end(), xs.begin(), xs.end());
                const auto w = q.ref[s]->step(p, xs, tokens.back());
                want.push_back(w.logits);
                ple.insert(ple.end(), w.ple_all.begin(), w.ple_all.end());
            }
            Gemma4BatchedFeed bf;
            bf.token_path = mc.token_path;
            bf.ple_inputs = &ple;
            std::vector<float> logits;
            ASSERT_EQ(q.batched[0]->decode_batched(q.caches(), pos, hidden, tokens, logits, bf), 1) << last();
            for (size_t s = 0; s < first.size(); ++s) {
                const std::vector<float> ple_s = row(ple, s, size_t(L * spec.ple_dim));
                Gemma4Feed f;
                f.token_path = mc.token_path;
                f.ple_inputs = &ple_s;
                std::vector<float> h = row(hidden, s, size_t(e)), single;
                ASSERT_EQ(q.single[s]->decode(pos[s], h, tokens[s], single, f), 1) << last();
                const std::vector<float> got = row(logits, s, size_t(V));
                const std::vector<double> same(single.begin(), single.end());
                EXPECT_LT(max_scaled_diff(got, same), kSameTol) << mc.kv_type << " seq " << s << " step " << step;
                EXPECT_LT(max_scaled_diff(got, want[s]), tol) << mc.kv_type << " seq " << s << " step " << step;
            }
        }
        // Rows up to ~3.5: an F16 row that rounds apart is off by 2^-9 there, two for margin;
        // in F32 a GELU table step of layer 0 reaches layer 1's normalised rows at ~1e-4.
        const double row_tol = mc.kv_type == 1 ? 4e-3 : 5e-4;
        for (size_t s = 0; s < first.size(); ++s)
            for (int l : {0, 1})
                for (bool values : {false, true})
                    EXPECT_LT(max_cache_diff(library_cache(*q.batched[s], l, values),
                                             library_cache(*q.single[s], l, values), mc.kv_type),
                              row_tol)
                        << "seq " << s << " layer " << l;
    }
}

// One-layer models whose head widths attend 256-padded windows under a mask.
TEST_F(Gemma4BatchedDecode, WideHeadsAttendPaddedWindowsAndMatchSingleDecodes) {
    struct Case {
        const char* name;
        int head_dim, capacity;
        bool ring;
        std::vector<int> first;
    };
    const Case cases[] = {
        {"global 512 at 300", 512, 600, false, {300, 3}},
        {"ring 576 past a wrap", 576, 6, true, {9, 1}},
        {"global 256 at 300", 256, 400, false, {300, 0}},
    };
    for (const Case& c : cases) {
        Gemma4Spec spec;
        Gemma4LayerSpec l;
        l.head_dim = c.head_dim;
        l.n_rot = 64;
        l.ring = c.ring;
        l.capacity = c.capacity;
        l.kv_heads = 1;
        spec.layers = {l};
        spec.heads = 2;
        spec.window = c.ring ? c.capacity : 8;
        spec.n_rope_freqs = 32;
        Sequences q(spec, c.first);
        std::vector<int> pos, tokens;
        std::vector<float> hidden;
        for (size_t s = 0; s < c.first.size(); ++s) {
            pos.push_back(c.first[s]);
            tokens.push_back(q.tok[s][size_t(c.first[s])]);
            hidden.insert(hidden.end(), q.x[s][size_t(c.first[s])].begin(), q.x[s][size_t(c.first[s])].end());
        }
        std::vector<float> logits;
        ASSERT_EQ(q.batched[0]->decode_batched(q.caches(), pos, hidden, tokens, logits), 1) << c.name << last();
        for (size_t s = 0; s < c.first.size(); ++s) {
            std::vector<float> h = row(hidden, s, size_t(spec.embd)), single;
            ASSERT_EQ(q.single[s]->decode(pos[s], h, tokens[s], single), 1) << last();
            EXPECT_LT(max_scaled_diff(row(logits, s, size_t(spec.vocab)),
                                      std::vector<double>(single.begin(), single.end())),
                      kSameTol)
                << c.name << " seq " << s;
        }
    }
}

// Rope reads the first n_rot/2 factors, and the kit's end at an unreadable page: a count
// past the head's pairs reads no more, and one array serves global layers of different
// widths when it covers the widest one's pairs.
TEST_F(Gemma4BatchedDecode, FactorCountsPastTheHeadsPairsMatchTheDoubleModel) {
    Gemma4Spec huge = fused_spec(0);
    huge.freqs_count = 1 << 30;
    Gemma4Spec widths;
    widths.heads = 2;
    for (const int hd : {64, 256}) {
        Gemma4LayerSpec l;
        l.head_dim = hd;
        l.n_rot = hd / 2;  // 16 and 64 pairs
        l.kv_heads = 1;
        widths.layers.push_back(l);
    }
    widths.n_rope_freqs = 64;
    Gemma4Spec widths_huge = widths;
    widths_huge.freqs_count = 1 << 30;
    const struct {
        const char* name;
        Gemma4Spec spec;
    } cases[] = {
        {"2^30 over the 8 read", huge},
        {"64 over global widths 64 and 256", widths},
        {"64 over global widths 64 and 256, named 2^30", widths_huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sequences q(c.spec, {2, 5});
        for (int step = 0; step < 2; ++step) {
            std::vector<float> logits;
            std::vector<std::vector<double>> want;
            ASSERT_EQ(q.step_batched(step, logits, &want), 1) << last();
            for (size_t s = 0; s < want.size(); ++s)
                EXPECT_LT(max_scaled_diff(row(logits, s, size_t(c.spec.vocab)), want[s]), kLogitTol) << s;
        }
    }
}

struct RefusalCase {
    const char* message;
    std::function<void(Gemma4BatchedEdit&)> edit;
    std::function<void(vxg_test::Gemma4BatchedArgs&)> args = nullptr;
};

TEST_F(Gemma4BatchedDecode, RefusesBeforeAnythingIsWritten) {
    const std::string p = "Gemma4 batched decode: ";
    const RefusalCase cases[] = {
        {"invalid arguments.", [](Gemma4BatchedEdit& e) { e.n_layers = 0; }},
        {"invalid arguments.", [](Gemma4BatchedEdit& e) { e.n_seqs = 0; }},
        {"invalid arguments.", [](Gemma4BatchedEdit& e) { e.hidden = false; }},
        {"folded lm_head required.", [](Gemma4BatchedEdit& e) { e.n_vocab = 0; }},
        {"folded lm_head required.", [](Gemma4BatchedEdit& e) { e.output = false; }},
        {"PLE requested without the per-layer injection weights.", [](Gemma4BatchedEdit& e) { e.ple_post_norm = false; }},
        {"invalid sequence position.", [](Gemma4BatchedEdit& e) { e.positions[1] = -1; }},
        {"kv_source out of range.", [](Gemma4BatchedEdit& e) { e.kv_sources[2] = 9; }},
        {"kv_source out of range.", [](Gemma4BatchedEdit& e) { e.kv_sources[2] = -1; }},
        {"unsupported KV-donor topology.", [](Gemma4BatchedEdit& e) { e.kv_sources[2] = 3; }},
        {"unsupported KV-donor topology.", [](Gemma4BatchedEdit& e) { e.kv_sources[3] = 2; }},
        {"shared layer head shape differs from its donor.", [](Gemma4BatchedEdit& e) { e.kv_sources[2] = 1; }},
        {"empty KV cache.", [](Gemma4BatchedEdit& e) { e.kv_rows[0 * 2 + 1] = 0; }},
        {"sequence exceeds a global layer's cache (caller must grow it).",
         [](Gemma4BatchedEdit& e) { e.positions[1] = 32; }},
        {"layer 0 query heads (3) are not a multiple of its key/value heads (2).",
         [](Gemma4BatchedEdit& e) { e.n_heads = 3; }},
        {"layer 0 wq is not a usable 64 x 128 weight.", [](Gemma4BatchedEdit& e) { e.wq_bytes[0] -= 4; }},
        {"layer 1 wq is not a usable 64 x 128 weight.", [](Gemma4BatchedEdit& e) { e.wq_bytes[1] = -1; }},
        {"per-layer input token 20 is outside its table of 20 rows.", [](Gemma4BatchedEdit& e) { e.tokens[1] = 20; }},
        // Byte counts come signed here: a negative one is no memory, not a huge unsigned count.
        {"output is not a usable 64 x 48 weight.", nullptr,
         [](vxg_test::Gemma4BatchedArgs& a) { a.output_bytes = -1; }},
        {"ple_tok_embd is not a usable table of rows of 32 values.", nullptr,
         [](vxg_test::Gemma4BatchedArgs& a) { a.ple_tok_embd_bytes = -1; }},
        {"ple_model_proj is not a usable 64 x 32 weight.", nullptr,
         [](vxg_test::Gemma4BatchedArgs& a) { a.ple_model_proj_bytes = INT64_MIN; }},
    };
    const Gemma4Spec spec = fused_spec(0);
    Gemma4Model a(spec), b(spec);
    const std::vector<uint8_t> k0 = a.cache(0, false), v1 = b.cache(1, true);
    const std::vector<Gemma4Model*> seqs = {&a, &b};
    const std::vector<float> hidden(size_t(2 * spec.embd), 0.5f);
    for (const RefusalCase& c : cases) {
        Gemma4BatchedFeed f;
        f.edit = c.edit;
        f.args = c.args;
        std::vector<float> logits;
        EXPECT_EQ(a.decode_batched(seqs, {3, 31}, hidden, {1, 2}, logits, f), 0) << c.message;
        EXPECT_EQ(last(), p + c.message);
        EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); })) << c.message;
    }
    EXPECT_EQ(a.cache(0, false), k0);
    EXPECT_EQ(b.cache(1, true), v1);
    // The last row of a global cache is still usable.
    std::vector<float> logits;
    EXPECT_EQ(a.decode_batched(seqs, {3, 31}, hidden, {1, 2}, logits), 1) << last();
}

}  // namespace

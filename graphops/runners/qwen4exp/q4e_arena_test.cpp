#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runners/shared/arena_host_source.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/host_buffer_cache.h"
#include "testing/capture_output.h"
#include "testing/q4e_arena_kit.h"
#include "testing/q4e_fixture.h"
#include "testing/scoped_env.h"

namespace {

using vxg_test::Q4eArenaCall;
using vxg_test::q4e_arena_call;
using vxg_test::Q4eArenaSeq;

// Each sequence's row runs through the kernels of a one-row call (the span it is held
// against): a few F32 roundings where the attention's window differs.
constexpr double kSameTol = 2e-5;

std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

// Graphs of thousands of small nodes wait at a barrier per node: few threads keep them quick.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

class Q4eArena : public vxg_test::Q4eBackendTest {
protected:
    void TearDown() override {
        // The test's sequences are gone: their slots are forgotten, not written back.
        vxg_q4earena::on_drop_all();
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        Q4eBackendTest::TearDown();
    }

    std::unique_ptr<Q4eArenaSeq> seq(int prompt, uint32_t prompt_seed) {
        auto s = std::make_unique<Q4eArenaSeq>(31, dims);
        EXPECT_EQ(s->prefill(prompt, prompt_seed), 1) << last_error();
        return s;
    }

    vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
    std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
};

void expect_near(const float* got, const std::vector<float>& want, double tol, const std::string& what) {
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " value " << i;
}

int argmax(const std::vector<float>& v) {
    int best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[size_t(best)]) best = int(i);
    return best;
}

const vxg::q4e::Q4abEntry* entry_holding(const void* key) {
    auto& registry = vxg::q4e::q4ab_registry(vxg::g_active_rank);
    auto it = registry.find(key);
    if (it == registry.end()) return nullptr;
    return &vxg::q4e::q4ab_pool(vxg::g_active_rank).entries[size_t(it->second.first)];
}

// Rows [from, to) of head 0 of a host cache as the runtime sees it (device copy first).
std::vector<uint8_t> cache_rows(const Q4eArenaSeq& s, const uint8_t* cache, int from, int to) {
    const size_t row = size_t(s.m.d.D) * 2;
    std::vector<uint8_t> out(size_t(to - from) * row);
    EXPECT_TRUE(vxg::arena_read_host_source(cache, size_t(from) * row, out.size(), s.m.cache_bytes, out.data(), false));
    return out;
}

std::vector<uint8_t> resident_bytes(const void* holder) {
    vxg::q4e::Q4eSeqStateEntry* e = vxg::q4e::q4e_seq_state_find(holder);
    if (!e) return {};
    std::vector<uint8_t> out(e->bytes);
    ggml_context* ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, int64_t(e->bytes));
    EXPECT_EQ(ggml_backend_tensor_alloc(e->buffer, t, ggml_backend_buffer_get_base(e->buffer)), GGML_STATUS_SUCCESS);
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    ggml_free(ctx);
    return out;
}


// The resident GDN state (conv, then delta past the padding) and every cache row.
void expect_same_state(const Q4eArenaSeq& s, const Q4eArenaSeq& r) {
    const auto& d = s.m.d;
    const size_t conv = size_t(d.C - 1) * d.channels() * 4, at = (conv + 255) / 256 * 256;
    const size_t delta = size_t(d.Dv) * d.Dv * d.Hv * 4;
    const auto got = resident_bytes(s.m.conv_state.data()), want = resident_bytes(r.m.conv_state.data());
    ASSERT_GE(got.size(), at + delta);
    ASSERT_GE(want.size(), at + delta);
    auto floats = [](const std::vector<uint8_t>& b, size_t from, size_t bytes) {
        std::vector<float> f(bytes / 4);
        std::memcpy(f.data(), b.data() + from, bytes);
        return f;
    };
    expect_near(floats(got, 0, conv).data(), floats(want, 0, conv), kSameTol, "conv state");
    expect_near(floats(got, at, delta).data(), floats(want, at, delta), kSameTol, "delta state");
    for (int kv = 0; kv < 2; ++kv) {
        const uint8_t* sc = kv ? s.m.value_cache : s.m.key_cache;
        const uint8_t* rc = kv ? r.m.value_cache : r.m.key_cache;
        const auto g = cache_rows(s, sc, 0, s.pos), w = cache_rows(r, rc, 0, r.pos);
        std::vector<float> gf, wf;
        for (size_t i = 0; i < g.size() / 2; ++i) {
            uint16_t a, b;
            std::memcpy(&a, &g[2 * i], 2);
            std::memcpy(&b, &w[2 * i], 2);
            gf.push_back(ggml_fp16_to_fp32(a));
            wf.push_back(ggml_fp16_to_fp32(b));
        }
        expect_near(gf.data(), wf, 2e-3, kv ? "value rows" : "key rows");  // F16: one ulp, <= 2^-10 of a row
    }
}

// Two sequences at different positions: k arena steps against k one-row spans of twins
// of the same prompts, then a flush leaves what the span path has.
TEST_F(Q4eArena, StepsEqualOneRowSpansAndAFlushLeavesTheSpanState) {
    auto a = seq(3, 11), b = seq(6, 12), a_ref = seq(3, 11), b_ref = seq(6, 12);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {4, 7});
    std::vector<int32_t> ref_tokens = call.tokens;
    const void* graph = nullptr;
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(call.run(), 1) << last_error();
        const auto* e = entry_holding(a->m.key_cache);
        ASSERT_NE(e, nullptr);
        if (step == 0) graph = e->graph;
        EXPECT_EQ(e->graph, graph) << "step " << step << " rebuilt";
        Q4eArenaSeq* refs[2] = {a_ref.get(), b_ref.get()};
        for (int i = 0; i < 2; ++i) {
            const std::vector<float> want = refs[i]->span_step(table, ref_tokens[size_t(i)]);
            ASSERT_EQ(want.size(), size_t(dims.vocab)) << last_error();
            const std::string what = "step " + std::to_string(step) + " sequence " + std::to_string(i);
            expect_near(call.logits.data() + size_t(i) * dims.vocab, want, kSameTol, what);
            EXPECT_EQ(call.out[size_t(i)], argmax(want)) << what;
            ref_tokens[size_t(i)] = call.out[size_t(i)];
        }
        for (Q4eArenaSeq* s : call.seqs) ++s->pos;
        call.tokens = call.out;
    }
    ASSERT_EQ(VXGgml_Qwen4ExpArenaFlushHostPointerStatus(b->m.delta_state.data()), 1) << last_error();
    EXPECT_EQ(entry_holding(b->m.key_cache), nullptr) << "the whole sequence leaves with any of its buffers";
    EXPECT_NE(entry_holding(a->m.key_cache), nullptr);
    ASSERT_EQ(VXGgml_Qwen4ExpArenaFlushHostPointerStatus(a->m.value_cache), 1) << last_error();
    for (auto [s, r] : {std::pair{a.get(), a_ref.get()}, std::pair{b.get(), b_ref.get()}}) {
        expect_same_state(*s, *r);
        // The span continues from the written-back sequence as from its twin.
        const auto got = s->span_step(table, 2), want = r->span_step(table, 2);
        ASSERT_FALSE(got.empty()) << last_error();
        expect_near(got.data(), want, kSameTol, "span after flush");
    }
}


// 12000 routed outputs a layer, added one by one: far more tensors than the arena's fixed
// share. A step still equals the one-row spans.
TEST_F(Q4eArena, MoreUsedExpertsThanTheFixedGraphHolds) {
    dims.E = dims.K = 12000;
    table = vxg_test::q4e_embedding_table(dims, 3);
    auto a = seq(3, 11), b = seq(6, 12), a_ref = seq(3, 11), b_ref = seq(6, 12);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {4, 7});
    ASSERT_EQ(call.run(), 1) << last_error();
    Q4eArenaSeq* refs[2] = {a_ref.get(), b_ref.get()};
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> want = refs[i]->span_step(table, call.tokens[size_t(i)]);
        ASSERT_EQ(want.size(), size_t(dims.vocab)) << last_error();
        expect_near(call.logits.data() + size_t(i) * dims.vocab, want, kSameTol, "sequence " + std::to_string(i));
    }
}

// A table byte count past the table's rows (the caller's buffer may be longer; all ones
// at the extreme) is read only as far as the table: the step equals the one-row spans.
TEST_F(Q4eArena, ATableCountPastItsRowsReadsOnlyTheTable) {
    std::vector<std::unique_ptr<Q4eArenaSeq>> kept;  // each count its own sequences and graphs
    for (uint64_t bytes : {uint64_t(table.size() * 4 + 1), ~uint64_t(0)}) {
        for (uint32_t prompt_seed : {11u, 12u, 11u, 12u}) kept.push_back(seq(prompt_seed == 11 ? 3 : 6, prompt_seed));
        Q4eArenaSeq *a = kept.end()[-4].get(), *b = kept.end()[-3].get();
        Q4eArenaSeq* refs[2] = {kept.end()[-2].get(), kept.end()[-1].get()};
        Q4eArenaCall call = q4e_arena_call({a, b}, table, {4, 7});
        ASSERT_EQ(call.run([&](vxg::q4e::Q4abCall& c) { c.embedding_bytes = bytes; }), 1) << last_error();
        for (int i = 0; i < 2; ++i)
            expect_near(call.logits.data() + size_t(i) * dims.vocab, refs[i]->span_step(table, call.tokens[size_t(i)]),
                        kSameTol, "bytes " + std::to_string(bytes) + " sequence " + std::to_string(i));
    }
}

// After a first step the arena holds every row it needs: the host caches are not read
// again (their device copies dropped and their bytes spoiled here).
TEST_F(Q4eArena, ASecondStepReadsNoHostRows) {
    auto a = seq(4, 13), b = seq(2, 14), a_ref = seq(4, 13), b_ref = seq(2, 14);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {1, 2});
    ASSERT_EQ(call.run(), 1) << last_error();
    a_ref->span_step(table, 1);
    b_ref->span_step(table, 2);
    for (Q4eArenaSeq* s : call.seqs) {
        ++s->pos;
        for (uint8_t* c : {s->m.key_cache, s->m.value_cache}) {
            vxg::invalidate_cached_buffer(c);
            std::memset(c, 0x7b, s->m.cache_bytes);
        }
    }
    call.tokens = {5, 6};
    ASSERT_EQ(call.run(), 1) << last_error();
    expect_near(call.logits.data(), a_ref->span_step(table, 5), kSameTol, "a");
    expect_near(call.logits.data() + dims.vocab, b_ref->span_step(table, 6), kSameTol, "b");
}

// Swapping a sequence out writes its new rows back and joins the one that takes its place.
TEST_F(Q4eArena, ASwappedSequenceIsWrittenBackAndTheNewOneJoined) {
    auto a = seq(3, 15), b = seq(5, 16), c = seq(2, 17);
    auto a_ref = seq(3, 15), b_ref = seq(5, 16), c_ref = seq(2, 17);
    Q4eArenaCall first = q4e_arena_call({a.get(), b.get()}, table, {3, 4});
    ASSERT_EQ(first.run(), 1) << last_error();
    a_ref->span_step(table, 3);
    b_ref->span_step(table, 4);
    ++a->pos;
    ++b->pos;
    Q4eArenaCall second = first;
    second.seqs = {a.get(), c.get()};
    second.tokens = {8, 9};
    ASSERT_EQ(second.run(), 1) << last_error();
    EXPECT_EQ(entry_holding(b->m.key_cache), nullptr);
    expect_same_state(*b, *b_ref);
    expect_near(second.logits.data(), a_ref->span_step(table, 8), kSameTol, "kept");
    expect_near(second.logits.data() + dims.vocab, c_ref->span_step(table, 9), kSameTol, "joined");
}

// A sequence decoded again from an earlier position starts its slot over from the host
// caches and the resident states.
TEST_F(Q4eArena, ARewoundSequenceJoinsAgain) {
    auto a = seq(3, 18), b = seq(4, 19);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {2, 3});
    ASSERT_EQ(call.run(), 1) << last_error();
    const std::vector<float> first = call.logits;
    ASSERT_EQ(call.run(), 1) << last_error();  // both at the same positions again
    expect_near(call.logits.data(), first, kSameTol, "rewound");
}

// Crossing 256 rows grows the slot's span: the entry is rebuilt, its sequences written
// back and joined again, and the step still equals the span.
TEST_F(Q4eArena, CrossingAMultipleOf256Rebuilds) {
    auto a = seq(255, 20), b = seq(7, 21), a_ref = seq(255, 20), b_ref = seq(7, 21);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {1, 1});
    for (int step = 0; step < 2; ++step) {
        ASSERT_EQ(call.run(), 1) << last_error();
        const auto* e = entry_holding(a->m.key_cache);
        ASSERT_NE(e, nullptr);
        // Rebuilt for the grown span (capped at the cache rows).
        EXPECT_EQ(e->row_spans[0], step == 0 ? 256 : dims.R);
        expect_near(call.logits.data(), a_ref->span_step(table, call.tokens[0]), kSameTol, "a");
        expect_near(call.logits.data() + dims.vocab, b_ref->span_step(table, call.tokens[1]), kSameTol, "b");
        ++a->pos;
        ++b->pos;
        call.tokens = call.out;
    }
}

TEST_F(Q4eArena, AnotherBatchSizeBuildsAnotherEntry) {
    auto a = seq(2, 22), b = seq(3, 23), c = seq(4, 24), d = seq(5, 25), e = seq(6, 26);
    Q4eArenaCall two = q4e_arena_call({a.get(), b.get()}, table, {1, 2});
    ASSERT_EQ(two.run(), 1) << last_error();
    Q4eArenaCall three = two;
    three.seqs = {c.get(), d.get(), e.get()};
    three.tokens = {1, 2, 3};
    ASSERT_EQ(three.run(), 1) << last_error();
    const auto* held_two = entry_holding(a->m.key_cache);
    const auto* held_three = entry_holding(c->m.key_cache);
    ASSERT_NE(held_two, nullptr);
    ASSERT_NE(held_three, nullptr);
    EXPECT_NE(held_two, held_three);
    EXPECT_TRUE(held_two->valid);
    EXPECT_EQ(held_two->slots.size(), 2u);
    EXPECT_EQ(held_three->slots.size(), 3u);
    // An idle entry keeps no device memory on Metal: the next new shape is built in its place.
    ASSERT_EQ(VXGgml_Qwen4ExpArenaFlushHostPointerStatus(a->m.key_cache), 1) << last_error();
    ASSERT_EQ(VXGgml_Qwen4ExpArenaFlushHostPointerStatus(b->m.key_cache), 1) << last_error();
    auto f = seq(2, 36), g = seq(3, 37), h = seq(4, 38), k = seq(5, 39);
    Q4eArenaCall four = two;
    four.seqs = {f.get(), g.get(), h.get(), k.get()};
    four.tokens = {1, 2, 3, 4};
    ASSERT_EQ(four.run(), 1) << last_error();
    const auto& entries = vxg::q4e::q4ab_pool(vxg::g_active_rank).entries;
    const bool metal = vxg::g_backend_type.load() == vxg::kBackendMetal;
    EXPECT_EQ(entry_holding(f->m.key_cache), metal ? &entries[0] : &entries[2]);
    EXPECT_EQ(entries[0].valid, true);
    EXPECT_EQ(entries[0].slots.size(), metal ? 4u : 2u);
}

TEST_F(Q4eArena, AStateNeverPrefilledIsRefused) {
    auto a = seq(3, 27);
    Q4eArenaSeq fresh(31, dims);
    fresh.pos = 2;
    Q4eArenaCall call = q4e_arena_call({a.get(), &fresh}, table, {1, 2});
    EXPECT_EQ(call.run(), 0);
    EXPECT_EQ(last_error(),
              "qwen4exp arena batched decode: recurrent state not resident (prefill must run through the span).");
}

// A resident state marked stale is seeded from the host states, as the span would.
TEST_F(Q4eArena, AStaleResidentStateIsSeededFromTheHost) {
    auto a = seq(3, 28), b = seq(2, 29), a_ref = seq(3, 28);
    for (Q4eArenaSeq* s : {a.get(), a_ref.get()}) VXGgml_Qwen4ExpInvalidateSeqState(s->m.conv_state.data());
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {6, 7});
    ASSERT_EQ(call.run(), 1) << last_error();
    EXPECT_TRUE(vxg::q4e::q4e_seq_state_find(a->m.conv_state.data())->valid);
    expect_near(call.logits.data(), a_ref->span_step(table, 6), kSameTol, "seeded");
}


// The per-layer embedding and a choosing index: the steps still equal the spans, and a
// flush leaves the resident embedding state and index rows the span path has.
TEST_F(Q4eArena, WithPerLayerEmbeddingAndIndexStepsEqualSpans) {
    std::vector<std::unique_ptr<Q4eArenaSeq>> seqs;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<Q4eArenaSeq>(31, dims);
        s->ple = true;
        s->use_index(4, 2, i == 0 ? nullptr : seqs[0].get());
        ASSERT_EQ(s->prefill(i % 2 ? 9 : 5, 40 + i % 2), 1) << last_error();
        seqs.push_back(std::move(s));
    }
    Q4eArenaSeq *a = seqs[0].get(), *b = seqs[1].get(), *a_ref = seqs[2].get(), *b_ref = seqs[3].get();
    Q4eArenaCall call = q4e_arena_call({a, b}, table, {4, 9});
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(call.run(), 1) << last_error();
        Q4eArenaSeq* refs[2] = {a_ref, b_ref};
        for (int i = 0; i < 2; ++i) {
            const std::vector<float> want = refs[i]->span_step(table, call.tokens[size_t(i)]);
            ASSERT_EQ(want.size(), size_t(dims.vocab)) << last_error();
            expect_near(call.logits.data() + size_t(i) * dims.vocab, want, kSameTol,
                        "step " + std::to_string(step) + " sequence " + std::to_string(i));
        }
        for (Q4eArenaSeq* s : call.seqs) ++s->pos;
        call.tokens = call.out;
    }
    for (auto [s, r] : {std::pair{a, a_ref}, std::pair{b, b_ref}}) {
        ASSERT_EQ(VXGgml_Qwen4ExpArenaFlushHostPointerStatus(s->index->args.index_cache), 1) << last_error();
        expect_same_state(*s, *r);
        const auto got = resident_bytes(s->kit.ple_state.data()), want = resident_bytes(r->kit.ple_state.data());
        ASSERT_EQ(got.size(), want.size());
        std::vector<float> gf(got.size() / 4), wf(want.size() / 4);
        std::memcpy(gf.data(), got.data(), got.size());
        std::memcpy(wf.data(), want.data(), want.size());
        expect_near(gf.data(), wf, kSameTol, "per-layer embedding state");
        const size_t row = size_t(s->index->I) * 4;
        const auto gi = resident_bytes(s->index->args.index_cache), wi = resident_bytes(r->index->args.index_cache);
        ASSERT_EQ(gi.size(), wi.size());
        std::vector<float> gk(size_t(s->pos) * row / 4), wk(gk.size());
        std::memcpy(gk.data(), gi.data(), gk.size() * 4);
        std::memcpy(wk.data(), wi.data(), wk.size() * 4);
        expect_near(gk.data(), wk, kSameTol, "index rows");
    }
}


// Embeddings given in place of token ids build an entry of their own and give the step
// of the tokens whose rows they are.
TEST_F(Q4eArena, GivenEmbeddingsEqualTheirTokens) {
    auto a = seq(3, 30), b = seq(4, 31), a_ref = seq(3, 30), b_ref = seq(4, 31);
    Q4eArenaCall by_rows = q4e_arena_call({a.get(), b.get()}, table, {2, 5});
    std::vector<float> rows;
    for (int t : by_rows.tokens) rows.insert(rows.end(), table.begin() + t * dims.H, table.begin() + (t + 1) * dims.H);
    ASSERT_EQ(by_rows.run([&](vxg::q4e::Q4abCall& c) { c.input_embeddings = rows.data(); }), 1) << last_error();
    EXPECT_NE(entry_holding(a->m.key_cache)->embeddings, nullptr);
    expect_near(by_rows.logits.data(), a_ref->span_step(table, 2), kSameTol, "a");
    expect_near(by_rows.logits.data() + dims.vocab, b_ref->span_step(table, 5), kSameTol, "b");
}


// Routed experts run on the host between the graph's parts, each row as its own
// sequence: the step equals the spans with device experts.
TEST_F(Q4eArena, HostExpertsEqualDeviceExperts) {
    auto a = seq(3, 32), b = seq(5, 33), a_ref = seq(3, 32), b_ref = seq(5, 33);
    std::vector<VXGgmlQwen4ExpFfnArgs> ffn = a->kit.ffn;
    for (auto& f : ffn) f.host_experts = 1;
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {3, 8});
    for (int step = 0; step < 2; ++step) {
        ASSERT_EQ(call.run([&](vxg::q4e::Q4abCall& c) { c.ffn = ffn.data(); }), 1) << last_error();
        EXPECT_FALSE(entry_holding(a->m.key_cache)->segments.empty());
        // Host experts: the same Q8_0 products, summed in another order.
        expect_near(call.logits.data(), a_ref->span_step(table, call.tokens[0]), 1e-4, "a");
        expect_near(call.logits.data() + dims.vocab, b_ref->span_step(table, call.tokens[1]), 1e-4, "b");
        for (Q4eArenaSeq* s : call.seqs) ++s->pos;
        call.tokens = call.out;
    }
}


// With tracing on, an entry built then keeps each layer's mixer and feed-forward output
// and the step prints one line per output and sequence.
TEST_F(Q4eArena, TraceLinesOfEveryLayerHalfAndSequence) {
    auto a = seq(3, 34), b = seq(5, 35);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {3, 8});
    std::string text;
    {
        vxg_test::ScopedEnv trace({{"VX_Q4E_SPAN_TRACE", "1"}});
        text = vxg_test::capture_output(stderr, [&] { ASSERT_EQ(call.run(), 1) << last_error(); });
    }
    size_t lines = 0;
    for (size_t at = text.find("[q4e-arena-trace]"); at != std::string::npos; at = text.find("[q4e-arena-trace]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u * 2u * 2u) << text;
    EXPECT_NE(text.find("[q4e-arena-trace] row=1 pos=5 l=1 half=1 l2="), std::string::npos) << text;
}


// A value the graph bakes in (here the norm epsilon, then the routed expert count) builds
// anew: the step equals that of a fresh arena with the new value.
TEST_F(Q4eArena, ABakedInValueChangeRebuilds) {
    auto a = seq(3, 42), b = seq(4, 43);
    Q4eArenaCall call = q4e_arena_call({a.get(), b.get()}, table, {3, 5});
    ASSERT_EQ(call.run(), 1) << last_error();
    const std::vector<float> before = call.logits;
    for (auto edit : std::vector<std::function<void(vxg::q4e::Q4abCall&)>>{
             [](vxg::q4e::Q4abCall& c) { c.eps = 0.25f; }, [](vxg::q4e::Q4abCall& c) { c.K = 1; }}) {
        ASSERT_EQ(call.run(edit), 1) << last_error();
        const std::vector<float> changed = call.logits;
        EXPECT_NE(changed, before);
        vxg_q4earena::on_drop_all();
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        ASSERT_EQ(call.run(edit), 1) << last_error();
        expect_near(changed.data(), call.logits, 0.0, "fresh build");  // the same graph rebuilt
    }
}

}  // namespace

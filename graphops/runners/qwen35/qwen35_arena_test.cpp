// The batched arena decode of a tiny hybrid model against the double reference of the
// single-token decode, per sequence: steps then a flush, the arena's life cycle (touch,
// eviction, rewind, discard, a failed graph, growth) and the refusals. The CPU run takes
// the stand-in for backend type 3 (256-row steps); the Metal run the stand-in Metal
// device (1024-row steps).
#include "runners/qwen35/qwen35_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "graphops.h"
#include "platform/metal_backend.h"
#include "runners/shared/arena_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/qwen35_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// The Q8_0 head quantizes its activations: a flipped rounding moves a logit by ~1e-2,
// and the arena's one flash attention over all lanes adds half-precision rounding.
constexpr double kLogitTol = 4e-2, kStateTol = 2e-4;

class Qwen35Arena : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        // The CPU run serves the arena through the stand-in for backend type 3.
        if (vxg_test::backend_type() == vxg::kBackendCpu) {
            vxg::cpu_stands_in_for_cuda_for_tests(true);
            ASSERT_TRUE(vxg::ensure_backend(vxg::kBackendCuda)) << VXGgml_GetLastError();
        } else {
            BackendTest::SetUp();
        }
    }
};

// The larger difference; a NaN (an output never written) is the worst.
double worse(double worst, double d) { return d <= worst ? worst : d; }

// Every argument of one arena call, so that a case can spoil one.
struct Call {
    const VXGgmlQwen35LayerDesc* layers;
    int n_layers, n_seqs;
    std::vector<int32_t> tok, pos, rows, from_host;
    std::vector<void*> K, V, C, S;
    Qwen35Geometry g;
    int kv_type = GGML_TYPE_F32;
    std::vector<float> logits;
    const void* head;
    int64_t head_bytes;
    const float* norm;
    const void* table;
    int table_type = GGML_TYPE_F16;
    int64_t table_rows, table_bytes;
    std::vector<int32_t> out;
    int return_logits = 1;
    const float* hidden = nullptr;
    bool hidden_variant = false;
    bool no_logits = false;  // greedy tokens only
    int run() {
        // A refused count of sequences past the test's own never sizes the outputs.
        const size_t seqs = size_t(std::clamp(n_seqs, 1, 64));
        logits.assign(seqs * size_t(g.n_vocab), std::nanf(""));
        out.assign(seqs, -1);
#define Q35_ARENA_CALL_ARGS                                                                                         \
    layers, n_layers, n_seqs, tok.empty() ? nullptr : tok.data(), pos.empty() ? nullptr : pos.data(), nullptr,      \
        K.data(), V.data(), C.data(), S.data(), from_host.data(), rows.data(), g.n_heads, g.n_kv_heads, g.head_dim, \
        g.n_rot, g.rope_mode, kv_type, g.d_conv, g.head_k_dim, g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps,       \
        g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used, g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, \
        no_logits ? nullptr : logits.data(), g.n_vocab, head, g.lm_head_type, g.n_embd, g.n_vocab, head_bytes, norm, table, table_type,   \
        g.n_embd, table_rows, table_bytes, out.data(), return_logits
        if (hidden_variant) return VXGgml_Qwen35ArenaDecodeBatchedHidden(Q35_ARENA_CALL_ARGS, hidden);
        return VXGgml_Qwen35ArenaDecodeBatched(Q35_ARENA_CALL_ARGS);
#undef Q35_ARENA_CALL_ARGS
    }
};

// Sequences of one model: each its own copy of the model's caches and states (its
// history), and its own reference seeded from the same history.
struct Seqs {
    Qwen35Model& m;
    int n;
    std::vector<std::vector<float>> k, v, conv, ssm;  // per (layer of its kind, sequence)
    std::vector<void*> kp, vp, cp, sp;
    std::vector<std::unique_ptr<Qwen35Reference>> ref;
    std::vector<int32_t> rows, from_host;
    std::vector<uint16_t> table;
    int rows_per_seq;

    Seqs(Qwen35Model& model, int count, int cache_rows = 0, bool own_first = false) : m(model), n(count) {
        const Qwen35Geometry& g = m.geometry();
        rows_per_seq = cache_rows > 0 ? cache_rows : g.kv_rows;
        std::vector<int> att, del;
        for (int l = 0; l < m.n_layers(); ++l) (m.specs()[size_t(l)].kind == 0 ? att : del).push_back(l);
        const size_t per_head = size_t(g.kv_rows) * size_t(g.head_dim);
        for (int l : att)
            for (int s = 0; s < n; ++s)
                for (int which = 0; which < 2; ++which) {
                    const float* src = which ? m.v_cache(l) : m.k_cache(l);
                    std::vector<float> c(size_t(rows_per_seq) * size_t(g.head_dim) * size_t(g.n_kv_heads), 0.0f);
                    for (int h = 0; h < g.n_kv_heads; ++h)
                        for (size_t i = 0; i < per_head && i < size_t(rows_per_seq) * size_t(g.head_dim); ++i)
                            c[size_t(h) * size_t(rows_per_seq) * size_t(g.head_dim) + i] =
                                src[size_t(h) * per_head + i];
                    (which ? v : k).push_back(std::move(c));
                }
        for (int l : del)
            for (int s = 0; s < n; ++s) {
                conv.emplace_back(m.conv_state(l), m.conv_state(l) + m.conv_floats());
                ssm.emplace_back(m.ssm_state(l), m.ssm_state(l) + m.state_floats());
            }
        for (auto& c : k) kp.push_back(c.data());
        for (auto& c : v) vp.push_back(c.data());
        for (auto& c : conv) cp.push_back(c.data());
        for (auto& c : ssm) sp.push_back(c.data());
        // Sequence 0 may be the model's own buffers, which its single-token decode reads.
        if (own_first)
            for (size_t i = 0; i < att.size(); ++i) {
                kp[i * size_t(n)] = m.k_cache(att[i]);
                vp[i * size_t(n)] = m.v_cache(att[i]);
            }
        if (own_first)
            for (size_t i = 0; i < del.size(); ++i) {
                cp[i * size_t(n)] = m.conv_state(del[i]);
                sp[i * size_t(n)] = m.ssm_state(del[i]);
            }
        for (int s = 0; s < n; ++s) ref.push_back(std::make_unique<Qwen35Reference>(m));
        rows.assign(size_t(n), rows_per_seq);
        from_host.assign(size_t(n), 1);
        for (float f : m.embedding()) table.push_back(ggml_fp32_to_fp16(f));
    }
    // The arena lets go of the buffers before they are freed.
    ~Seqs() {
        for (void* p : kp) VXGgml_Qwen35ArenaDiscardHostPointer(p);
    }
    void* first_k(int s) const { return kp[size_t(s)]; }

    // The call of one arena step for the sequences listed (indices into this set).
    Call call(const std::vector<int>& which, const std::vector<int>& pos, const std::vector<int>& tokens) {
        Call c{m.records().data(), m.n_layers(), int(which.size())};
        auto pick = [&](const std::vector<void*>& all, std::vector<void*>& dst) {
            for (size_t layer = 0; layer < all.size() / size_t(n); ++layer)
                for (int s : which) dst.push_back(all[layer * size_t(n) + size_t(s)]);
        };
        pick(kp, c.K);
        pick(vp, c.V);
        pick(cp, c.C);
        pick(sp, c.S);
        c.pos.assign(pos.begin(), pos.end());
        c.tok.assign(tokens.begin(), tokens.end());
        for (int s : which) {
            c.rows.push_back(rows[size_t(s)]);
            c.from_host.push_back(from_host[size_t(s)]);
        }
        c.g = m.geometry();
        c.head = m.lm_head_bytes().data();
        c.head_bytes = int64_t(m.lm_head_bytes().size());
        c.norm = m.output_norm().data();
        c.table = table.data();
        c.table_rows = m.n_embedding_rows();
        c.table_bytes = int64_t(table.size() * 2);
        return c;
    }

    int step(const std::vector<int>& which, const std::vector<int>& pos, const std::vector<int>& tokens,
             std::vector<float>& logits, std::vector<int32_t>& out) {
        Call c = call(which, pos, tokens);
        const int rc = c.run();
        logits = c.logits;
        out = c.out;
        return rc;
    }

    // The reference's step of sequence s; its logits against the arena's lane.
    double check_step(int s, int pos, int token, const float* got) {
        const auto want = ref[size_t(s)]->step(pos, ref[size_t(s)]->embedding_row(token));
        double worst = 0;
        for (size_t i = 0; i < want.logits.size(); ++i)
            worst = worse(worst, std::fabs(double(got[i]) - want.logits[i]) / std::max(1.0, std::fabs(want.logits[i])));
        return worst;
    }

    // Sequence s's host rows [0, upto) and states against its reference.
    double host_diff(int s, int upto) const {
        const Qwen35Geometry& g = m.geometry();
        double worst = 0;
        int a = 0, d = 0;
        for (int l = 0; l < m.n_layers(); ++l) {
            if (m.specs()[size_t(l)].kind == 0) {
                for (int which = 0; which < 2; ++which) {
                    const float* got = static_cast<const float*>((which ? vp : kp)[size_t(a) * size_t(n) + size_t(s)]);
                    const auto& want = which ? ref[size_t(s)]->v_cache(l) : ref[size_t(s)]->k_cache(l);
                    for (int h = 0; h < g.n_kv_heads; ++h)
                        for (int r = 0; r < upto; ++r)
                            for (int i = 0; i < g.head_dim; ++i) {
                                const size_t gi =
                                    (size_t(h) * size_t(rows_per_seq) + size_t(r)) * size_t(g.head_dim) + size_t(i);
                                const size_t wi =
                                    (size_t(h) * size_t(g.kv_rows) + size_t(r)) * size_t(g.head_dim) + size_t(i);
                                worst = worse(worst, std::fabs(double(got[gi]) - want[wi]));
                            }
                }
                ++a;
            } else {
                const size_t i = size_t(d) * size_t(n) + size_t(s);
                worst = worse(worst, max_abs_diff(static_cast<const float*>(cp[i]), ref[size_t(s)]->conv_state(l),
                                                  conv[i].size()));
                worst = worse(
                    worst, max_abs_diff(static_cast<const float*>(sp[i]), ref[size_t(s)]->ssm_state(l), ssm[i].size()));
                ++d;
            }
        }
        return worst;
    }

    // The greedy token of the reference's last logits.
    static int argmax(const float* row, int n_vocab) {
        int best = 0;
        for (int i = 1; i < n_vocab; ++i)
            if (row[i] > row[best]) best = i;
        return best;
    }
};

// The Metal kernels: delta-net state rows of 32 lanes, attention heads of 32 or more.
Qwen35Geometry geometry() {
    Qwen35Geometry g;
    g.head_k_dim = g.head_v_dim = 32;
    g.head_dim = g.n_rot = 32;
    return g;
}

std::vector<vxg_test::Qwen35LayerSpec> dense_layers() {
    std::vector<vxg_test::Qwen35LayerSpec> l(4);
    l[0].kind = 1;
    l[1].kind = 0;
    l[2].kind = 1;
    l[2].moe = true;
    l[3].kind = 0;
    l[3].separate_kv = true;
    return l;
}

// Steps s of sequence i at pos[i] + s, then a flush: every step's logits and greedy
// token and, after the flush, every host row and state equal the reference.
TEST_F(Qwen35Arena, StepsThenFlushEqualSingleDecodesPerSequence) {
    Qwen35Model m(geometry(), dense_layers(), 11);
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        Seqs q(m, n);
        std::vector<int> which, base = {4, 9, 1};
        for (int s = 0; s < n; ++s) which.push_back(s);
        std::vector<float> logits;
        std::vector<int32_t> out;
        const int nv = m.geometry().n_vocab;
        for (int k = 0; k < 5; ++k) {
            std::vector<int> pos, tok;
            for (int s = 0; s < n; ++s) {
                pos.push_back(base[size_t(s)] + k);
                tok.push_back((7 * s + 3 * k) % m.n_embedding_rows());
            }
            ASSERT_EQ(q.step(which, pos, tok, logits, out), 1) << VXGgml_GetLastError();
            for (int s = 0; s < n; ++s) {
                EXPECT_LT(q.check_step(s, pos[size_t(s)], tok[size_t(s)], &logits[size_t(s) * size_t(nv)]), kLogitTol);
                EXPECT_EQ(out[size_t(s)], Seqs::argmax(&logits[size_t(s) * size_t(nv)], nv));
            }
        }
        for (int s = 0; s < n; ++s) {
            VXGgml_Qwen35ArenaFlushHostPointer(q.first_k(s));
            EXPECT_LT(q.host_diff(s, base[size_t(s)] + 5), kStateTol) << "sequence " << s;
        }
    }
}

// Runs the sequences' steps and checks each against its reference.
struct Runner {
    Seqs& q;
    std::vector<int> next;  // each sequence's next position
    int nv;
    int token(int s, int p) const { return (5 * s + 3 * p) % q.m.n_embedding_rows(); }
    // One step of the sequences listed at their next positions; false on a failed step.
    int step(const std::vector<int>& which) {
        std::vector<int> pos, tok;
        for (int s : which) {
            pos.push_back(next[size_t(s)]);
            tok.push_back(token(s, next[size_t(s)]));
        }
        std::vector<float> logits;
        std::vector<int32_t> out;
        const int rc = q.step(which, pos, tok, logits, out);
        if (rc != 1) return rc;
        for (size_t i = 0; i < which.size(); ++i) {
            const int s = which[i];
            EXPECT_LT(q.check_step(s, pos[i], tok[i], &logits[i * size_t(nv)]), kLogitTol) << "sequence " << s;
            ++next[size_t(s)];
        }
        return 1;
    }
    // Sequence s starts again from its first position with its original history.
    void restart(int s, int first) {
        q.ref[size_t(s)] = std::make_unique<Qwen35Reference>(q.m);
        next[size_t(s)] = first;
    }
    bool registered(int s) const { return vxg_q35arena::qab_registry(vxg::g_active_rank).count(q.first_k(s)) != 0; }
};

struct LifeCase {
    const char* name;
    // Acts after two steps of sequences 0 and 1 (each first at position 3 + 2 s).
    void (*act)(Runner& r);
};

// Each case ends with two more steps and a flush of every sequence: the host rows and
// states then equal the references.
TEST_F(Qwen35Arena, SlotsFollowTheirLifeCycle) {
    static const LifeCase cases[] = {
        {"a flush writes A back and keeps B",
         [](Runner& r) {
             VXGgml_Qwen35ArenaFlushHostPointer(r.q.cp[0]);  // any of A's buffers
             EXPECT_LT(r.q.host_diff(0, r.next[0]), kStateTol);
             EXPECT_FALSE(r.registered(0));
             EXPECT_TRUE(r.registered(1));
         }},
        {"A with C evicts B",
         [](Runner& r) {
             ASSERT_EQ(r.step({0, 2}), 1) << VXGgml_GetLastError();
             EXPECT_FALSE(r.registered(1));
             EXPECT_LT(r.q.host_diff(1, r.next[1]), kStateTol);
         }},
        {"a rewind re-joins from the host", [](Runner& r) { r.restart(0, 3); }},
        {"a discard re-joins from the host",
         [](Runner& r) {
             VXGgml_Qwen35ArenaDiscardHostPointer(r.q.vp[0]);
             EXPECT_FALSE(r.registered(0));
             r.restart(0, 3);
         }},
        {"a reset writes every slot back",
         [](Runner& r) {
             VXGgml_Qwen35ArenaResetBatchedDecodeCache();
             for (int s : {0, 1}) EXPECT_LT(r.q.host_diff(s, r.next[size_t(s)]), kStateTol);
         }},
    };
    Qwen35Model m(geometry(), dense_layers(), 5);
    for (const LifeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seqs q(m, 3);
        Runner r{q, {3, 5, 7}, m.geometry().n_vocab};
        for (int k = 0; k < 2; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
        c.act(r);
        for (int k = 0; k < 2; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
        for (int s = 0; s < 3; ++s) {
            VXGgml_Qwen35ArenaFlushHostPointer(q.first_k(s));
            if (r.next[size_t(s)] > 7 || s < 2) EXPECT_LT(q.host_diff(s, r.next[size_t(s)]), kStateTol) << s;
        }
    }
}

// A failed graph returns -1 and frees the arena's slots (the states it may have half
// advanced are not written back); the sequences then join again from their host
// buffers. The CPU backend standing in for type 3 can be aborted.
TEST_F(Qwen35Arena, FailedGraphFreesTheSlotsAndTheyRejoin) {
    ggml_backend_t backend = vxg::active_backend();
    if (!ggml_backend_is_cpu(backend)) GTEST_SKIP() << "the abort hook needs a CPU backend";
    Qwen35Model m(geometry(), dense_layers(), 6);
    Seqs q(m, 2);
    Runner r{q, {2, 4}, m.geometry().n_vocab};
    ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
    ggml_backend_cpu_set_abort_callback(
        backend, [](void*) { return true; }, nullptr);
    const int rc = r.step({0, 1});
    ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    ASSERT_EQ(rc, -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 arena batched decode: graph execution failed.");
    for (int s : {0, 1}) {
        EXPECT_FALSE(r.registered(s));
        r.restart(s, 2 + 2 * s);
    }
    for (int k = 0; k < 2; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
    for (int s : {0, 1}) {
        VXGgml_Qwen35ArenaFlushHostPointer(q.first_k(s));
        EXPECT_LT(q.host_diff(s, r.next[size_t(s)]), kStateTol);
    }
}

// 2048 rows per slot grow to 4096 when a sequence passes them, its rows written back
// and joined again into the larger arena.
TEST_F(Qwen35Arena, ArenaGrowsPastItsRowsWithWriteBack) {
    Qwen35Geometry g = geometry();
    g.kv_rows = 2112;
    Qwen35Model m(g, dense_layers(), 7);
    Seqs q(m, 2);
    Runner r{q, {2045, 2046}, g.n_vocab};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
    auto rows = [] {
        for (const auto& e : vxg_q35arena::qab_pool(vxg::g_active_rank).entries)
            if (e.valid) return e.rows;
        return int64_t(0);
    };
    EXPECT_EQ(rows(), 2048);
    ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();  // position 2048
    EXPECT_EQ(rows(), 4096);
    if (vxg::g_backend_type.load() == vxg::kBackendCuda) {
        // Each lane reads the 256-row multiple above its position, capped at its rows.
        for (const auto& e : vxg_q35arena::qab_pool(vxg::g_active_rank).entries)
            if (e.valid) EXPECT_EQ(e.windows, (std::vector<int>{2048, 2112}));  // positions 2047, 2048
    }
    for (int s : {0, 1}) {
        VXGgml_Qwen35ArenaFlushHostPointer(q.first_k(s));
        EXPECT_LT(q.host_diff(s, r.next[size_t(s)]), kStateTol);
    }
}

TEST(Qwen35ArenaMask, LanesSeeTheirRowsAndIdleLanesOneRow) {
    std::vector<uint16_t> mask;
    const int64_t pos[] = {2, -1, 9};
    vxg::q4ab_fill_mask(mask, 4, 3, pos);
    ASSERT_EQ(mask.size(), 12u);
    const float want[] = {0, 0, 0, -INFINITY, 0, -INFINITY, -INFINITY, -INFINITY, 0, 0, 0, 0};
    for (size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(ggml_fp16_to_fp32(mask[i]), want[i]) << i;
}

struct Refusal {
    const char* name;
    void (*spoil)(Call& c);
    const char* message;  // after the entry's label; null: the shape checker's
};

// Each case spoils one argument of a good call; the call fails with 0 and its message,
// and holds no slot.
TEST_F(Qwen35Arena, RefusesBadCalls) {
    static const Refusal cases[] = {
        {"one sequence", [](Call& c) { c.n_seqs = 1; }, "invalid arguments."},
        {"no layers", [](Call& c) { c.layers = nullptr; }, "invalid arguments."},
        {"no positions", [](Call& c) { c.pos.clear(); }, "invalid arguments."},
        {"no tokens", [](Call& c) { c.tok.clear(); }, "invalid arguments."},
        {"record size",
         [](Call& c) {
             static std::vector<VXGgmlQwen35LayerDesc> copy;
             copy.assign(c.layers, c.layers + c.n_layers);
             copy[0].struct_size = 823;
             c.layers = copy.data();
         },
         "descriptor size mismatch."},
        {"no head", [](Call& c) { c.head = nullptr; }, "folded lm_head + token embedding required."},
        {"no table", [](Call& c) { c.table = nullptr; }, "folded lm_head + token embedding required."},
        {"kv type", [](Call& c) { c.kv_type = GGML_TYPE_Q5_0; }, "F32/F16/Q8_0/Q4_0 KV cache only."},
        {"d_conv", [](Call& c) { c.g.d_conv = 1; }, "unsupported GDN geometry."},
        {"head widths", [](Call& c) { c.g.head_v_dim = 16; }, "unsupported GDN geometry."},
        {"table type", [](Call& c) { c.table_type = 99; }, "bad token embedding type."},
        {"token range", [](Call& c) { c.tok[1] = 40; }, "token id out of range."},
        {"negative position", [](Call& c) { c.pos[0] = -1; }, "sequence exceeds its cache rows (no-wrap)."},
        {"past the rows", [](Call& c) { c.pos[1] = c.rows[1]; }, "sequence exceeds its cache rows (no-wrap)."},
        {"duplicate cache", [](Call& c) { c.K[1] = c.K[0]; }, "duplicate sequence cache."},
        {"hidden rows", [](Call& c) { c.hidden_variant = true; }, "host embedding rows missing."},
        {"lanes past an int", [](Call& c) { c.n_seqs = (1 << 30) + 1; }, "invalid arguments."},
        {"table bytes short", [](Call& c) { c.table_bytes -= 1; }, "token embedding storage is too small."},
        {"table bytes negative", [](Call& c) { c.table_bytes = -1; }, "token embedding storage is too small."},
        // The head is multiplied for the greedy tokens too.
        {"head bytes negative, tokens only",
         [](Call& c) {
             c.no_logits = true;
             c.return_logits = 0;
             c.head_bytes = -1;
         },
         "lm_head is not a usable 32 x 24 weight."},
        {"wo shape",
         [](Call& c) {
             static std::vector<VXGgmlQwen35LayerDesc> copy;
             copy.assign(c.layers, c.layers + c.n_layers);
             copy[1].wo_shape.ne0 += 1;
             c.layers = copy.data();
         },
         nullptr},
        {"heads", [](Call& c) { c.g.n_kv_heads = 3; }, nullptr},
    };
    Qwen35Model m(geometry(), dense_layers(), 8);
    Seqs q(m, 2);
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        Call c = q.call({0, 1}, {3, 4}, {1, 2});
        r.spoil(c);
        EXPECT_EQ(c.run(), 0);
        const std::string error = VXGgml_GetLastError();
        if (r.message)
            EXPECT_EQ(error, std::string("Qwen3.5 arena batched decode: ") + r.message);
        else  // the shape checker's own wording, under the entry's label
            EXPECT_EQ(error.rfind("Qwen3.5 arena batched decode: ", 0), 0u) << error;
        EXPECT_TRUE(vxg_q35arena::qab_registry(vxg::g_active_rank).empty());
    }
    Call good = q.call({0, 1}, {3, 4}, {1, 2});
    EXPECT_EQ(good.run(), 1) << VXGgml_GetLastError();
}

// The Metal device's delta-net kernel takes state rows of 32 lanes only: the arena
// refuses a model it cannot run rather than run it on the host.
TEST_F(Qwen35Arena, MetalRefusesShapesItsKernelsLack) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "Metal kernels only";
    Qwen35Geometry g = geometry();
    g.head_k_dim = g.head_v_dim = 4;
    Qwen35Model m(g, dense_layers(), 9);
    Seqs q(m, 2);
    Call c = q.call({0, 1}, {3, 4}, {1, 2});
    EXPECT_EQ(c.run(), 0);
    EXPECT_STREQ(VXGgml_GetLastError(),
                 "Qwen3.5 arena batched decode: gated_delta_net unsupported for the arena shapes.");
}

// Byte counts past their tensors (longer caller buffers, all ones at the extreme) bind
// only the tensors: the steps equal the references.
TEST_F(Qwen35Arena, CountsPastTheirTensorsStepAsTheReference) {
    Qwen35Model m(geometry(), dense_layers(), 12);
    std::vector<VXGgmlQwen35LayerDesc> records = m.records();
    vxg_test::qwen35_widen_byte_counts(records);
    Seqs q(m, 2);
    const std::vector<int> pos = {3, 6}, tok = {4, 9};
    Call c = q.call({0, 1}, pos, tok);
    c.layers = records.data();
    c.head_bytes = c.table_bytes = INT64_MAX;
    ASSERT_EQ(c.run(), 1) << VXGgml_GetLastError();
    for (int s = 0; s < 2; ++s)
        EXPECT_LT(q.check_step(s, pos[size_t(s)], tok[size_t(s)], &c.logits[size_t(s) * size_t(m.geometry().n_vocab)]),
                  kLogitTol);
}

// The hidden variant takes the embedding rows from the host: given the rows the token
// path gathers, it decodes the same, in an arena of its own.
TEST_F(Qwen35Arena, HiddenRowsDecodeAsTheirTokens) {
    Qwen35Model m(geometry(), dense_layers(), 10);
    Seqs q(m, 2);
    const std::vector<int> pos = {3, 6}, tok = {4, 9};
    Call c = q.call({0, 1}, pos, tok);
    std::vector<float> rows;
    for (int t : tok) {
        const auto r = q.ref[0]->embedding_row(t);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    c.hidden_variant = true;
    c.hidden = rows.data();
    ASSERT_EQ(c.run(), 1) << VXGgml_GetLastError();
    for (int s = 0; s < 2; ++s)
        EXPECT_LT(q.check_step(s, pos[size_t(s)], tok[size_t(s)], &c.logits[size_t(s) * size_t(m.geometry().n_vocab)]),
                  kLogitTol);
}

struct OpRefusal {
    ggml_op op;
    const char* message;  // null: the step runs, with the host argmax
};

// The Metal device refusing a node the arena needs: the arena refuses the model, except
// for the argmax, which the host then takes (the first maximum wins).
TEST_F(Qwen35Arena, MetalOpRefusals) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the Metal stand-in's refusals";
    static const OpRefusal cases[] = {
        {GGML_OP_FLASH_ATTN_EXT, "flash_attn unsupported for the arena shapes."},
        {GGML_OP_SET_ROWS, "set_rows unsupported for the arena shapes."},
        {GGML_OP_GATED_DELTA_NET, "gated_delta_net unsupported for the arena shapes."},
        {GGML_OP_GET_ROWS, "token embedding get_rows unsupported; use host-gathered embedding input."},
        {GGML_OP_ARGMAX, nullptr},
    };
    Qwen35Model m(geometry(), dense_layers(), 12);
    for (const OpRefusal& c : cases) {
        SCOPED_TRACE(ggml_op_name(c.op));
        VXGgml_Qwen35ArenaResetBatchedDecodeCache();
        Seqs q(m, 2);
        Call call = q.call({0, 1}, {3, 5}, {2, 7});
        vxg::platform::metal_standin_set_op_refused(c.op, true);
        const int rc = call.run();
        vxg::platform::metal_standin_set_op_refused(c.op, false);
        if (c.message) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(VXGgml_GetLastError()), std::string("Qwen3.5 arena batched decode: ") + c.message);
            continue;
        }
        ASSERT_EQ(rc, 1) << VXGgml_GetLastError();
        for (const auto& e : vxg_q35arena::qab_pool(vxg::g_active_rank).entries)
            if (e.valid) EXPECT_FALSE(e.device_argmax);
        const int nv = m.geometry().n_vocab;
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(call.out[size_t(s)], Seqs::argmax(&call.logits[size_t(s) * size_t(nv)], nv));
    }
}

// A drop or a reset called while another rank is active still reaches the rank that
// holds the slot: the drop frees it there, the reset writes it back from that rank's
// device first.
TEST_F(Qwen35Arena, DropAndResetReachEveryRank) {
    Qwen35Model m(geometry(), dense_layers(), 13);
    Seqs q(m, 2);
    Runner r{q, {3, 6}, m.geometry().n_vocab};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
    {
        vxg::ActiveRankScope other(5);  // a rank without a backend
        VXGgml_Qwen35ArenaDiscardHostPointer(q.sp[0]);
    }
    EXPECT_FALSE(r.registered(0));
    EXPECT_TRUE(r.registered(1));
    {
        vxg::ActiveRankScope other(5);
        VXGgml_Qwen35ArenaResetBatchedDecodeCache();
    }
    EXPECT_FALSE(r.registered(1));
    EXPECT_LT(q.host_diff(1, r.next[1]), kStateTol);
}

// The single-token decode of A, whose buffers sit in an arena slot, reads them only
// after the slot is written back; B's slot stays.
TEST_F(Qwen35Arena, SingleDecodeOfASequenceWritesItsSlotBackFirst) {
    Qwen35Model m(geometry(), dense_layers(), 14);
    Seqs q(m, 2, 0, true);
    Runner r{q, {4, 6}, m.geometry().n_vocab};
    for (int k = 0; k < 3; ++k) ASSERT_EQ(r.step({0, 1}), 1) << VXGgml_GetLastError();
    std::vector<float> logits;
    const int p = r.next[0], tok = r.token(0, p);
    ASSERT_EQ(m.decode_token(p, tok, logits), 1) << VXGgml_GetLastError();
    EXPECT_LT(q.check_step(0, p, tok, logits.data()), kLogitTol);
    EXPECT_FALSE(r.registered(0));
    EXPECT_TRUE(r.registered(1));
}

}  // namespace

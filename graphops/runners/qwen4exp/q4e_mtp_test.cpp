/*
 * Checks the drafter's C interface (create, forward, KV export, free) against a reference that
 * works in double. Drafter builds the weights and the config record, its create() turns them into
 * a handle, and Executor frees that handle at scope end. Where results are compared, the same
 * random embedding and hidden rows go through the forward call and, in most tests, through
 * ref_forward. The reference keeps its own key and value caches, so each forward needs its
 * matching ref_forward in the same order. The later tests cover the cache limit, the failed state
 * that sticks to an executor, and the records that creation turns down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "runtime/core/runtime_state.h"
#include "testing/fused_block_fixtures.h"
#include "testing/layer_reference.h"
#include "testing/model_weights.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eDims;
using vxg_test::Q4eModel;
using vxg_test::Rows;

// Graphs of thousands of small nodes wait at a barrier per node: few threads keep them quick.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

class Q4eMtp : public vxg_test::BackendTest {};

// A null message becomes an empty string, because a std::string cannot be built from a null
// pointer. The tests can then compare or print it without a check.
std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

// The tiny model's attention, feed-forward block and head, with the drafter's own norms
// and input projection.
struct Drafter {
    // One seed fixes all the weights. Both norms draw from the same generator, so swapping the two
    // draws or changing the size of the first also changes the values of the second.
    explicit Drafter(uint32_t seed, const Q4eDims& d = {}) : m(seed, d) {
        std::mt19937 rng(seed);
        emb_norm = vxg_test::random_values(rng, d.H, 0.2f, 1.0f);
        // One scale vector of H values per stream, stored stream after stream; ref_forward reads
        // stream s from offset s * H.
        hid_norm = vxg_test::random_values(rng, size_t(d.n) * d.H, 0.2f, 1.0f);
        // Maps 2H inputs, the embedding and one stream, to H outputs. Its own seed, seed + 1,
        // keeps it independent of how much the norms draw from rng.
        proj = vxg_test::seeded_weight(GGML_TYPE_F32, 2 * d.H, d.H, seed + 1, 0.2f);
        // cfg points into this object's vectors, so the copy of a Drafter would still refer to the
        // storage of the one it was copied from.
        cfg.embedding_norm = emb_norm.data();
        cfg.hidden_norm = hid_norm.data();
        cfg.input_projection = proj.data();
        cfg.input_projection_bytes = proj.size();
        cfg.input_projection_type = proj.type;
        cfg.H = d.H, cfg.n = d.n, cfg.M = d.M, cfg.D = d.D, cfg.Hq = d.Hq, cfg.Hkv = d.Hkv;
        cfg.rotary_width = d.rot, cfg.E = d.E, cfg.K = d.K, cfg.F = d.F, cfg.S = d.S, cfg.R = d.R, cfg.device = 0;
        cfg.eps = d.eps, cfg.rope_base = d.rope_base, cfg.rope_scale = d.rope_scale;
        cfg.attention_scale = d.attn_scale;
    }
    // Reads cfg and the records of m as they stand at the call, so a test makes its edits after
    // construction and before this.
    void* create() { return VXGgml_Qwen4ExpMtpCreate(&cfg, &m.attn, &m.ffn, &m.head); }

    Q4eModel m;
    std::vector<float> emb_norm, hid_norm;
    vxg_test::CallerWeight proj;
    VXGgmlQwen4ExpMtpConfig cfg{};
};

// Owns one handle, which is null when creation failed. The tests declare it after its Drafter, so
// the handle is freed before the weights it was created from.
struct Executor {
    void* h;
    explicit Executor(void* p) : h(p) {}
    ~Executor() { VXGgml_Qwen4ExpMtpFree(h); }
};

std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// Joins the rows into one float array, the form the next reference stage takes. Each stage thus
// computes in double, but what it hands on is rounded to float.
std::vector<float> flat(const Rows& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The drafter in double: the last row's streams and logits. Advances kc and vc.
struct RefOut {
    std::vector<double> hidden, logits;
};
// Normalises the embedding row once and each of its n streams with that stream's own scales, then
// projects each pair to H values. The joined streams go through attention, feed-forward and head.
// kc and vc carry the earlier rows, so a caller passes the same two vectors from step to step.
RefOut ref_forward(const Drafter& dr, const std::vector<float>& emb, const std::vector<float>& hidden, int T, int start,
                   std::vector<double>& kc, std::vector<double>& vc) {
    const Q4eDims& d = dr.m.d;
    const int H = d.H, nH = d.n * d.H;
    Rows joined(T);
    for (int t = 0; t < T; ++t) {
        const std::vector<double> et(emb.begin() + size_t(t) * H, emb.begin() + size_t(t + 1) * H);
        const auto e = vxg_test::rms_norm(et.data(), H, d.eps, dr.emb_norm.data());
        for (int s = 0; s < d.n; ++s) {
            // A hidden row holds n streams of H values one after another: with n = 4 and H = 8,
            // stream 2 of row 1 starts at 32 + 16 = 48.
            const std::vector<double> hs(hidden.begin() + size_t(t) * nH + s * H,
                                         hidden.begin() + size_t(t) * nH + (s + 1) * H);
            // The embedding comes first: the first H input columns of the projection belong to it,
            // and the stream takes the other H.
            std::vector<double> cat = e;
            const auto hn = vxg_test::rms_norm(hs.data(), H, d.eps, dr.hid_norm.data() + s * H);
            cat.insert(cat.end(), hn.begin(), hn.end());
            // The same projection serves every stream; only the norm scales differ between
            // streams.
            const auto y = vxg_test::mat_vec(dr.proj.values, 2 * H, H, cat);
            joined[t].insert(joined[t].end(), y.begin(), y.end());
        }
    }
    // All T rows go through attention, even though only the last is returned, because each one has
    // to leave its key and value in the caches.
    const Rows a = vxg_test::q4e_ref_attn(dr.m, flat(joined), T, start, kc, vc);
    const Rows f = vxg_test::q4e_ref_ffn(dr.m, flat(a), T, d.K, d.eps);
    RefOut r;
    // Only the last row is kept, matching the forward call, whose output buffers hold one row of
    // streams and one row of logits.
    r.hidden = f.back();
    r.logits = vxg_test::q4e_ref_head(dr.m, to_float(r.hidden), 1)[0];
    return r;
}

// The bound is absolute near zero and relative for large values: with tol 5e-3, a reference of 0
// allows 0.005 and one of 3 allows 0.02. A miss ends this function only, so the calling test goes
// on. got must hold at least as many values as ref.
void expect_near(const float* got, const std::vector<double>& ref, double tol, const std::string& what) {
    for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_NEAR(got[i], ref[i], tol * (1 + std::fabs(ref[i]))) << what << " value " << i;
}

// Steps the drafter and the reference side by side, then compares the whole exported cache, so an
// error in a cached row shows even if the logits hide it.
TEST_F(Q4eMtp, DraftsAsTheDoubleReferenceOverItsOwnCache) {
    struct Case {
        const char* what;
        Q4eDims dims;
        double tol;
    };
    for (const Case& c :
         // Q8_0 products through two blocks and the head; flash attention also rounds the
         // queries and the F16 rows it reads (2^-11).
         {Case{"F32 cache", Q4eDims{}, 5e-3}, Case{"F16 cache, flash", vxg_test::q4e_flash_dims(), 2e-2}}) {
        Drafter dr(61, c.dims);
        // A copy of the caller's key bytes from before creation, compared at the end to show that
        // the drafter did not write there.
        const std::vector<uint8_t> host_keys(dr.m.key_cache, dr.m.key_cache + dr.m.cache_bytes);
        Executor ex(dr.create());
        ASSERT_NE(ex.h, nullptr) << c.what << ": " << last_error();
        const Q4eDims& d = dr.m.d;
        // The reference caches start at zero and are compared in full below, so rows that stay
        // zero here must also come back as zero in the export.
        std::vector<double> kc(size_t(d.Hkv) * d.R * d.D, 0.0), vc(kc.size(), 0.0);
        // start serves as both the first cache row and the position base. The three steps ask for
        // both outputs, then for the logits alone, then for the streams alone.
        struct Step {
            int T, start;
            bool hidden_out, logits_out;
        };
        // A prompt of three rows, then single tokens: the second one keeps the graph under
        // flash (the padded length stays) and rebuilds it without.
        for (const Step s : {Step{3, 0, true, true}, Step{1, 3, false, true}, Step{1, 4, true, false}}) {
            // The embedding has a single stream of H values per row. Adding start to the seed
            // gives each step its own inputs: 700, 703 and 704 here, 800, 803 and 804 for the
            // hidden rows.
            const auto emb = vxg_test::q4e_hidden(700 + s.start, s.T, Q4eDims{d.H, 1});
            const auto hidden = vxg_test::q4e_hidden(800 + s.start, s.T, d);
            // The fill of -1 marks a buffer as unwritten, which the else branches below check for
            // an output that was not requested.
            std::vector<float> h_out(size_t(d.n) * d.H, -1.0f), logits(d.vocab, -1.0f);
            ASSERT_EQ(VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), s.T, s.start, s.start, nullptr,
                                                s.hidden_out ? h_out.data() : nullptr,
                                                s.logits_out ? logits.data() : nullptr),
                      1)
                << c.what << ": " << last_error();
            // Runs on every step whichever outputs were requested, because it also advances kc and
            // vc for the next one.
            const RefOut r = ref_forward(dr, emb, hidden, s.T, s.start, kc, vc);
            const std::string at = std::string(c.what) + " start " + std::to_string(s.start);
            if (s.hidden_out)
                expect_near(h_out.data(), r.hidden, c.tol, at + " hidden");
            else
                EXPECT_EQ(h_out, std::vector<float>(h_out.size(), -1.0f)) << at;
            if (s.logits_out)
                expect_near(logits.data(), r.logits, c.tol, at + " logits");
            else
                EXPECT_EQ(logits, std::vector<float>(logits.size(), -1.0f)) << at;
        }
        // The drafter's cache holds the rows it wrote; the caller's caches stay as they were.
        std::vector<uint8_t> keys(dr.m.cache_bytes), values(dr.m.cache_bytes);
        // The export takes the exact byte size of one cache and fills both buffers.
        ASSERT_EQ(VXGgml_Qwen4ExpMtpCopyKv(ex.h, keys.data(), values.data(), dr.m.cache_bytes), 1) << last_error();
        for (size_t i = 0; i < kc.size(); ++i) {
            // Type 1 stores half floats, which are widened before the comparison; otherwise the
            // bytes are read as floats. The export and the reference share one layout, so index i
            // names the same value in both.
            const bool half = d.cache_type == 1;
            auto at = [&](const std::vector<uint8_t>& b) -> double {
                if (!half) return reinterpret_cast<const float*>(b.data())[i];
                return ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(b.data())[i]);
            };
            ASSERT_NEAR(at(keys), kc[i], c.tol * (1 + std::fabs(kc[i]))) << c.what << " key " << i;
            ASSERT_NEAR(at(values), vc[i], c.tol * (1 + std::fabs(vc[i]))) << c.what << " value " << i;
        }
        EXPECT_EQ(std::memcmp(host_keys.data(), dr.m.key_cache, host_keys.size()), 0) << c.what;
    }
}

// With K = 600 the plain loop in combine_experts adds a view per expert, one copy and 599
// additions, 1200 tensors before the rest of the block is counted. The graph therefore has to be
// sized from the dimensions.
TEST_F(Q4eMtp, MoreUsedExpertsThanTheFixedGraphHolds) {
    // 600 routed outputs added one by one: more tensors than the drafter's fixed 1024.
    Q4eDims dims;
    // With K equal to E every expert is routed to, so none of the 600 outputs drops out of the
    // sum.
    dims.E = dims.K = 600;
    Drafter dr(62, dims);
    Executor ex(dr.create());
    ASSERT_NE(ex.h, nullptr) << last_error();
    const Q4eDims& d = dr.m.d;
    std::vector<double> kc(size_t(d.Hkv) * d.R * d.D, 0.0), vc(kc.size(), 0.0);
    const auto emb = vxg_test::q4e_hidden(700, 1, Q4eDims{d.H, 1});
    const auto hidden = vxg_test::q4e_hidden(800, 1, d);
    std::vector<float> h_out(size_t(d.n) * d.H, -1.0f), logits(d.vocab, -1.0f);
    ASSERT_EQ(VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 1, 0, 0, nullptr, h_out.data(), logits.data()),
              1)
        << last_error();
    const RefOut r = ref_forward(dr, emb, hidden, 1, 0, kc, vc);
    // Q8_0 products through two blocks and the head, as the F32-cache case above.
    expect_near(h_out.data(), r.hidden, 5e-3, "hidden");
    expect_near(logits.data(), r.logits, 5e-3, "logits");
}

// Runs the same rows once with a plain position base of 7 and once with triples whose three axes
// all hold 7 to 10. The logits must agree, since equal axes describe the same positions.
TEST_F(Q4eMtp, MultiAxisPositionsWithOneAxisEqualPlainPositions) {
    Drafter dr(62);
    dr.cfg.rotary_sections[0] = 2;
    dr.cfg.rotary_sections[1] = 1;
    dr.cfg.rotary_sections[2] = 1;
    // Both executors come from one record with the sections already set. A null plain handle would
    // show at its first forward, which returns 0 for null.
    Executor plain(dr.create()), multi(dr.create());
    ASSERT_NE(multi.h, nullptr) << last_error();
    const Q4eDims& d = dr.m.d;
    const auto emb = vxg_test::q4e_hidden(1, 4, Q4eDims{d.H, 1});
    const auto hidden = vxg_test::q4e_hidden(2, 4, d);
    std::vector<int> triples;
    // Triples are stored row by row, three axis values each: 7 7 7, 8 8 8 and so on, the order
    // that q4e_set_attn_indices reads.
    for (int i = 0; i < 4; ++i) triples.insert(triples.end(), {7 + i, 7 + i, 7 + i});
    std::vector<float> a(d.vocab), b(d.vocab);
    // The cache start is 0 while the position base is 7: where a row is stored and which position
    // it is rotated by are separate arguments.
    ASSERT_EQ(VXGgml_Qwen4ExpMtpForward(plain.h, emb.data(), hidden.data(), 4, 0, 7, nullptr, nullptr, a.data()), 1)
        << last_error();
    ASSERT_EQ(VXGgml_Qwen4ExpMtpForward(multi.h, emb.data(), hidden.data(), 4, 0, 0, triples.data(), nullptr, b.data()),
              1)
        << last_error();
    // The same angles through another rotary kernel: a few F32 roundings of the rotation.
    for (int i = 0; i < d.vocab; ++i) EXPECT_NEAR(a[i], b[i], 1e-4 * (1 + std::fabs(a[i]))) << i;
}

// The order of calls matters: the harmless refusal and the fill up to the last row come first,
// because the forward past the end leaves the executor unusable for the rest of the test.
TEST_F(Q4eMtp, TheLastCacheRowIsAcceptedAndARowPastItFailsTheExecutor) {
    Drafter dr(63);
    Executor ex(dr.create());
    ASSERT_NE(ex.h, nullptr) << last_error();
    const Q4eDims& d = dr.m.d;
    const auto emb = vxg_test::q4e_hidden(3, 2, Q4eDims{d.H, 1});
    const auto hidden = vxg_test::q4e_hidden(4, 2, d);
    std::vector<float> out(size_t(d.n) * d.H);
    std::vector<uint8_t> keys(dr.m.cache_bytes), values(dr.m.cache_bytes);
    ASSERT_EQ(VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 1, 0, 0, nullptr, out.data(), nullptr), 1)
        << last_error();
    // A wrong export size is refused without harm.
    EXPECT_EQ(VXGgml_Qwen4ExpMtpCopyKv(ex.h, keys.data(), values.data(), dr.m.cache_bytes - 4), 0);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid KV export");
    // Two rows from R - 2 fill rows R - 2 and R - 1, the last in the cache. Only row 0 was written
    // before, so a start need not follow the previous row. Success here also shows that the
    // refused export did no harm.
    ASSERT_EQ(
        VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 2, d.R - 2, d.R - 2, nullptr, out.data(), nullptr),
        1)
        << last_error();
    // The second of these rows would land on row R, one past the end.
    EXPECT_EQ(
        VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 2, d.R - 1, d.R - 1, nullptr, out.data(), nullptr),
        0);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid forward or failed executor");
    // The size is right this time, so the refusal comes from the failed state the forward left
    // behind.
    EXPECT_EQ(VXGgml_Qwen4ExpMtpCopyKv(ex.h, keys.data(), values.data(), dr.m.cache_bytes), 0);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid KV export");
    // The same call succeeded at the start of the test; the failure is permanent for this handle.
    EXPECT_EQ(VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 1, 0, 0, nullptr, out.data(), nullptr), 0);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid forward or failed executor");
}

// These records pass creation and fail only in the forward, which must report the cause and then
// refuse an export of the right size.
TEST_F(Q4eMtp, ForwardsTheDrafterCannotRunFailIt) {
    struct Case {
        const char* what;
        void (*edit)(Drafter&);
        bool multi_axis;
        const char* error;
    };
    // Each edit runs on a fresh drafter before creation. In the first case the sections stay at
    // the zeros of cfg. The text of the second is the exception q4e_nodes_ffn throws when host
    // experts come without a graph and segments, so the two strings must change together.
    const Case cases[] = {
        {"multi-axis positions without sections", [](Drafter&) {}, true,
         "qwen4exp MTP: multi-axis positions require active rotary sections"},
        {"experts on the host", [](Drafter& dr) { dr.m.ffn.host_experts = 1; }, false,
         "qwen4exp FFN: a layer whose experts run on the host (--n-cpu-moe) needs the token span"},
    };
    for (const Case& c : cases) {
        Drafter dr(64);
        c.edit(dr);
        Executor ex(dr.create());
        ASSERT_NE(ex.h, nullptr) << c.what << ": " << last_error();
        const auto emb = vxg_test::q4e_hidden(5, 1, Q4eDims{dr.m.d.H, 1});
        const auto hidden = vxg_test::q4e_hidden(6, 1, dr.m.d);
        const int triple[3] = {0, 0, 0};
        std::vector<float> logits(dr.m.d.vocab);
        EXPECT_EQ(VXGgml_Qwen4ExpMtpForward(ex.h, emb.data(), hidden.data(), 1, 0, 0, c.multi_axis ? triple : nullptr,
                                            nullptr, logits.data()),
                  0)
            << c.what;
        EXPECT_EQ(last_error(), c.error) << c.what;
        std::vector<uint8_t> keys(dr.m.cache_bytes), values(dr.m.cache_bytes);
        EXPECT_EQ(VXGgml_Qwen4ExpMtpCopyKv(ex.h, keys.data(), values.data(), dr.m.cache_bytes), 0) << c.what;
    }
    // A null handle gives the same error as a failed executor, and the null inputs beside it are
    // not what gets reported.
    EXPECT_EQ(VXGgml_Qwen4ExpMtpForward(nullptr, nullptr, nullptr, 1, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid forward or failed executor");
}

// Each case breaks one part of an otherwise valid record and expects both a null handle and the
// exact message, so a check that fires for another reason is noticed.
TEST_F(Q4eMtp, CreationRefusesRecordsItCannotDraftWith) {
    struct Case {
        const char* what;
        void (*edit)(Drafter&);
        const char* error;
    };
    // The edits sit at the edge where they can: K is E + 1, the rank equals the device count when
    // the last valid one is one less, and 3 query heads leave a remainder over 2 key heads. Q8_0
    // packs 32 values to a block, so rows of 4 cannot be stored in it.
    const Case cases[] = {
        {"one stream", [](Drafter& dr) { dr.cfg.n = 1; }, "qwen4exp MTP: invalid descriptors or dimensions"},
        {"query heads not a multiple", [](Drafter& dr) { dr.cfg.Hkv = 2, dr.cfg.Hq = 3; },
         "qwen4exp MTP: invalid descriptors or dimensions"},
        {"odd rotary width", [](Drafter& dr) { dr.cfg.rotary_width = 7; },
         "qwen4exp MTP: invalid descriptors or dimensions"},
        {"zero rope scale", [](Drafter& dr) { dr.cfg.rope_scale = 0.0f; },
         "qwen4exp MTP: invalid descriptors or dimensions"},
        {"K above E", [](Drafter& dr) { dr.cfg.K = dr.cfg.E + 1; }, "qwen4exp MTP: invalid descriptors or dimensions"},
        {"rank past the count", [](Drafter& dr) { dr.cfg.device = vxg::g_device_count.load(); },
         "qwen4exp MTP: invalid descriptors or dimensions"},
        {"no key norm", [](Drafter& dr) { dr.m.attn.k_norm = nullptr; }, "qwen4exp MTP: null weight binding"},
        {"no shared gate vector", [](Drafter& dr) { dr.m.ffn.shared_gate_vec = nullptr; },
         "qwen4exp MTP: null weight binding"},
        {"unknown matrix type", [](Drafter& dr) { dr.m.ffn.router_type = 43; }, "qwen4exp MTP: invalid matrix storage"},
        {"quantised rows of 4", [](Drafter& dr) { dr.m.attn.mix_out_type = GGML_TYPE_Q8_0; },
         "qwen4exp MTP: unsupported matrix type or block alignment"},
        {"short expert storage", [](Drafter& dr) { dr.m.ffn.expert_down_bytes -= 4; },
         "qwen4exp MTP: matrix byte count does not match dimensions"},
        {"short input projection", [](Drafter& dr) { dr.cfg.input_projection_bytes -= 4; },
         "qwen4exp MTP: matrix byte count does not match dimensions"},
        {"integer caches", [](Drafter& dr) { dr.m.attn.cache_type = 2; },
         "qwen4exp MTP: KV storage must be F32 or F16"},
        {"short caches", [](Drafter& dr) { dr.m.attn.cache_bytes -= 4; },
         "qwen4exp MTP: matrix byte count does not match dimensions"},
        {"negative section", [](Drafter& dr) { dr.cfg.rotary_sections[1] = -1; },
         "qwen4exp MTP: negative rotary section"},
        {"sections past the rotary width", [](Drafter& dr) { dr.cfg.rotary_sections[0] = dr.cfg.rotary_width + 1; },
         "qwen4exp MTP: rotary sections exceed rotary width"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one edit cannot hide or cause the error of the next.
        Drafter dr(65);
        c.edit(dr);
        EXPECT_EQ(dr.create(), nullptr) << c.what;
        EXPECT_EQ(last_error(), c.error) << c.what;
    }
    Drafter dr(65);
    // Only the attention record is null here; the config and the other two records are valid.
    EXPECT_EQ(VXGgml_Qwen4ExpMtpCreate(&dr.cfg, nullptr, &dr.m.ffn, &dr.m.head), nullptr);
    EXPECT_EQ(last_error(), "qwen4exp MTP: invalid descriptors or dimensions");
    // Freeing null must simply return; Executor relies on this when creation fails.
    VXGgml_Qwen4ExpMtpFree(nullptr);
}

}  // namespace

// The Qwen 3.5 single-token decode against the double model: logits, cache rows and
// final states over several tokens, hidden and token input, the refusals, and on the
// backend types that keep graphs the replay, rebuild and reseed rules.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/host_buffer_cache.h"
#include "testing/capture_output.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::max_abs_diff;
using vxg_test::max_scaled_diff;
using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;

// Runs during static initialisation, before any test can start the backend. The last argument 0
// keeps a value already set in the environment, and setenv returns 0 in that case too.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// The Q8_0 head quantizes its activations: a flipped rounding moves a logit by ~1e-2.
constexpr double kLogitTol = 2e-2;
// Much tighter than the logit tolerance, because states and hidden vectors are compared before the
// quantized head has touched them.
constexpr double kStateTol = 2e-4, kHiddenTol = 2e-4;

// A repeatable layer input with values in [-1, 1]. The step shifts the phase by 1.3, so each
// position gets a different vector and a mix-up of positions shows in the result.
std::vector<float> input(const Qwen35Geometry& g, int step) {
    std::vector<float> x(size_t(g.n_embd));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.37 * double(i) + 1.3 * step));
    return x;
}

// Caches and states against the reference, largest difference.
double state_diff(const Qwen35Model& m, const Qwen35Reference& ref, int upto) {
    // Only rows 0 to upto of each cache are compared; later rows have not been written by the
    // decoded tokens. The written values are fetched through qwen35_written, since on some
    // backends the current ones are in a device copy and not in the host array.
    double worst = 0;
    const size_t hd = size_t(m.geometry().head_dim), rows = size_t(m.geometry().kv_rows);
    for (int l = 0; l < m.n_layers(); ++l) {
        // Kind 0 is an attention layer with key and value caches; the others carry a convolution
        // and a recurrent state.
        if (m.specs()[size_t(l)].kind == 0) {
            for (bool values : {false, true}) {
                const auto got = vxg_test::qwen35_written(values ? m.v_cache(l) : m.k_cache(l), m.cache_floats());
                const auto& want = values ? ref.v_cache(l) : ref.k_cache(l);
                for (size_t h = 0; h < size_t(m.geometry().n_kv_heads); ++h)
                    for (size_t r = 0; r <= size_t(upto); ++r)
                        for (size_t i = 0; i < hd; ++i) {
                            // Caches are laid out head, row, value. With 80 rows and a head width
                            // of 16, head 1, row 2, value 3 is at (80 + 2) x 16 + 3 = 1315.
                            const size_t at = (h * rows + r) * hd + i;
                            const double d = std::fabs(double(got[at]) - want[at]);
                            worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // NaN: never close
                        }
            }
        } else {
            // Both states are compared whole, as each token replaces them and there is no
            // unwritten part to leave out.
            worst = std::max(worst, max_abs_diff(vxg_test::qwen35_written(m.conv_state(l), m.conv_floats()).data(),
                                                 ref.conv_state(l), m.conv_floats()));
            worst = std::max(worst, max_abs_diff(vxg_test::qwen35_written(m.ssm_state(l), m.state_floats()).data(),
                                                 ref.ssm_state(l), m.state_floats()));
        }
    }
    return worst;
}

// Narrower than the decode's own list, which also keeps graphs on CUDA and Vulkan: the tests for
// kept graphs run on Metal only.
bool kept_type() { return vxg_test::backend_type() == vxg::kBackendMetal; }

// Decodes positions 0 .. steps - 1, each one's logits against the double model's.
void expect_logits_match(Qwen35Model& m, Qwen35Reference& ref, int steps) {
    // Positions go up from 0 without gaps because each step continues from the caches and states
    // the previous one left, in the model and in the reference alike. A failed ASSERT leaves only
    // this helper, not the calling test.
    for (int p = 0; p < steps; ++p) {
        const auto x = input(m.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, logits;
        ASSERT_EQ(m.decode(p, h, logits), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
    }
}

class Qwen35Decode : public vxg_test::BackendTest {
protected:
    // Kept graphs are found by host addresses, and a later test's model may be given the same
    // ones. Dropping the graphs here keeps one test from replaying another's.
    void TearDown() override {
        VXGgml_Qwen35ResetDecodeCache();
        vxg_test::BackendTest::TearDown();
    }
};

// Compares logits, caches and states after every token, so an error is reported at the position
// where it first appears and not only in its later effects.
TEST_F(Qwen35Decode, TokensMatchTheDoubleModel) {
    Qwen35Geometry wide;  // the CPU's wide-head attention reads a masked 256-row window
    // This width makes q35_decode_window round up to 256 on the CPU and then cut to the cache's
    // kv_rows, so most rows in view at positions 0 to 4 are unwritten and must be masked out.
    wide.head_dim = 512;
    wide.n_rot = 64;
    Qwen35Geometry normal;  // ggml's other plain rotary mode, beside the default NEOX (2)
    normal.rope_mode = 0;
    for (const Qwen35Geometry& geo : {Qwen35Geometry{}, wide, normal}) {
        SCOPED_TRACE("head_dim " + std::to_string(geo.head_dim) + ", rope mode " + std::to_string(geo.rope_mode));
        Qwen35Model m(geo, vxg_test::qwen35_default_layers(), 7);
        Qwen35Reference ref(m);
        for (int p = 0; p < 5; ++p) {
            const auto x = input(m.geometry(), p);
            const auto want = ref.step(p, x, 3);
            std::vector<float> h = x, logits;
            ASSERT_EQ(m.decode(p, h, logits, true, 3), 1) << VXGgml_GetLastError();
            EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
            EXPECT_LT(state_diff(m, ref, p), kStateTol) << "position " << p;
            // A successful call must also leave no error text behind from an earlier one.
            EXPECT_STREQ(VXGgml_GetLastError(), "");
        }
        // The next model may get this one's addresses: its device copies go with it.
        VXGgml_ClearHostBufferCache();
    }
}

// All layers, and the leading ones alone while the records hold four (the first a
// delta-net layer: a call without attention): the residual entering the first left out.
TEST_F(Qwen35Decode, UnfoldedOutputIsTheResidualStream) {
    // The counts cover the full stack, a single delta-net layer and a partial stack. The records
    // always describe all four layers; only the count passed to the decode changes.
    for (const int n_layers : {4, 1, 3}) {
        SCOPED_TRACE("n_layers " + std::to_string(n_layers));
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 8);
        m.call_leading_layers(n_layers);
        Qwen35Reference ref(m);
        for (int p = 0; p < 3; ++p) {
            const auto x = input(m.geometry(), p);
            const auto want = ref.step(p, x);
            // What leaves the first n layers is what enters layer n, so the reference's recorded
            // input of layer n is the expected output. For the full stack there is no next layer
            // and its final hidden vector is used.
            const std::vector<double>& out =
                n_layers < m.n_layers() ? want.layer_inputs[size_t(n_layers)] : want.hidden;
            std::vector<float> h = x, logits;
            // With false no logits are asked for and the result replaces the input in h, which is
            // why h is a fresh copy of x in each round.
            ASSERT_EQ(m.decode(p, h, logits, false), 1) << VXGgml_GetLastError();
            EXPECT_LT(max_abs_diff(h.data(), out, h.size()), kHiddenTol) << "position " << p;
        }
        // Kept graphs go first, then the device copies they were bound to.
        VXGgml_Qwen35ResetDecodeCache();
        VXGgml_ClearHostBufferCache();  // the next model may get these addresses
    }
}

// The reference has no token path: it is given the embedding row as an ordinary layer input, so a
// wrong lookup shows up as wrong logits. The tokens are out of order and include row 0, so a
// lookup by position instead of by token would fail.
TEST_F(Qwen35Decode, TokenInputReadsTheEmbeddingRow) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 9);
    Qwen35Reference ref(m);
    const int tokens[] = {5, 0, 39, 12};
    for (int p = 0; p < 4; ++p) {
        const auto want = ref.step(p, ref.embedding_row(tokens[p]), 2);
        std::vector<float> logits;
        ASSERT_EQ(m.decode_token(p, tokens[p], logits, 2), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
        EXPECT_LT(state_diff(m, ref, p), kStateTol);
    }
}

// Byte counts past their tensors (longer caller buffers, all ones at the extreme) bind
// only the tensors: the logits equal the double model's.
TEST_F(Qwen35Decode, CountsPastTheirTensorsDecodeAsTheReference) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 14);
    Qwen35Reference ref(m);
    // Enlarges the byte counts in the records only; the model's weights, and so the expected
    // results, stay the same.
    vxg_test::qwen35_widen_byte_counts(m.records());
    const Qwen35Geometry& g = m.geometry();
    for (int p = 0; p < 3; ++p) {
        const auto x = input(g, p);
        const auto want = ref.step(p, x);
        // The logits start as NaN, so no entry holds a plausible number before the call writes it.
        std::vector<float> h = x, logits(size_t(g.n_vocab), std::nanf(""));
        // Calls the entry point directly because the head's byte count has to be INT64_MAX, far
        // past the real matrix. The trailing 0 and null pointer mean no tensor-parallel plan.
        ASSERT_EQ(VXGgml_Qwen35ModelDecode(m.records().data(), m.n_layers(), 0, h.data(), g.n_embd, p, 0, g.n_heads,
                                           g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, 0, g.d_conv,
                                           g.head_k_dim, g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base,
                                           g.freq_scale, g.n_expert, g.n_expert_used, g.n_ff_exp, 0, g.norm_topk,
                                           g.expert_weights_scale, logits.data(), g.n_vocab, m.lm_head_bytes().data(),
                                           g.lm_head_type, g.n_embd, g.n_vocab, INT64_MAX, m.output_norm().data(), 0,
                                           nullptr),
                  1)
            << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
        EXPECT_LT(state_diff(m, ref, p), kStateTol) << "position " << p;
    }
}

// A thousand layers hold more tensors and nodes than the decode's fixed share of its
// context: the context grows with them and the logits equal the double model's.
TEST_F(Qwen35Decode, ManyLayersFitTheirContext) {
    std::vector<vxg_test::Qwen35LayerSpec> layers;
    // 250 repeats of the four default layers give 1000.
    for (int i = 0; i < 250; ++i)
        for (const auto& l : vxg_test::qwen35_default_layers()) layers.push_back(l);
    Qwen35Model m(Qwen35Geometry{}, layers, 15);
    Qwen35Reference ref(m);
    expect_logits_match(m, ref, 2);
}

// Switching between logits and hidden output on one key gives the asked-for output.
TEST_F(Qwen35Decode, FoldedAndUnfoldedCallsShareAKeySafely) {
    // On a backend that keeps graphs, each call finds the graph of the previous one under the same
    // key but with the other output, so hit has to turn it down. Replaying it would fill the wrong
    // buffer.
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 10);
    Qwen35Reference ref(m);
    for (int p = 0; p < 4; ++p) {
        const auto x = input(m.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, logits;
        // Positions 0 and 2 ask for logits, 1 and 3 for the hidden vector, so every call after the
        // first switches.
        const bool folded = p % 2 == 0;
        ASSERT_EQ(m.decode(p, h, logits, folded), 1) << VXGgml_GetLastError();
        if (folded)
            EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol);
        else
            EXPECT_LT(max_abs_diff(h.data(), want.hidden, h.size()), kHiddenTol);
    }
}

// The routed experts of the MoE layer on the CPU between the graph's parts: the same
// logits, caches and states as in the graph, and as the double model.
TEST_F(Qwen35Decode, HostExpertsEqualDeviceExperts) {
    // The same seed gives both models equal weights, while each has its own buffers. The two
    // therefore use different cache keys and do not displace each other's kept graph.
    Qwen35Model host(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 16);
    Qwen35Model device(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 16);
    Qwen35Reference ref(host);
    // The flag is set before the first decode, so the host model never builds a graph with its
    // experts on the device.
    for (int l = 0; l < host.n_layers(); ++l)
        if (host.specs()[size_t(l)].moe) host.records()[size_t(l)].experts_on_host = 1;
    // The counter runs for the whole process, so only the difference from this starting value says
    // something about this test.
    const uint64_t builds = vxg_q35::g_q35_decode_builds;
    for (int p = 0; p < 4; ++p) {
        const auto x = input(host.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, h2 = x, on_host, on_device;
        ASSERT_EQ(host.decode(p, h, on_host), 1) << VXGgml_GetLastError();
        ASSERT_EQ(device.decode(p, h2, on_device), 1) << VXGgml_GetLastError();
        // The two runs are held to 1e-4, far closer than either is to the reference, as they share
        // the quantized head and differ only in where the expert sums are computed.
        EXPECT_LT(max_abs_diff(on_host.data(), std::vector<double>(on_device.begin(), on_device.end()),
                               on_host.size()),
                  1e-4)
            << "position " << p;
        EXPECT_LT(max_scaled_diff(on_host, want.logits), kLogitTol) << "position " << p;
        EXPECT_LT(state_diff(host, ref, p), kStateTol) << "position " << p;
    }
    // A kept graph replays with its host part: one build each for the two models.
    if (kept_type()) EXPECT_EQ(vxg_q35::g_q35_decode_builds - builds, 2u);
}

// Expert byte counts past the experts (all ones at the extreme) read only the experts on
// the host as in the graph.
TEST_F(Qwen35Decode, HostExpertCountsPastTheirExpertsReadOnlyTheExperts) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 16);
    Qwen35Reference ref(m);
    for (int l = 0; l < m.n_layers(); ++l) {
        if (!m.specs()[size_t(l)].moe) continue;
        VXGgmlQwen35LayerDesc& d = m.records()[size_t(l)];
        d.experts_on_host = 1;
        // The gate and up counts are the largest possible and the down count is one byte too long,
        // so both the extreme and the smallest excess are covered. Using the counts as read
        // lengths would run past the weights.
        d.ffn_gate_exps_bytes = d.ffn_up_exps_bytes = ~uint64_t(0);
        d.ffn_down_exps_bytes += 1;
    }
    expect_logits_match(m, ref, 2);
}

// Moving the routed experts between host and device within one kept window rebuilds:
// the kept graph of the other choice is not replayed.
TEST_F(Qwen35Decode, HostExpertChoiceIsPartOfTheKey) {
    // Positions 0 to 2 share one window and one key, so the placement of the experts is the only
    // thing that changes between calls. It alternates device, host, device, which makes every call
    // a build: three in all, on backends that keep graphs and on those that build each time.
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 16);
    Qwen35Reference ref(m);
    const uint64_t builds = vxg_q35::g_q35_decode_builds;
    for (int p = 0; p < 3; ++p) {
        for (int l = 0; l < m.n_layers(); ++l)
            if (m.specs()[size_t(l)].moe) m.records()[size_t(l)].experts_on_host = p % 2;
        const auto x = input(m.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, logits;
        ASSERT_EQ(m.decode(p, h, logits), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
        EXPECT_LT(state_diff(m, ref, p), kStateTol) << "position " << p;
    }
    EXPECT_EQ(vxg_q35::g_q35_decode_builds - builds, 3u);
}

// One invalid call: edit changes copies of valid arguments, and message is the exact error text
// expected. A null message marks an edit that must not be refused.
struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on what they are handed.
    void (*edit)(std::vector<VXGgmlQwen35LayerDesc>& r, Qwen35Geometry& g, int& position);
    const char* message;
};

TEST_F(Qwen35Decode, RefusesBeforeWritingAnything) {
    // Each case departs from a valid call in one respect, so the message shows which check fired.
    // Several sit right at a limit: position 80 is the first one past a cache of 80 rows, and the
    // wq case is short by a single row.
    const Refusal cases[] = {
        {"descriptor size", [](auto& r, auto&, int&) { r[0].struct_size = 800; },
         "Qwen3.5 model decode: descriptor size mismatch (C# 800 vs native 824)."},
        {"later size unread", [](auto& r, auto&, int&) { r[1].struct_size = 800; }, nullptr},
        {"head widths", [](auto&, auto& g, int&) { g.head_v_dim = 8; },
         "Qwen3.5 model decode: head_k_dim != head_v_dim unsupported."},
        {"position past the cache", [](auto&, auto& g, int& p) { p = g.kv_rows; },
         "Qwen3.5 model decode: position 80 is outside the key/value cache of 80 rows."},
        {"negative position", [](auto&, auto&, int& p) { p = -1; },
         "Qwen3.5 model decode: position -1 is outside the key/value cache of 80 rows."},
        {"query heads", [](auto&, auto& g, int&) { g.n_heads = 3, g.n_kv_heads = 2; },
         "Qwen3.5 model decode: layer 1 query heads (3) are not a multiple of its key/value heads (2)."},
        {"rope mode", [](auto&, auto& g, int&) { g.rope_mode = 3; },
         "Qwen3.5 model decode: rope mode 3 is neither normal nor NEOX."},
        {"experts", [](auto&, auto& g, int&) { g.n_expert_used = 5; },
         "Qwen3.5 model decode: layer 1 experts: 5 used of 4."},
        {"short wq", [](auto& r, auto&, int&) { r[3].wq_shape.ne1 -= 1; },
         "Qwen3.5 model decode: layer 3 wq is not a usable 32 x 32 weight."},
        {"fused in-projection", [](auto& r, auto&, int&) { r[2].ssm_in_qkv_shape.ne1 = 40; },
         "Qwen3.5 model decode: layer 2 ssm_in_qkv is not a usable 32 x 56 weight."},
        {"missing state", [](auto& r, auto&, int&) { r[0].ssm_state = nullptr; },
         "Qwen3.5 model decode: layer 0 ssm_state is missing."},
        {"missing cache", [](auto& r, auto&, int&) { r[1].v_cache = nullptr; },
         "Qwen3.5 model decode: layer 1 v_cache is missing."},
        // 2 x (query + key/value) projection rows leave 64 bits.
        {"attention widths past 64 bits",
         [](auto&, auto& g, int&) { g.n_heads = g.n_kv_heads = g.head_dim = g.n_rot = INT32_MAX - 1; },
         "Qwen3.5 model decode: the attention heads of 2147483646 values make projections past 64 bits."},
        // The convolution channels 2 x n_k_heads x head_k_dim + n_v_heads x head_v_dim leave 64 bits.
        {"delta-net widths past 64 bits",
         [](auto&, auto& g, int&) { g.n_k_heads = g.n_v_heads = g.head_k_dim = g.head_v_dim = INT32_MAX; },
         "Qwen3.5 model decode: the delta-net geometry (d_conv, heads, head widths) is not usable."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, so a call that wrongly got through could not spoil the next
        // one.
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 11);
        // The edits go to copies. The model keeps its valid records, which the reference built
        // from it below relies on.
        auto r = m.records();
        Qwen35Geometry g = m.geometry();
        int position = 0;
        c.edit(r, g, position);
        // Snapshot of the first layer's recurrent state, compared byte by byte after a refusal to
        // show that the call gave up before running any layer.
        const std::vector<float> before(m.ssm_state(0), m.ssm_state(0) + m.state_floats());
        Qwen35Reference ref(m);  // from the states before the call
        std::vector<float> h = input(g, 0), logits(size_t(g.n_vocab));
        // The null logits select the hidden output, so the result comes back in h. The 12345 goes
        // to the reserved parameter, which has no name in the entry point and so cannot affect the
        // result.
        const int ok = VXGgml_Qwen35ModelDecode(
            r.data(), int(r.size()), 0, h.data(), g.n_embd, position, 0, g.n_heads, g.n_kv_heads, g.head_dim,
            g.kv_rows, g.n_rot, g.rope_mode, 0, g.d_conv, g.head_k_dim, g.head_v_dim, g.n_k_heads, g.n_v_heads,
            g.eps, g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used, g.n_ff_exp, 12345, g.norm_topk,
            g.expert_weights_scale, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr);
        // Only the case with a wrong size in the second record comes here: the decode reads
        // struct_size from the first record alone.
        if (!c.message) {
            // Computed: the hidden vector (input and output) is the double model's output.
            ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
            const auto want = ref.step(position, input(g, 0));
            EXPECT_LT(max_abs_diff(h.data(), want.hidden, h.size()), kHiddenTol);
            continue;
        }
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
        EXPECT_EQ(std::memcmp(before.data(), m.ssm_state(0), before.size() * sizeof(float)), 0);
        VXGgml_Qwen35ResetDecodeCache();
    }
}

// Each case breaks one condition of the embedding arguments. The table has 10 rows of n_embd
// 2-byte values, 640 bytes for a width of 32, so token 10 is the first invalid one and 639 bytes
// is one too few.
TEST_F(Qwen35Decode, RefusesBadTokenArguments) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 12);
    const Qwen35Geometry& g = m.geometry();
    std::vector<uint8_t> table(size_t(g.n_embd) * 2 * 10);
    std::vector<float> logits(size_t(g.n_vocab)), head(size_t(g.n_embd) * g.n_vocab), norm(size_t(g.n_embd), 1.0f);
    // folded chooses whether a logits buffer is passed; the first case leaves it out and must be
    // refused for that reason alone.
    struct Case {
        int token, type;
        int64_t ne0, rows, bytes;
        bool folded;
        const char* message;
    } cases[] = {
        {0, 1, g.n_embd, 10, 640, false, "Qwen3.5 model decode: token input requires folded logits output."},
        {10, 1, g.n_embd, 10, 640, true, "Qwen3.5 model decode: invalid token embedding arguments."},
        {0, 1, g.n_embd + 1, 10, 640, true, "Qwen3.5 model decode: invalid token embedding arguments."},
        {0, 43, g.n_embd, 10, 640, true, "Qwen3.5 model decode: invalid token embedding arguments."},
        {0, 1, g.n_embd, 10, 639, true, "Qwen3.5 model decode: token embedding storage is too small."},
    };
    // One model serves all cases, since a refused call computes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const int ok = VXGgml_Qwen35ModelDecodeToken(
            m.records().data(), m.n_layers(), 0, c.token, table.data(), c.type, c.ne0, c.rows, c.bytes, g.n_embd, 0,
            0, g.n_heads, g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, 0, g.d_conv, g.head_k_dim,
            g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used,
            g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, c.folded ? logits.data() : nullptr, g.n_vocab,
            head.data(), 0, g.n_embd, g.n_vocab, int64_t(head.size() * 4), norm.data());
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
    }
    // With null layers the call must be refused before the first record is read for its size, so
    // this also checks the order of the tests in the decode.
    EXPECT_EQ(VXGgml_Qwen35ModelDecode(nullptr, 1, 0, nullptr, 8, 0, 0, 1, 1, 8, 8, 8, 0, 0, 4, 4, 4, 1, 1, 1e-5f,
                                       1e4f, 1, 0, 0, 0, 0, 0, 1, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 0,
                                       nullptr),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 model decode: invalid arguments.");
}

// ---- kept graphs (Metal) ----

int slots_in_use() {
    // Counts the slots that hold a graph; in_use adds 0 or 1 per slot.
    int n = 0;
    for (const auto& s : vxg_q35::g_q35dc->slots) n += s.in_use;
    return n;
}

// Runs positions first .. last from the reference's caches and states; returns the builds.
uint64_t decode_span(Qwen35Model& m, Qwen35Reference& ref, int first, int last) {
    // Returns how many graphs were built over the span: 1 means built once and then replayed, 0
    // means that a graph kept from an earlier call served every token. Failures use EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const uint64_t before = vxg_q35::g_q35_decode_builds;
    for (int p = first; p <= last; ++p) {
        const auto x = input(m.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, logits;
        EXPECT_EQ(m.decode(p, h, logits), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
    }
    // Checked once after the last token: the caches still hold every row up to it, and an error in
    // an earlier state would have been carried forward.
    EXPECT_LT(state_diff(m, ref, last), kStateTol);
    return vxg_q35::g_q35_decode_builds - before;
}

// Follows one model through the life of a kept graph, checking the number of builds at each stage:
// first build, replay, a new window, a drop by cache pointer and a full reset.
TEST_F(Qwen35Decode, KeptGraphReplaysWithinItsWindowAndRebuildsAcrossIt) {
    if (!kept_type()) GTEST_SKIP() << "graphs are kept on the replaying backend types only";
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 13);
    Qwen35Reference ref(m);
    // Caches filled as 62 earlier tokens left them (the reference's random rows stand in).
    EXPECT_EQ(decode_span(m, ref, 0, 1), 1u);
    // Only the reference runs positions 2 to 61, which saves 60 decodes; its caches and states are
    // then copied into the model so that both stand at position 62.
    for (int p = 2; p < 62; ++p) ref.step(p, input(m.geometry(), p));
    // The device copies of the caches hold what the reference has.
    for (int l = 0; l < m.n_layers(); ++l)
        if (m.specs()[size_t(l)].kind == 0) {
            std::vector<float> k(ref.k_cache(l).begin(), ref.k_cache(l).end());
            std::vector<float> v(ref.v_cache(l).begin(), ref.v_cache(l).end());
            // Writing the host array is not enough, as the decode would go on using its device
            // copy. The invalidation after the copies forces the new content to be taken up.
            std::memcpy(m.k_cache(l), k.data(), k.size() * 4);
            std::memcpy(m.v_cache(l), v.data(), v.size() * 4);
            VXGgml_InvalidateHostBuffer(m.k_cache(l));
            VXGgml_InvalidateHostBuffer(m.v_cache(l));
        } else {
            std::vector<float> c(ref.conv_state(l).begin(), ref.conv_state(l).end());
            std::vector<float> s(ref.ssm_state(l).begin(), ref.ssm_state(l).end());
            std::memcpy(m.conv_state(l), c.data(), c.size() * 4);
            std::memcpy(m.ssm_state(l), s.data(), s.size() * 4);
            VXGgml_InvalidateHostBuffer(m.conv_state(l));
            VXGgml_InvalidateHostBuffer(m.ssm_state(l));
        }
    // Positions 62 and 63 still belong to the 64-row window: 64 x ((63 + 64) / 64) = 64 in integer
    // arithmetic.
    EXPECT_EQ(decode_span(m, ref, 62, 63), 1u);  // rebuilt after the invalidation, then replayed
    EXPECT_EQ(decode_span(m, ref, 64, 66), 1u);  // window 128 (capped at 80): rebuilt in place
    // The graph for the larger window took the place of the smaller one because both have the same
    // key, so a single slot is in use.
    EXPECT_EQ(slots_in_use(), 1);
    // Layer 1 is the first attention layer of the default model, and its key cache is the address
    // under which the graph is found. Dropping by it must free the slot, and the next span has to
    // build again.
    vxg_q35_drop_decode_graphs_for_kv(m.k_cache(1));
    EXPECT_EQ(slots_in_use(), 0);
    EXPECT_EQ(decode_span(m, ref, 67, 67), 1u);
    vxg_q35_drop_decode_graphs_for_kv(m.k_cache(3));  // not a key: nothing changes
    EXPECT_EQ(decode_span(m, ref, 68, 68), 0u);
    VXGgml_Qwen35ResetDecodeCache();
    EXPECT_EQ(decode_span(m, ref, 69, 69), 1u);
}

// Changes the host states between two tokens and asks for a reseed. Without the upload the kept
// graph would continue from its device states and the result would differ from the reference.
TEST_F(Qwen35Decode, ReseedUploadsEditedHostStates) {
    if (!kept_type()) GTEST_SKIP() << "states are device copies on the replaying backend types only";
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 14);
    Qwen35Reference ref(m);
    EXPECT_EQ(decode_span(m, ref, 0, 1), 1u);
    // The host states were not written (the device copies were); new host states are
    // current only with reseed.
    for (int l : {0, 2}) {
        // Small repeating patterns unlike anything the decode has produced, so a result computed
        // from the old states cannot match by chance.
        for (size_t i = 0; i < m.state_floats(); ++i) m.ssm_state(l)[i] = 0.01f * float(i % 7);
        for (size_t i = 0; i < m.conv_floats(); ++i) m.conv_state(l)[i] = 0.02f * float(i % 5);
        // The reference continues from the same edited values, replacing the states it had reached
        // by itself.
        ref.set_states(l, m.conv_state(l), m.ssm_state(l));
    }
    const auto x = input(m.geometry(), 2);
    const auto want = ref.step(2, x);
    std::vector<float> h = x, logits;
    // The final argument turns the reseed on for this call. The caches are not touched by it, so
    // rows 0 and 1 must still be valid on the device.
    ASSERT_EQ(m.decode(2, h, logits, true, 0, 1), 1) << VXGgml_GetLastError();
    EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol);
    EXPECT_LT(state_diff(m, ref, 2), kStateTol);
}

// Delta-net records laid out as one [step output | recurrent state] buffer per layer.
class StateAlias {
public:
    // Moves the recurrent state of each delta-net layer into a new buffer, right behind room for
    // the step output, and points the record at both parts. Only the state part is filled; the
    // output part is for the decode to write.
    explicit StateAlias(Qwen35Model& m)
        : out_(size_t(m.geometry().n_v_heads) * m.geometry().head_v_dim), n_(out_ + m.state_floats()) {
        for (int l = 0; l < m.n_layers(); ++l) {
            if (m.specs()[size_t(l)].kind == 0) continue;
            float* b = static_cast<float*>(VXGgml_AlignedAlloc(n_ * sizeof(float)));
            std::memcpy(b + out_, m.ssm_state(l), m.state_floats() * sizeof(float));
            m.records()[size_t(l)].ssm_state_out = b;
            m.records()[size_t(l)].ssm_state = b + out_;
            // The buffers belong to this object. The list keeps the layer number with each one,
            // because attention layers have none.
            layers_.push_back({l, b});
        }
    }
    // The order matters: kept graphs refer to the device copies and those belong to the host
    // addresses, so both must be gone before the memory is freed and its address can be handed out
    // again.
    ~StateAlias() {
        VXGgml_Qwen35ResetDecodeCache();
        for (auto& [l, b] : layers_) {
            VXGgml_InvalidateHostBuffer(b);
            VXGgml_AlignedFree(b);
        }
    }
    const std::vector<std::pair<int, float*>>& layers() const { return layers_; }
    float* state(float* b) const { return b + out_; }
    // The new state as the decode left it: in the device copy of the whole buffer.
    std::vector<float> written_state(float* b) const {
        // The device copy is registered for the start of the buffer, so the whole of it is fetched
        // and the output part cut off afterwards.
        const std::vector<float> all = vxg_test::qwen35_written(b, n_);
        return std::vector<float>(all.begin() + long(out_), all.end());
    }

private:
    // out_ has to stay declared before n_: members are initialised in declaration order and n_ is
    // computed from out_.
    size_t out_, n_;
    std::vector<std::pair<int, float*>> layers_;
};

TEST_F(Qwen35Decode, StateAliasHoldsTheNewState) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 17);
    Qwen35Reference ref(m);
    StateAlias alias(m);
    // Without the kept Metal graph this layout is refused. One value of the first buffer's state
    // is compared to show that the refusal left it alone.
    if (!kept_type()) {
        const float before = alias.state(alias.layers()[0].second)[3];
        std::vector<float> h = input(m.geometry(), 0), logits;
        EXPECT_EQ(m.decode(0, h, logits), 0);
        EXPECT_STREQ(VXGgml_GetLastError(),
                     "Qwen3.5 model decode: Metal GDN state alias contract was supplied but the K=1 result geometry "
                     "is unsupported.");
        EXPECT_EQ(alias.state(alias.layers()[0].second)[3], before);
        return;
    }
    // The states are read through the alias and not with state_diff, which would look at the
    // model's own state arrays that the records no longer point to.
    for (int p = 0; p < 3; ++p) {
        const auto x = input(m.geometry(), p);
        const auto want = ref.step(p, x);
        std::vector<float> h = x, logits;
        ASSERT_EQ(m.decode(p, h, logits), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol) << "position " << p;
        for (auto& [l, b] : alias.layers())
            EXPECT_LT(max_abs_diff(alias.written_state(b).data(), ref.ssm_state(l), m.state_floats()), kStateTol)
                << "layer " << l << " position " << p;
    }
    // Edited host states inside the alias buffers are current with reseed (the host
    // convolution states are made current too: they were written on the device only).
    for (auto& [l, b] : alias.layers()) {
        // Values from -0.1 to 0.2 in a pattern of 11, written to the host side only.
        float* st = alias.state(b);
        for (size_t i = 0; i < m.state_floats(); ++i) st[i] = 0.03f * float(i % 11) - 0.1f;
        // A reseed uploads the convolution state together with the recurrent one. The device's
        // current values are therefore fetched first, or the upload would set that state back to
        // what the host last held.
        const auto conv = vxg_test::qwen35_written(m.conv_state(l), m.conv_floats());
        std::memcpy(m.conv_state(l), conv.data(), conv.size() * sizeof(float));
        ref.set_states(l, m.conv_state(l), st);
    }
    const auto x = input(m.geometry(), 3);
    const auto want = ref.step(3, x);
    std::vector<float> h = x, logits;
    // Position 3 replays the kept graph, so the edited states can reach it only through the
    // reseed.
    ASSERT_EQ(m.decode(3, h, logits, true, 0, 1), 1) << VXGgml_GetLastError();
    EXPECT_LT(max_scaled_diff(logits, want.logits), kLogitTol);
    for (auto& [l, b] : alias.layers())
        EXPECT_LT(max_abs_diff(alias.written_state(b).data(), ref.ssm_state(l), m.state_floats()), kStateTol);
}

// Makes the backend refuse the flash attention operator, so the decode has to take its other
// attention path. The logits and states must still match the reference, and the log must not be
// flooded with one warning per graph.
TEST_F(Qwen35Decode, RefusedFlashAttentionFallsBackOnceWarned) {
    if (!kept_type()) GTEST_SKIP() << "the stand-in Metal backend refuses operators";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 15);
    Qwen35Reference ref(m);
    // Read before the decodes because the counter runs for the whole process and may already have
    // been raised by other tests.
    const int64_t before = vxg_flash_attn_fallback_count();
    const std::string err = vxg_test::capture_output(stderr, [&] {
        decode_span(m, ref, 0, 2);
        // Forces a second build, and with it a second fallback, which is what would bring out a
        // repeated warning.
        VXGgml_Qwen35ResetDecodeCache();
        decode_span(m, ref, 3, 3);
    });
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_GT(vxg_flash_attn_fallback_count(), before);
    size_t n = 0;
    // Counts the occurrences of the tag in the captured output; each search starts one character
    // after the last match.
    for (size_t at = err.find("Qwen3.5 model decode"); at != std::string::npos;
         at = err.find("Qwen3.5 model decode", at + 1))
        ++n;
    EXPECT_LE(n, 1u) << err;  // once per tag for the process: an earlier warning may have been it
}

}  // namespace

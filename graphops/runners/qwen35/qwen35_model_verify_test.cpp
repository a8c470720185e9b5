// The Qwen 3.5 verification against the double model stepped row by row: logits, the
// captured residuals, the final normalised rows, the key/value rows and the new states,
// in kept, transient and in-place calls; which calls replay and which rebuild; and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/qwen35/qwen35_verify_graph.h"
#include "runners/qwen35/qwen35_verify_records.h"
#include "runtime/core/runtime_state.h"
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
using vxg_test::Qwen35VerifyCall;

// The initializer runs for its side effect, before any test body can start a backend. The final 0
// tells setenv not to overwrite, so a thread count already in the environment wins over 4.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// The Q8_0 head quantizes its activations: a flipped rounding moves a logit by ~1e-2.
constexpr double kLogitTol = 2e-2;
// These bound absolute differences, while logits are held to kLogitTol through a scaled
// difference. kStateTol covers recurrent states and cache rows, and kHiddenTol covers captures and
// normalised rows. Both are a hundred times tighter than the logit bound, because none of these
// values passes through the quantized head.
constexpr double kStateTol = 2e-4, kHiddenTol = 2e-4;

// Verification graphs stay alive after the call that built them, so the tests share state inside
// the library. This fixture drops them after each test, so that none is left for the next test to
// find.
class Qwen35Verify : public vxg_test::BackendTest {
protected:
    // Runs after the test body, whose local models are gone by then. It also covers a test that an
    // ASSERT ended early, before any release of its own. The base teardown comes last, once no
    // kept graph remains.
    void TearDown() override {
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        vxg_test::BackendTest::TearDown();
    }
};

// The larger difference; a NaN (an output never written) is the worst.
double worse(double worst, double d) { return d <= worst ? worst : d; }

// Row i's logits of a call against the reference rows.
double logits_diff(const Qwen35VerifyCall& c, const vxg_test::Qwen35VerifyReference& want, int n_vocab) {
    double worst = 0;
    // The call's logits hold only the last logit_rows() rows, while the reference has all n_rows.
    // With 5 rows and 2 logit rows, first is 3, so logits row 0 is compared with reference row 3.
    const int first = c.n_rows - c.logit_rows();
    for (int i = 0; i < c.logit_rows(); ++i) {
        const std::vector<float> got(c.logits.begin() + long(i) * n_vocab, c.logits.begin() + long(i + 1) * n_vocab);
        worst = worse(worst, max_scaled_diff(got, want.rows[size_t(first + i)].logits));
    }
    return worst;
}

// The rows lie back to back in got, starting offset floats in, and want(i) gives the double row to
// set against row i. The callback returns a reference, so the lambdas passed here must spell out
// that return type: a deduced one would be a copy, and the reference would dangle.
double rows_diff(const std::vector<float>& got, size_t offset, int n_rows, int n_embd,
                 const std::function<const std::vector<double>&(int)>& want) {
    double worst = 0;
    for (int i = 0; i < n_rows; ++i)
        worst = worse(worst, max_abs_diff(got.data() + offset + size_t(i) * size_t(n_embd), want(i), size_t(n_embd)));
    return worst;
}

// kHost sends the new states to separate buffers and leaves the ones that were read unchanged, so
// the same call can be repeated. kInPlace makes the output pointers equal the input pointers, so
// the call overwrites what it read.
enum class StateOut { kHost, kInPlace };

struct EqualCase {
    const char* name;
    // The batch takes cache rows position to position + n_rows - 1. A nonzero n_logit_rows asks
    // for logits of just that many last rows.
    int position, n_rows, n_logit_rows;
    bool hidden;
    // Layer indices in the order their blocks appear in the output. An index may repeat, and each
    // entry then has a block of its own.
    std::vector<int> captures;
    StateOut states;
    bool mrope = false;  // every section at the plain positions: the plain rotation
};

// Each case builds a fresh model and reference, makes one batched call, then steps the reference
// through the same rows and compares every output the case asks for. The reference is created
// before the call, since an in-place call overwrites the model's states.
TEST_F(Qwen35Verify, RowsEqualRowByRowDecodes) {
    const std::vector<EqualCase> cases = {
        {"kept", 5, 4, 0, true, {0, 2}, StateOut::kHost},
        {"transient, last two logits", 5, 5, 2, true, {3}, StateOut::kHost},
        {"kept in place", 7, 3, 0, false, {1}, StateOut::kInPlace},
        {"one row", 0, 1, 0, true, {}, StateOut::kHost},
        {"multi-section rotary", 4, 3, 0, false, {}, StateOut::kHost, true},
        // More capture tensors and nodes than the graph's own share of its context.
        {"65537 captures of one layer", 5, 2, 0, false, std::vector<int>(65537, 1), StateOut::kHost},
    };
    for (const EqualCase& k : cases) {
        SCOPED_TRACE(k.name);
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 7);
        Qwen35Reference ref(m);
        const Qwen35Geometry& g = m.geometry();
        vxg_test::Qwen35StateOut out;
        // rec lists the layers that carry conv and ssm states. The buffers in out are indexed by
        // place in this list, not by layer: out.conv[d] belongs to layer rec[d].
        const std::vector<int> rec = vxg_test::qwen35_delta_layers(m);
        if (k.states == StateOut::kHost) {
            vxg_test::qwen35_route_state_out(m, out);
        } else {
            // Giving each record its own input address as the output address is what makes the
            // call in place.
            for (int l : rec) {
                m.records()[size_t(l)].conv_state_out = m.conv_state(l);
                m.records()[size_t(l)].ssm_state_out = m.ssm_state(l);
            }
        }
        Qwen35VerifyCall c;
        c.position = k.position;
        c.n_rows = k.n_rows;
        c.n_logit_rows = k.n_logit_rows;
        c.want_hidden = k.hidden;
        c.capture_layers = k.captures;
        // A nonzero shift separates the rotary position from the cache row. A batch at position 5
        // fills the cache from row 5 but rotates its first row at 7, so mixing up the two would
        // show in the results.
        c.position_delta = 2;
        c.hidden = vxg_test::qwen35_verify_rows(g, k.n_rows, 1);
        if (k.mrope) {
            // The positions are stored section after section, n_rows values each. With position 4,
            // a shift of 2 and 3 rows, every section gets 6, 7, 8, which makes 12 values. As all
            // sections agree, the result must match the reference's plain rotation.
            c.mrope_sections = {1, 1, 1, 1};
            for (int s = 0; s < 4; ++s)
                for (int i = 0; i < k.n_rows; ++i) c.mrope_positions.push_back(k.position + c.position_delta + i);
        }
        // A failed call has to end the test here, because the comparisons below read the outputs
        // it should have filled.
        ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        // The return value is what tells success: the refused calls further down also leave status
        // at 1, but return 0.
        EXPECT_EQ(c.status, 1);
        // This also moves ref past the batch, so its cache rows and states can serve below as the
        // expected new ones.
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
        EXPECT_LT(logits_diff(c, want, g.n_vocab), kLogitTol);
        if (k.hidden)
            EXPECT_LT(rows_diff(c.hidden_out, 0, c.n_rows, g.n_embd, [&](int i) -> const std::vector<double>& {
                          return want.rows[size_t(i)].normed;
                      }),
                      kHiddenTol);
        // Block ci starts at ci * n_embd * n_rows floats. A capture is the input of its layer, not
        // the output, hence the comparison with layer_inputs. The product is formed in size_t
        // because the longest list has 65537 blocks.
        for (size_t ci = 0; ci < k.captures.size(); ++ci)
            EXPECT_LT(rows_diff(c.captures, ci * size_t(g.n_embd) * size_t(c.n_rows), c.n_rows, g.n_embd,
                                [&](int i) -> const std::vector<double>& {
                                    return want.rows[size_t(i)].layer_inputs[size_t(k.captures[ci])];
                                }),
                      kHiddenTol)
                << "capture " << ci;
        EXPECT_LT(vxg_test::qwen35_cache_rows_diff(m, ref, k.position, k.n_rows), kStateTol);
        for (size_t d = 0; d < rec.size(); ++d) {
            const int l = rec[d];
            // For an in-place call the new state sits in the model's own buffer and is fetched
            // through qwen35_written. Otherwise it is in the routed buffer at list place d.
            const std::vector<float> conv = k.states == StateOut::kHost
                                                ? out.conv[d]
                                                : vxg_test::qwen35_written(m.conv_state(l), m.conv_floats());
            const std::vector<float> ssm = k.states == StateOut::kHost
                                               ? out.ssm[d]
                                               : vxg_test::qwen35_written(m.ssm_state(l), m.state_floats());
            EXPECT_LT(max_abs_diff(conv.data(), ref.conv_state(l), m.conv_floats()), kStateTol) << "layer " << l;
            EXPECT_LT(max_abs_diff(ssm.data(), ref.ssm_state(l), m.state_floats()), kStateTol) << "layer " << l;
        }
        // The model dies at the end of this iteration, and the next one may be allocated at the
        // same addresses. Dropping the kept graphs and cached host buffers now, while the model
        // still lives, keeps the cases independent.
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        VXGgml_ClearHostBufferCache();
    }
}

// A thousand layers hold more tensors and nodes than the verification's fixed share of
// its context: the context grows with them and the logits equal the row-by-row model's.
TEST_F(Qwen35Verify, ManyLayersFitTheirContext) {
    // Repeating the default list, instead of one layer kind, keeps its mix of layers in the large
    // graph.
    std::vector<vxg_test::Qwen35LayerSpec> layers;
    for (int i = 0; i < 250; ++i)
        for (const auto& l : vxg_test::qwen35_default_layers()) layers.push_back(l);
    Qwen35Model m(Qwen35Geometry{}, layers, 16);
    Qwen35Reference ref(m);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    Qwen35VerifyCall c;
    c.position = 3;
    c.n_rows = 2;
    c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), c.n_rows, 2);
    ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
    EXPECT_LT(logits_diff(c, vxg_test::qwen35_verify_reference(m, ref, c), m.geometry().n_vocab), kLogitTol);
}

// An in-place call advances the states it read: a second call continues from them.
TEST_F(Qwen35Verify, InPlaceCallsContinueFromTheirOwnStates) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 8);
    Qwen35Reference ref(m);
    // Outputs alias inputs, so each call leaves its new states where the next call reads them.
    for (int l : vxg_test::qwen35_delta_layers(m)) {
        m.records()[size_t(l)].conv_state_out = m.conv_state(l);
        m.records()[size_t(l)].ssm_state_out = m.ssm_state(l);
    }
    // The steps sit at positions 0, 3 and 6 and fill cache rows 0 to 8 without a gap. The model
    // and the reference both live outside the loop and advance together. If a call failed to write
    // its states back, the next step would start from old ones and its logits would drift from the
    // reference.
    for (int step = 0; step < 3; ++step) {
        Qwen35VerifyCall c;
        c.position = 3 * step;
        c.n_rows = 3;
        c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), 3, step);
        ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
        EXPECT_LT(logits_diff(c, want, m.geometry().n_vocab), kLogitTol) << "step " << step;
    }
}

// Each stage changes one part of the call and checks through the counters whether a graph was
// built or replayed. The logits must stay the same throughout, since none of the changes touches
// the input rows or the states read.
TEST_F(Qwen35Verify, KeptGraphsReplayAndRebuildOnTheirKey) {
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 9);
    Qwen35Reference ref(m);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    Qwen35VerifyCall c;
    c.position = 4;
    c.n_rows = 3;
    c.capture_layers = {0};
    c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), 3, 2);
    // One reference pass serves every run: the new states go to separate buffers, so each run
    // starts from the same states and rewrites the same cache rows.
    const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
    // The counters are global and may already be above zero from earlier tests, so the checks
    // below use differences from these starting values.
    const uint64_t builds = vxg_q35::g_q35_verify_builds, replays = vxg_q35::g_q35_verify_replays;
    auto run = [&] {
        EXPECT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        EXPECT_LT(logits_diff(c, want, m.geometry().n_vocab), kLogitTol);
    };
    run();
    run();  // the host states are unchanged: the same rows again
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 1u);
    EXPECT_EQ(vxg_q35::g_q35_verify_replays - replays, 1u);
    // Asking for the normalised rows adds an output. The first run with it builds graph 2, and the
    // run after that is the second replay.
    c.want_hidden = true;
    run();
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 2u) << "hidden_out set needs its own graph";
    run();
    EXPECT_EQ(vxg_q35::g_q35_verify_replays - replays, 2u);
    // Checking the captured values as well as the build count shows that the new graph delivers
    // layer 2, not the layer 0 of the earlier graph.
    c.capture_layers = {2};
    run();
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 3u) << "other capture layers need their own graph";
    EXPECT_LT(rows_diff(c.captures, 0, c.n_rows, m.geometry().n_embd,
                        [&](int i) -> const std::vector<double>& { return want.rows[size_t(i)].layer_inputs[2]; }),
              kHiddenTol);
    // A new owner never replays another owner's graph.
    c.owner = 2;
    run();
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 4u);
    // Moving the routed experts to the host changes the graph; moving them back finds the
    // first choice's graph still kept.
    for (int on_host : {1, 0}) {
        // Only the MoE layers have routed experts to move. The pass with 1 brings the builds from
        // 4 to 5 and the pass with 0 adds none, so the count after both is still 5.
        for (int l = 0; l < m.n_layers(); ++l)
            if (m.specs()[size_t(l)].moe) m.records()[size_t(l)].experts_on_host = on_host;
        run();
    }
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 5u);
}

// The window is position + n_rows rounded up to a multiple of 256, then capped at kv_rows. 250 + 8
// = 258 gives 512, or 400 when the cache has only 400 rows. The last two cases pin the boundary:
// 248 + 8 = 256 stays at 256, while 249 + 8 = 257 moves on to 512.
TEST(Qwen35VerifyWindow, RoundsTo256RowsWithinTheCache) {
    struct Case {
        int position, n_rows, kv_rows, window;
    };
    for (const Case& c : std::vector<Case>{{250, 8, 1024, 512}, {250, 8, 400, 400}, {240, 8, 1024, 256},
                                           {0, 1, 80, 80}, {248, 8, 4096, 256}, {249, 8, 4096, 512}})
        EXPECT_EQ(vxg_q35::q35_verify_window(c.position, c.n_rows, c.kv_rows), c.window)
            << c.position << " + " << c.n_rows;
}

// The causal mask: row j sees cache rows 0 .. position + j.
TEST(Qwen35VerifyWindow, MaskIsCausalOverTheRows) {
    std::vector<uint16_t> mask;
    // The mask has 3 rows of 8 columns for a batch at position 2, stored row by row as half
    // floats, with an infinity in each hidden cell. Row 0 sees columns 0 to 2 and row 2 sees
    // columns 0 to 4.
    vxg_q35::fill_verify_causal_mask(mask, 8, 3, 2);
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(std::isinf(ggml_fp16_to_fp32(mask[size_t(j * 8 + c)])), c > 2 + j) << j << ", " << c;
}

// Every argument of one call, so that a refusal case changes one of them.
struct RawCall {
    // Held by reference, so the model must outlive this object, and an edit made through m changes
    // the model's own records.
    Qwen35Model& m;
    std::vector<float> hidden, logits;
    std::vector<int> captures;
    int position = 2, n_rows = 3, n_heads, n_kv_heads, head_k_dim, head_v_dim, d_conv, n_expert, n_expert_used;
    int kv_rows;
    const void* lm_head;
    // While this is zero, call passes a null plan pointer. A nonzero degree makes it pass the
    // address of plan, which itself starts as null.
    int tp_degree = 0;
    void* plan = nullptr;
    // Both reach the library only when sections is not empty, so a rotary case has to fill
    // sections as well as positions.
    std::vector<int> positions, sections;
    // A starting value that differs from the expected 1, so the test can tell that a refused call
    // wrote its status.
    int status = 99;

    explicit RawCall(Qwen35Model& model) : m(model) {
        const Qwen35Geometry& g = m.geometry();
        // The buffers are sized for the initial 3 rows and do not follow later edits. An edit that
        // raised n_rows would have to enlarge hidden and logits too.
        hidden = vxg_test::qwen35_verify_rows(g, n_rows, 0);
        logits.assign(size_t(g.n_vocab) * size_t(n_rows), 0.0f);
        n_heads = g.n_heads;
        n_kv_heads = g.n_kv_heads;
        head_k_dim = g.head_k_dim;
        head_v_dim = g.head_v_dim;
        d_conv = g.d_conv;
        n_expert = g.n_expert;
        n_expert_used = g.n_expert_used;
        kv_rows = g.kv_rows;
        lm_head = m.lm_head_bytes().data();
    }
    // The input rows are a parameter, not read from hidden, so that a test can pass null for them.
    // The capture output is always null here, which is why the capture case makes the library call
    // itself.
    int call(const float* rows) {
        const Qwen35Geometry& g = m.geometry();
        return VXGgml_Qwen35ModelVerifyOwned(
            m.records().data(), m.n_layers(), rows, g.n_embd, position, n_rows, 0, n_heads, n_kv_heads, g.head_dim,
            kv_rows, g.n_rot, g.rope_mode, GGML_TYPE_F32, d_conv, head_k_dim, head_v_dim, g.n_k_heads, g.n_v_heads,
            g.eps, g.freq_base, g.freq_scale, n_expert, n_expert_used, g.n_ff_exp, 0, g.norm_topk,
            g.expert_weights_scale, logits.data(), g.n_vocab, lm_head, g.lm_head_type, g.n_embd, g.n_vocab,
            int64_t(m.lm_head_bytes().size()), m.output_norm().data(), nullptr, 0,
            sections.empty() ? nullptr : positions.data(), sections.empty() ? nullptr : sections.data(), tp_degree,
            tp_degree ? &plan : nullptr, nullptr, captures.empty() ? nullptr : captures.data(), int(captures.size()),
            0, &status, 0, 0, 11);
    }
};

// The routed experts of the MoE layers on the CPU between the graph's parts: the same
// logits, captures, normalised rows, cache rows and states as with the experts in the
// graph, and as the double model.
TEST_F(Qwen35Verify, HostExpertsEqualDeviceExperts) {
    // The two models are built from equal arguments and differ only in where the experts run. Each
    // has its own cache and states, so neither call can affect the other's results.
    Qwen35Model host(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 7);
    Qwen35Model device(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 7);
    Qwen35Reference ref(host);
    const Qwen35Geometry& g = host.geometry();
    int moe_layers = 0;
    for (int l = 0; l < host.n_layers(); ++l)
        if (host.specs()[size_t(l)].moe) {
            host.records()[size_t(l)].experts_on_host = 1;
            ++moe_layers;
        }
    // Without a MoE layer both calls would run the same kind of graph and the comparison would
    // prove nothing.
    ASSERT_GT(moe_layers, 0);
    vxg_test::Qwen35StateOut host_out, device_out;
    vxg_test::qwen35_route_state_out(host, host_out);
    vxg_test::qwen35_route_state_out(device, device_out);
    // Builds the same inputs each time, for both models and for the replay at the end.
    auto call = [&] {
        Qwen35VerifyCall c;
        c.position = 5;
        c.n_rows = 4;
        c.want_hidden = true;
        c.capture_layers = {0, 2};
        c.position_delta = 2;
        c.hidden = vxg_test::qwen35_verify_rows(g, c.n_rows, 1);
        return c;
    };
    Qwen35VerifyCall on_host = call(), on_device = call();
    ASSERT_EQ(vxg_test::qwen35_verify(host, on_host), 1) << VXGgml_GetLastError();
    ASSERT_EQ(vxg_test::qwen35_verify(device, on_device), 1) << VXGgml_GetLastError();
    // Tighter than the bounds against the double model, because both sides here are float runs of
    // the same weights and the same quantized head.
    constexpr double kSame = 1e-4;
    EXPECT_LT(max_abs_diff(on_host.logits.data(), std::vector<double>(on_device.logits.begin(), on_device.logits.end()),
                           on_host.logits.size()),
              kSame);
    EXPECT_LT(max_abs_diff(on_host.hidden_out.data(),
                           std::vector<double>(on_device.hidden_out.begin(), on_device.hidden_out.end()),
                           on_host.hidden_out.size()),
              kSame);
    EXPECT_LT(max_abs_diff(on_host.captures.data(),
                           std::vector<double>(on_device.captures.begin(), on_device.captures.end()),
                           on_host.captures.size()),
              kSame);
    // Both models have the same layer list, so one index list serves the state buffers of both.
    const std::vector<int> rec = vxg_test::qwen35_delta_layers(host);
    for (size_t d = 0; d < rec.size(); ++d) {
        const int l = rec[d];
        EXPECT_LT(max_abs_diff(host_out.conv[d].data(),
                               std::vector<double>(device_out.conv[d].begin(), device_out.conv[d].end()),
                               host.conv_floats()),
                  kSame)
            << "layer " << l;
        EXPECT_LT(max_abs_diff(host_out.ssm[d].data(),
                               std::vector<double>(device_out.ssm[d].begin(), device_out.ssm[d].end()),
                               host.state_floats()),
                  kSame)
            << "layer " << l;
    }
    // A single reference pass is enough for both models, as their inputs are equal. Afterwards ref
    // holds the expected states and cache rows.
    const auto want = vxg_test::qwen35_verify_reference(host, ref, on_host);
    for (size_t d = 0; d < rec.size(); ++d)
        EXPECT_LT(max_abs_diff(host_out.ssm[d].data(), ref.ssm_state(rec[d]), host.state_floats()), kStateTol)
            << "layer " << rec[d];
    EXPECT_LT(logits_diff(on_host, want, g.n_vocab), kLogitTol);
    EXPECT_LT(rows_diff(on_host.hidden_out, 0, on_host.n_rows, g.n_embd,
                        [&](int i) -> const std::vector<double>& { return want.rows[size_t(i)].normed; }),
              kHiddenTol);
    EXPECT_LT(vxg_test::qwen35_cache_rows_diff(host, ref, on_host.position, on_host.n_rows), kStateTol);
    EXPECT_LT(vxg_test::qwen35_cache_rows_diff(device, ref, on_device.position, on_device.n_rows), kStateTol);

    // The kept graph replays with its host parts.
    const uint64_t builds = vxg_q35::g_q35_verify_builds, replays = vxg_q35::g_q35_verify_replays;
    // The first call routed its new states to host_out, so the model's input states are unchanged
    // and an equal call must give equal results. The bound is 1e-6 because the same graph runs
    // again with the same placement.
    Qwen35VerifyCall again = call();
    ASSERT_EQ(vxg_test::qwen35_verify(host, again), 1) << VXGgml_GetLastError();
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 0u);
    EXPECT_EQ(vxg_q35::g_q35_verify_replays - replays, 1u);
    EXPECT_LT(max_abs_diff(again.logits.data(), std::vector<double>(on_host.logits.begin(), on_host.logits.end()),
                           again.logits.size()),
              1e-6);
    EXPECT_LT(max_abs_diff(again.captures.data(), std::vector<double>(on_host.captures.begin(), on_host.captures.end()),
                           again.captures.size()),
              1e-6);
}

// Each case spoils a call in one way and expects a return of 0, a given message, a written status
// and, except in the capture case, untouched logits.
TEST_F(Qwen35Verify, RefusesBeforeWritingAnything) {
    struct Refusal {
        const char* name;
        std::function<void(RawCall&)> edit;
        std::string message;  // the whole message, or a fragment after the operation
        bool exact;
    };
    std::vector<float> capture_block;
    // Where a limit is involved, the edits go just over it. Position kv_rows - 2 with 3 rows ends
    // at kv_rows + 1, one row past the cache. n_expert_used is one more than n_expert, and the
    // capture index equals the layer count, the first invalid one.
    const std::vector<Refusal> cases = {
        {"no rows", [](RawCall& r) { r.n_rows = 0; }, "Qwen3.5 model verify: invalid arguments.", true},
        {"descriptor size", [](RawCall& r) { r.m.records()[0].struct_size = 800; },
         "Qwen3.5 model verify: descriptor size mismatch.", true},
        {"head widths", [](RawCall& r) { r.head_v_dim = r.head_k_dim + 1; },
         "Qwen3.5 model verify: head_k_dim != head_v_dim unsupported.", true},
        {"conv width", [](RawCall& r) { r.d_conv = 1; },
         "Qwen3.5 model verify: bad conv dim or sequence exceeds cache.", true},
        {"past the cache", [](RawCall& r) { r.position = r.kv_rows - 2; },
         "Qwen3.5 model verify: bad conv dim or sequence exceeds cache.", true},
        {"negative position", [](RawCall& r) { r.position = -1; }, "Qwen3.5 model verify: position -1 is negative.",
         true},
        {"no head", [](RawCall& r) { r.lm_head = nullptr; }, "Qwen3.5 model verify: folded lm_head required.", true},
        {"head counts", [](RawCall& r) { r.n_kv_heads = 3; }, "are not a multiple of its key/value heads", false},
        {"expert counts", [](RawCall& r) { r.n_expert_used = r.n_expert + 1; }, "used of", false},
        {"empty rotary sections",
         [](RawCall& r) {
             // Four sections times n_rows positions is the full size, so the refusal can come only
             // from the section widths.
             r.positions.assign(size_t(4 * r.n_rows), 0);
             // The vector is not empty, so call passes it on, although its widths add up to 0.
             r.sections = {0, 0, 0, 0};
         },
         "Qwen3.5 model verify: multi-section rotary sections do not fit the rotary dimensions.", true},
        {"rotary sections past the head",
         [](RawCall& r) {
             r.positions.assign(size_t(4 * r.n_rows), 0);
             // These widths add up to 16, more than the head's rotary dimensions can take.
             r.sections = {8, 8, 0, 0};
         },
         "Qwen3.5 model verify: multi-section rotary sections do not fit the rotary dimensions.", true},
        {"capture outside", [](RawCall& r) { r.captures = {r.m.n_layers()}; },
         "Qwen3.5 model verify: a DFlash capture layer is outside the trunk.", true},
        {"experts over three ranks", [](RawCall& r) { r.tp_degree = 3; },
         "Qwen3.5 model verify: expert count is not shardable across the tensor-parallel ranks.", true},
    };
    for (const Refusal& k : cases) {
        SCOPED_TRACE(k.name);
        // A new model for each case, since an edit may alter its records: the struct_size changed
        // by one case must not reach the next.
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 10);
        RawCall r(m);
        k.edit(r);
        if (!r.captures.empty()) {
            // Room for one captured layer over all rows, matching the count of 1 passed below.
            capture_block.assign(size_t(m.geometry().n_embd) * size_t(r.n_rows), 0.0f);
            // capture_out must be given for the list to count.
            const Qwen35Geometry& g = m.geometry();
            EXPECT_EQ(VXGgml_Qwen35ModelVerifyOwned(
                          m.records().data(), m.n_layers(), r.hidden.data(), g.n_embd, r.position, r.n_rows, 0,
                          r.n_heads, r.n_kv_heads, g.head_dim, r.kv_rows, g.n_rot, g.rope_mode, GGML_TYPE_F32,
                          r.d_conv, r.head_k_dim, r.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base,
                          g.freq_scale, r.n_expert, r.n_expert_used, g.n_ff_exp, 0, g.norm_topk,
                          g.expert_weights_scale, r.logits.data(), g.n_vocab, r.lm_head, g.lm_head_type, g.n_embd,
                          g.n_vocab, int64_t(m.lm_head_bytes().size()), m.output_norm().data(), nullptr, 0, nullptr,
                          nullptr, 0, nullptr, capture_block.data(), r.captures.data(), 1, 0, &r.status, 0, 0, 11),
                      0);
        } else {
            EXPECT_EQ(r.call(r.hidden.data()), 0);
        }
        // Copied at once into a string, so the checks do not depend on the library's own message
        // buffer.
        const std::string err = VXGgml_GetLastError();
        // Messages that carry numbers from the call are matched by their fixed prefix and a
        // fragment. rfind with position 0 finds a match only at the start, so it acts as a prefix
        // test.
        if (k.exact)
            EXPECT_EQ(err, k.message);
        else
            EXPECT_TRUE(err.rfind("Qwen3.5 model verify: ", 0) == 0 && err.find(k.message) != std::string::npos)
                << err;
        EXPECT_EQ(r.status, 1);
        // The logits were zeroed when r was built, so any other value means the call wrote output
        // before refusing.
        if (std::string(k.name) != "capture outside")
            for (float v : r.logits) ASSERT_EQ(v, 0.0f);
    }
    Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 10);
    RawCall r(m);
    // Null input rows need a call of their own, because the edits in the table change fields of
    // RawCall and the rows are an argument of call.
    EXPECT_EQ(r.call(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Qwen3.5 model verify: invalid arguments.");
}

}  // namespace

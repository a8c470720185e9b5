/*
 * Runs the mixture-of-experts feed-forward through its public entry points and compares the output
 * with a plain reference computation. The token count and the host flag together steer a run to
 * the device, streamed or host CPU route. Other tests feed broken records to the internal entry
 * and match the exact error text, or check how the stream threshold is parsed. Cases build their
 * data with shared helpers, and the reference is computed from the same data as the run.
 */
#include "runtime/moe/moe_ffn_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "runtime/moe/moe_ffn_prefill.h"
#include "runtime/moe/moe_ffn_settings.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::MoeCase;
using vxg_test::MoeData;

// Relative to the largest value. F32 experts: dots of the hidden and expert widths in
// float and a weighted sum of the picks, ~1e-6, with margin. ggml's CPU GELU reads a
// half-precision table (input and value rounded to F16, ~1e-3 at worst, averaged by the
// down product).
double tolerance(int activation) { return activation == 2 ? 1e-3 : 2e-5; }

using Weights = vxg_test::MoeWeights;

// An empty vector becomes a null pointer, which is how the entry point is told that a bias or the
// up matrix is absent.
const float* or_null(const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); }
void* or_null(std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }

// Calls the standalone entry with sizes taken from the case and byte counts taken from the encoded
// weights. The weight vectors may be shared by runs with different token counts, since their size
// does not depend on the tokens.
int run_standalone(const MoeCase& c, const MoeData& d, Weights& w, bool on_host, std::vector<float>& out) {
    // NaN marks every element the call has not written, so a skipped one cannot pass for a
    // computed zero.
    out.assign(size_t(c.tokens) * c.hidden, NAN);
    const int64_t g = vxg_test::moe_gate_rows(c);
    return VXGgml_MoEFFNPrefillSwiGLUQuantF32(
        d.input.data(), out.data(), c.tokens, c.hidden, c.width, c.experts, c.used, d.ids.data(), d.routing.data(),
        or_null(w.gate), w.type, c.hidden, g, int64_t(w.gate.size()), or_null(w.up), w.type, c.hidden, c.width,
        int64_t(w.up.size()), or_null(w.down), w.type, c.width, c.hidden, int64_t(w.down.size()), or_null(d.gate_bias),
        or_null(d.up_bias), or_null(d.down_bias), c.activation, c.alpha, c.limit, on_host ? 1 : 0);
}

// A fresh random case with float experts; d receives its data.
int run_fresh(const MoeCase& c, bool on_host, MoeData& d, std::vector<float>& out) {
    // The data goes back to the caller because the reference needs the same inputs, while the
    // encoded weights are only needed during the call.
    d = vxg_test::make_moe_data(c);
    Weights w;
    vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
    return run_standalone(c, d, w, on_host, out);
}

class MoeFfnGraph : public vxg_test::BackendTest {};

// Device route, CPU route (few tokens) and streamed route (from 128 tokens) against the
// plain reference, for every activation, fused and separate gate/up, with and without biases.
TEST_F(MoeFfnGraph, RoutesMatchReference) {
    struct Case {
        int activation;
        bool fused, biases;
    };
    const Case cases[] = {{0, false, false}, {0, true, false}, {1, false, true}, {1, true, true},
                          {2, false, false}, {2, true, true},  {3, false, false}, {3, false, true}};
    for (const Case& k : cases) {
        // With the host flag set, 3 tokens stay below the default threshold of 128 and 130 exceed
        // it; without the flag both counts take the device route.
        for (int tokens : {3, 130}) {
            for (bool on_host : {false, true}) {
                MoeCase c;
                c.tokens = tokens;
                c.activation = k.activation;
                c.fused = k.fused;
                c.biases = k.biases;
                // Gives each pair of token count and activation its own data: 130 tokens with
                // activation 2 use seed 2082, 3 tokens use 50. Fused and separate variants of a
                // pair share a seed.
                c.seed = unsigned(tokens * 16 + k.activation);
                const MoeData d = vxg_test::make_moe_data(c);
                Weights w;
        vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
                std::vector<float> out;
                ASSERT_EQ(run_standalone(c, d, w, on_host, out), 1) << VXGgml_GetLastError();
                // The reference is called with the residual flag off, so its epsilon argument is
                // passed as 0.
                EXPECT_LT(vxg_test::moe_max_rel_diff(out, vxg_test::moe_reference(c, d, false, 0)), tolerance(k.activation))
                    << "activation " << k.activation << " fused " << k.fused << " biases " << k.biases << " tokens "
                    << tokens << " host " << on_host;
            }
        }
    }
}

// Quantized experts: the three routes compute the same layer.
TEST_F(MoeFfnGraph, QuantizedRoutesAgree) {
    MoeCase c;
    // Exactly the default threshold, the smallest batch that streams.
    c.tokens = 128;
    c.experts = 8;
    c.used = 3;
    const MoeData d = vxg_test::make_moe_data(c);
    Weights w;
        // One encoding serves all three runs, so differences between them cannot come from
        // quantizing the weights again.
        vxg_test::encode_moe_weights(c, d, GGML_TYPE_Q8_0, w);
    std::vector<float> device, streamed, cpu;
    ASSERT_EQ(run_standalone(c, d, w, false, device), 1) << VXGgml_GetLastError();
    ASSERT_EQ(run_standalone(c, d, w, true, streamed), 1) << VXGgml_GetLastError();
    // Only the token count changes, so this run reads the first 5 rows of the same inputs, ids and
    // routing weights and falls to the host CPU route.
    MoeCase few = c;
    few.tokens = 5;
    ASSERT_EQ(run_standalone(few, d, w, true, cpu), 1) << VXGgml_GetLastError();
    // The routes run the same ggml kernels on every row and quantize each row alone, so they
    // agree to a few ulps whatever the token count.
    for (size_t i = 0; i < device.size(); ++i) ASSERT_NEAR(streamed[i], device[i], 1e-5) << i;
    // The shorter output lines up with the first 5 tokens of the device output, hence the bound on
    // cpu.size().
    for (size_t i = 0; i < cpu.size(); ++i) ASSERT_NEAR(cpu[i], device[i], 1e-5) << i;
    // The reference keeps the float weights: Q8_0 weights and activations, 1/254 of a
    // block's largest value each, over two products and a gate.
    EXPECT_LT(vxg_test::moe_max_rel_diff(device, vxg_test::moe_reference(c, d, false, 0)), 3e-2);
}

// Covers the entry point that adds the normalized expert sum to a residual in place. Four tokens
// keep the host run on the CPU route, so streaming is not exercised here.
TEST_F(MoeFfnGraph, ResidualModeMatchesReference) {
    for (bool on_host : {false, true}) {
        MoeCase c;
        c.tokens = 4;
        c.activation = 2;
        const MoeData d = vxg_test::make_moe_data(c);
        Weights w;
        vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
        // A copy, because the call overwrites it; the reference still needs the original residual
        // in d.
        std::vector<float> residual = d.residual;
        // The same epsilon goes to the call and to the reference, since it changes the normalized
        // values.
        const float eps = 1e-5f;
        ASSERT_EQ(VXGgml_Gemma4MoEGEGLUResidualF32(
                      d.input.data(), residual.data(), d.post_norm.data(), c.tokens, c.hidden, c.width, c.experts,
                      c.used, d.ids.data(), d.routing.data(), w.gate.data(), w.type, c.hidden, c.width,
                      int64_t(w.gate.size()), w.up.data(), w.type, c.hidden, c.width, int64_t(w.up.size()),
                      w.down.data(), w.type, c.width, c.hidden, int64_t(w.down.size()), nullptr, nullptr, nullptr,
                      c.activation, on_host ? 1 : 0, eps, 0.0f, 0.0f),
                  1)
            << VXGgml_GetLastError();
        EXPECT_LT(vxg_test::moe_max_rel_diff(residual, vxg_test::moe_reference(c, d, true, eps)), tolerance(c.activation)) << on_host;
    }
}

// Few host-expert tokens run on the host CPU backend; from the threshold they stream.
TEST_F(MoeFfnGraph, HostExpertRouteFollowsBatchSize) {
    for (int tokens : {128, 64}) {
        // Starting each pass without a host backend makes its existence afterwards evidence of
        // what this run did, not an earlier one.
        vxg::moe_ffn_host_release();
        MoeCase c;
        c.tokens = tokens;
        MoeData d;
        std::vector<float> out;
        ASSERT_EQ(run_fresh(c, true, d, out), 1) << VXGgml_GetLastError();
        // At 128 tokens the run streams and no CPU backend appears; at 64 one has been created.
        EXPECT_EQ(vxg::host_moe_cpu_backend_exists(), tokens < 128) << tokens;
    }
    // The 64-token pass leaves a backend behind, which is released so that later tests do not
    // inherit it.
    vxg::moe_ffn_host_release();
}

// Starts from a valid record, breaks it in one way per case and expects a return of 0 with the
// exact message. A mutation must get past every earlier check, or another message would be
// reported.
TEST_F(MoeFfnGraph, CallerRecordsAreChecked) {
    MoeCase c;
    const MoeData base_data = vxg_test::make_moe_data(c);
    struct Case {
        const char* what;
        void (*mutate)(vxg::MoEFFNGraphParams&);
        const char* message;
    };
    const Case cases[] = {
        {"no output", [](vxg::MoEFFNGraphParams& p) { p.hidden_out = nullptr; },
         "MoE prefill: caller must supply either hidden_out (standalone) or both residual_in_out and post_norm_w "
         "(residual mode)."},
        {"both outputs", [](vxg::MoEFFNGraphParams& p) { p.residual_in_out = p.hidden_out, p.post_norm_w = p.input; },
         "MoE prefill: residual_in_out and hidden_out are mutually exclusive output modes."},
        {"no ids", [](vxg::MoEFFNGraphParams& p) { p.expert_ids = nullptr; },
         "MoE prefill: null host pointer for input/ids/weights."},
        {"no width", [](vxg::MoEFFNGraphParams& p) { p.expert_width = 0; },
         "MoE prefill: invalid shape parameter (must all be > 0)."},
        {"too many used", [](vxg::MoEFFNGraphParams& p) { p.n_used = p.n_expert + 1; },
         "MoE prefill: n_used cannot exceed num_experts."},
        {"nan eps",
         [](vxg::MoEFFNGraphParams& p) {
             // Moves the output to the residual pointer so that the record is a proper residual
             // one and reaches the epsilon check. The input serves as a non-null norm weight; its
             // values are never read because the check fails first.
             p.residual_in_out = p.hidden_out, p.hidden_out = nullptr, p.post_norm_w = p.input;
             p.post_norm_eps = NAN;
         },
         "MoE prefill: post_norm_eps must be a finite positive value."},
        {"zero eps",
         [](vxg::MoEFFNGraphParams& p) {
             // Same switch to residual mode as above. Zero is finite, so this case tests the
             // greater-than-zero half of the condition.
             p.residual_in_out = p.hidden_out, p.hidden_out = nullptr, p.post_norm_w = p.input;
             p.post_norm_eps = 0;
         },
         "MoE prefill: post_norm_eps must be a finite positive value."},
        {"gate rows", [](vxg::MoEFFNGraphParams& p) { p.gate.ne1 += 1; },
         "MoE prefill: gate weight pointer/shape mismatch."},
        {"gate bytes short of the experts", [](vxg::MoEFFNGraphParams& p) { p.gate.bytes -= 4; },
         "MoE prefill: gate weight pointer/shape mismatch."},
        {"gate type unknown", [](vxg::MoEFFNGraphParams& p) { p.gate.type = 77; },
         "MoE prefill: gate weight pointer/shape mismatch."},
        {"relu with up", [](vxg::MoEFFNGraphParams& p) { p.activation = 3; },
         "MoE prefill: ReLU-squared activation expects up_data to be null; pass the up projection as gate_data."},
        {"relu with fused gate", [](vxg::MoEFFNGraphParams& p) { p.activation = 3, p.up.data = nullptr, p.gate.ne1 *= 2; },
         "MoE prefill: gate weight pointer/shape mismatch."},
        {"up bytes short", [](vxg::MoEFFNGraphParams& p) { p.up.bytes /= 2; },
         "MoE prefill: up weight pointer/shape mismatch."},
        {"down rows", [](vxg::MoEFFNGraphParams& p) { p.down.ne1 = 8; },
         "MoE prefill: down weight pointer/shape mismatch."},
        {"down bytes short", [](vxg::MoEFFNGraphParams& p) { p.down.bytes = 1; },
         "MoE prefill: down weight pointer/shape mismatch."},
        {"expert id at the count", [](vxg::MoEFFNGraphParams& p) { const_cast<int32_t*>(p.expert_ids)[1] = p.n_expert; },
         "MoE prefill: expert id out of range."},
        {"negative expert id", [](vxg::MoEFFNGraphParams& p) { const_cast<int32_t*>(p.expert_ids)[0] = -1; },
         "MoE prefill: expert id out of range."},
        {"activation 5", [](vxg::MoEFFNGraphParams& p) { p.activation = 5; }, "MoE prefill: unknown activation_type."},
    };
    for (const Case& k : cases) {
        // A bad record must be refused in the same words whichever side the experts are on.
        for (bool on_host : {false, true}) {
            // Copied for each run because the expert id cases write through the pointer into this
            // data; a shared copy would carry the bad id into the next case.
            MoeData d = base_data;
            Weights w;
        vxg_test::encode_moe_weights(c, d, GGML_TYPE_F32, w);
            std::vector<float> out(size_t(c.tokens) * c.hidden);
            vxg::MoEFFNGraphParams p;
            p.input = d.input.data();
            p.hidden_out = out.data();
            p.n_tokens = c.tokens, p.hidden = c.hidden, p.expert_width = c.width;
            p.n_expert = c.experts, p.n_used = c.used;
            p.expert_ids = d.ids.data(), p.expert_weights = d.routing.data();
            // Rows equal the expert width, not twice it, because this record supplies an up matrix
            // of its own. The byte count is an exact fit, so taking off 4 bytes is enough to fail.
            p.gate = {w.gate.data(), GGML_TYPE_F32, c.hidden, c.width, int64_t(w.gate.size())};
            p.up = {w.up.data(), GGML_TYPE_F32, c.hidden, c.width, int64_t(w.up.size())};
            p.down = {w.down.data(), GGML_TYPE_F32, c.width, c.hidden, int64_t(w.down.size())};
            // Valid from the start, so only the two epsilon cases can fail on it.
            p.post_norm_eps = 1e-6f;
            p.experts_on_host = on_host;
            // Applied last, so that the setup above cannot overwrite the broken field.
            k.mutate(p);
            EXPECT_EQ(vxg::moe_ffn_prefill_graph_impl(p), 0) << k.what;
            // Compared as a whole string, so rewording a message in the checks or the builder
            // means changing it here too.
            EXPECT_EQ(std::string(VXGgml_GetLastError()), k.message) << k.what;
        }
    }
}

// Exercises the expert sum at its extremes: a single slice with no add, and a sum long enough to
// need the enlarged graph.
TEST_F(MoeFfnGraph, UsedEqualToExpertsAndSingleExpert) {
    // 600 used experts sum in more nodes than the graph's 1024.
    for (int used : {4, 1, 600}) {
        MoeCase c;
        c.used = used;
        // The expert count rises with the used count, which may not exceed it; the small widths
        // keep 600 experts cheap.
        if (used > 4) c.experts = used, c.hidden = 16, c.width = 8;
        MoeData d;
        std::vector<float> out;
        ASSERT_EQ(run_fresh(c, false, d, out), 1) << VXGgml_GetLastError();
        // F32 experts, as tolerance(), and one float rounding per expert of the sum.
        EXPECT_LT(vxg_test::moe_max_rel_diff(out, vxg_test::moe_reference(c, d, false, 0)), 2e-5 + used * 1.2e-7)
            << used;
    }
}

// Pins how the threshold text is read: leading blanks and a plus sign are accepted, and reading
// stops at the first non-digit, so "+32x" gives 32. Text without a number gives 0, a negative
// value or no text at all gives the default 128, and a number too large for int is capped at
// 2147483647.
TEST(MoeFfnSettings, StreamThresholdRule) {
    struct Case {
        const char* value;
        int threshold;
    };
    for (Case k : {Case{nullptr, 128}, Case{"", 0}, Case{"0", 0}, Case{"  64", 64}, Case{"+32x", 32},
                   Case{"-5", 128}, Case{"abc", 0}, Case{"99999999999999", 2147483647}, Case{"-0", 0}}) {
        // A null value is swapped for a label in the failure message, since a null char pointer
        // must not be streamed.
        EXPECT_EQ(vxg::moe_stream_threshold_from(k.value), k.threshold) << (k.value ? k.value : "(unset)");
    }
}

}  // namespace

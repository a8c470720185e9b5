// The diffusion block step against the model in double: one layer per edge of the
// record (prefix, sliding start, 256 padding, values from the key projection, CPU
// experts), the model decode against chained layer decodes and the head, CPU experts
// against device experts, and the refusals of both entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/diffusion_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::DiffusionLayerSpec;
using vxg_test::DiffusionModel;
using vxg_test::DiffusionSpec;
using vxg_test::diffusion_max_rel_diff;
using Desc = VXGgmlDiffusionLayerDesc;

// Few threads in both pools: the CPU experts' own pool spinning beside the backend's
// slows both down on a shared machine.
[[maybe_unused]] const bool kFewThreads =
    setenv("VX_GGML_CPU_THREADS", "4", 0) == 0 && setenv("VX_CPU_MOE_THREADS", "2", 0) == 0;

// The CPU kernels' GELU goes through a half-precision table: a few units of 1e-3 against
// the double model. Faults show as differences of order one.
constexpr double kTol = 1e-2;

std::string last() { return VXGgml_GetLastError(); }

class DiffusionDecode : public vxg_test::BackendTest {};

int decode_model(DiffusionModel& m, std::vector<float>& hidden, std::vector<float>* logits) {
    const DiffusionSpec& s = m.spec();
    const bool head = logits != nullptr;
    // NaN: an unwritten logit shows.
    if (head) logits->assign(size_t(s.n_tokens) * s.vocab, std::numeric_limits<float>::quiet_NaN());
    return VXGgml_DiffusionModelDecode(m.records().data(), int(m.records().size()), hidden.data(), s.embd, s.n_tokens,
                                       s.n_past, head ? m.output_norm.data() : nullptr,
                                       head ? m.output.data() : nullptr, s.softcap, 0, s.embd, s.vocab,
                                       int64_t(m.output.size() * sizeof(float)), head ? logits->data() : nullptr,
                                       head ? s.vocab : 0);
}

DiffusionLayerSpec sliding() {
    DiffusionLayerSpec l;
    l.swa = true;
    l.window = 4;
    return l;
}

TEST_F(DiffusionDecode, LayerMatchesTheDoubleReference) {
    auto spec = [](int past, int tokens, DiffusionLayerSpec l) {
        DiffusionSpec s;
        s.n_past = past;
        s.n_tokens = tokens;
        s.layers = {l};
        return s;
    };
    DiffusionLayerSpec no_wv, host, freqs, scaled, one_head, gqa, pairs, head_pairs, past_heads, past_array, huge;
    no_wv.has_wv = false;
    host.host = true;
    host.in_scale = host.exp_scale = true;
    freqs.n_freqs = 8;
    freqs.n_rot = 12;
    scaled.layer_scale = 1.00000012f;  // the next float above 1 is applied
    one_head.heads = one_head.kv_heads = 1;
    gqa.heads = 4;
    gqa.kv_heads = 1;
    gqa.used = 3;
    // Rope reads the first n_rot/2 factors: every count from there up is a valid call, and
    // the arrays end at an unreadable page, so reading past the pairs faults.
    pairs.n_freqs = 8;                 // n_rot 16: exactly its pairs
    head_pairs.n_freqs = 16;           // head_dim 32: the head's pairs
    past_heads.n_freqs = 32;           // twice the head's pairs
    past_array.n_freqs = 8;
    past_array.freqs_count = 17;       // past the head's pairs, of an array of the 8 read
    huge.n_freqs = 8;
    huge.freqs_count = 1 << 30;        // the array holds the 8 read
    const struct {
        const char* what;
        DiffusionSpec spec;
    } cases[] = {
        {"no prefix: 16 rows over 256 columns", spec(0, 16, {})},
        {"sliding window 4 after 10 prefix rows", spec(10, 5, sliding())},
        {"sliding layer inside its window", spec(2, 3, sliding())},
        {"values from the key projection", spec(6, 4, no_wv)},
        {"experts on the CPU with router and expert scales", spec(5, 4, host)},
        {"frequency factors over part of the head", spec(7, 3, freqs)},
        {"factors as many as the rotary pairs", spec(7, 3, pairs)},
        {"factors as many as the head's pairs", spec(7, 3, head_pairs)},
        {"factors past the head's pairs", spec(7, 3, past_heads)},
        {"a count of 17 over the 8 factors read", spec(7, 3, past_array)},
        {"a count of 2^30 over the 8 factors read", spec(7, 3, huge)},
        {"layer scale just above 1", spec(3, 2, scaled)},
        {"block crossing 256 columns", spec(250, 9, gqa)},
        {"one head, one row", spec(1, 1, one_head)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiffusionModel m(c.spec);
        ASSERT_EQ(VXGgml_DiffusionDecodeLayer(&m.records()[0]), 1) << last();
        const std::vector<double> x(m.input().begin(), m.input().end());
        EXPECT_LT(diffusion_max_rel_diff(m.hidden(), m.reference_layer(0, x)), kTol);
    }
}

DiffusionSpec three_layers() {
    DiffusionSpec s;
    s.n_past = 12;
    s.n_tokens = 6;
    s.softcap = 30.0f;
    DiffusionLayerSpec global, no_wv;
    global.n_freqs = no_wv.n_freqs = 8;
    no_wv.has_wv = false;
    no_wv.exp_scale = true;
    s.layers = {sliding(), global, no_wv};
    return s;
}

TEST_F(DiffusionDecode, ModelDecodeEqualsChainedLayersAndTheHead) {
    DiffusionModel m(three_layers());
    const DiffusionSpec& s = m.spec();
    // Chained layer decodes (both global layers carry the factors the model shares).
    std::vector<float> chained = m.input();
    for (Desc d : m.records()) {
        d.hidden = chained.data();
        ASSERT_EQ(VXGgml_DiffusionDecodeLayer(&d), 1) << last();
    }
    const std::vector<double> ref = m.reference_block();
    EXPECT_LT(diffusion_max_rel_diff(chained, ref), kTol);

    std::vector<float> hidden = m.input();
    ASSERT_EQ(decode_model(m, hidden, nullptr), 1) << last();
    const std::vector<double> chained_d(chained.begin(), chained.end());
    // The same layers in one graph: the same ops over the same shapes, a few roundings.
    EXPECT_LT(diffusion_max_rel_diff(hidden, chained_d), 1e-4);

    std::vector<float> logits;
    std::vector<float> untouched = m.input();
    ASSERT_EQ(decode_model(m, untouched, &logits), 1) << last();
    EXPECT_EQ(untouched, m.input()) << "with a head the hidden rows stay as they were";
    EXPECT_LT(diffusion_max_rel_diff(logits, m.reference_head(ref, s.n_tokens)), kTol);

    std::vector<float> head(size_t(s.n_tokens) * s.vocab);
    ASSERT_EQ(VXGgml_DiffusionLmHead(hidden.data(), s.embd, s.n_tokens, m.output_norm.data(), m.output.data(), 0,
                                     s.embd, s.vocab, s.eps, s.softcap, int64_t(m.output.size() * sizeof(float)),
                                     head.data(), s.vocab),
              1)
        << last();
    // The same norm and head on the same rows: F32 sums of the model width.
    EXPECT_LT(diffusion_max_rel_diff(logits, std::vector<double>(head.begin(), head.end())), 1e-4);
}

TEST_F(DiffusionDecode, FactorsOfAModelWithoutGlobalLayersAreNotRead) {
    DiffusionSpec spec;
    spec.n_past = 9;
    spec.layers = {sliding(), sliding()};
    spec.layers[0].n_freqs = 8;
    DiffusionModel m(spec);
    std::vector<float> hidden = m.input();
    ASSERT_EQ(decode_model(m, hidden, nullptr), 1) << last();
    EXPECT_LT(diffusion_max_rel_diff(hidden, m.reference_block()), kTol);
}

// The model's one factor array serves global layers of different widths: its count needs
// to cover the widest layer's pairs only (more than the narrow head has), and a larger
// count reads no more of it.
TEST_F(DiffusionDecode, ModelSharesOneFactorArrayOverGlobalLayersOfDifferentWidths) {
    for (const int count : {0, 1 << 30}) {
        SCOPED_TRACE(count);
        DiffusionSpec spec;
        spec.n_past = 5;
        spec.n_tokens = 4;
        DiffusionLayerSpec narrow, wide;
        narrow.n_rot = 8;  // 4 pairs of a head of 16
        wide.head_dim = 64;
        wide.n_rot = 64;  // 32 pairs
        narrow.n_freqs = wide.n_freqs = 32;
        narrow.freqs_count = wide.freqs_count = count;
        spec.layers = {narrow, sliding(), wide};
        DiffusionModel m(spec);
        std::vector<float> hidden = m.input();
        ASSERT_EQ(decode_model(m, hidden, nullptr), 1) << last();
        EXPECT_LT(diffusion_max_rel_diff(hidden, m.reference_block()), kTol);
    }
}

TEST_F(DiffusionDecode, HostExpertsEqualDeviceExperts) {
    DiffusionSpec spec = three_layers();
    std::vector<float> device, host;
    for (bool on_host : {false, true}) {
        for (DiffusionLayerSpec& l : spec.layers) l.host = on_host;
        DiffusionModel m(spec);
        std::vector<float> hidden = m.input();
        ASSERT_EQ(decode_model(m, hidden, nullptr), 1) << last();
        (on_host ? host : device) = hidden;
    }
    // Experts through another pool and graph: sums in another order, which may tip a GELU
    // table entry (2^-11 of one element) in a later layer.
    EXPECT_LT(diffusion_max_rel_diff(host, std::vector<double>(device.begin(), device.end())), 1e-3);
}

// The Metal device has no flash-attention kernel for 16-wide heads; the CPU runs them.
TEST_F(DiffusionDecode, AttentionTheBackendLacksIsRefused) {
    DiffusionSpec spec;
    spec.layers[0].head_dim = 16;
    DiffusionModel m(spec);
    std::vector<float> hidden = m.input();
    const int layer = VXGgml_DiffusionDecodeLayer(&m.records()[0]);
    const std::string layer_error = last();
    const int model = decode_model(m, hidden, nullptr);
    if (vxg_test::backend_type() == 1) {
        EXPECT_EQ(layer, 0);
        EXPECT_EQ(layer_error, "Diffusion decode layer: flash_attn unsupported for this head_dim/backend.");
        EXPECT_EQ(model, 0);
        EXPECT_EQ(last(), "Diffusion model decode: flash_attn unsupported for this head_dim/backend.");
        EXPECT_EQ(hidden, m.input());
    } else {
        EXPECT_EQ(layer, 1) << layer_error;
        EXPECT_EQ(model, 1) << last();
    }
}

TEST_F(DiffusionDecode, LayerRefusesWhatItCannotRun) {
    DiffusionSpec spec;
    spec.n_past = 4;
    const struct {
        const char* what;
        std::function<void(Desc&)> edit;
        const char* message;
    } cases[] = {
        {"size", [](Desc& d) { d.size = 520; },
         "Diffusion decode layer: descriptor size mismatch (C#/native struct layout drift)."},
        {"no hidden", [](Desc& d) { d.hidden = nullptr; }, "Diffusion decode layer: the hidden rows are missing."},
        {"no rows", [](Desc& d) { d.n_tokens = 0; }, "Diffusion decode layer: block rows below 1."},
        {"negative prefix", [](Desc& d) { d.n_past = -1; }, "Diffusion decode layer: negative prefix length."},
        {"position overflow", [](Desc& d) { d.n_past = 2147483647 - 100; },
         "Diffusion decode layer: the block ends past the largest position."},
        {"heads", [](Desc& d) { d.n_heads = 3; }, "are not a multiple of its key/value heads"},
        {"rotary", [](Desc& d) { d.n_rot = 17; }, "has an invalid rotary dimension count."},
        {"window", [](Desc& d) { d.is_swa = 1, d.swa_window = 0; }, "has a sliding window below 1."},
        {"prefix cache", [](Desc& d) { d.v_cache = nullptr; }, "prefix key/value cache is missing."},
        {"factors", [](Desc& d) { d.n_rope_freqs = 7; }, "has fewer frequency factors than rotary pairs."},
        {"wq shape", [](Desc& d) { d.wq_ne1 = 32; }, "layer 0 wq is not a usable"},
        {"wv bytes", [](Desc& d) { d.wv_bytes = 16; }, "layer 0 wv is not a usable"},
        {"dense down", [](Desc& d) { d.ffn_down_ne0 = 16; }, "layer 0 ffn_down is not a usable"},
        {"experts used", [](Desc& d) { d.n_expert_used = 5; }, "experts: 5 used of 4."},
        {"odd expert rows", [](Desc& d) { d.ffn_gate_up_exps_ne1 = 31; }, "ffn_gate_up_exps has an odd row count."},
        {"expert rows past any count", [](Desc& d) { d.ffn_gate_up_exps_ne1 = std::numeric_limits<int64_t>::max() - 1; },
         "ffn_gate_up_exps has more rows than its experts can hold."},
        // The largest even count whose rows over the four experts still fit: the bytes refuse it.
        {"expert rows at the largest count",
         [](Desc& d) { d.ffn_gate_up_exps_ne1 = std::numeric_limits<int64_t>::max() / 4 - 1; },
         "layer 0 ffn_gate_up_exps is not a usable"},
        {"expert bytes", [](Desc& d) { d.ffn_down_exps_bytes -= 4; }, "layer 0 ffn_down_exps is not a usable"},
        {"router", [](Desc& d) { d.ffn_gate_inp = nullptr; }, "router weight is missing."},
        {"norm", [](Desc& d) { d.ffn_post_norm = nullptr; }, "feed-forward norm weight is missing."},
        {"epsilon", [](Desc& d) { d.eps = -1.0f; }, "the norm epsilon is not positive."},
    };
    DiffusionLayerSpec l;
    l.n_freqs = 8;
    spec.layers = {l};
    DiffusionModel m(spec);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desc d = m.records()[0];
        c.edit(d);
        const std::vector<float> before = m.hidden();
        EXPECT_EQ(VXGgml_DiffusionDecodeLayer(&d), 0);
        EXPECT_NE(last().find(c.message), std::string::npos) << last();
        EXPECT_EQ(m.hidden(), before);
    }
    EXPECT_EQ(VXGgml_DiffusionDecodeLayer(nullptr), 0);
    EXPECT_EQ(last(), "Diffusion decode layer: null descriptor.");
}

TEST_F(DiffusionDecode, ModelRefusesWhatItCannotRun) {
    DiffusionModel m(three_layers());
    const DiffusionSpec& s = m.spec();
    std::vector<float> logits(size_t(s.n_tokens) * s.vocab * 2);
    struct Call {
        const Desc* layers;
        int n_layers;
        float* hidden;
        int n_embd, n_past;
        int64_t ne0, ne1, bytes;
        int n_vocab;
    };
    const Call good{m.records().data(), 3, m.hidden().data(), s.embd, s.n_past, s.embd, s.vocab,
                    int64_t(m.output.size() * 4), s.vocab};
    std::vector<Desc> bad_size = m.records();
    bad_size[0].size = 0;
    std::vector<Desc> bad_later = m.records();
    bad_later[2].n_kv_heads = 3;
    const struct {
        const char* what;
        std::function<void(Call&)> edit;
        const char* message;
    } cases[] = {
        {"no layers", [](Call& c) { c.layers = nullptr; }, "Diffusion model decode: invalid arguments."},
        {"zero layers", [](Call& c) { c.n_layers = 0; }, "Diffusion model decode: invalid arguments."},
        {"no hidden", [](Call& c) { c.hidden = nullptr; }, "Diffusion model decode: invalid arguments."},
        {"size", [&](Call& c) { c.layers = bad_size.data(); }, "Diffusion model decode: descriptor size mismatch."},
        {"later layer", [&](Call& c) { c.layers = bad_later.data(); }, "Diffusion model decode: layer 2 query heads"},
        {"width", [](Call& c) { c.n_embd = 32; }, "Diffusion model decode: layer 0 wq is not a usable"},
        {"prefix", [](Call& c) { c.n_past = -3; }, "Diffusion model decode: negative prefix length."},
        {"vocab past the weight", [](Call& c) { c.n_vocab += 1; }, "exceeds the output weight's rows"},
        {"head width", [](Call& c) { c.ne0 = 32; }, "differs from the output weight's row length"},
        {"head bytes", [](Call& c) { c.bytes = 64; }, "Diffusion model decode: output is not a usable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Call a = good;
        c.edit(a);
        const std::vector<float> before = m.hidden();
        EXPECT_EQ(VXGgml_DiffusionModelDecode(a.layers, a.n_layers, a.hidden, a.n_embd, s.n_tokens, a.n_past,
                                              m.output_norm.data(), m.output.data(), 0.0f, 0, a.ne0, a.ne1, a.bytes,
                                              logits.data(), a.n_vocab),
                  0);
        EXPECT_NE(last().find(c.message), std::string::npos) << last();
        EXPECT_EQ(m.hidden(), before);
    }
}

}  // namespace

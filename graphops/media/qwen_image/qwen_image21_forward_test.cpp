// One Qwen-Image 2.1 step against the forward pass in double: weight types, adapters,
// fused and split MLP projections, the output head, both attention paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "testing/gptoss_model.h"
#include "testing/graph_test_util.h"
#include "testing/qwen_image21_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qi21Model;
using vxg_test::Qi21Spec;

// F32 products of at most 64 terms through two layers and their norms, 1e-4; attention
// on the Metal stand-in reads F16 keys and values (4.9e-4 relative), 2e-3.
double f32_tolerance() { return vxg_test::backend_type() == 1 ? 2e-3 : 1e-4; }

class QwenImage21Forward : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_QWEN21_FLASH");
        VXGgml_QwenImage21ResetForwardCache();
        VXGgml_QwenImage21ReleasePrefixCaches();
        BackendTest::TearDown();
    }

    // The next model may reuse this one's addresses: the device copies keyed by them go.
    static void forget_models() { VXGgml_ClearHostBufferCache(); }

    static double run_against_reference(Qi21Model& m) {
        VXGQi21Desc d = m.desc();
        m.poison_output();
        const int r = VXGgml_QwenImage21Forward(&d);
        EXPECT_EQ(r, 1) << VXGgml_GetLastError();
        return vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d));
    }
};

TEST_F(QwenImage21Forward, MatchesTheDoubleReference) {
    struct Case {
        const char* name;
        bool wide;
        int weight_type;
        bool fused;
        int lora_rank;  // -1: no adapters
        int lora_type;
        bool multipliers;
        int head_type;  // -1: proj_out
        double tolerance;
    };
    // F16 weights or adapters round activations to F16 (4.9e-4), 4x; Q8_0 weights round
    // them to 1/254 of a block's largest value before each of some ten products: rms 2.3e-3
    // each, sqrt(10) * 2.3e-3 = 7e-3 over the step and ~1.8e-2 at the worst output; 4e-2,
    // what ten such roundings give when they add up.
    const double f32 = f32_tolerance();
    const Case cases[] = {
        {"f32 split gate/up", false, 0, false, -1, 0, false, -1, f32},
        {"f32 fused gate/up", false, 0, true, -1, 0, false, -1, f32},
        {"f16 weights", false, 1, false, -1, 0, false, -1, 2e-3},
        {"q8_0 weights", true, 8, false, -1, 0, false, -1, 4e-2},
        {"lora rank 2 with multipliers", false, 0, false, 2, 0, true, -1, f32},
        {"lora rank 2 on fused gate/up", false, 0, true, 2, 0, false, -1, f32},
        {"lora in f16", false, 0, false, 3, 1, false, -1, 2e-3},
        {"multiplier-only adapters", false, 0, false, 0, 0, true, -1, f32},
        {"f32 output head", false, 0, false, 2, 0, false, 0, f32},
        {"f16 output head", false, 0, false, -1, 0, false, 1, 2e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qi21Spec spec = c.wide ? vxg_test::qi21_wide_spec() : Qi21Spec{};
        spec.weight_type = c.weight_type;
        spec.fused_gate_up = c.fused;
        Qi21Model m(spec, 3);
        if (c.lora_rank >= 0 || c.head_type >= 0)
            m.use_adapters(c.lora_rank < 0 ? 0 : c.lora_rank, c.lora_type, c.multipliers || c.lora_rank < 0, false,
                           c.head_type);
        EXPECT_LT(run_against_reference(m), c.tolerance);
        forget_models();
    }
}

TEST_F(QwenImage21Forward, AdapterDownsBackToBackOrApartGiveTheSameNumbers) {
    Qi21Model joint(Qi21Spec{}, 5), apart(Qi21Spec{}, 5);
    joint.use_adapters(2, 0, false, false);
    apart.use_adapters(2, 0, false, true);
    EXPECT_LT(run_against_reference(joint), f32_tolerance());
    EXPECT_LT(run_against_reference(apart), f32_tolerance());
    // One product of the joined downs or one per down, and up products that read a strided
    // view of the joined result or each down's own: ggml's CPU product (built without
    // llamafile's sgemm) makes each element one dot product over the same terms, whatever
    // the shape or stride. CPU type: F32 throughout, so the same numbers; 1e-6 leaves a few
    // ulps. Stand-in: its F16 casts of K and V for attention get the same F32 values and
    // round alike, so the same bound; an ulp apart there could flip an F16 rounding
    // (4.9e-4) and would show.
    EXPECT_LT(vxg_test::max_rel_diff(joint.output(), vxg_test::widened(apart.output())), 1e-6);
}

TEST_F(QwenImage21Forward, PlainAttentionMatchesTheReference) {
    setenv("VX_QWEN21_FLASH", "0", 1);
    Qi21Model m(Qi21Spec{}, 7);
    EXPECT_LT(run_against_reference(m), 1e-4);  // F32 keys and values on the plain path
    unsetenv("VX_QWEN21_FLASH");
    if (vxg_test::backend_type() != 1) return;
    // A backend without the flash node takes the plain path per segment.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    m.next_step(9);
    const double diff = run_against_reference(m);
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_LT(diff, 2e-3);  // the stand-in's F16 keys and values
}

TEST_F(QwenImage21Forward, SegmentsOfOtherLayoutsMatchTheReference) {
    struct Case {
        const char* name;
        std::vector<VXGQi21Segment> segments;
        int text_rows, image_rows;
    };
    const Case cases[] = {
        {"image only, no prefix", {{0, 6, 0, 1}}, 2, 6},
        {"text then target", {{0, 5, 0, 0}, {5, 9, 1, 1}}, 5, 6},
        {"two text runs and two references", {{0, 2, 1, 0}, {2, 4, 4, 1}, {4, 5, 0, 0}, {5, 6, 0, 1}, {6, 9, 1, 2}},
         3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qi21Spec spec;
        spec.segments = c.segments;
        spec.text_rows = c.text_rows;
        spec.image_rows = c.image_rows;
        Qi21Model m(spec, 11);
        EXPECT_LT(run_against_reference(m), f32_tolerance());
        forget_models();
    }
}

TEST_F(QwenImage21Forward, WeightRecordsAreCheckedWhenBuilt) {
    struct Case {
        const char* name;
        void (*spoil)(VXGQi21Desc&, VXGQi21Layer&);
        const char* message;
    };
    const Case cases[] = {
        {"byte size off by one", [](VXGQi21Desc&, VXGQi21Layer& l) { l.to_k.bytes -= 1; },
         "QwenImage21: invalid weight descriptor"},
        {"byte size all ones", [](VXGQi21Desc&, VXGQi21Layer& l) { l.mlp_out.bytes = UINT64_MAX; },
         "QwenImage21: invalid weight descriptor"},
        {"input width differs", [](VXGQi21Desc& d, VXGQi21Layer&) { d.txt_in_out.in += 1; },
         "QwenImage21: projection shape mismatch"},
        {"type beyond the table", [](VXGQi21Desc& d, VXGQi21Layer&) { d.img_in.type = 43; },
         "QwenImage21: invalid weight shape/type"},
        {"a removed type", [](VXGQi21Desc& d, VXGQi21Layer&) { d.img_in.type = 4; },
         "QwenImage21: invalid weight shape/type"},
        {"output width differs from channels", [](VXGQi21Desc& d, VXGQi21Layer&) {
             d.proj_out.out -= 1;
             d.proj_out.bytes -= uint64_t(d.proj_out.in) * 4;
         },
         "QwenImage21: projection shape mismatch"},
        {"output width past what its bytes hold", [](VXGQi21Desc& d, VXGQi21Layer&) { d.time_linear_1.out = 1ll << 62; },
         "QwenImage21: invalid weight descriptor"},
        {"missing k norm", [](VXGQi21Desc&, VXGQi21Layer& l) { l.k_norm = nullptr; },
         "QwenImage21: invalid weight descriptor"},
        {"missing text norm", [](VXGQi21Desc& d, VXGQi21Layer&) { d.text_norm = nullptr; },
         "QwenImage21: invalid weight descriptor"},
        // Q8_0 blocks hold 32 values in 34 bytes: bytes within uint64, values past int64.
        {"values past int64 in a quantized matrix",
         [](VXGQi21Desc& d, VXGQi21Layer&) {
             d.time_linear_1.type = GGML_TYPE_Q8_0;
             d.time_linear_1.out = 3ll << 54;
             d.time_linear_1.bytes = 272 * uint64_t(d.time_linear_1.out);
         },
         "QwenImage21: invalid weight shape/type"},
        // A multiplier over INT64_MAX features: its identity's byte count must not overflow.
        {"adapter multiplier over INT64_MAX features",
         [](VXGQi21Desc& d, VXGQi21Layer&) {
             static const float scale[1] = {1.0f};
             static VXGQi21LoraSet set;
             set = VXGQi21LoraSet{};
             set.size = int32_t(sizeof set);
             set.layers = d.layer_count;
             d.proj_out.out = INT64_MAX;
             set.global[7] = {nullptr, nullptr, scale, 0, 0, d.proj_out.in, d.proj_out.out};
             d.adapters = &set;
         },
         "QwenImage21: invalid weight descriptor"},
        // 65537 one-token segments through 729 layers: more nodes than ggml's int holds, and
        // metadata past any memory.
        {"a graph past ggml's size",
         [](VXGQi21Desc& d, VXGQi21Layer& l) {
             static std::vector<VXGQi21Segment> segments;
             static std::vector<VXGQi21Layer> layers;
             segments.clear();
             for (int32_t i = 0; i < 65536; ++i) segments.push_back({i, i + 1, 0, 0});
             segments.push_back({65536, 65537, 0, 1});
             layers.assign(729, l);
             d.segments = segments.data();
             d.segment_count = int32_t(segments.size());
             d.total = 65537;
             d.prefix = 65536;
             d.layers = layers.data();
             d.layer_count = int32_t(layers.size());
         },
         "QwenImage21: graph context allocation failed"},
        // The plain path's scores of one segment: INT32_MAX^2 x 2 heads.
        {"an image segment too long for plain attention",
         [](VXGQi21Desc& d, VXGQi21Layer&) {
             static const VXGQi21Segment whole[1] = {{0, INT32_MAX, 0, 1}};
             setenv("VX_QWEN21_FLASH", "0", 1);
             d.segments = whole;
             d.segment_count = 1;
             d.total = d.image_row_count = INT32_MAX;
             d.prefix = 0;
         },
         "QwenImage21: sequence segment too long for plain attention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("VX_QWEN21_FLASH");
        Qi21Model m(Qi21Spec{}, 13);
        VXGQi21Desc d = m.desc();
        std::vector<VXGQi21Layer> layers(d.layers, d.layers + d.layer_count);
        d.layers = layers.data();
        c.spoil(d, layers[1]);
        EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
        forget_models();
    }
}

}  // namespace

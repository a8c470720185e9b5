// Which descriptors a Qwen-Image 2.1 forward accepts, and the message of each refusal.
#include "media/qwen_image/qwen_image21_validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "graphops.h"
#include "testing/qwen_image21_model.h"

namespace {

// These repeat the texts thrown by validate, so a change to the wording a caller sees fails these
// tests.
constexpr const char* kDesc = "QwenImage21: invalid forward descriptor";
constexpr const char* kSegment = "QwenImage21: invalid sequence segment";
constexpr const char* kTarget = "QwenImage21: missing target image segment";
constexpr const char* kSet = "QwenImage21: invalid LoRA adapter descriptor";
constexpr const char* kHead = "QwenImage21: an output head replaces proj_out and cannot carry a LoRA";
constexpr const char* kFused = "QwenImage21: a fused gate_up weight takes its LoRA as one gate update";

// An empty string means accepted. Another exception type is not caught here and fails the test.
std::string verdict(const VXGQi21Desc* d) {
    try {
        vxg_qi21::validate(d);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// A model with adapters everywhere; each case spoils one field of a copy of its records.
struct Fixture {
    // The constructor's initializer list overrides this default, so the spec in use is the one
    // from spec(fused).
    vxg_test::Qi21Model model{vxg_test::Qi21Spec{}, 2};
    VXGQi21Desc d{};
    VXGQi21LoraSet set{};
    std::vector<VXGQi21Lora> layer_adapters;
    std::vector<VXGQi21Segment> segments;

    // Adapters are set up before the descriptor is taken, since d.adapters is dereferenced right
    // after. The set, its layer records and the segments are then copied and d is pointed at the
    // copies, so a case can edit them. A Fixture must not be copied or moved: d.adapters would
    // still point at the old one's set.
    explicit Fixture(bool fused = false) : model(spec(fused), 2) {
        model.use_adapters(2, 0, true, false);
        d = model.desc();
        set = *d.adapters;
        layer_adapters.assign(set.layer_adapters, set.layer_adapters + 7 * d.layer_count);
        set.layer_adapters = layer_adapters.data();
        d.adapters = &set;
        segments.assign(d.segments, d.segments + d.segment_count);
        d.segments = segments.data();
    }
    // Static because it runs in the initializer list, before the model exists.
    static vxg_test::Qi21Spec spec(bool fused) {
        vxg_test::Qi21Spec s;
        s.fused_gate_up = fused;
        return s;
    }
};

// Each case starts from a valid fixture and expects the message of the first check that fails.
TEST(QwenImage21Validate, RefusesWhatCannotBeRunWithItsMessage) {
    using Spoil = std::function<void(Fixture&)>;
    struct Case {
        const char* name;
        Spoil spoil;
        const char* message;  // "" = accepted
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Combined edits isolate one rule. The odd head_dim of 127 comes with one head and hidden 127,
    // so the width product holds and only the parity fails. The case ending in text raises
    // text_row_count to 9, so the segment passes its row limit and reaches the target check. A
    // total of 8 fails inside the segment walk, while dropping the last segment leaves a valid
    // walk that stops short, hence the different messages. The smallest denormal eps passes
    // because it is finite and above zero.
    const Case cases[] = {
        {"as built", [](Fixture&) {}, ""},
        {"size 392", [](Fixture& f) { f.d.size = 392; }, kDesc},
        {"size 473", [](Fixture& f) { f.d.size = 473; }, kDesc},
        {"no image rows", [](Fixture& f) { f.d.image_rows = nullptr; }, kDesc},
        {"no output", [](Fixture& f) { f.d.output = nullptr; }, kDesc},
        {"no rope sin", [](Fixture& f) { f.d.rope_sin = nullptr; }, kDesc},
        {"no segments", [](Fixture& f) { f.d.segments = nullptr; }, kDesc},
        {"head_dim odd", [](Fixture& f) { f.d.head_dim = 127, f.d.heads = 1, f.d.hidden = 127; }, kDesc},
        {"ranks 1", [](Fixture& f) { f.d.ranks = 1; }, ""},
        {"ranks 2 with the whole width", [](Fixture& f) { f.d.ranks = 2; }, kDesc},
        {"ranks 2 with half the heads", [](Fixture& f) { f.d.ranks = 2, f.d.heads = 1; }, ""},
        {"ranks 17", [](Fixture& f) { f.d.ranks = 17; }, kDesc},
        {"ranks -1", [](Fixture& f) { f.d.ranks = -1; }, kDesc},
        {"hidden off", [](Fixture& f) { f.d.hidden = 9; }, kDesc},
        {"no text rows counted", [](Fixture& f) { f.d.text_row_count = 0; }, kDesc},
        {"total equals prefix", [](Fixture& f) { f.d.total = f.d.prefix; }, kDesc},
        {"eps 0", [](Fixture& f) { f.d.eps = 0.0f; }, kDesc},
        {"eps negative", [](Fixture& f) { f.d.eps = -1e-6f; }, kDesc},
        {"eps infinite", [inf](Fixture& f) { f.d.eps = inf; }, kDesc},
        {"eps NaN", [](Fixture& f) { f.d.eps = std::nanf(""); }, kDesc},
        {"eps denormal", [](Fixture& f) { f.d.eps = std::numeric_limits<float>::denorm_min(); }, ""},
        {"cache type 5", [](Fixture& f) { f.d.cache_type = 5; }, kDesc},
        {"cache type -1", [](Fixture& f) { f.d.cache_type = -1; }, kDesc},
        {"gap between segments", [](Fixture& f) { f.segments[1].start = 4; }, kSegment},
        {"overlapping segments", [](Fixture& f) { f.segments[1].start = 2; }, kSegment},
        {"empty segment", [](Fixture& f) { f.segments[1].end = f.segments[1].start; }, kSegment},
        {"text past its rows", [](Fixture& f) { f.segments[0].source_offset = 1; }, kSegment},
        {"image past its rows", [](Fixture& f) { f.segments[2].source_offset = 3; }, kSegment},
        {"negative source", [](Fixture& f) { f.segments[1].source_offset = -1; }, kSegment},
        {"past total", [](Fixture& f) { f.d.total = 8; }, kSegment},
        {"ends in text", [](Fixture& f) { f.segments[2].kind = 0, f.d.text_row_count = 9; }, kTarget},
        {"target not at prefix", [](Fixture& f) { f.d.prefix = 4; }, kTarget},
        {"short of total", [](Fixture& f) { f.d.segment_count = 2; }, kTarget},
        {"one image segment, no prefix",
         [](Fixture& f) {
             // Assigning to the vector may move its storage, so d.segments is set again. The
             // single segment runs from 0 to 6, which agrees with prefix 0 and total 6.
             f.segments = {{0, 6, 0, 1}};
             f.d.segments = f.segments.data();
             f.d.segment_count = 1, f.d.total = 6, f.d.prefix = 0;
         },
         ""},
        {"adapter set size", [](Fixture& f) { f.set.size = 415; }, kSet},
        {"adapter set layers", [](Fixture& f) { f.set.layers = 1; }, kSet},
        {"global adapter width", [](Fixture& f) { f.set.global[5].out += 1; },
         "QwenImage21: LoRA update does not fit modulation.1"},
        {"global adapter of an F32 weight in Q8_0", [](Fixture& f) { f.set.global[0].type = 8; },
         "QwenImage21: LoRA update does not fit img_in"},
        {"negative rank", [](Fixture& f) { f.set.global[2].rank = -1; },
         "QwenImage21: LoRA update does not fit txt_in.out_layer"},
        {"missing up", [](Fixture& f) { f.layer_adapters[7].up = nullptr; },
         "QwenImage21: LoRA update does not fit attn.to_q"},
        {"missing down", [](Fixture& f) { f.layer_adapters[7 + 3].down = nullptr; },
         "QwenImage21: LoRA update does not fit attn.to_out.0"},
        {"multiplier only, no matrices",
         [](Fixture& f) {
             // Record 6 is layer 0's img_mlp.out. At rank 0 the check stops after the widths and
             // the weight's data, so null matrices and type 30 do not matter.
             VXGQi21Lora& a = f.layer_adapters[6];
             a.rank = 0, a.down = nullptr, a.up = nullptr, a.type = 30;
         },
         ""},
        {"unused and mismatched",
         [](Fixture& f) {
             VXGQi21Lora& a = f.layer_adapters[2];
             // An empty record has neither rank nor multiplier, so its check returns before the
             // width 99 is compared.
             a = VXGQi21Lora{};
             a.in = 99;
         },
         ""},
        {"head of type 2", [](Fixture& f) { f.set.head = f.model.proj.bytes.data(), f.set.head_type = 2; }, kHead},
        {"head next to a proj_out adapter", [](Fixture& f) { f.set.head = f.model.proj.bytes.data(); }, kHead},
        {"head with proj_out adapter unused",
         [](Fixture& f) {
             f.set.head = f.model.proj.bytes.data();
             f.set.global[7] = VXGQi21Lora{};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no edit carries over.
        Fixture f;
        c.spoil(f);
        EXPECT_EQ(verdict(&f.d), c.message);
    }
    EXPECT_EQ(verdict(nullptr), kDesc);
}

TEST(QwenImage21Validate, FusedGateUpTakesNoSeparateUpAdapter) {
    Fixture f(true);
    // Untouched, the fused model passes, so the refusals below come from the edits alone.
    EXPECT_EQ(verdict(&f.d), "");
    // Record 7 + 5 is the up slot of layer 1, and a rank of 1 is enough to count as in use.
    f.layer_adapters[7 + 5].rank = 1;
    f.layer_adapters[7 + 5].in = f.d.hidden;
    EXPECT_EQ(verdict(&f.d), kFused);
    f.layer_adapters[7 + 5] = VXGQi21Lora{};
    // A multiplier alone counts as use too. Validation only tests the pointer for null, so any
    // array will do.
    f.layer_adapters[7 + 5].multiplier = f.model.text_norm.data();
    EXPECT_EQ(verdict(&f.d), kFused);
}

// validate throws, but the exported call returns 0 and leaves the message for VXGgml_GetLastError.
TEST(QwenImage21Validate, TheExportReportsARefusalAsTheLastError) {
    Fixture f;
    f.d.size = 392;
    EXPECT_EQ(VXGgml_QwenImage21Forward(&f.d), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), kDesc);
}

}  // namespace

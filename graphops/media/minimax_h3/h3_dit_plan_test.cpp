// Descriptors the diffusion-transformer step refuses before building its graph, and the
// edges it accepts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>

#include "graphops.h"
#include "testing/graph_test_util.h"
#include "testing/h3_dit_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::H3DitModel;
using vxg_test::H3DitShape;

// The default model: S = 17 (text 3, conditioning 4, audio 4 from 7, video 6 from 11),
// n = 2 (36 block columns, 4 final columns), segments [0, 8) and [8, 17).
struct PlanCase {
    // Also becomes the test's name once other characters turn into underscores, so names must
    // still differ after that.
    const char* name;
    // Edits a freshly built valid model, so each case differs from an accepted descriptor only by
    // what it changes.
    std::function<void(H3DitModel&)> change;
    const char* message;  // null: accepted
};

// The messages are compared whole, so they pin both the wording and which check fires first. A
// change must therefore get past all the checks that come before its own. The cases named by a
// formula in n sit on both sides of a limit: the last value accepted and the first refused.
const PlanCase kCases[] = {
    {"size", [](H3DitModel& m) { m.desc.size = 527; }, "MiniMaxH3DitForward: bad descriptor."},
    {"no blocks", [](H3DitModel& m) { m.desc.blocks = nullptr; }, "MiniMaxH3DitForward: bad descriptor."},
    {"no layers", [](H3DitModel& m) { m.desc.layers = 0; }, "MiniMaxH3DitForward: bad descriptor."},
    {"attention width", [](H3DitModel& m) { m.desc.attn_width = 31; }, "MiniMaxH3DitForward: bad head geometry."},
    {"odd rotary width", [](H3DitModel& m) { m.desc.rope_width = 7; }, "MiniMaxH3DitForward: bad head geometry."},
    {"segment past the end", [](H3DitModel& m) { m.segments[1].end = 18; },
     "MiniMaxH3DitForward: segment 1 range [8,18) is outside [0,17)."},
    {"column base 18n - 6", [](H3DitModel& m) { m.segments[1].column_base = 30; }, nullptr},
    {"column base 18n - 5", [](H3DitModel& m) { m.segments[1].column_base = 31; },
     "MiniMaxH3DitForward: segment 1 column base 31 + 5 exceeds 36."},
    {"segments cover S - 1", [](H3DitModel& m) { m.segments[1].end = 16; },
     "MiniMaxH3DitForward: segments cover 16 tokens but the sequence has 17."},
    {"overlap beside a gap",
     [](H3DitModel& m) {
         // Lengths 9 and 8 still total 17, so only the check that segments follow one another can
         // catch this.
         m.segments[0].end = 9;
         m.segments[1] = {7, 15, 19, 0};
     },
     "MiniMaxH3DitForward: segment 1 starts at 7 but the previous one ended at 9."},
    {"empty segments",
     [](H3DitModel& m) {
         // The table ends up as [0,0), [0,8), [3,3), [8,17). The empty entry at 3 is out of order
         // on purpose: empty segments take no part in the order, though their column base must
         // still be in range.
         m.segments.insert(m.segments.begin() + 1, {3, 3, 30, 0});
         m.segments.insert(m.segments.begin(), {0, 0, 0, 0});
         // Inserting may move the vector's storage, so the descriptor has to be pointed at it
         // again.
         m.desc.segment_table = m.segments.data();
         m.desc.segments = 4;
     },
     nullptr},
    {"video span", [](H3DitModel& m) { m.desc.video_start = 12; },
     "MiniMaxH3DitForward: audio/video span outside the sequence."},
    {"final columns 2n - 2", [](H3DitModel& m) { m.desc.final_audio_column = 2; }, nullptr},
    {"final column 2n - 1", [](H3DitModel& m) { m.desc.final_video_column = 3; },
     "MiniMaxH3DitForward: final-layer column base out of range (audio 1, video 3, columns 4)."},
    {"text count", [](H3DitModel& m) { m.desc.text_count = 18; },
     "MiniMaxH3DitForward: text_count outside the sequence."},
    {"video chunk overrun", [](H3DitModel& m) { m.chunks[2].rows = 2; },
     "MiniMaxH3DitForward: conditioning video chunks overrun."},
    {"audio chunk without audio", [](H3DitModel& m) { m.desc.cond_audio_in = nullptr; },
     "MiniMaxH3DitForward: conditioning audio chunks overrun."},
    {"chunk gap", [](H3DitModel& m) { m.chunks[2].rows = 0; },
     "MiniMaxH3DitForward: conditioning chunks do not cover every row."},
    {"rows short of S", [](H3DitModel& m) { m.desc.audio_rows = 3; },
     "MiniMaxH3DitForward: rows do not add up to the sequence (text 3, conditioning 4, audio 3, video 6, "
     "sequence 17)."},
    {"audio off the row order",
     [](H3DitModel& m) {
         // Both spans still lie inside the sequence, 6 + 4 = 10 and 10 + 6 = 16, so the earlier
         // span check passes and the row order is what refuses.
         m.desc.audio_start = 6;
         m.desc.video_start = 10;
     },
     "MiniMaxH3DitForward: audio start 6 and video start 10 are off the row order (expected 7 and 11)."},
    {"no final norm", [](H3DitModel& m) { m.desc.final_norm = nullptr; },
     "MiniMaxH3DitForward: final norm is missing."},
    {"no block norm", [](H3DitModel& m) { m.blocks[1].norm2 = nullptr; },
     "MiniMaxH3DitForward: block 1 norm is missing."},
    {"no text-block norm", [](H3DitModel& m) { m.text_blocks[0].norm1 = nullptr; },
     "MiniMaxH3DitForward: text block 0 norm is missing."},
    {"no text blocks", [](H3DitModel& m) { m.desc.text_blocks = nullptr; },
     "MiniMaxH3DitForward: text blocks are missing."},
    {"no text blocks, no text layers",
     [](H3DitModel& m) {
         // With no text layers the missing table is not looked at, although the text rows and
         // their projection remain.
         m.desc.text_blocks = nullptr;
         m.desc.text_layers = 0;
     },
     nullptr},
    {"quantized rows not whole blocks", [](H3DitModel& m) { m.desc.video_in_proj.type = GGML_TYPE_Q8_0; },
     "MiniMaxH3DitForward: video in projection rows of 8 values are not whole blocks of type 8."},
    {"projection shape", [](H3DitModel& m) { m.blocks[1].up.out = 127; },
     "MiniMaxH3DitForward: block 1 up projection is 32 -> 127, expected 32 -> 128."},
    {"unknown weight type", [](H3DitModel& m) { m.blocks[0].qkv.type = 4; },
     "MiniMaxH3DitForward: block 0 qkv projection weight type 4 is not one ggml multiplies."},
};

// The TEST_F tests below share this fixture but have no parameter, so they must not call GetParam.
class H3DitPlanTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<PlanCase> {};

// Runs the public entry once per case. An accepted case must also compute the right result, which
// shows that the plan fits the graph and not merely that the checks let it through.
TEST_P(H3DitPlanTest, RefusesOrRuns) {
    const PlanCase& c = GetParam();
    H3DitModel m(H3DitShape{}, 5);
    // The expected messages spell out numbers of the default shape; a change to that shape should
    // stop here rather than fail in every message.
    ASSERT_EQ(m.desc.seq_len, 17);
    c.change(m);
    if (!c.message) {
        // Only accepted cases are poisoned, so that values the step leaves unwritten do not pass
        // for results. Refused cases keep the model's initial zeros, which the last check compares
        // against.
        vxg_test::poison(m.video_out);
        vxg_test::poison(m.audio_out);
    }
    const int ok = VXGgml_MiniMaxH3DitForward(&m.desc);
    if (!c.message) {
        ASSERT_EQ(ok, 1) << VXGgml_GetLastError();
        EXPECT_LT(m.error(), 2e-3);  // F16 weights and flash attention: F16 roundings of 4.9e-4, 4x
        return;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), c.message);
    EXPECT_EQ(m.video_out, std::vector<float>(m.video_out.size(), 0.0f)) << "output written on failure";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, H3DitPlanTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& i) {
                             // gtest allows only letters, digits and underscores in a
                             // parameterized test's name.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });


// The entry must report a null descriptor through the same error text as a malformed one, without
// reading it.
TEST_F(H3DitPlanTest, NullDescriptor) {
    EXPECT_EQ(VXGgml_MiniMaxH3DitForward(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3DitForward: bad descriptor.");
}

// Without flash attention the explicit path cuts 1.5 million queries into thousands of
// pieces: more than the call's context holds, refused before any of them is made.
TEST_F(H3DitPlanTest, ExplicitAttentionPiecesPastTheContextAreRefused) {
    H3DitShape s;
    s.Nv = 1500000;
    H3DitModel m(s, 5);
    // Set only around the call and cleared before the expectations, so that later tests in the
    // process do not inherit it.
    setenv("VX_H3_NO_FLASH", "1", 1);
    const int ok = VXGgml_MiniMaxH3DitForward(&m.desc);
    unsetenv("VX_H3_NO_FLASH");
    EXPECT_EQ(ok, 0);
    // This message is not one of the plan's: the plan accepts the descriptor, and the refusal
    // comes when the context for its node budget is requested.
    EXPECT_STREQ(VXGgml_GetLastError(), "MiniMaxH3DitForward: ctx alloc failed.");
    EXPECT_EQ(m.video_out, std::vector<float>(m.video_out.size(), 0.0f)) << "output written on failure";
}

// One segment per row: the node budget grows with the segments and must hold the graph.
TEST_F(H3DitPlanTest, SegmentPerRow) {
    H3DitModel m(H3DitShape{}, 6);
    m.segments.clear();
    // One-row segments [i, i + 1) follow each other without a gap. The bases run through 0 to 30,
    // the whole range that 36 columns allow: row 6 gets 30 and row 7 gets 35 % 31 = 4. Seventeen
    // segments raise the budget to 17 * 32 + 104 = 648 nodes a layer before extra pieces.
    for (int32_t i = 0; i < m.desc.seq_len; ++i) m.segments.push_back({i, i + 1, (i * 5) % 31, 0});
    // The vector was refilled, so its address and its count both have to be handed over again.
    m.desc.segment_table = m.segments.data();
    m.desc.segments = int32_t(m.segments.size());
    vxg_test::poison(m.video_out);
    vxg_test::poison(m.audio_out);
    ASSERT_EQ(VXGgml_MiniMaxH3DitForward(&m.desc), 1) << VXGgml_GetLastError();
    EXPECT_LT(m.error(), 2e-3);  // as above
}

}  // namespace

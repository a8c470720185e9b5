// KDA state snapshots: capture, run on, restore and run again gives the logits of the
// straight run; the arena is made once; restores that have no snapshot for the active
// slot at or before its position are refused; on glm-dsa a snapshot is a rewind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glm/glm_model.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_graph_run.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

// Seven tokens, so a capture after them stands at position 7, and the rewind to 3 in the refusal
// test falls below it.
const std::vector<int32_t> kPrompt = {3, 17, 8, 41, 5, 22, 9};
const std::vector<int32_t> kMore = {30, 12, 7, 19, 2};

class GlmKdaSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        // The runs are compared bit for bit, so the thread count is fixed and settings inherited
        // from the shell are dropped before a model is loaded.
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        for (const char* v : {"VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_GRAPH_CACHE"}) unsetenv(v);
    }
    // Returns the kit even when the load failed: the EXPECT records the failure with the load's
    // log, and the callers test handle before they use the model.
    std::unique_ptr<vxg_test::GlmLoadedKit> load(bool g5n) {
        const vxg_test::GlmKitSpec s = g5n ? vxg_test::glm5next_graph_spec() : vxg_test::glm_dsa_graph_spec();
        auto m = vxg_test::glm_load_kit(s, dir_.file(g5n ? "g5n.gguf" : "dsa.gguf"));
        EXPECT_NE(m->handle, nullptr) << m->log;
        return m;
    }
    vxg_test::TempDir dir_;
};

// Tokens continue from the active slot's position, so kPrompt followed by kMore is one sequence of
// 12 tokens.
std::vector<float> run_all(glm_model& m, const std::vector<int32_t>& toks) {
    const vxg_test::GlmGraphRun r = vxg_test::glm_run_graph(m, toks);
    EXPECT_TRUE(r.computed);
    return r.logits;
}

TEST_F(GlmKdaSnapshot, RestoreThenRecomputeEqualsTheStraightRun) {
    auto m = load(true);
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    run_all(g, kPrompt);
    const std::vector<float> straight = run_all(g, kMore);

    // Without the reset the prompt would follow the 12 tokens already in the slot instead of
    // starting at position 0.
    ASSERT_TRUE(reset_active_slot(g));
    run_all(g, kPrompt);
    ASSERT_EQ(VXGgml_GlmKdaStateCapture(m->handle), 1);
    ASSERT_FALSE(g.snapshot.buffers.empty());
    const ggml_backend_buffer_t arena = g.snapshot.buffers.front();
    run_all(g, {44, 6, 13, 28, 1});  // another continuation moves the state on
    // The slot stands at 7 + 5 = 12 here; the restore takes it back and returns the position it
    // reached, 7.
    EXPECT_EQ(VXGgml_GlmKdaStateRestore(m->handle), int(kPrompt.size()));
    EXPECT_EQ(VXGgml_GlmNPast(m->handle), int(kPrompt.size()));
    // Whole vectors are compared without a tolerance, so a restored state that differs in its bits
    // can show up here.
    EXPECT_EQ(run_all(g, kMore), straight);

    // The same capture restores again, and a second capture reuses the arena.
    EXPECT_EQ(VXGgml_GlmKdaStateRestore(m->handle), int(kPrompt.size()));
    EXPECT_EQ(run_all(g, kMore), straight);
    // The last run left the slot at 12, so it goes back to 7 before the two captures, neither of
    // which may add a buffer.
    ASSERT_EQ(VXGgml_GlmKdaStateRestore(m->handle), int(kPrompt.size()));
    ASSERT_EQ(VXGgml_GlmKdaStateCapture(m->handle), 1);
    ASSERT_EQ(VXGgml_GlmKdaStateCapture(m->handle), 1);
    ASSERT_EQ(g.snapshot.buffers.size(), size_t(1));
    EXPECT_EQ(g.snapshot.buffers.front(), arena);
    EXPECT_EQ(g.snapshot.kconv[0].size(), g.active_slot->kconv[0].size());
    // An entry is null in both the snapshot and the slot, or in neither.
    EXPECT_EQ(g.snapshot.kconv[0][1] != nullptr, g.active_slot->kconv[0][1] != nullptr);
    EXPECT_STREQ(ggml_get_name(g.snapshot.kssm[0][1]), "snap_kssm.0.1");

    g.snapshot.release();
    EXPECT_TRUE(g.snapshot.ctxs.empty());
    EXPECT_FALSE(g.snapshot.valid);
    EXPECT_EQ(g.snapshot.slot, -1);
    EXPECT_EQ(VXGgml_GlmKdaStateRestore(m->handle), -1);
}

TEST_F(GlmKdaSnapshot, OnGlmDsaASnapshotIsARewind) {
    auto m = load(false);
    if (m->handle == nullptr) return;
    glm_model& g = m->model();
    run_all(g, kPrompt);
    ASSERT_EQ(VXGgml_GlmKdaStateCapture(m->handle), 1);
    EXPECT_TRUE(g.snapshot.ctxs.empty());  // nothing is copied
    // The run after the capture serves as the straight run; it moves the slot from 7 to 12, and
    // the restore only has to move the position back.
    const std::vector<float> straight = run_all(g, kMore);
    EXPECT_EQ(VXGgml_GlmKdaStateRestore(m->handle), int(kPrompt.size()));
    EXPECT_EQ(VXGgml_GlmNPast(m->handle), int(kPrompt.size()));
    EXPECT_EQ(run_all(g, kMore), straight);
}

TEST_F(GlmKdaSnapshot, RestoresWithoutASnapshotForTheActiveSlotAreRefused) {
    struct Row {
        const char* name;
        bool g5n;
        // Between the capture on slot 0 at the prompt's end and the restore.
        void (*between)(void* h);
        std::string line;  // the refusal printed, with the active slot and its position
    };
    const Row rows[] = {
        {"another slot active", true,
         [](void* h) {
             // Slot 0 is taken by the load, so the new slot is number 1, and it starts at position
             // 0.
             const int s = VXGgml_GlmSlotAlloc(h);
             VXGgml_GlmSetActiveSlot(h, s);
         },
         "no snapshot for slot 1 at or before position 0"},
        {"rewound below the capture", false, [](void* h) { VXGgml_GlmRewind(h, 3); },
         "no snapshot for slot 0 at or before position 3"},
        {"captured slot reset", true, [](void* h) { VXGgml_GlmReset(h); },
         "no snapshot for slot 0 at or before position 0"},
        {"captured slot freed", false,
         [](void* h) {
             // The new slot is allocated before slot 0 is freed; in the other order it could get
             // number 0, and the expected line names slot 1.
             const int s = VXGgml_GlmSlotAlloc(h);
             VXGgml_GlmSlotFree(h, 0);
             VXGgml_GlmSetActiveSlot(h, s);
         },
         "no snapshot for slot 1 at or before position 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = load(r.g5n);
        if (m->handle == nullptr) continue;
        glm_model& g = m->model();
        run_all(g, kPrompt);
        ASSERT_EQ(VXGgml_GlmKdaStateCapture(m->handle), 1);
        r.between(m->handle);
        // Read after the row's step, so the check below shows that a refused restore leaves the
        // position alone.
        const int64_t before = g.active_slot->n_past;
        int got = 0;
        const std::string log = vxg_test::capture_output(stderr, [&] { got = VXGgml_GlmKdaStateRestore(m->handle); });
        EXPECT_EQ(got, -1);
        // The newline is part of the match, so that position 3 does not also match a position such
        // as 30.
        EXPECT_NE(log.find("[glm] KDA state restore refused: " + r.line + "\n"), std::string::npos) << log;
        EXPECT_EQ(g.active_slot->n_past, before);
    }
    EXPECT_EQ(VXGgml_GlmKdaStateCapture(nullptr), 0);
    EXPECT_EQ(VXGgml_GlmKdaStateRestore(nullptr), -1);
}

}  // namespace
}  // namespace vxg_glm

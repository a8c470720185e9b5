// The graph cache of a loaded tiny glm-dsa checkpoint: keys, most-recent-first order,
// capacity, slots, the context cap of n_kv, and which reclaimable slots may be freed.
#include "glm/glm_graph_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

// Each test loads one model through load() and leaves the freeing to TearDown. The handle and the
// captured log are members so that the tests can check both after a failed load.
class GlmGraphCache : public ::testing::Test {
protected:
    // Values inherited from the shell could change the cache's capacity, the graphs built or the
    // text on stderr, all of which the tests compare.
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        for (const char* v : {"VX_GLM_TRACE", "VX_GLM_GRAPH_CACHE", "VX_GLM_NODES_PER_LAYER", "VX_GLM_SLOT_HEADROOM_MB"}) {
            unsetenv(v);
        }
    }
    // Also runs after a failed load; the handle is then null, and deleting null does nothing.
    void TearDown() override { VXGgml_GlmFree(handle_); }

    // Writes a complete kit checkpoint and loads it with the given context size. The EXPECT checks
    // record a failure without ending the test, so every test looks at handle_ before it goes on.
    glm_model& load(int n_ctx = 512) {
        vxg_test::GlmKitSpec kit_spec;
        kit_spec.complete = true;
        const std::string path = dir_.file("m.gguf");
        EXPECT_TRUE(vxg_test::GlmKit(kit_spec).write(path));
        log_ = vxg_test::capture_output(stderr, [&] {
            handle_ = VXGgml_GlmLoadModel(path.c_str(), 0, n_ctx, 0, 1, 0, vxg_test::glm_test_backend_name(), 0, 1, 0);
        });
        EXPECT_NE(handle_, nullptr) << log_;
        return *static_cast<glm_model*>(handle_);
    }
    // Fixes one token, one output and logits wanted, so calls through here differ only by slot and
    // by the row count that n_past leads to.
    graph_build_result* decode(glm_model& m, glm_slot& s, int64_t n_past, bool* reused) {
        return acquire_graph(m, s, 1, n_past, 1, true, reused);
    }

    vxg_test::TempDir dir_;
    void* handle_ = nullptr;
    std::string log_;
};

// The attended rows are n_past plus the new tokens, rounded up to a multiple of 256: 254 + 1 = 255
// and 255 + 1 = 256 both give 256 and share a graph, while 256 + 1 = 257 gives 512 and needs
// another.
TEST_F(GlmGraphCache, KeysShareRebuildAndKeepTheMostRecentFirst) {
    glm_model& m = load();
    if (handle_ == nullptr) return;
    glm_slot& s = *m.active_slot;
    // Starts as true, so the first EXPECT_FALSE proves that the call wrote it.
    bool reused = true;
    graph_build_result* a = decode(m, s, 254, &reused);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(reused);
    EXPECT_EQ(a->n_kv, 256);
    EXPECT_TRUE(a->sparse);
    EXPECT_EQ(decode(m, s, 255, &reused), a);  // still 256 rows
    EXPECT_TRUE(reused);
    graph_build_result* b = decode(m, s, 256, &reused);
    EXPECT_FALSE(reused);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->n_kv, 512);
    EXPECT_EQ(m.graph_cache.size(), 2u);
    EXPECT_EQ(m.graph_cache.front().get(), b);
    EXPECT_EQ(decode(m, s, 254, &reused), a);  // a hit moves to the front
    EXPECT_EQ(m.graph_cache.front().get(), a);

    // Any key field makes a graph of its own: outputs, logits, hidden state, sparsity.
    const size_t before = m.graph_cache.size();
    // Two tokens at 254 reach exactly 256 rows, so these three calls keep the row count and differ
    // from one another in outputs, logits and hidden state.
    EXPECT_NE(acquire_graph(m, s, 2, 254, 2, true, &reused), nullptr);
    EXPECT_NE(acquire_graph(m, s, 2, 254, 1, false, &reused), nullptr);
    EXPECT_NE(acquire_graph(m, s, 2, 254, 1, true, &reused, true), nullptr);
    // With 2 + 1 = 3 rows in use the graph is dense. Its other key fields equal those of a, so
    // sparsity alone keeps the two apart.
    graph_build_result* dense = acquire_graph(m, s, 1, 2, 1, true, &reused);
    ASSERT_NE(dense, nullptr);
    EXPECT_FALSE(dense->sparse);
    // The growth by four proves four separate entries, and that six graphs fit without an
    // eviction.
    EXPECT_EQ(m.graph_cache.size(), before + 4);
}

// Two slots at the same position must not share a graph, and freeing one slot removes its graphs
// and leaves those of the other.
TEST_F(GlmGraphCache, EachSlotHasItsOwnGraphsAndTakesThemAlong) {
    glm_model& m = load();
    if (handle_ == nullptr) return;
    glm_slot* other = nullptr;
    log_ = vxg_test::capture_output(stderr, [&] { other = slot_alloc(m, true); });
    ASSERT_NE(other, nullptr) << log_;
    bool reused = false;
    graph_build_result* a = decode(m, *m.active_slot, 10, &reused);
    graph_build_result* b = decode(m, *other, 10, &reused);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(reused);
    EXPECT_NE(a, b);
    EXPECT_EQ(m.graph_cache.size(), 2u);
    EXPECT_EQ(b->slot_id, other->id);
    slot_free(m, other->id);
    ASSERT_EQ(m.graph_cache.size(), 1u);
    EXPECT_EQ(m.graph_cache.front().get(), a);
}

// Positions 10 and 11 both round to 256 rows, so the second call is a hit and evicts nothing;
// position 300 rounds to 512 and pushes the first graph out.
TEST_F(GlmGraphCache, CapacityOneEvictsOnEveryNewKeyAndNeverOnAHit) {
    glm_model& m = load();
    if (handle_ == nullptr) return;
    m.graph_cache_cap = 1;
    glm_slot& s = *m.active_slot;
    bool reused = false;
    graph_build_result* a = decode(m, s, 10, &reused);
    EXPECT_EQ(decode(m, s, 11, &reused), a);
    EXPECT_TRUE(reused);
    EXPECT_EQ(m.graph_cache.size(), 1u);
    graph_build_result* b = decode(m, s, 300, &reused);
    EXPECT_FALSE(reused);
    ASSERT_EQ(m.graph_cache.size(), 1u);
    EXPECT_EQ(m.graph_cache.front().get(), b);
    // The flag is checked and not the pointer, because a newly built graph may land at the address
    // of the evicted one.
    decode(m, s, 10, &reused);
    EXPECT_FALSE(reused);  // a was evicted
    EXPECT_EQ(m.graph_cache.size(), 1u);
}

// 290 + 1 = 291 rows would round up to 512, which is beyond the context of 300, so the count is
// cut to 300.
TEST_F(GlmGraphCache, AContextOffTheGridCapsTheAttendedRows) {
    glm_model& m = load(300);
    if (handle_ == nullptr) return;
    ASSERT_EQ(m.n_ctx, 300);
    bool reused = false;
    graph_build_result* g = decode(m, *m.active_slot, 290, &reused);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_kv, 300);
    // The mask has to be built with the capped width as well, not with the rounded one.
    EXPECT_EQ(g->kq_mask[m.n_gpu > 0 ? 0 : 0]->ne[0], 300);
}

// Runs the reclaim step twice: first with no slot it may free, then with one such slot placed
// between ids it has to pass over.
TEST_F(GlmGraphCache, ReclaimSkipsActiveProtectedAndStaleIds) {
    glm_model& m = load();
    if (handle_ == nullptr) return;
    glm_slot* kept = nullptr;
    glm_slot* spare = nullptr;
    log_ = vxg_test::capture_output(stderr, [&] {
        kept = slot_alloc(m, true);
        spare = slot_alloc(m, true);
    });
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(spare, nullptr);
    // No slot here has id 77, so it stands for a slot freed since the list was set.
    const int active = m.active_slot->id, prot = kept->id, stale = 77, free_id = spare->id;

    const int ids[] = {active, prot, stale};
    ASSERT_EQ(VXGgml_GlmSetReclaimableSlots(handle_, ids, 3), 1);
    // Starts as true so that the false result must come from the call.
    bool freed = true;
    std::string out = vxg_test::capture_output(stderr, [&] { freed = glm_reclaim_for_graph(m, &prot, 1); });
    EXPECT_FALSE(freed);
    EXPECT_EQ(out, "");
    // The unknown id is dropped from the list. The active and the protected slot are passed over
    // but keep their places, so a later call can consider them again.
    EXPECT_EQ(m.reclaimable_slots, (std::vector<int>{active, prot}));
    EXPECT_EQ(m.slots.size(), 3u);

    // The walk drops 77, passes over the protected slot and frees the spare one; the active id
    // after it is left in the list, giving {prot, active}.
    const int more[] = {stale, prot, free_id, active};
    ASSERT_EQ(VXGgml_GlmSetReclaimableSlots(handle_, more, 4), 1);
    out = vxg_test::capture_output(stderr, [&] { freed = glm_reclaim_for_graph(m, &prot, 1); });
    EXPECT_TRUE(freed);
    EXPECT_EQ(out, "[glm] freed retained sequence slot " + std::to_string(free_id) + " for a graph that did not fit\n");
    EXPECT_EQ(m.slots.count(free_id), 0u);
    EXPECT_EQ(m.reclaimable_slots, (std::vector<int>{prot, active}));
    int got[2] = {-1, -1};
    // There is room for two ids but one was freed, so the count is 1.
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(handle_, got, 2), 1);
    EXPECT_EQ(got[0], free_id);
}

}  // namespace
}  // namespace vxg_glm

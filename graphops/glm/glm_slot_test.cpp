// Sequence slots of loaded tiny checkpoints on the test's backend type: ids, the active
// slot, reclaim lists, rewind and reset rules, the headroom reserve, null handles.
#include "glm/glm_slot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "graphops/glm.h"
#include "testing/glm_read_back.h"
#include "testing/capture_output.h"
#include "testing/glm_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

const char* test_backend_name() { return vxg_test::glm_test_backend_name(); }

// Holds one loaded model per test, with log_ keeping the stderr text of the latest load or alloc.
// load() overwrites model_ without freeing it, so a test that loads twice has to free the first
// model itself.
class GlmSlots : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        // A value inherited from the shell would change which allocations succeed.
        unsetenv("VX_GLM_SLOT_HEADROOM_MB");
    }
    void TearDown() override {
        unsetenv("VX_GLM_SLOT_HEADROOM_MB");
        VXGgml_GlmFree(model_);
    }
    glm_model& load(bool glm5next) {
        GlmKitSpec spec;
        spec.glm5next = glm5next;
        spec.complete = true;
        const std::string path = dir_.file("m.gguf");
        EXPECT_TRUE(GlmKit(spec).write(path));
        log_ = vxg_test::capture_output(stderr, [&] {
            // The 64 is the context length, which CacheTensorsOfALayer finds again as the number
            // of kv rows.
            model_ = VXGgml_GlmLoadModel(path.c_str(), 0, 64, 0, 1, 0, test_backend_name(), 0, 1, 0);
        });
        EXPECT_NE(model_, nullptr) << log_;
        return *static_cast<glm_model*>(model_);
    }
    int alloc() {
        int id = -1;
        log_ = vxg_test::capture_output(stderr, [&] { id = VXGgml_GlmSlotAlloc(model_); });
        return id;
    }
    // Gives -1 when no slot is active, which cannot clash with an id because ids start at 0.
    int active_id() const {
        const glm_model& m = *static_cast<const glm_model*>(model_);
        return m.active_slot != nullptr ? m.active_slot->id : -1;
    }

    vxg_test::TempDir dir_;
    void* model_ = nullptr;
    std::string log_;
};

// Each entry point must take a null handle quietly: the captured stderr has to stay empty as well
// as the result neutral.
TEST(GlmSlotNull, NullHandlesGiveNeutralResults) {
    int ids[2] = {1, 2};
    const std::string out = vxg_test::capture_output(stderr, [&] {
        EXPECT_EQ(VXGgml_GlmVocabSize(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmCtxSize(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmHiddenSize(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmHasMtp(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmNPast(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmResetChecked(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmReset(nullptr), 0);
        EXPECT_EQ(VXGgml_GlmRewind(nullptr, 0), 0);
        EXPECT_EQ(VXGgml_GlmSlotAlloc(nullptr), -1);
        EXPECT_EQ(VXGgml_GlmSetActiveSlot(nullptr, 0), 0);
        EXPECT_EQ(VXGgml_GlmSlotFree(nullptr, 0), 0);
        EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(nullptr, ids, 2), 0);
        EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(nullptr, ids, 2), 0);
        VXGgml_GlmFree(nullptr);
    });
    EXPECT_EQ(out, "");
}

TEST(GlmSlotHeadroom, TheVariableRows) {
    struct Row {
        const char* value;
        uint64_t bytes;
    };
    constexpr uint64_t kGiB1 = uint64_t(1) << 30;
    // 17592186044415 is 2^44 - 1, the largest accepted value, and one more falls back to 1 GiB.
    // The row of twenty nines overflows strtoll and sets errno. The row with a leading space is
    // accepted because strtoll skips white space.
    const Row rows[] = {{nullptr, kGiB1},         {"512", uint64_t(512) << 20}, {"512MB", kGiB1},
                        {"", kGiB1},              {"-5", kGiB1},                {"0", 0},
                        {"17592186044415", ((uint64_t(1) << 44) - 1) << 20}, {"17592186044416", kGiB1},
                        {"99999999999999999999", kGiB1}, {" 12", uint64_t(12) << 20}};
    for (const Row& r : rows) EXPECT_EQ(slot_headroom_bytes(r.value), r.bytes) << (r.value ? r.value : "unset");
}

TEST_F(GlmSlots, IdsActiveSlotAndFreeing) {
    glm_model& m = load(false);
    // Loading has already created slot 0 and made it active.
    EXPECT_EQ(active_id(), 0);
    for (int want = 1; want <= 7; ++want) EXPECT_EQ(alloc(), want);
    EXPECT_EQ(active_id(), 0);  // allocation keeps the active slot
    // An unknown id is refused without disturbing the current choice.
    EXPECT_EQ(VXGgml_GlmSetActiveSlot(model_, 99), 0);
    EXPECT_EQ(active_id(), 0);
    EXPECT_EQ(VXGgml_GlmSetActiveSlot(model_, 5), 1);
    // The 5 is listed twice on purpose: freeing slot 5 must leave no copy behind, so that after 1
    // and 5 are gone only 3 remains.
    const int ids[] = {5, 3, 5, 1};
    EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(model_, ids, 4), 1);
    // None of these is the active slot 5, so it must still be active afterwards.
    for (int id : {0, 1, 2, 4, 6}) EXPECT_EQ(VXGgml_GlmSlotFree(model_, id), 1) << id;
    // Slot 4 is already gone, so a second free reports failure.
    EXPECT_EQ(VXGgml_GlmSlotFree(model_, 4), 0);
    EXPECT_EQ(active_id(), 5);
    EXPECT_EQ(VXGgml_GlmSlotFree(model_, 5), 1);
    EXPECT_EQ(active_id(), 3);  // 3 and 7 left: the lowest becomes active
    EXPECT_EQ(m.reclaimable_slots, std::vector<int>{3});
    // Contexts and buffers of freed slots must have left the model's records too.
    for (const auto& sc : m.slot_ctxs) EXPECT_TRUE(sc.slot == 3 || sc.slot == 7) << sc.slot;
    EXPECT_EQ(alloc(), 8);  // ids are never reused
    for (int id : {3, 7, 8}) EXPECT_EQ(VXGgml_GlmSlotFree(model_, id), 1);
    // With the last slot gone there is nothing to fall back on, and the calls that need an active
    // slot return 0.
    EXPECT_EQ(active_id(), -1);
    EXPECT_EQ(VXGgml_GlmNPast(model_), 0);
    EXPECT_EQ(VXGgml_GlmResetChecked(model_), 0);
    EXPECT_TRUE(m.slot_ctxs.empty());
    EXPECT_EQ(alloc(), 9);
    // Allocation does not activate the new slot even when no other is active; that takes an
    // explicit call.
    EXPECT_EQ(active_id(), -1);
    EXPECT_EQ(VXGgml_GlmSetActiveSlot(model_, 9), 1);
}

TEST_F(GlmSlots, ReclaimLists) {
    glm_model& m = load(false);
    const int ids[] = {4, 2};
    EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(model_, ids, 2), 1);
    EXPECT_EQ(m.reclaimable_slots, (std::vector<int>{4, 2}));
    // A null list with a positive count and a negative count are both refused, and the earlier
    // list survives. Null with count 0 is valid and clears it.
    EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(model_, nullptr, 2), 0);
    EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(model_, ids, -1), 0);
    EXPECT_EQ(m.reclaimable_slots, (std::vector<int>{4, 2}));
    EXPECT_EQ(VXGgml_GlmSetReclaimableSlots(model_, nullptr, 0), 1);
    EXPECT_TRUE(m.reclaimable_slots.empty());

    m.reclaimed_slots = {4, 9};  // as the engine records them, oldest first
    int out[2] = {-1, -1};
    // These refused calls must not consume anything: the next one still delivers 4.
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(model_, nullptr, 1), 0);
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(model_, out, 0), 0);
    // Room for one id takes only the oldest and leaves 9 for the next call, which returns 1
    // although it has room for two.
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(model_, out, 1), 1);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(model_, out, 2), 1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(VXGgml_GlmTakeReclaimedSlots(model_, out, 2), 0);
}

TEST_F(GlmSlots, RewindRows) {
    struct Row {
        bool glm5next;
        int to;
        int result;
        int n_past_after;
    };
    // Every row starts from position 40. The two model kinds differ only at 20, an earlier
    // position other than the start, which glm5next refuses.
    const Row rows[] = {
        {false, 50, 0, 40}, {false, -1, 0, 40}, {false, 40, 1, 40}, {false, 20, 1, 20}, {false, 0, 1, 0},
        {true, 50, 0, 40},  {true, 20, 0, 40},  {true, 40, 1, 40},  {true, 0, 1, 0},
    };
    for (const bool next : {false, true}) {
        glm_model& m = load(next);
        for (const Row& r : rows) {
            if (r.glm5next != next) continue;
            // Written directly in place of running forwards, since the rewind rules look only at
            // the count.
            m.active_slot->n_past = 40;
            EXPECT_EQ(VXGgml_GlmRewind(model_, r.to), r.result) << next << " to " << r.to;
            EXPECT_EQ(VXGgml_GlmNPast(model_), r.n_past_after) << next << " to " << r.to;
        }
        m.active_slot->n_past = 40;
        m.active_slot->unusable = true;
        // Position 40 is where the slot already stands, so the refusal can come only from the
        // unusable flag.
        EXPECT_EQ(VXGgml_GlmRewind(model_, 40), 0);
        EXPECT_EQ(VXGgml_GlmReset(model_), 1);  // a successful reset makes it usable again
        EXPECT_FALSE(m.active_slot->unusable);
        EXPECT_EQ(VXGgml_GlmNPast(model_), 0);
        // The next round loads into model_ again, and the null keeps TearDown from freeing the
        // last model twice.
        VXGgml_GlmFree(model_);
        model_ = nullptr;
    }
}

// Sets every byte of t to v.
void fill(ggml_tensor* t, uint8_t v) {
    std::vector<uint8_t> b(ggml_nbytes(t), v);
    ggml_backend_tensor_set(t, b.data(), 0, b.size());
}
// Reads the tensor back through the backend, so the check also works when its data is in device
// memory.
bool all_bytes(ggml_tensor* t, uint8_t v) {
    std::vector<uint8_t> b(ggml_nbytes(t));
    ggml_backend_tensor_get(t, b.data(), 0, b.size());
    for (uint8_t x : b) {
        if (x != v) return false;
    }
    return true;
}

TEST_F(GlmSlots, ResetZeroesEveryKdaStateButNotTheCaches) {
    glm_model& m = load(true);
    glm_slot& s = *m.active_slot;
    int kda = 0;
    for (size_t j = 0; j < s.kconv[0].size(); ++j) {
        for (auto* t : {s.kconv[0][j], s.kssm[0][j], s.kv[0][j], s.idx[0][j]}) {
            if (t == nullptr) continue;
            EXPECT_TRUE(all_bytes(t, 0)) << ggml_get_name(t);  // born cleared
            // A non-zero pattern lets the later checks tell cleared tensors from untouched ones.
            fill(t, 0x5a);
        }
        // Adds 1 only for a layer that has both KDA tensors.
        kda += s.kconv[0][j] != nullptr && s.kssm[0][j] != nullptr;
    }
    EXPECT_EQ(kda, 2);  // the kit's KDA layers
    // A non-zero position shows that the reset brings it back to 0.
    s.n_past = 7;
    EXPECT_EQ(VXGgml_GlmResetChecked(model_), 1);
    EXPECT_EQ(s.n_past, 0);
    for (size_t j = 0; j < s.kconv[0].size(); ++j) {
        for (auto* t : {s.kconv[0][j], s.kssm[0][j]}) {
            if (t != nullptr) EXPECT_TRUE(all_bytes(t, 0)) << ggml_get_name(t);
        }
        // The pattern must survive here, because a reset writes to the KDA tensors alone.
        for (auto* t : {s.kv[0][j], s.idx[0][j]}) {
            if (t != nullptr) EXPECT_TRUE(all_bytes(t, 0x5a)) << ggml_get_name(t);
        }
    }
}

TEST_F(GlmSlots, CacheTensorsOfALayer) {
    glm_model& m = load(true);
    glm_slot& s = *m.active_slot;
    const GlmKitSpec spec;
    // The kit has three layers: KDA at 0 and 2, attention at 1.
    ASSERT_EQ(s.kv[0].size(), 3u);
    ASSERT_NE(s.kv[0][1], nullptr);  // the kit's one attention layer
    // The name carries the slot id, then the rank, then the layer.
    EXPECT_EQ(std::string(ggml_get_name(s.kv[0][1])), "slot0_kv.0.1");
    EXPECT_EQ(s.kv[0][1]->type, GGML_TYPE_F16);
    EXPECT_EQ(s.kv[0][1]->ne[0], spec.kv_lora);  // glm5next has no rope part
    EXPECT_EQ(s.kv[0][1]->ne[1], 64);
    ASSERT_NE(s.kssm[0][0], nullptr);
    EXPECT_EQ(std::string(ggml_get_name(s.kssm[0][0])), "slot0_kssm.0.0");
    EXPECT_EQ(s.kssm[0][0]->ne[0], spec.kda_head_dim);
    EXPECT_EQ(s.kconv[0][0]->ne[0], spec.conv_kernel - 1);
    EXPECT_EQ(s.kconv[0][0]->ne[1], 3 * spec.kda_head_dim * m.hparams.kda_n_head);
    // A KDA layer keeps a null kv entry, so the vectors stay indexed by layer.
    EXPECT_EQ(s.kv[0][0], nullptr);
}

// Asks for a reserve that no device can leave free, then checks both the refusal and its message.
// On the CPU backend the same setting has no effect.
TEST_F(GlmSlots, HeadroomRefusesOnGpusOnly) {
    load(false);
    const bool gpu = vxg_test::backend_type() == 1;
    // The largest value the parser accepts, so it is used as given and does not turn into the
    // default.
    setenv("VX_GLM_SLOT_HEADROOM_MB", "17592186044415", 1);
    const int refused = alloc();
    if (!gpu) {
        EXPECT_EQ(refused, 1);  // nothing to keep free without GPUs
        return;
    }
    EXPECT_EQ(refused, -1);
    EXPECT_NE(log_.find("[glm] no room for another sequence slot on device 0: it needs "), std::string::npos) << log_;
    // No graph has been cached yet, so the amount to leave equals the reserve alone.
    EXPECT_NE(log_.find(" MiB and must leave 17592186044415 MiB (largest cached graph 0 + reserve 17592186044415); "),
              std::string::npos)
        << log_;
    unsetenv("VX_GLM_SLOT_HEADROOM_MB");
    EXPECT_EQ(alloc(), 2);  // the refused allocation used id 1
}

}  // namespace
}  // namespace vxg_glm

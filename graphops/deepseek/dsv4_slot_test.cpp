/*
 * Exercises slot allocation, admission, rewind and truncation, mostly through the C entry points,
 * on tiny models that never run a forward pass. make_model builds a record with backends and slot
 * geometry and activates slot 0; the tests then write positions, flags and ring contents directly
 * and check what each call answers and changes. The tables of cases put values on both sides of
 * each limit. The fake GPU case runs in a child process, ahead of tests that open backends here.
 */
#include "deepseek/dsv4_slot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "deepseek/dsv4_placement.h"
#include "deepseek/dsv4_placement_step.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/fake_gpu_device.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::dsv4_slot;

// What varies between the models under test; the defaults describe a V4 model without drafter or
// checkpoints. The tests fill it by position, so the order of the fields matters.
struct model_shape {
    bool v41 = false;
    int64_t draft_block = 0;
    bool checkpoint = false;
    bool dspark = false;
    std::vector<int32_t> ratios;  // empty: the kit's
};

// A record with backends only, its slot geometry set the way placement and loading
// leave it, and its primary slot active.
std::unique_ptr<Dsv4RecordBuilder> make_model(const model_shape& s,
                                              const std::vector<ggml_backend_dev_t>& devices = {}) {
    Dsv4KitConfig c = dsv4_tiny_config(s.v41);
    if (!s.ratios.empty()) c.compress_ratios = s.ratios;
    auto b = std::make_unique<Dsv4RecordBuilder>(c, 1024);
    if (!b->open_backends(devices.empty() ? std::vector<ggml_backend_dev_t>{dsv4_test_device()} : devices)) {
        ADD_FAILURE() << "backends";
        return nullptr;
    }
    dsv4_model& m = b->model();
    // The row count comes from the planner's own function, so the slots have the geometry the
    // planner charges for. With a sliding window of 8 it yields 256 rows.
    m.ring_rows = vxg_dsv4_plan::ring_rows_for(64, m.sliding_window);
    m.draft_block = s.draft_block;
    m.has_dspark = s.dspark;
    m.dspark_n_stage = s.dspark ? 1 : 0;
    m.dspark_device = m.n_dev - 1;
    m.rewind_checkpoint = s.checkpoint;
    if (m.is_v41) {
        // The source layers must own their compressed caches before the slot is allocated below,
        // because create_layer reads comp_source.
        for (int32_t l : m.cache_source_layers) m.layers[size_t(l)].comp_source = l;
        // For 256 rows and a window of 8 this gives 249, the limit the truncation cases are built
        // around.
        m.rewind_window = m.ring_rows - m.sliding_window + 1;
        int32_t align = 1;
        // A ratio of 0 counts as 1, since a least common multiple with 0 would be 0 and truncation
        // refuses such an alignment.
        for (int32_t r : m.compress_ratios) align = std::lcm(align, std::max(r, 1));
        m.truncate_align = align;
    }
    // The geometry has to be complete by now, as the slot's tensors take their sizes from it. A
    // fresh record hands out id 0.
    const int id = VXGgml_Dsv4SlotAlloc(&m);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(VXGgml_Dsv4SetActiveSlot(&m, id), 0);
    return b;
}

// Failures recorded in a child process do not reach the parent's test result, so they are passed
// on as the exit code.
int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

// A slot on a fake GPU against its free memory: the reserve of the setting must stay free.
void fake_gpu_admission_case() {
    FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake"});
    gpu.register_in_ggml();
    auto b = make_model({}, {gpu.device()});
    dsv4_model& m = b->model();
    dsv4_slot& s = *m.active_slot;
    // The exact size of the slot's buffer on the fake GPU, from which the cases place the free
    // memory right at the limit.
    const size_t cache = ggml_backend_buffer_get_size(s.buffers[0]);
    ASSERT_GT(cache, 0u);
    const size_t mib = size_t(1) << 20;
    struct row {
        const char* headroom;  // null: unset
        size_t free;
        size_t total;
        int fits;
    };
    // With 512 MiB reserved, free memory of cache + 512 MiB just fits and one byte less does not.
    // Unreadable settings and an unset one fall back to 1 GiB, so the same free memory is then
    // refused. In the last case the total of 0 refuses, although the free figure alone would do.
    const row rows[] = {
        {"512", cache + 512 * mib, size_t(16) << 30, 1},
        {"512", cache + 512 * mib - 1, size_t(16) << 30, 0},
        {"512abc", cache + 512 * mib, size_t(16) << 30, 0},
        {"-1", cache + 512 * mib, size_t(16) << 30, 0},
        {nullptr, cache + 512 * mib, size_t(16) << 30, 0},
        {nullptr, cache + 1024 * mib, size_t(16) << 30, 1},
        {"0", cache, size_t(16) << 30, 1},
        {"0", cache, 0, 0},
    };
    for (const row& r : rows) {
        // The setting is read from the environment on each admission call, so changing it between
        // rows takes effect without a new model.
        if (r.headroom)
            setenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", r.headroom, 1);
        else
            unsetenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB");
        gpu.set_memory(r.free, r.total);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(VXGgml_Dsv4SlotCanAlloc(&m), r.fits) << (r.headroom ? r.headroom : "unset") << " free " << r.free;
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Only a refusal is logged, naming the accelerator; a device without memory figures
        // refuses before any line.
        EXPECT_EQ(log.find("[dsv41 slot-admission] slot=0 device=0 accelerator=1") != std::string::npos,
                  r.fits == 0 && r.total != 0)
            << log;
    }
    // Leaves the environment as the default, so that nothing later in this process depends on the
    // last row.
    unsetenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB");
}

// Fake GPUs first: the cases below make backends in this process, and a fork needs a
// process without them.
TEST(Dsv4Slot, AdmissionOnAFakeGpuKeepsTheReserveFree) {
    // The child returns 0 only when none of its expectations failed.
    EXPECT_EQ(run_in_child([] {
                  fake_gpu_admission_case();
                  return child_result();
              }),
              0);
}

TEST(Dsv4Slot, AdmissionReserveReadsOnlyPlainNumbers) {
    const uint64_t gib = uint64_t(1) << 30;
    // 17592186044415 is 2^44 - 1, the largest number of MiB taken as given; the next one falls
    // back to 1 GiB. The longest text does not fit in 64 bits and takes the same way out.
    struct row {
        const char* text;
        uint64_t bytes;
    } rows[] = {{nullptr, gib},
                {"512", uint64_t(512) << 20},
                {"512abc", gib},
                {"-1", gib},
                {"", gib},
                {"0", 0},
                {"17592186044415", uint64_t(17592186044415) << 20},
                {"17592186044416", gib},
                {"99999999999999999999999", gib}};
    for (const row& r : rows)
        EXPECT_EQ(vxg_dsv4::dsv4_admission_reserve_bytes(r.text), r.bytes) << (r.text ? r.text : "unset");
}

// Each layer's cache tensors, plus the planner's fixed allowance, are what the planner
// charged for the layer.
TEST(Dsv4Slot, LayerTensorsAreWhatThePlannerCharged) {
    // Both model kinds appear with and without a drafter, and V4.1 also with checkpoints on and
    // off, because each of these adds tensors or rows that the planner must have charged for.
    const model_shape shapes[] = {
        {false, 0, false, false}, {false, 4, false, true}, {true, 0, false, false},
        {true, 4, true, true},    {true, 0, true, false},
    };
    for (const model_shape& sh : shapes) {
        auto b = make_model(sh);
        ASSERT_TRUE(b);
        dsv4_model& m = b->model();
        const dsv4_slot& s = *m.active_slot;
        const vxg_dsv4_plan::cache_geometry g = vxg_dsv4::geometry_of(m);
        for (int l = 0; l < m.n_layer; ++l) {
            const vxg_dsv4::dsv4_slot_layer& L = s.layers[size_t(l)];
            // Sums the live tensors and the checkpoint copies of the layer; those it does not have
            // are null and add nothing. A new tensor in dsv4_slot_layer has to be added to this
            // list, or the sum falls short of the planner's figure.
            uint64_t bytes = 0;
            for (ggml_tensor* t :
                 {L.raw_k, L.comp_k, L.index_k, L.coarse_k, L.state_kv, L.state_score, L.index_state_kv,
                  L.index_state_score, L.raw_k_copy, L.state_kv_copy, L.state_score_copy})
                if (t) bytes += ggml_nbytes(t);
            EXPECT_EQ(bytes + 3328, vxg_dsv4_plan::layer_cache_bytes(g, l, m.ring_rows))
                << "v41 " << sh.v41 << " D " << sh.draft_block << " checkpoint " << sh.checkpoint << " layer " << l;
        }
        // The drafter caches belong to the slot and not to a layer, so they are counted apart: one
        // stage, and a copy only with checkpoints on.
        EXPECT_EQ(s.draft_cache.size(), sh.dspark ? 1u : 0u);
        EXPECT_EQ(s.draft_cache_copy.size(), sh.dspark && sh.checkpoint ? 1u : 0u);
    }
}

TEST(Dsv4Slot, TensorsAreNamedAndScoreRingsEndInAPadRow) {
    auto b = make_model({false, 4, false, true});
    dsv4_model& m = b->model();
    // A second slot is used so that the slot id in the names, 1, differs from the default slot's
    // 0.
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(&m), 1);
    const dsv4_slot& s = *vxg_dsv4::dsv4_find_slot(m, 1);
    EXPECT_STREQ(ggml_get_name(s.layers[0].raw_k), "cache_raw_k.1.0");
    // Layer 0 shows the case without a compressed cache, layer 1 ratio 4 and layer 2 ratio 128.
    EXPECT_EQ(s.layers[0].comp_k, nullptr);
    EXPECT_STREQ(ggml_get_name(s.layers[1].comp_k), "cache_csa_k.1.1");
    EXPECT_STREQ(ggml_get_name(s.layers[1].index_state_score), "state_lid_score.1.1");
    // The ratio 4 state rows are two heads wide, and draft_block 4 gives 4 + 9 = 13 rows.
    EXPECT_EQ(s.layers[1].state_kv->ne[0], 2 * m.head_dim);
    EXPECT_EQ(s.layers[1].state_kv->ne[1], 4 + 9);
    EXPECT_STREQ(ggml_get_name(s.layers[2].coarse_k), "cache_hca_k.1.2");
    EXPECT_STREQ(ggml_get_name(s.layers[2].state_score), "state_hca_score.1.2");
    EXPECT_EQ(s.layers[2].state_kv->ne[1], 4 + 129);
    EXPECT_STREQ(ggml_get_name(s.draft_cache[0]), "cache_ds_k.1.0");

    auto rows_of = [](ggml_tensor* t) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    };
    // Reads the whole tensor back and requires zeros in all rows but the last, which must hold
    // -inf across its full width.
    auto expect_pad_row_only = [&](ggml_tensor* t, const char* what) {
        const std::vector<float> v = rows_of(t);
        const int64_t w = t->ne[0], last = t->ne[1] - 1;
        for (int64_t r = 0; r <= last; ++r)
            for (int64_t c = 0; c < w; ++c)
                ASSERT_EQ(v[size_t(r * w + c)], r == last ? -INFINITY : 0.0f) << what << " row " << r;
    };
    expect_pad_row_only(s.layers[1].state_score, "csa score");
    expect_pad_row_only(s.layers[1].index_state_score, "lid score");
    expect_pad_row_only(s.layers[2].state_score, "hca score");
    // The value rings have no pad row and stay entirely zero.
    const std::vector<float> kv = rows_of(s.layers[1].state_kv);
    EXPECT_TRUE(std::all_of(kv.begin(), kv.end(), [](float x) { return x == 0.0f; }));

    // A reset wipes what a forward wrote and puts the pad row back.
    dsv4_slot& w = *vxg_dsv4::dsv4_find_slot(m, 1);
    // The junk covers the pad row as well, so the reset has to write -inf again and not merely
    // leave it.
    const std::vector<float> junk(size_t(ggml_nelements(w.layers[1].state_score)), 3.0f);
    ggml_backend_tensor_set(w.layers[1].state_score, junk.data(), 0, ggml_nbytes(w.layers[1].state_score));
    w.n_past = 9;
    vxg_dsv4::dsv4_reset_slot(w);
    expect_pad_row_only(w.layers[1].state_score, "csa score after reset");
}

TEST(Dsv4Slot, IdsActiveSlotAndFree) {
    auto b = make_model({});
    dsv4_model& m = b->model();
    // make_model already took id 0, so the next ids are 1 and 2.
    EXPECT_EQ(VXGgml_Dsv4SlotAlloc(&m), 1);
    EXPECT_EQ(VXGgml_Dsv4SlotAlloc(&m), 2);
    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 1), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotAlloc(&m), 3);  // ids are not reused
    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 1), -1);
    dsv4_slot* active = m.active_slot;
    // An unknown id is refused and leaves the active slot as it was.
    EXPECT_EQ(VXGgml_Dsv4SetActiveSlot(&m, 7), -1);
    EXPECT_EQ(m.active_slot, active);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 0), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[dsv4] refusing to free the active slot 0"),
              std::string::npos);
    // Once slot 3 is active, slot 0 can go; slots 2 and 3 remain.
    EXPECT_EQ(VXGgml_Dsv4SetActiveSlot(&m, 3), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 0), 0);
    EXPECT_EQ(m.slots.size(), 2u);

    // A failed active slot comes back healthy and empty.
    m.active_slot->failed = true;
    m.active_slot->n_past = 12;
    m.active_slot->checkpoint_pos = 4;
    // The failed flag makes this reset take the path that also drops the slot's cached graphs.
    EXPECT_EQ(VXGgml_Dsv4ResetChecked(&m), 1);
    EXPECT_FALSE(m.active_slot->failed);
    EXPECT_EQ(VXGgml_Dsv4NPast(&m), 0);
    EXPECT_EQ(m.active_slot->checkpoint_pos, -1);

    // A null model answers every entry with its failure value.
    int a = 0, c = 0, u = 0;
    // Allocation, activation and freeing answer -1, since 0 is a valid id or means success there;
    // the other calls answer 0.
    EXPECT_EQ(VXGgml_Dsv4SlotAlloc(nullptr), -1);
    EXPECT_EQ(VXGgml_Dsv4SetActiveSlot(nullptr, 0), -1);
    EXPECT_EQ(VXGgml_Dsv4SlotFree(nullptr, 0), -1);
    EXPECT_EQ(VXGgml_Dsv4ResetChecked(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4NPast(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(nullptr, 0, &a, &c, &u), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotCanReuse(nullptr, 0, 0, 0), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotReleaseGraphs(nullptr, 0), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotCanRetain(nullptr, 0, 0, 1), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotCanAlloc(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4Rewind(nullptr, 0), 0);
    EXPECT_EQ(VXGgml_Dsv4TruncateAlign(nullptr), 0);
    EXPECT_EQ(VXGgml_Dsv4Truncate(nullptr, 0), 0);
}

// V4 rewinds need no speculative window but never cut deeper than the rings hold.
TEST(Dsv4Slot, V4RewindStopsWhereTheRingsStopHolding) {
    struct row {
        const char* what;
        int64_t draft_block;
        std::vector<int32_t> ratios;
        int n_past, n, ok;
    };
    // 256 ring rows less the window of 8, plus 1. Only the cases whose ratios are all 0 reach this
    // depth, as no layer then owns a compressed cache.
    const int64_t window_depth = vxg_dsv4_plan::ring_rows_for(64, 8) - 8 + 1;  // 249
    // With a compressed layer the depth is draft_block + 1: for a block of 4, going from 40 to 35
    // discards five positions and is allowed, while 34 would discard six. Without a drafter the
    // depth is 1. For the raw ring alone, 300 may go back to 51 but not to 50.
    const row rows[] = {
        {"draft_block + 1", 4, {}, 40, 35, 1},
        {"draft_block + 2", 4, {}, 40, 34, 0},
        {"no drafter: one position", 0, {}, 40, 39, 1},
        {"no drafter: two positions", 0, {}, 40, 38, 0},
        {"same position", 4, {}, 40, 40, 1},
        {"forward", 4, {}, 40, 41, 0},
        {"negative", 4, {}, 3, -1, 0},
        {"raw ring only: its window", 4, {0, 0, 0}, 300, int(300 - window_depth), 1},
        {"raw ring only: one more", 4, {0, 0, 0}, 300, int(300 - window_depth - 1), 0},
    };
    for (const row& r : rows) {
        auto b = make_model({false, r.draft_block, false, r.draft_block > 0, r.ratios});
        dsv4_model& m = b->model();
        // Setting the position is enough, because the decision looks at bookkeeping and not at
        // ring contents.
        m.active_slot->n_past = r.n_past;
        EXPECT_EQ(VXGgml_Dsv4Rewind(&m, r.n), r.ok) << r.what;
        // A refused rewind must leave the position untouched.
        EXPECT_EQ(VXGgml_Dsv4NPast(&m), r.ok ? r.n : r.n_past) << r.what;
    }
}

TEST(Dsv4Slot, V41RewindOnlyInsideTheLastSpeculativeWindow) {
    struct row {
        const char* what;
        bool dspark;
        int spec_start, spec_end, n_past, n;
        bool failed;
        int ok;
    };
    // The base case is the window [16, 21) for a block of 4, five positions wide, which is the
    // widest allowed. Each refused row changes one condition: the target, the window, the
    // position, the drafter or the failed flag.
    const row rows[] = {
        {"inside", true, 16, 21, 21, 17, false, 1},
        {"at n_past", true, 16, 21, 21, 21, false, 1},
        {"at spec_start", true, 16, 21, 21, 16, false, 0},
        {"no window", true, -1, -1, 21, 17, false, 0},
        {"window wider than a block", true, 15, 21, 21, 17, false, 0},
        {"position past the window", true, 16, 21, 22, 18, false, 0},
        {"no drafter", false, 16, 21, 21, 17, false, 0},
        {"failed", true, 16, 21, 21, 17, true, 0},
    };
    for (const row& r : rows) {
        auto b = make_model({true, 4, true, r.dspark});
        dsv4_model& m = b->model();
        dsv4_slot& s = *m.active_slot;
        s.spec_start = r.spec_start;
        s.spec_end = r.spec_end;
        s.n_past = r.n_past;
        s.failed = r.failed;
        // The checkpoint at 19 lies between the two accepted targets, so a rewind to 17 must drop
        // it and one to 21 must keep it.
        s.checkpoint_pos = 19;
        // One entry per position, so the length shows whether the history was cut along with the
        // position.
        s.engram_history.assign(size_t(r.n_past), 1);
        EXPECT_EQ(VXGgml_Dsv4Rewind(&m, r.n), r.ok) << r.what;
        EXPECT_EQ(s.n_past, r.ok ? r.n : r.n_past) << r.what;
        EXPECT_EQ(s.engram_history.size(), size_t(r.ok ? r.n : r.n_past)) << r.what;
        EXPECT_EQ(s.checkpoint_pos, r.ok && r.n < 19 ? -1 : 19) << r.what;
    }
}

// Truncation rows; SlotCanReuse must answer what Truncate then does.
TEST(Dsv4Slot, TruncateCutsWithinTheRingsOrFromACheckpoint) {
    // The field restores marks the cases where the ring must hold the checkpoint's contents
    // afterwards.
    struct row {
        const char* what;
        bool checkpoint_on;
        int n_past, checkpoint, n;
        int ok;
        bool restores;
    };
    // rewind_window 249, alignment 2.
    const row rows[] = {
        {"to n_past, unaligned", true, 301, -1, 301, 1, false},
        {"to 0", true, 300, 200, 0, 1, false},
        {"unaligned", true, 300, -1, 101, 0, false},
        {"within the rings", true, 300, -1, 100, 1, false},
        {"deep, from a checkpoint", true, 300, 200, 40, 1, true},
        {"deep, checkpoint below the target", true, 300, 30, 40, 0, false},
        {"deep, checkpoint beyond the window", true, 300, 295, 40, 0, false},
        {"deep, checkpoints off", false, 300, 200, 40, 0, false},
        {"beyond n_past", true, 300, -1, 302, 0, false},
        {"negative", true, 300, -1, -2, 0, false},
    };
    // From 300, a cut to 100 discards 200 positions and stays within the window of 249, while a
    // cut to 40 discards 260 and needs a checkpoint. That checkpoint must lie at or above 40 and
    // at most 249 above it: 200 serves, 30 and 295 do not.
    for (const row& r : rows) {
        auto b = make_model({true, 0, r.checkpoint_on, false});
        dsv4_model& m = b->model();
        dsv4_slot& s = *m.active_slot;
        ASSERT_EQ(VXGgml_Dsv4TruncateAlign(&m), 2);
        // Rings of the checkpoint, saved, then overwritten by later positions.
        ggml_tensor* raw = s.layers[1].raw_k;
        // The value 1 marks the saved contents and 2 the later ones, so a single read tells which
        // of them the ring holds.
        const std::vector<ggml_fp16_t> saved(size_t(ggml_nelements(raw)), ggml_fp32_to_fp16(1.0f));
        const std::vector<ggml_fp16_t> later(saved.size(), ggml_fp32_to_fp16(2.0f));
        ggml_backend_tensor_set(raw, saved.data(), 0, ggml_nbytes(raw));
        // With checkpoints off the layer has no copy tensors and this call does nothing.
        vxg_dsv4::dsv4_copy_rewind_rings(s, true);
        ggml_backend_tensor_set(raw, later.data(), 0, ggml_nbytes(raw));
        s.n_past = r.n_past;
        s.checkpoint_pos = r.checkpoint;
        s.spec_start = 290;
        s.spec_end = 295;
        s.engram_history.assign(size_t(r.n_past), 7);

        // Asked before the truncation, which moves the position that the question has to match.
        EXPECT_EQ(VXGgml_Dsv4SlotCanReuse(&m, 0, r.n_past, r.n), r.ok) << r.what;
        EXPECT_EQ(VXGgml_Dsv4Truncate(&m, r.n), r.ok) << r.what;
        const int want_n = r.ok ? r.n : r.n_past;
        EXPECT_EQ(s.n_past, want_n) << r.what;
        EXPECT_FALSE(s.failed) << r.what;
        // A cut to the present position succeeds without touching anything, so it is checked
        // together with the refusals: the speculative window must still start at 290.
        if (r.ok && r.n != r.n_past) {
            EXPECT_EQ(s.spec_start, -1) << r.what;
            EXPECT_EQ(s.engram_history.size(), size_t(r.n)) << r.what;
            // A checkpoint beyond the cut is dropped, even the one just restored from: a cut to 40
            // gives up the checkpoint at 200.
            EXPECT_EQ(s.checkpoint_pos, r.checkpoint > r.n ? -1 : r.checkpoint) << r.what;
        } else {
            EXPECT_EQ(s.spec_start, 290) << r.what;
        }
        std::vector<ggml_fp16_t> now(saved.size());
        ggml_backend_tensor_get(raw, now.data(), 0, ggml_nbytes(raw));
        // 1 after a restore, 0 after a cut to 0, which clears the buffers, and 2 where the ring
        // was left alone.
        const float want = r.restores ? 1.0f : (r.ok && r.n == 0 ? 0.0f : 2.0f);
        EXPECT_EQ(ggml_fp16_to_fp32(now[5]), want) << r.what;
    }
    // A V4 model and a failed slot are refused.
    auto v4 = make_model({});
    v4->model().active_slot->n_past = 8;
    EXPECT_EQ(VXGgml_Dsv4Truncate(&v4->model(), 4), 0);
    EXPECT_EQ(VXGgml_Dsv4TruncateAlign(&v4->model()), 0);
    auto v41 = make_model({true, 0, true, false});
    v41->model().active_slot->n_past = 8;
    v41->model().active_slot->failed = true;
    EXPECT_EQ(VXGgml_Dsv4SlotCanReuse(&v41->model(), 0, 8, 4), 0);
    EXPECT_EQ(VXGgml_Dsv4Truncate(&v41->model(), 4), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotCanReuse(&v41->model(), 0, 7, 4), 0);
}

TEST(Dsv4Slot, StatusAndRetainAnswerOnlyPlainV41Slots) {
    auto b = make_model({true, 0, false, false});
    dsv4_model& m = b->model();
    dsv4_slot& s = *m.active_slot;
    s.n_past = 6;
    s.checkpoint_pos = 4;
    // Starting values that no answer here produces, so the checks show that the call wrote its
    // results.
    int n = -9, c = -9, u = -9;
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&m, 0, &n, &c, &u), 1);
    EXPECT_EQ(n, 6);
    // The slot itself says 4, but a model without checkpoints has no copies to restore, so -1 is
    // reported.
    EXPECT_EQ(c, -1);  // checkpoints are off
    EXPECT_EQ(u, 1);
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&m, 0, &n, nullptr, &u), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&m, 5, &n, &c, &u), 0);
    s.failed = true;
    // A failed slot still answers the status call, with usable 0, whereas the retain question
    // refuses it outright.
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&m, 0, &n, &c, &u), 1);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(VXGgml_Dsv4SlotCanRetain(&m, 0, 0, UINT64_MAX), 0);
    s.failed = false;

    // A reserve of 0 keeps the setting from deciding the outcomes below, which are about the
    // budget.
    setenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VXGgml_Dsv4SlotCanRetain(&m, 0, 0, 0), 0);  // budget 0
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[dsv41 retain-admission] slot=0 device=0 "), std::string::npos) << log;
    EXPECT_NE(log.find("budget_bytes=0 "), std::string::npos) << log;
    // The first refusal ends the scan, so device 1 is never logged.
    EXPECT_EQ(log.find("device=1"), std::string::npos) << log;

    ::testing::internal::CaptureStderr();
    // An accepted call visits both backends and prints a line for each, as this entry asks for
    // logging in any case.
    EXPECT_EQ(VXGgml_Dsv4SlotCanRetain(&m, 0, 3, UINT64_MAX), 1);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("device=0 "), std::string::npos) << log;
    // No layer lives on device 1, the host index; its 4096 bytes are the history alone, 1024
    // positions of four bytes.
    EXPECT_NE(log.find("device=1 accelerator=0 cache_bytes=4096 "), std::string::npos) << log;  // 4 · n_ctx
    EXPECT_NE(log.find("retained=3 "), std::string::npos) << log;

    // Retained copies share the budget.
    const uint64_t cache = ggml_backend_buffer_get_size(s.buffers[0]);
    // Two slots share the budget, so each gets half: exactly one cache at 2 * cache, and one byte
    // too few at 2 * cache - 2.
    EXPECT_EQ(vxg_dsv4::dsv4_slot_fits(m, s, 1, 2 * cache, "t", false), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vxg_dsv4::dsv4_slot_fits(m, s, 1, 2 * cache - 2, "t", false), 0);
    ::testing::internal::GetCapturedStderr();
    unsetenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB");

    // An empty slot holds nothing to retain and is refused even with an unlimited budget.
    s.n_past = 0;
    EXPECT_EQ(VXGgml_Dsv4SlotCanRetain(&m, 0, 0, UINT64_MAX), 0);
    // A V4.1 model with a drafter is turned away by the status call just like a V4 model.
    auto drafted = make_model({true, 4, false, true});
    int x, y, z;
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&drafted->model(), 0, &x, &y, &z), 0);
    auto v4 = make_model({});
    EXPECT_EQ(VXGgml_Dsv4SlotStatus(&v4->model(), 0, &x, &y, &z), 0);
    EXPECT_EQ(VXGgml_Dsv4SlotReleaseGraphs(&v4->model(), 0), 0);
    // Releasing graphs needs a V4.1 model and a known slot, but succeeds when that slot has no
    // cached graphs, as here.
    EXPECT_EQ(VXGgml_Dsv4SlotReleaseGraphs(&m, 0), 1);
    EXPECT_EQ(VXGgml_Dsv4SlotReleaseGraphs(&m, 9), 0);
}

}  // namespace
}  // namespace vxg_test

/*
 * Exercises the graph cache with a three-tensor graph in place of the model's own, so that builds
 * are quick and results can be worked out by hand. The tests follow keys, eviction order,
 * trimming, failed builds, removal with a slot and the diagnostic output. Builder and settings are
 * shared by the process: builder_scope puts the former builder back, and set_env makes the
 * settings be read again. The trim case runs in a child process on a fake GPU, while the others
 * use the test device or a bare record without backends.
 */
#include "deepseek/dsv4_graph_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deepseek/dsv4_placement.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/fake_gpu_device.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_build_result;

// Floats per token in the small graph, so nt tokens make 4 * nt elements.
constexpr int64_t kWidth = 4;

// A stand-in for the model graph: x [4, nt] on device 0, y = 2x on the auxiliary CPU
// backend, out = y + x on device 0; plus the "csa" plan inputs of device 0.
void small_builder(dsv4_model& m, ggml_context* ctx, ggml_cgraph* graph, graph_build_result& r, int64_t nt, int64_t) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kWidth, nt);
    ggml_set_input(x);
    ggml_backend_sched_set_tensor_backend(r.sched, x, m.layer_backends[0]);
    ggml_tensor* y = ggml_scale(ctx, x, 2.0f);
    // The auxiliary CPU backend sits right after the devices in the list. Placing y there makes
    // the graph cross backends and back, which gives the scheduler's reserve step splits to make.
    ggml_backend_sched_set_tensor_backend(r.sched, y, m.backends[size_t(m.n_dev)]);
    ggml_tensor* out = ggml_add(ctx, y, x);
    ggml_backend_sched_set_tensor_backend(r.sched, out, m.layer_backends[0]);
    ggml_set_output(out);
    // Kept in the record so that the tests can feed x, ask where y was placed and read the result.
    r.tokens[0] = x;
    r.builder_tensor = y;
    r.logits = out;
    // Reads the plan from the record, so build_graph must have moved it there before calling the
    // builder.
    r.csa_inputs[0] = vxg_dsv4::create_plan_inputs(ctx, r.csa_plan, nt, "csa", 0, false, r.sched, m.layer_backends[0]);
    ggml_build_forward_expand(graph, out);
    // The output does not depend on state_pos, so it needs an expansion of its own to become part
    // of the graph and receive memory.
    ggml_build_forward_expand(graph, r.csa_inputs[0].state_pos);
}

// Installs a builder for the length of a scope. The builder is global, so one left behind would
// serve later tests as well.
struct builder_scope {
    explicit builder_scope(vxg_dsv4::graph_build_fn fn) : previous(vxg_dsv4::dsv4_set_graph_builder(std::move(fn))) {}
    ~builder_scope() { vxg_dsv4::dsv4_set_graph_builder(previous); }
    vxg_dsv4::graph_build_fn previous;
};

std::unique_ptr<Dsv4RecordBuilder> make_model(bool v41, const std::vector<ggml_backend_dev_t>& devices = {}) {
    const Dsv4KitConfig c = dsv4_tiny_config(v41);
    auto b = std::make_unique<Dsv4RecordBuilder>(c, 1024);
    if (!b->open_backends(devices.empty() ? std::vector<ggml_backend_dev_t>{dsv4_test_device()} : devices))
        return nullptr;
    dsv4_model& m = b->model();
    m.ring_rows = vxg_dsv4_plan::ring_rows_for(64, m.sliding_window);
    // The first slot must get number 0; further calls in the tests below return 1 and 2.
    if (VXGgml_Dsv4SlotAlloc(&m) != 0 || VXGgml_Dsv4SetActiveSlot(&m, 0) != 0) return nullptr;
    return b;
}

// Keys in list order, most recent first, so comparing them checks the order as well as the
// contents.
std::vector<uint64_t> cached_keys(const dsv4_model& m) {
    std::vector<uint64_t> keys;
    for (const auto& r : m.graph_cache) keys.push_back(r->key);
    return keys;
}

// Failures recorded in a forked child do not reach the parent's test state, so they travel as the
// exit code.
int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

// A null value removes the variable. The settings are read once per process, so a change has no
// effect without the reread.
void set_env(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    vxg_dsv4::dsv4_reread_graph_cache_settings();
}

// Trimming on a fake GPU whose free memory the test sets.
void fake_gpu_trim_case() {
    FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake"});
    gpu.register_in_ggml();
    builder_scope scope(small_builder);
    auto b = make_model(false, {gpu.device()});
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    bool reused = false;
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "64");
    ::testing::internal::CaptureStderr();
    // Each nt gives its own key, so this makes three entries while memory is still plentiful.
    for (int64_t nt = 1; nt <= 3; ++nt)
        ASSERT_NE(vxg_dsv4::dsv4_acquire_graph(m, nt, 0, false, &reused, false, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("trimmed"), std::string::npos);
    EXPECT_EQ(m.graph_cache_size, 3u);

    // Short of memory: everything but the most recent graph goes before the new one.
    gpu.set_memory(size_t(1) << 20, size_t(16) << 30);
    // Taken after free memory was set to 1 MiB, well under the 64 MiB headroom. The fake value
    // does not rise as graphs are freed, so the trim goes on until a single entry is left.
    const uint64_t newest = m.graph_cache.front()->key;
    ::testing::internal::CaptureStderr();
    ASSERT_NE(vxg_dsv4::dsv4_acquire_graph(m, 4, 0, false, &reused, false, 0), nullptr);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[dsv4] graph cache trimmed: freed 2 least-recently-used entries to keep device memory for "
                       "the next graph (1 cached)"),
              std::string::npos)
        << log;
    // Three entries lose two and gain the new one, which leaves the former front at the back.
    EXPECT_EQ(m.graph_cache_size, 2u);
    EXPECT_EQ(m.graph_cache.back()->key, newest);

    ::testing::internal::CaptureStderr();
    // Now two entries are cached, so one eviction reaches the minimum and the message takes its
    // singular form.
    ASSERT_NE(vxg_dsv4::dsv4_acquire_graph(m, 5, 0, false, &reused, false, 0), nullptr);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("freed 1 least-recently-used entry to keep"), std::string::npos) << log;

    // Still short: the trim goes down to the last graph, which it keeps, and prints
    // nothing when it has nothing to evict.
    ::testing::internal::CaptureStderr();
    vxg_dsv4::dsv4_trim_graph_cache(m);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("freed 1 least-recently-used entry to keep device memory for the next graph (1 cached)"),
              std::string::npos)
        << log;
    ::testing::internal::CaptureStderr();
    vxg_dsv4::dsv4_trim_graph_cache(m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.graph_cache_size, 1u);

    // Headroom 0 turns trimming off.
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0");
    // One entry was left, and with trimming off these three join it although memory is still
    // short.
    for (int64_t nt = 6; nt <= 8; ++nt)
        ASSERT_NE(vxg_dsv4::dsv4_acquire_graph(m, nt, 0, false, &reused, false, 0), nullptr);
    EXPECT_EQ(m.graph_cache_size, 4u);
    // Plenty of memory again: nothing to trim.
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "64");
    gpu.set_memory(size_t(8) << 30, size_t(16) << 30);
    ::testing::internal::CaptureStderr();
    vxg_dsv4::dsv4_trim_graph_cache(m);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.graph_cache_size, 4u);
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", nullptr);
    VXGgml_Dsv4Free(b->release());
    // Freeing the model must also destroy the cached graphs, or their compute buffers would still
    // be counted here.
    EXPECT_EQ(gpu.live_bytes(), 0u);
}

// Fake GPUs first: the cases below make backends in this process, and a fork needs a
// process without them.
TEST(Dsv4GraphCache, TrimUnderFakeFreeMemoryKeepsTheLastGraphAndReportsEvictions) {
    EXPECT_EQ(run_in_child([] {
                  fake_gpu_trim_case();
                  return child_result();
              }),
              0);
}

TEST(Dsv4GraphCache, KeysFollowCountsSlotAndModes) {
    for (bool v41 : {false, true}) {
        // No backend is opened: the key depends only on fields of the record and on the plans.
        Dsv4RecordBuilder b(dsv4_tiny_config(v41), 4096);
        dsv4_model& m = b.model();
        m.draft_block = 4;
        vxg_dsv4::dsv4_slot slot;
        slot.id = 0;
        m.active_slot = &slot;
        auto key = [&](int64_t nt, int64_t p0, bool async = false, bool all = false, int images = 0) {
            return vxg_dsv4::dsv4_graph_key(m, nt, p0, async, all, images, vxg_dsv4::dsv4_micro_batch_plans(m, nt, p0));
        };
        // Equal counts, different positions: one graph.
        EXPECT_EQ(key(16, 64), key(16, 96)) << v41;
        // One token more changes the key directly, whatever it does to the plans' counts.
        EXPECT_NE(key(16, 64), key(17, 64)) << v41;
        const uint64_t base = key(16, 64);
        // The same counts under another slot need another graph.
        slot.id = 1;
        EXPECT_NE(key(16, 64), base) << "slot id, v41 " << v41;
        slot.id = 0;
        EXPECT_NE(key(16, 64, false, true), base) << "all logits";
        EXPECT_NE(key(16, 64, false, false, 3), base) << "image rows";
        EXPECT_NE(key(16, 64, false, false, 3), key(16, 64, false, false, 4)) << "image row count";
        EXPECT_EQ(key(16, 64, true), base) << "even micro-batch of an async prefill";
        EXPECT_NE(key(16, 80, true), key(16, 80)) << "odd micro-batch";
        // All three modes are on, and each line below turns one off. This shows that the mixed-in
        // constants do not cancel each other.
        const uint64_t all_bits = key(16, 80, true, true, 2);
        EXPECT_NE(all_bits, key(16, 80, true, true, 0));
        EXPECT_NE(all_bits, key(16, 80, false, true, 2));
        EXPECT_NE(all_bits, key(16, 80, true, false, 2));
    }
    // V4.1 decode modes: top-k gather beyond twice top_k, then the compact raw gather.
    Dsv4RecordBuilder b41(dsv4_tiny_config(true), 4096);
    dsv4_model& m = b41.model();
    vxg_dsv4::dsv4_slot slot;
    slot.id = 0;
    m.active_slot = &slot;
    // Gives a span of 2047 * 8 + 1 = 16377, far above indexer_top_k, so the gather mode is allowed
    // whether or not there is a candidate source layer.
    m.candidate_top_k = 2048;
    m.candidate_block_size = 8;
    auto key = [&](int64_t p0) {
        return vxg_dsv4::dsv4_graph_key(m, 1, p0, false, false, 0, vxg_dsv4::dsv4_micro_batch_plans(m, 1, p0));
    };
    m.gather = false;
    // At position 101 the gather test compares indexer_top_k with 102 / 2 = 51. With gather off,
    // this key is the baseline for the modes below.
    const uint64_t plain = key(101);
    m.gather = true;
    const uint64_t gathered = key(101);
    EXPECT_NE(gathered, plain);
    m.compact_raw_gather = true;
    EXPECT_NE(key(101), gathered);
    EXPECT_NE(key(101), plain);
    m.gather = false;
    EXPECT_EQ(key(101), plain);  // compact needs the gather mode
    m.gather = true;
    // 200 is not below 51, so gather drops out and the compact mode nested in it goes too.
    m.indexer_top_k = 200;  // not below (p0 + 1) / 2
    EXPECT_EQ(key(101), plain);
    // V4 with fused operators: short requests get their own graphs.
    Dsv4RecordBuilder b4(dsv4_tiny_config(false), 4096);
    dsv4_model& v4 = b4.model();
    v4.active_slot = &slot;
    const uint64_t unfused =
        vxg_dsv4::dsv4_graph_key(v4, 4, 0, false, false, 0, vxg_dsv4::dsv4_micro_batch_plans(v4, 4, 0));
    v4.fused_ops = true;
    EXPECT_NE(vxg_dsv4::dsv4_graph_key(v4, 4, 0, false, false, 0, vxg_dsv4::dsv4_micro_batch_plans(v4, 4, 0)), unfused);
    // One past the inclusive limit of 4 * indexer_top_k, so the key returns to the unfused one.
    // The raised request end also enters the plans, and equality shows that their counts did not
    // change.
    v4.request_end = 4 * v4.indexer_top_k + 1;
    EXPECT_EQ(vxg_dsv4::dsv4_graph_key(v4, 4, 0, false, false, 0, vxg_dsv4::dsv4_micro_batch_plans(v4, 4, 0)), unfused);

    EXPECT_EQ(vxg_dsv4::dsv4_graph_cache_limit(nullptr), 12);
    EXPECT_EQ(vxg_dsv4::dsv4_graph_cache_limit("0"), 12);
    // Values below 1 mean the default of 12 rather than a cache without entries.
    EXPECT_EQ(vxg_dsv4::dsv4_graph_cache_limit("-3"), 12);
    EXPECT_EQ(vxg_dsv4::dsv4_graph_cache_limit("5"), 5);
}

// A V4 record on the test device with its primary slot active and the small builder
// installed.
class Dsv4GraphCacheModel : public ::testing::Test {
protected:
    void SetUp() override {
        builder_ = make_model(false);
        ASSERT_TRUE(builder_);
    }
    dsv4_model& model() { return builder_->model(); }

private:
    // Declared before the record so that it is destroyed after it: the small builder stays
    // installed for the model's whole life.
    builder_scope scope_{small_builder};
    std::unique_ptr<Dsv4RecordBuilder> builder_;
};

// Random acquisitions against a plain most-recently-used list of at most 12 keys.
TEST_F(Dsv4GraphCacheModel, LruMatchesAListModel) {
    dsv4_model& m = model();
    // With trimming off, only the limit on the number of graphs can evict.
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0");
    // A fixed seed repeats the same sequence in each run.
    std::mt19937 rng(3);
    // Hides the fixture's model() from here on, which is why m is fetched first.
    std::list<int64_t> model;  // nt of each cached graph, most recent first
    std::vector<uint64_t> key_of(21, 0);
    auto check = [&](int64_t nt) {
        // Starts as true so that a miss has to clear it.
        bool reused = true;
        graph_build_result* r = vxg_dsv4::dsv4_acquire_graph(m, nt, 0, false, &reused, false, 0);
        ASSERT_NE(r, nullptr);
        const auto hit = std::find(model.begin(), model.end(), nt);
        EXPECT_EQ(reused, hit != model.end()) << "nt " << nt;
        if (hit != model.end()) model.erase(hit);
        model.push_front(nt);
        if (model.size() > 12) model.pop_back();
        key_of[size_t(nt)] = r->key;
        EXPECT_EQ(r->n_tokens, uint64_t(nt));
        EXPECT_EQ(r->owner_slot, 0);
        // The list model holds token counts, so they are translated into keys before the
        // comparison.
        std::vector<uint64_t> want;
        for (int64_t n : model) want.push_back(key_of[size_t(n)]);
        ASSERT_EQ(cached_keys(m), want);
        ASSERT_EQ(m.graph_cache_size, model.size());
    };
    // Thirteen distinct graphs: the first one goes; a hit protects the second.
    for (int64_t nt = 1; nt <= 12; ++nt) check(nt);
    // Moves 2 to the front. The order is then 2, 12, 11 and so on down to 3, with 1 at the back,
    // so 13 evicts 1.
    check(2);
    check(13);
    EXPECT_EQ(std::find(model.begin(), model.end(), 1), model.end());
    EXPECT_NE(std::find(model.begin(), model.end(), 2), model.end());
    // Twenty possible values against twelve places bring both hits and evictions.
    for (int i = 0; i < 60; ++i) check(1 + int64_t(rng() % 20));
    set_env("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", nullptr);
}

// The scheduler keeps the builder's pins across its reserve step, and a reused graph
// computes the same as a fresh one: out = 3x against a double reference.
TEST_F(Dsv4GraphCacheModel, BuiltGraphsKeepPinsAndComputeLikeTheReference) {
    dsv4_model& m = model();
    for (int round = 0; round < 2; ++round) {
        for (int64_t p0 : {0, 32}) {
            bool reused = false;
            graph_build_result* r = vxg_dsv4::dsv4_acquire_graph(m, 5, p0, false, &reused, false, 0);
            ASSERT_NE(r, nullptr);
            // Only the very first of the four passes builds. Position 32 in round 0 is already a
            // hit because its counts equal those of position 0.
            EXPECT_EQ(reused, round > 0 || p0 > 0);
            EXPECT_EQ(r->position, p0);
            // Shows that the plan belongs to this call: the first state position is p0 modulo the
            // V4 ratio of 4.
            EXPECT_EQ(r->csa_plan.state_pos.front(), p0 % 4);
            // ggml moves a node to an earlier backend of the same buffer type (two CPU
            // backends), so the pin shows only where the types differ.
            if (m.sched_bufts[0] != m.sched_bufts[size_t(m.n_dev)])
                EXPECT_EQ(ggml_backend_sched_get_tensor_backend(r->sched, r->builder_tensor),
                          m.backends[size_t(m.n_dev)]);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(r->sched, r->tokens[0]), m.layer_backends[0]);
            std::vector<float> x(size_t(kWidth * 5));
            // Values change with the round and the position, so results left over from an earlier
            // pass would not match.
            for (size_t i = 0; i < x.size(); ++i) x[i] = float(round + 1) * 0.25f * float(int(i) - 7) + float(p0);
            ggml_backend_tensor_set(r->tokens[0], x.data(), 0, x.size() * sizeof(float));
            // The plan inputs are filled again after a hit, since the record then carries new
            // indices while its tensors keep the old ones.
            vxg_dsv4::fill_plan_inputs(r->csa_inputs[0], r->csa_plan);
            ASSERT_EQ(ggml_backend_sched_graph_compute(r->sched, r->graph), GGML_STATUS_SUCCESS);
            std::vector<float> out(x.size());
            ggml_backend_tensor_get(r->logits, out.data(), 0, out.size() * sizeof(float));
            // Quarters times three stay exact in F32; the bound only absorbs the conversion.
            for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(out[i], 3.0 * double(x[i]), 1e-6) << i;
            std::vector<int32_t> state_pos(5);
            ggml_backend_tensor_get(r->csa_inputs[0].state_pos, state_pos.data(), 0, 5 * sizeof(int32_t));
            // Reading the tensor back proves that state_pos was allocated although the output does
            // not use it.
            EXPECT_EQ(state_pos, r->csa_plan.state_pos);
        }
    }
    EXPECT_EQ(m.graph_cache_size, 1u);
}

TEST_F(Dsv4GraphCacheModel, FailedBuildsLeaveTheCacheAlone) {
    dsv4_model& m = model();
    bool reused = true;
    ASSERT_NE(vxg_dsv4::dsv4_acquire_graph(m, 2, 0, false, &reused, false, 0), nullptr);
    {
        // Throws when the record already has its context and scheduler, so the build has to give
        // up a half-made entry.
        builder_scope failing([](dsv4_model&, ggml_context*, ggml_cgraph*, graph_build_result&, int64_t, int64_t) {
            throw std::runtime_error("shape refused");
        });
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vxg_dsv4::dsv4_acquire_graph(m, 3, 0, false, &reused, false, 0), nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("shape refused"), std::string::npos);
    }
    {
        // An empty function makes build_graph throw its own error, which it catches like one from
        // a builder.
        builder_scope none(nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vxg_dsv4::dsv4_acquire_graph(m, 4, 0, false, &reused, false, 0), nullptr);
        ::testing::internal::GetCapturedStderr();
    }
    // The counter and the list are kept separately, so both are checked.
    EXPECT_EQ(m.graph_cache_size, 1u);
    EXPECT_EQ(m.graph_cache.size(), 1u);
}

// Freeing a slot takes its own graphs and every batched graph it is a member of;
// resetting a failed slot takes its own.
TEST_F(Dsv4GraphCacheModel, SlotGraphsGoWithTheSlot) {
    dsv4_model& m = model();
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(&m), 1);
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(&m), 2);
    bool reused = false;
    graph_build_result* own0 = vxg_dsv4::dsv4_acquire_graph(m, 2, 0, false, &reused, false, 0);
    graph_build_result* batch = vxg_dsv4::dsv4_acquire_graph(m, 3, 0, false, &reused, false, 0);
    ASSERT_TRUE(own0 && batch);
    // Turns an ordinary graph into a batched one by hand: no owner, with slots 0 and 2 as members.
    // Its key stays as it was built, since lookups are not what is tested.
    batch->owner_slot = -1;
    batch->batch_slots.resize(2);
    batch->batch_slots[0].slot_id = 0;
    batch->batch_slots[1].slot_id = 2;
    ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(&m, 1), 0);
    graph_build_result* own1 = vxg_dsv4::dsv4_acquire_graph(m, 2, 0, false, &reused, false, 0);
    ASSERT_NE(own1, nullptr);
    EXPECT_FALSE(reused);  // same counts, other slot
    // Copied now because the records behind these pointers are destroyed further down.
    const uint64_t k0 = own0->key, k1 = own1->key;
    EXPECT_NE(k0, k1);

    // Slot 2 owns nothing but is a member of the batch, so only that graph goes. The other two
    // keep their order, slot 1's graph first.
    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 2), 0);
    EXPECT_EQ(cached_keys(m), (std::vector<uint64_t>{k1, k0}));
    EXPECT_EQ(m.graph_cache_size, 2u);

    EXPECT_EQ(VXGgml_Dsv4ResetChecked(&m), 1);  // healthy: graphs stay
    EXPECT_EQ(m.graph_cache_size, 2u);
    // Slot 1 is the active one, so a reset after a failure drops its graph and leaves slot 0's.
    m.active_slot->failed = true;
    EXPECT_EQ(VXGgml_Dsv4ResetChecked(&m), 1);
    EXPECT_EQ(cached_keys(m), std::vector<uint64_t>{k0});

    EXPECT_EQ(VXGgml_Dsv4SlotFree(&m, 0), 0);
    EXPECT_TRUE(m.graph_cache.empty());
    EXPECT_EQ(m.graph_cache_size, 0u);
}

TEST_F(Dsv4GraphCacheModel, PerfLinesAndNodeDump) {
    dsv4_model& m = model();
    TempDir dir;  // the two backend variants run side by side
    const std::string dump = dir.file("dsv4_node_dump.txt");
    setenv("VX_DSV4_NODE_DUMP", dump.c_str(), 1);
    setenv("VX_DSV4_NODE_DUMP_LIMIT", "2", 1);
    // Set last because set_env triggers the reread, which then picks up the two dump variables as
    // well.
    set_env("VX_DSV4_PERF", "3");
    bool reused = false;
    ::testing::internal::CaptureStderr();
    graph_build_result* r = vxg_dsv4::dsv4_acquire_graph(m, 2, 7, false, &reused, false, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    // SCALE and ADD are the only nodes, since inputs such as state_pos are leaves. Two nodes over
    // three layers print as 0.7.
    EXPECT_NE(log.find("[dsv4] graph nt=2 p0=7: 2 nodes, 2 computing (0.7 per layer)"), std::string::npos) << log;
    EXPECT_NE(log.find("[dsv4]   ops: ADD=1 SCALE=1 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("[dsv4] graph nt=2 p0=7 compute buffer MiB / free MiB: 0:"), std::string::npos) << log;
    std::vector<float> x(size_t(kWidth * 2), 1.0f);
    ggml_backend_tensor_set(r->tokens[0], x.data(), 0, x.size() * sizeof(float));
    vxg_dsv4::fill_plan_inputs(r->csa_inputs[0], r->csa_plan);
    // Two runs evaluate four nodes in all, but the limit of 2 lets only the first two reach the
    // dump.
    ASSERT_EQ(ggml_backend_sched_graph_compute(r->sched, r->graph), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_backend_sched_graph_compute(r->sched, r->graph), GGML_STATUS_SUCCESS);
    unsetenv("VX_DSV4_NODE_DUMP");
    unsetenv("VX_DSV4_NODE_DUMP_LIMIT");
    // Must come before the file is read, because the last lines may not be written out until the
    // dump is closed.
    set_env("VX_DSV4_PERF", nullptr);  // also closes the dump
    std::ifstream in(dump);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("SCALE"), std::string::npos) << lines[0];
    // Eight ones scaled by two add up to 16.
    EXPECT_NE(lines[0].find("sum=+1.600000e+01"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vxg_test

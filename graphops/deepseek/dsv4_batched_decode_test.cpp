#include "deepseek/dsv4_batched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_load.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/fake_gpu_device.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::dsv4_slot;

int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

int32_t token_of(int slot, int64_t p, int vocab) { return int32_t((p * 37 + 11 * slot + 3) % vocab); }

dsv4_slot& slot_of(dsv4_model& m, int id) { return *m.slots.at(id); }

// Runs a slot's own tokens up to `length` through the micro-batch step, 64 at a time.
bool prefill(dsv4_model& m, int slot, int64_t length) {
    if (VXGgml_Dsv4SetActiveSlot(&m, slot) != 0) return false;
    dsv4_slot& s = *m.active_slot;
    m.request_end = length;
    while (s.n_past < length) {
        const int64_t nt = std::min<int64_t>(64, length - s.n_past);
        std::vector<int32_t> tokens;
        for (int64_t j = 0; j < nt; ++j) tokens.push_back(token_of(slot, s.n_past + j, m.n_vocab));
        if (!vxg_dsv4::dsv4_forward_ubatch(m, tokens.data(), nt, s.n_past, true, nullptr, false, nullptr, nullptr, 0))
            return false;
        s.n_past += int32_t(nt);
    }
    return true;
}

// One single-token forward of a slot, as a decode request runs it.
bool decode_one(dsv4_model& m, int slot, int32_t token, float* logits) {
    if (VXGgml_Dsv4SetActiveSlot(&m, slot) != 0) return false;
    dsv4_slot& s = *m.active_slot;
    m.request_end = s.n_past + 1;
    if (!vxg_dsv4::dsv4_forward_ubatch(m, &token, 1, s.n_past, true, logits, false, nullptr, nullptr, 0)) return false;
    s.n_past += 1;
    return true;
}

struct Kit {
    Dsv4KitConfig config;
    GgufKit kit;
    explicit Kit(bool v41) : config(dsv4_tiny_config(v41)), kit(make_dsv4_kit(config)) {}
};

// A model with one slot per prefill length (slot i holds lengths[i] positions); setup
// runs before the first slot. V4.1 Engram tables stay on the device unless setup moves
// them to `host`.
std::unique_ptr<Dsv4RecordBuilder> model_with_slots(const Kit& k, bool fused, const std::vector<int64_t>& lengths,
                                                    const std::vector<ggml_backend_dev_t>& devices = {},
                                                    const std::function<void(Dsv4RecordBuilder&)>& setup = {}) {
    auto b = dsv4_uploaded_model(k.config, k.kit, 512, fused, {}, devices);
    if (!b) return nullptr;
    dsv4_model& m = b->model();
    if (k.config.v41) {
        dsv41_apply_kit_topology(m, k.kit);
        m.engram_on_device = true;
        b->start_engram_pool(2);
    }
    if (fused) dsv4_fill_rope_tables(m);
    if (setup) setup(*b);
    if (!dsv4_open_test_slot(m)) return nullptr;
    for (size_t i = 1; i < lengths.size(); ++i)
        if (VXGgml_Dsv4SlotAlloc(&m) != int(i)) return nullptr;
    for (size_t i = 0; i < lengths.size(); ++i)
        if (!prefill(m, int(i), lengths[i])) return nullptr;
    return b;
}

struct Batch {
    std::vector<int32_t> slots, tokens, n_past;
};

Batch next_batch(dsv4_model& m, const std::vector<int32_t>& slots) {
    Batch b;
    b.slots = slots;
    for (int32_t s : slots) {
        const int64_t p = slot_of(m, s).n_past;
        b.tokens.push_back(token_of(s, p, m.n_vocab));
        b.n_past.push_back(int32_t(p));
    }
    return b;
}

int run_batch(dsv4_model& m, const Batch& b, std::vector<float>& logits) {
    logits.assign(b.slots.size() * size_t(m.n_vocab), 0.0f);
    return VXGgml_Dsv4ForwardBatchedDecode(&m, int(b.slots.size()), b.slots.data(), b.tokens.data(), b.n_past.data(),
                                           logits.data());
}

std::vector<float> row(const std::vector<float>& logits, size_t i, int vocab) {
    return std::vector<float>(logits.begin() + int64_t(i) * vocab, logits.begin() + int64_t(i + 1) * vocab);
}

double relative(const std::vector<float>& a, const std::vector<float>& b) {
    return relative_error(a, std::vector<double>(b.begin(), b.end()));
}

int argmax(const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// A fake GPU failing the batch's compute: every member fails, none advances. Fake GPUs
// first: the cases below make backends in this process, and a fork needs a process
// without them.
void failing_device_case() {
    FakeGpuDevice& gpu = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake"});
    gpu.register_in_ggml();
    dsv4_no_trim_headroom();
    const Kit k(false);
    auto b = model_with_slots(k, true, {20, 9, 3}, {gpu.device()});
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    const Batch batch = next_batch(m, {0, 1, 2});
    std::vector<float> logits;
    gpu.fail_next_compute();
    EXPECT_EQ(run_batch(m, batch, logits), -3);
    for (int s = 0; s < 3; ++s) {
        EXPECT_TRUE(slot_of(m, s).failed) << s;
        EXPECT_EQ(slot_of(m, s).n_past, batch.n_past[size_t(s)]) << s;
    }
    EXPECT_EQ(run_batch(m, batch, logits), -2);  // refused until reset
    // Resetting a failed member drops the batched graph that wrote it; the batch runs anew.
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(&m, s), 0);
        EXPECT_EQ(VXGgml_Dsv4ResetChecked(&m), 1);
    }
    EXPECT_TRUE(std::none_of(m.graph_cache.begin(), m.graph_cache.end(),
                             [](const auto& r) { return !r->batch_slots.empty(); }));
    EXPECT_EQ(run_batch(m, next_batch(m, {0, 1, 2}), logits), 0);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(slot_of(m, s).n_past, 1) << s;
}

TEST(Dsv4BatchedDecode, AFailingDeviceComputeFailsEveryMemberAndAdvancesNone) {
    EXPECT_EQ(run_in_child([] {
                  failing_device_case();
                  return child_result();
              }),
              0);
}

struct EqualCase {
    const char* name;
    bool v41;
    std::vector<int64_t> lengths;
    std::function<void(Dsv4RecordBuilder&)> setup;
    // Against single forwards, other row counts: F32 products may take other kernels, and an ulp
    // can flip an F16 rounding of a gathered key or of Q in flash attention (2^-11 of one term).
    double tolerance;
    int devices = 1;  // layers spread over this many backends of the test device
};

class Dsv4BatchedEquals : public ::testing::TestWithParam<EqualCase> {};

// The batched rows equal separate single-token forwards of each member, step after step
// (so every member also wrote its own caches right), and listing the members in another
// order only permutes the rows. V4 members span dense and gathered positions, a completed
// 128-block and a wrapped ring; V4.1 members span masked and gathered selections.
TEST_P(Dsv4BatchedEquals, SeparateForwardsAndPermutedSlots) {
    const EqualCase& c = GetParam();
    const bool cpu = backend_type() == 2;
    if (!c.v41 && !cpu) GTEST_SKIP() << "the V4 fused kinds are CPU callbacks writing caches in place";
    // The stand-in device runs the fused kinds through many splits: one V4.1 case there.
    if (!cpu && (c.setup || c.devices > 1)) GTEST_SKIP() << "one case on the stand-in device";
    dsv4_no_trim_headroom();
    const Kit k(c.v41);
    std::vector<std::unique_ptr<Dsv4HostTables>> host;
    auto setup = [&](Dsv4RecordBuilder& b) {
        if (!c.setup) return;
        c.setup(b);
        if (!b.model().engram_on_device) {
            host.push_back(std::make_unique<Dsv4HostTables>());
            host.back()->take(b.model());
        }
    };
    const std::vector<ggml_backend_dev_t> devices(size_t(c.devices), dsv4_test_device());
    auto sep = model_with_slots(k, true, c.lengths, devices, setup);
    auto bat = model_with_slots(k, true, c.lengths, devices, setup);
    auto perm = model_with_slots(k, true, c.lengths, devices, setup);
    ASSERT_TRUE(sep && bat && perm);
    const std::vector<int32_t> order = {0, 1, 2, 3}, permuted = {2, 0, 3, 1};
    const int V = k.config.n_vocab;
    const dsv4_slot* active = bat->model().active_slot;
    for (int step = 0; step < (cpu ? 4 : 2); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Batch b = next_batch(bat->model(), order);
        std::vector<float> got, got_perm;
        ASSERT_EQ(run_batch(bat->model(), b, got), 0);
        ASSERT_EQ(run_batch(perm->model(), next_batch(perm->model(), permuted), got_perm), 0);
        for (size_t i = 0; i < order.size(); ++i) {
            std::vector<float> want(static_cast<size_t>(V));
            ASSERT_TRUE(decode_one(sep->model(), order[i], b.tokens[i], want.data()));
            const std::vector<float> mine = row(got, i, V);
            EXPECT_LT(relative(mine, want), c.tolerance) << "slot " << order[i];
            EXPECT_EQ(argmax(mine), argmax(want)) << "slot " << order[i];
            const size_t at = size_t(std::find(permuted.begin(), permuted.end(), order[i]) - permuted.begin());
            // The same shapes with the members moved: no reduction changes, a few ulps.
            EXPECT_LT(relative(row(got_perm, at, V), mine), 1e-6) << "slot " << order[i];
            EXPECT_EQ(slot_of(bat->model(), order[i]).n_past, b.n_past[i] + 1);
        }
    }
    dsv4_model& m = bat->model();
    EXPECT_EQ(m.active_slot, active);
    // Batched graphs belong to no slot; freeing any member drops them.
    auto batched_graphs = [&m]() {
        return std::count_if(m.graph_cache.begin(), m.graph_cache.end(),
                             [](const auto& r) { return !r->batch_slots.empty(); });
    };
    EXPECT_GT(batched_graphs(), 0);
    ASSERT_EQ(VXGgml_Dsv4SlotFree(&m, 1), 0);
    EXPECT_EQ(batched_graphs(), 0);
}

const EqualCase kEqualCases[] = {
    {"v4", false, {126, 5, 70, 33}, {}, 1e-4},
    {"v41", true, {30, 3, 12, 20}, {}, 1e-4},
    {"v41_compact_raw_gather", true, {30, 3, 12, 20},
     [](Dsv4RecordBuilder& b) { b.model().compact_raw_gather = true; }, 1e-4},
    {"v41_host_engram", true, {30, 3, 12, 20}, [](Dsv4RecordBuilder& b) { b.model().engram_on_device = false; },
     1e-4},
    {"v41_masked", true, {30, 3, 12, 20}, [](Dsv4RecordBuilder& b) { b.model().gather = false; }, 1e-4},
    {"v41_candidate_blocks", true, {30, 3, 12, 20},
     [](Dsv4RecordBuilder& b) {
         dsv4_model& m = b.model();
         m.candidate_source_layer = 0;
         m.candidate_top_k = 3;
         m.candidate_block_size = 2;
     },
     1e-4},
    {"v4_two_devices", false, {126, 5, 70, 33}, {}, 1e-4, 2},
    {"v41_two_devices", true, {30, 3, 12, 20}, {}, 1e-4, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, Dsv4BatchedEquals, ::testing::ValuesIn(kEqualCases),
                         [](const ::testing::TestParamInfo<EqualCase>& i) { return std::string(i.param.name); });

// The result table, with the fused option off (as loaded) and on.
TEST(Dsv4BatchedDecode, ResultCodes) {
    dsv4_no_trim_headroom();
    const Kit k(false);
    // The fused model's checks run on the CPU only: the stand-in device computes its
    // fused kinds through many splits.
    const bool cpu = backend_type() == 2;
    auto as_loaded = model_with_slots(k, false, {4, 2, 0});
    auto fused = cpu ? model_with_slots(k, true, {4, 2, 0}) : nullptr;
    ASSERT_TRUE(as_loaded && (fused || !cpu));
    struct Case {
        const char* name;
        bool fused;
        std::vector<int32_t> slots, tokens, n_past;
        int want;
    };
    const int V = k.config.n_vocab;
    const Case cases[] = {
        {"as loaded", false, {0, 1}, {1, 2}, {4, 2}, -2},
        {"one member", true, {0}, {1}, {4}, -1},
        {"token past the vocabulary", true, {0, 1}, {1, V}, {4, 2}, -1},
        {"negative token, as loaded", false, {0, 1}, {-1, 2}, {4, 2}, -1},
        {"slot twice", true, {0, 0}, {1, 2}, {4, 4}, -2},
        {"unknown slot", true, {0, 7}, {1, 2}, {4, 0}, -2},
        {"n_past one off", true, {0, 1}, {1, 2}, {4, 3}, -2},
        {"negative n_past", true, {2, 1}, {1, 2}, {-1, 2}, -2},
    };
    for (const Case& c : cases) {
        if (c.fused && !fused) continue;
        dsv4_model& m = (c.fused ? fused : as_loaded)->model();
        std::vector<float> logits(c.slots.size() * size_t(V), 0.0f);
        EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, int(c.slots.size()), c.slots.data(), c.tokens.data(),
                                                  c.n_past.data(), logits.data()),
                  c.want)
            << c.name;
        for (int s = 0; s < 3; ++s) EXPECT_FALSE(slot_of(m, s).failed) << c.name;
        EXPECT_EQ(slot_of(m, 0).n_past, 4) << c.name;
        EXPECT_EQ(slot_of(m, 1).n_past, 2) << c.name;
    }
    if (!fused) return;
    dsv4_model& m = fused->model();
    std::vector<int32_t> slots(17, 0), tokens(17, 1), n_past(17, 4);
    std::vector<float> logits(17 * size_t(V));
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 17, slots.data(), tokens.data(), n_past.data(), logits.data()), -1);
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(nullptr, 2, slots.data(), tokens.data(), n_past.data(), logits.data()),
              -1);
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, slots.data(), tokens.data(), n_past.data(), nullptr), -1);
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, nullptr, tokens.data(), n_past.data(), logits.data()), -1);

    // A failed member, a full member and a loaded drafter are not eligible.
    const std::vector<int32_t> two = {0, 1}, toks = {1, 2}, pos = {4, 2};
    slot_of(m, 1).failed = true;
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, two.data(), toks.data(), pos.data(), logits.data()), -2);
    slot_of(m, 1).failed = false;
    const int32_t n_ctx = m.n_ctx;
    m.n_ctx = 4;
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, two.data(), toks.data(), pos.data(), logits.data()), -2);
    m.n_ctx = n_ctx;
    m.has_dspark = true;
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, two.data(), toks.data(), pos.data(), logits.data()), -2);
    m.has_dspark = false;
    EXPECT_EQ(slot_of(m, 0).n_past, 4);
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(&m, 2, two.data(), toks.data(), pos.data(), logits.data()), 0);
    EXPECT_EQ(slot_of(m, 0).n_past, 5);
    EXPECT_EQ(slot_of(m, 1).n_past, 3);
}

// Through the loader: as loaded, a valid batch is refused with -2 and changes nothing;
// loaded with the fused option it runs, and its rows agree with the decomposed
// single-token path of the plain model.
TEST(Dsv4BatchedDecode, LoadedModelRefusesAndTheFusedOptionRuns) {
    dsv4_no_trim_headroom();
    const Kit k(false);
    TempDir dir;
    const std::vector<std::string> paths = write_gguf_shards(k.kit, dir.path(), "m", 1);
    ASSERT_EQ(paths.size(), 1u);
    auto load = [&](bool fused) {
        vxg_dsv4::dsv4_load_options options;
        options.fused_ops = fused;
        return std::unique_ptr<dsv4_model, void (*)(dsv4_model*)>(
            vxg_dsv4::dsv4_load(paths[0].c_str(), 0, 256, 64, 2, nullptr, 0, dsv4_test_backend_name(), 0, options),
            [](dsv4_model* m) { VXGgml_Dsv4Free(m); });
    };
    auto plain = load(false);
    ASSERT_TRUE(plain);
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(plain.get()), 1);
    const std::vector<int32_t> slots = {0, 1}, tokens = {7, 9}, n_past = {0, 0};
    const int V = k.config.n_vocab;
    std::vector<float> logits(2 * size_t(V), 0.0f);
    EXPECT_EQ(VXGgml_Dsv4ForwardBatchedDecode(plain.get(), 2, slots.data(), tokens.data(), n_past.data(),
                                              logits.data()),
              -2);
    for (int s : slots) {
        EXPECT_EQ(slot_of(*plain, s).n_past, 0);
        EXPECT_FALSE(slot_of(*plain, s).failed);
    }
    if (backend_type() != 2) return;  // the V4 fused kinds are CPU callbacks writing caches in place

    auto fused = load(true);
    ASSERT_TRUE(fused);
    ASSERT_TRUE(fused->fused_ops);
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(fused.get()), 1);
    ASSERT_EQ(VXGgml_Dsv4ForwardBatchedDecode(fused.get(), 2, slots.data(), tokens.data(), n_past.data(),
                                              logits.data()),
              0);
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slot_of(*fused, slots[i]).n_past, 1);
        std::vector<float> want(static_cast<size_t>(V));
        ASSERT_TRUE(decode_one(*plain, slots[i], tokens[i], want.data()));
        // The fused kinds gather and mask in F16 where the plain graph keeps F32: F16 roundings.
        EXPECT_LT(relative(row(logits, i, V), want), 2e-3) << "slot " << slots[i];
    }
}

// Up to eight members a graph holds 32768 nodes, from nine on 65536.
TEST(Dsv4BatchedDecode, NineMembersTakeTheLargerGraph) {
    if (backend_type() != 2) GTEST_SKIP() << "the V4 fused kinds are CPU callbacks writing caches in place";
    dsv4_no_trim_headroom();
    const Kit k(false);
    auto b = model_with_slots(k, true, std::vector<int64_t>(9, 0));
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    std::vector<float> logits;
    ASSERT_EQ(run_batch(m, next_batch(m, {0, 1, 2, 3, 4, 5, 6, 7}), logits), 0);
    EXPECT_EQ(ggml_graph_size(m.graph_cache.front()->graph), 32768);
    ASSERT_EQ(run_batch(m, next_batch(m, {0, 1, 2, 3, 4, 5, 6, 7, 8}), logits), 0);
    EXPECT_EQ(ggml_graph_size(m.graph_cache.front()->graph), 65536);
    EXPECT_EQ(m.graph_cache.front()->owner_slot, -1);
    EXPECT_EQ(slot_of(m, 0).n_past, 2);
    EXPECT_EQ(slot_of(m, 8).n_past, 1);
}

// The key follows the member order, each member's slot, plan shapes and modes.
TEST(Dsv4BatchedDecode, KeysFollowOrderSlotsAndModes) {
    Dsv4RecordBuilder b(dsv4_tiny_config(false), 4096);
    dsv4_model& m = b.model();
    using vxg_dsv4::dsv4_batched_key;
    using vxg_dsv4::dsv4_batched_member;
    auto key = [&](std::vector<std::pair<int, int64_t>> members) {
        std::vector<vxg_dsv4::bd_slot_state> s;
        for (auto [id, p] : members) s.push_back(dsv4_batched_member(m, id, p));
        return dsv4_batched_key(s);
    };
    EXPECT_EQ(key({{0, 40}, {1, 50}}), key({{0, 40}, {1, 50}}));
    EXPECT_EQ(key({{0, 40}, {1, 50}}), key({{0, 41}, {1, 50}})) << "same shapes one position on";
    EXPECT_NE(key({{0, 40}, {1, 50}}), key({{1, 50}, {0, 40}})) << "order";
    EXPECT_NE(key({{0, 40}, {1, 50}}), key({{0, 40}, {2, 50}})) << "slot id";
    EXPECT_NE(key({{0, 40}, {1, 50}}), key({{0, 40}, {1, 50}, {2, 50}})) << "member count";
    EXPECT_TRUE(dsv4_batched_member(m, 0, 15).dense);
    EXPECT_FALSE(dsv4_batched_member(m, 0, 16).dense);
}

}  // namespace
}  // namespace vxg_test

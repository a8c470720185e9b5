/*
 * Runs the placement step on small synthetic models and checks the model record, the log text and
 * the refusals. small_model and gib_layers supply a model and byte counts in round GiB figures, so
 * the expected placements can be worked out by hand. run_step captures stderr around the call, and
 * devices_of and host_experts_of flatten the per-layer results for comparison. Caches are well
 * under a MiB per layer here, so the sums in the comments below leave them out.
 */
#include "deepseek/dsv4_placement_step.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/runtime_state.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::placement_input;

constexpr double kGiB = 1073741824.0;
// Truncates to whole bytes, so 3.3 GiB is slightly rounded down.
uint64_t gib(double g) { return uint64_t(g * kGiB); }

std::unique_ptr<dsv4_model> small_model(int n_layer, bool v41) {
    auto m = std::make_unique<dsv4_model>();
    m->is_v41 = v41;
    m->n_layer = n_layer;
    m->n_embd = 64;
    m->n_hc = 4;
    m->head_dim = 64;
    m->indexer_head_dim = 32;
    m->n_ctx = 1024;
    m->sliding_window = 128;
    // Ratio 0 gives every layer the plain ring cache without compressed rows.
    m->compress_ratios.assign(size_t(n_layer), 0);
    return m;
}

// Layers of 1 GiB with 0.75 GiB of routed experts, 0.5 GiB of other weights of which
// 0.25 GiB token embedding; the reserve is off so the budgets are the free figures.
placement_input gib_layers(int n_layer, std::vector<uint64_t> free_bytes) {
    placement_input in;
    in.layer_bytes.assign(size_t(n_layer), gib(1.0));
    in.expert_bytes.assign(size_t(n_layer), gib(0.75));
    in.engram_bytes.assign(size_t(n_layer), 0);
    in.nonlayer_bytes = gib(0.5);
    in.token_embd_bytes = gib(0.25);
    in.free_bytes = std::move(free_bytes);
    // An explicit 0 switches the reserve off. Left unset, the automatic reserve would take at
    // least 2 GiB from every device and upset the sums.
    in.reserve_mb_env = "0";
    return in;
}

struct StepResult {
    bool ok = false;
    std::string log;
};

// Returns the result together with what was printed. An exception passes through unchanged, so
// tests can check its text.
StepResult run_step(dsv4_model& m, const placement_input& in) {
    testing::internal::CaptureStderr();
    StepResult r;
    try {
        r.ok = vxg_dsv4::plan_placement(m, in);
    } catch (...) {
        // The capture must be ended before rethrowing, because GoogleTest allows only one stderr
        // capture at a time and the next run_step would abort.
        testing::internal::GetCapturedStderr();
        throw;
    }
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

std::vector<int32_t> devices_of(const dsv4_model& m) {
    std::vector<int32_t> d;
    for (int L = 0; L < m.n_layer; ++L) d.push_back(m.layers[size_t(L)].device);
    return d;
}

std::vector<bool> host_experts_of(const dsv4_model& m) {
    std::vector<bool> h;
    for (int L = 0; L < m.n_layer; ++L) h.push_back(m.layers[size_t(L)].host_experts);
    return h;
}

// Each device starts with 0.25 GiB of fixed weights, so two layers bring it to 2.25 GiB and a
// third would need 3.25 of the 3 GiB.
TEST(Dsv4PlacementStep, TwoGpusShareTheLayers) {
    auto m = small_model(4, false);
    const StepResult r = run_step(*m, gib_layers(4, {gib(3), gib(3)}));
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(m->ubatch, 1024);
    // 1024 + 128 = 1152 rows, rounded up to a multiple of 256.
    EXPECT_EQ(m->ring_rows, 1280);
    // The rewind window is set only for V4.1, so it keeps its initial 0 here.
    EXPECT_EQ(m->rewind_window, 0);
    EXPECT_EQ(devices_of(*m), (std::vector<int32_t>{0, 0, 1, 1}));
    EXPECT_EQ(host_experts_of(*m), std::vector<bool>(4, false));
    // The bracketed estimates appear although the reserve is 0. 256 would need no host layers
    // either, so the wider 1024 is chosen.
    EXPECT_EQ(r.log,
              "[dsv4] prefill ubatch: 1024 (auto; 1024 needs 0 routed-expert CPU layers, the same as 256)\n"
              "[dsv4] VRAM reserve: 0 MiB per device (indexer 3 x1.25 + activations 2 + 2048 headroom)\n"
              "[dsv4] routed-expert CPU offload: 0 of 4 layer(s); 4 layer(s) on GPUs\n");
}

TEST(Dsv4PlacementStep, AutomaticOffloadKeepsLeadingExpertsOnTheHost) {
    auto m = small_model(4, false);
    const StepResult r = run_step(*m, gib_layers(4, {gib(3.3)}));
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(host_experts_of(*m), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(devices_of(*m), std::vector<int32_t>(4, 0));
    EXPECT_NE(r.log.find("[dsv4] routed-expert CPU offload: 2 of 4 layer(s); 2 layer(s) on GPUs\n"
                         "[dsv4] MoE CPU offload: routed experts of layers 0..1 (1.5 GiB) stay in system RAM and "
                         "run on the host (auto: the model does not fit the visible VRAM otherwise)\n"),
              std::string::npos)
        << r.log;

    // An explicit count above the need is honoured and printed without the auto remark.
    auto m3 = small_model(4, false);
    placement_input in = gib_layers(4, {gib(3.3)});
    in.requested_host_layers = 3;
    const StepResult r3 = run_step(*m3, in);
    ASSERT_TRUE(r3.ok) << r3.log;
    EXPECT_EQ(host_experts_of(*m3), (std::vector<bool>{true, true, true, false}));
    // Three layers hold exactly 2.25 GiB of experts, and printf rounds that tie to the even digit,
    // 2.2.
    EXPECT_NE(r3.log.find("layers 0..2 (2.2 GiB) stay in system RAM and run on the host\n"), std::string::npos)
        << r3.log;
}

// The first two cases need 2 host layers and request fewer. In the last, the 0.5 GiB of fixed
// weights alone exceeds 0.4 GiB, so no offload can help.
TEST(Dsv4PlacementStep, RefusalsCarryTheirSentences) {
    struct Case {
        const char* name;
        double free_gib;
        int requested_host_layers;
        std::string refusal;
    };
    const Case cases[] = {
        {"request below the need", 3.3, 1,
         "[dsv4] not enough VRAM: 4.5 GiB of weights plus this context's KV caches against 3.3 GiB free across 1 "
         "device(s) at the requested offload. Re-run with --n-cpu-moe 2 (moves the routed experts of the first 2 "
         "layer(s), 1.5 GiB, to system RAM) or --cpu-moe to offload every layer."},
        {"no host layers requested", 3.3, 0,
         "[dsv4] not enough VRAM: 4.5 GiB of weights plus this context's KV caches against 3.3 GiB free across 1 "
         "device(s). Re-run with --n-cpu-moe 2 (moves the routed experts of the first 2 layer(s), 1.5 GiB, to "
         "system RAM) or --cpu-moe to offload every layer."},
        {"fits nowhere", 0.4, -1,
         "[dsv4] model does not fit: 4.5 GiB of weights (3.0 GiB of them routed experts) against 0.4 GiB free "
         "across 1 device(s), even with every expert on the host. Free VRAM, add devices, or use a smaller "
         "quantization."},
    };
    for (const Case& c : cases) {
        auto m = small_model(4, false);
        placement_input in = gib_layers(4, {gib(c.free_gib)});
        in.requested_host_layers = c.requested_host_layers;
        // The error text is global, so it is cleared to keep one case from passing on the previous
        // case's message.
        vxg::g_last_error.clear();
        const StepResult r = run_step(*m, in);
        EXPECT_FALSE(r.ok) << c.name;
        // The stored error has no trailing newline, while the copy on stderr ends with one.
        EXPECT_EQ(vxg::g_last_error, c.refusal) << c.name;
        EXPECT_NE(r.log.find(c.refusal + "\n"), std::string::npos) << c.name << "\n" << r.log;
    }
}

// V4.1 with 0.5 GiB of Engram tables per layer on one device of 3.3 GiB: the tables cannot
// fit even with every expert on the host, and host tables need two host layers.
placement_input engram_input(bool forced) {
    placement_input in = gib_layers(4, {gib(3.3)});
    // With every expert on the host, 0.5 + 4 * (0.25 + 0.5) = 3.5 GiB is still above 3.3.
    in.engram_bytes.assign(4, gib(0.5));
    in.engram_wish = true;
    in.engram_forced = forced;
    return in;
}

// The same misfit is tried as a demand, which throws, and as a wish, which falls back to host
// tables and loads. A larger device then accepts the demand.
TEST(Dsv4PlacementStep, EngramTablesThatDoNotFit) {
    auto forced = small_model(4, true);
    try {
        run_step(*forced, engram_input(true));
        ADD_FAILURE() << "forced tables that do not fit were accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "VX_DSV41_ENGRAM_DEVICE=1 does not fit on these devices: they do not fit these devices even "
                     "with every routed expert on the host. With host tables this model needs --n-cpu-moe 2. Unset "
                     "the option to choose automatically, or free VRAM.");
    }

    auto wished = small_model(4, true);
    const StepResult r = run_step(*wished, engram_input(false));
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_FALSE(wished->engram_on_device);
    // Without the tables the sums are those of the plain model, so again two layers give up their
    // experts.
    EXPECT_EQ(host_experts_of(*wished), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(wished->rewind_window, 1280 - 128 + 1);
    EXPECT_NE(r.log.find("[dsv41] Engram tables stay host mappings: they do not fit these devices even with every "
                         "routed expert on the host\n"),
              std::string::npos)
        << r.log;

    auto roomy = small_model(4, true);
    placement_input in = engram_input(true);
    // The whole model with tables takes 0.5 + 4 * 1.5 = 6.5 GiB, which also fits within 95% of 8
    // GiB, the headroom place_engram asks for.
    in.free_bytes = {gib(8)};
    const StepResult ok = run_step(*roomy, in);
    ASSERT_TRUE(ok.ok) << ok.log;
    EXPECT_TRUE(roomy->engram_on_device);
    // A note tagged [dsv41] would mean that the tables had been left on the host.
    EXPECT_EQ(ok.log.find("[dsv41]"), std::string::npos) << ok.log;
}

// The CPU device gets the fixed width of 256, and an explicit width is used as given, even when it
// is not a multiple of 256.
TEST(Dsv4PlacementStep, CpuDeviceAndExplicitWidths) {
    auto cpu = small_model(4, false);
    placement_input in = gib_layers(4, {gib(64)});
    in.cpu_selected = true;
    const StepResult r = run_step(*cpu, in);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(cpu->ubatch, 256);
    // 256 + 128 = 384 rounds up to 512, as does 300 + 128 = 428 below.
    EXPECT_EQ(cpu->ring_rows, 512);
    EXPECT_NE(r.log.find("[dsv4] prefill ubatch: 256 (auto on the CPU device)\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[dsv4] routed-expert placement: all 4 layer(s) on the explicitly selected CPU device\n"),
              std::string::npos)
        << r.log;

    auto fixed = small_model(4, false);
    // The same input is reused as a GPU run with a requested width.
    in.cpu_selected = false;
    in.requested_ubatch = 300;
    const StepResult f = run_step(*fixed, in);
    ASSERT_TRUE(f.ok) << f.log;
    EXPECT_EQ(fixed->ubatch, 300);
    EXPECT_EQ(fixed->ring_rows, 512);
    // The width line is printed only for automatic choices.
    EXPECT_EQ(f.log.find("prefill ubatch"), std::string::npos) << f.log;
}

// The draft block is 300 throughout. An explicit 300 is one too small and 301 just enough; the
// fixed CPU width of 256 is too small, while automatic mode on a GPU drops 256 from its list and
// still takes 1024.
TEST(Dsv4PlacementStep, DrafterNeedsAWidthAboveItsBlock) {
    struct Case {
        int requested;
        bool cpu;
        bool throws;
        int ubatch;
    };
    const Case cases[] = {{300, false, true, 0}, {301, false, false, 301}, {-1, true, true, 0},
                          {-1, false, false, 1024}};
    for (const Case& c : cases) {
        auto m = small_model(4, false);
        m->has_dspark = true;
        m->draft_block = 300;
        m->dspark_n_stage = 1;
        placement_input in = gib_layers(4, {gib(64)});
        in.requested_ubatch = c.requested;
        in.cpu_selected = c.cpu;
        if (c.throws) {
            try {
                run_step(*m, in);
                ADD_FAILURE() << c.requested;
            } catch (const std::runtime_error& e) {
                // run_step rethrows the original exception, so the exact text can be compared.
                EXPECT_STREQ(e.what(), "DSpark requires ubatch >= draft block size + 1");
            }
        } else {
            ASSERT_TRUE(run_step(*m, in).ok);
            EXPECT_EQ(m->ubatch, c.ubatch);
        }
    }
}

// Compares the same two devices without strips, with small strips and with large ones. Tensor
// parallelism leaves 0.25 GiB per layer to place and charges the strips to both ranks up front.
TEST(Dsv4PlacementStep, TensorParallelStripsReplaceTheLayersExperts) {
    // Without parallelism two devices of 2.2 GiB need two host-expert layers.
    auto plain = small_model(4, true);
    placement_input in = gib_layers(4, {gib(2.2), gib(2.2)});
    ASSERT_TRUE(run_step(*plain, in).ok);
    // With one host layer, device 0 reaches 1.5 GiB and cannot take a second full layer, and
    // device 1 would need 0.25 + 2 = 2.25 GiB. With two, the devices hold 1.75 and 1.25 GiB.
    EXPECT_EQ(host_experts_of(*plain), (std::vector<bool>{true, true, false, false}));

    // Strips of a quarter GiB per rank and layer fit beside the layers without any.
    auto m = small_model(4, true);
    in.tp_ranks = 2;
    in.tp_strip_bytes.assign(4, {gib(0.25), gib(0.25)});
    const StepResult r = run_step(*m, in);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(host_experts_of(*m), std::vector<bool>(4, false));
    // Each device starts at 0.25 + 4 * 0.25 = 1.25 GiB. Three layers would fit on device 0 at full
    // scale; balancing lowers the scale until both devices hold two layers at 1.75 GiB.
    EXPECT_EQ(devices_of(*m), (std::vector<int32_t>{0, 0, 1, 1}));

    // Strips too large for the ranks take the leading layers' experts off them.
    auto tight = small_model(4, true);
    // Four strips of 0.5 GiB plus 0.25 fixed already exceed 2.2 GiB. One host layer leaves 1.75
    // GiB, with room for a single layer per device; two leave 1.25 GiB, which is enough.
    in.tp_strip_bytes.assign(4, {gib(0.5), gib(0.5)});
    const StepResult t = run_step(*tight, in);
    ASSERT_TRUE(t.ok) << t.log;
    EXPECT_EQ(host_experts_of(*tight), (std::vector<bool>{true, true, false, false}));
}

// A second 1 GiB layer never fits in 1.2 GiB, so the packer must move on after every layer.
TEST(Dsv4PlacementStep, EightDevicesOneLayerEach) {
    auto m = small_model(8, false);
    placement_input in = gib_layers(8, std::vector<uint64_t>(8, gib(1.2)));
    // Fixed weights are removed because 0.25 GiB on the first or last device would leave too
    // little room for its layer.
    in.nonlayer_bytes = 0;
    in.token_embd_bytes = 0;
    const StepResult r = run_step(*m, in);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(devices_of(*m), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_NE(r.log.find("0 of 8 layer(s); 8 layer(s) on GPUs"), std::string::npos) << r.log;
}

// Both mismatches are caught by the input check before anything is printed, so no capture is
// needed.
TEST(Dsv4PlacementStep, InputThatDoesNotDescribeTheModelIsRejected) {
    auto m = small_model(4, false);
    placement_input in = gib_layers(3, {gib(8)});
    // Per-layer vectors for three layers do not describe a model of four.
    EXPECT_THROW(vxg_dsv4::plan_placement(*m, in), std::runtime_error);
    in = gib_layers(4, std::vector<uint64_t>(9, gib(8)));
    // Nine devices are more than the step accepts, although each has plenty of free memory.
    EXPECT_THROW(vxg_dsv4::plan_placement(*m, in), std::runtime_error);
}

}  // namespace
}  // namespace vxg_test

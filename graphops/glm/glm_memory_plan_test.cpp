/*
 * Checks the memory planner against figures worked out independently, with free GPU memory given
 * as plain numbers so no device is needed. An input is built in GiB, a second byte model in
 * floating point derives how much room it leaves, and the planner's result, its log line or its
 * refusal text is compared with that. Most free sizes are computed backwards from a wanted number
 * of tokens, so a change to the planner's byte formulas has to be mirrored in the reference here.
 * The later tests do the same for slot planning, which starts from the memory left once the
 * weights are loaded.
 */
#include "glm/glm_memory_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "runtime/core/last_error.h"
#include "testing/capture_output.h"

namespace vxg_glm {
namespace {

// Held as a double so the tables can use fractional sizes such as 1.5 GiB; 2^30 is exact in a
// double, so nothing is lost before the cast back to bytes.
constexpr double G = double(kGiB);

// glm-dsa with every layer an indexer layer: layers of layer_gib GiB, expert_gib of them
// routed experts, kv rows of 64 elements and indexer rows of 32.
memory_plan_input dsa(int n_layer, double layer_gib, double expert_gib, std::vector<double> free_gib) {
    memory_plan_input in;
    in.hp.n_layer = n_layer;
    in.hp.kv_row = 64;
    in.hp.indexer_head_dim = 32;
    in.hp.n_vocab = 1000;
    in.hp.n_embd = 64;
    in.hp.n_head = 8;
    in.is_kda.assign(size_t(n_layer), 0);
    in.has_indexer.assign(size_t(n_layer), 1);
    in.bytes.layer_bytes.assign(size_t(n_layer), uint64_t(layer_gib * G));
    in.bytes.layer_expert_bytes.assign(size_t(n_layer), uint64_t(expert_gib * G));
    in.n_gpu = int(free_gib.size());
    for (double f : free_gib) in.free.push_back(uint64_t(f * G));
    // Without a reserve, free memory equals usable memory, which keeps the arithmetic of the tests
    // direct. The struct's default would take 3 GiB off every GPU.
    in.reserve = 0;
    return in;
}

// The byte model in plain arithmetic.
struct Ref {
    // The last field assumes an indexer on the layer, which holds for inputs made by dsa; per_tok
    // checks has_indexer layer by layer instead.
    double per_tok, fixed, cache_per_layer_tok;
    explicit Ref(const memory_plan_input& in) {
        const double kv = in.hp.kv_row, idx = in.hp.indexer_head_dim * (in.hp.indexer_kpool > 0 ? 2 : 1);
        double row = 0, scores = 0;
        for (int i = 0; i < in.hp.n_layer; ++i) {
            row += 2 * kv + (in.has_indexer[size_t(i)] ? 2 * idx : 0);
            scores += in.has_indexer[size_t(i)] ? 4.0 * in.n_ubatch : 0;
        }
        // With the dsa sizes and 512 as n_ubatch, a layer costs 2*64 + 2*32 = 192 cache bytes and
        // 4*512 = 2048 score bytes per token, so 2240 in total. The slot tests need these two
        // parts separately because only the caches grow with the slot count.
        per_tok = row + scores;
        fixed = 8.0 * in.n_ubatch * (in.hp.n_vocab + 16.0 * in.hp.n_embd);
        cache_per_layer_tok = 2 * (kv + idx);
    }
    // Bytes of the whole model on one GPU with the first h layers' experts on the host.
    double one_gpu(const memory_plan_input& in, int h, int n_ctx) const {
        // Counts weights, cache rows and 1024 bytes per layer. Score and graph memory are left
        // out, so this sum answers whether the layers can be placed, not how long the context may
        // be.
        double b = double(in.bytes.tok_bytes + in.bytes.other_bytes_nonemb);
        for (int i = 0; i < in.hp.n_layer; ++i) {
            b += double(in.bytes.layer_bytes[size_t(i)]) - (i < h ? double(in.bytes.layer_expert_bytes[size_t(i)]) : 0);
            b += cache_per_layer_tok * n_ctx + 1024;
        }
        return b;
    }
};

struct Outcome {
    bool ok;
    memory_plan plan;
    std::string error, log;
};

// Clears the last error first, so a message from an earlier row cannot pass for this one's, and
// copies the text into the result so that later runs leave it unchanged. The log is whatever the
// planner writes to stderr during the call.
Outcome run(const memory_plan_input& in) {
    Outcome o;
    vxg::clear_last_error();
    o.log = vxg_test::capture_output(stderr, [&] { o.ok = plan_memory(in, o.plan); });
    const char* e = VXGgml_GetLastError();
    o.error = e != nullptr ? e : "";
    return o;
}

// The boundary is the shift by 20 bits: 2^44 - 1 MiB is the largest count whose byte value still
// fits in 64 bits. One more, or a number too long to parse, gives the default rather than a
// wrapped value.
TEST(GlmMemoryPlan, TheReserveComesFromTheVariable) {
    struct Row {
        const char* value;
        uint64_t bytes;
    } rows[] = {
        {nullptr, 3 * kGiB},
        {"0", 0},
        {"-1", 3 * kGiB},
        {"512", uint64_t(512) << 20},
        {"17592186044415", ((uint64_t(1) << 44) - 1) << 20},
        {"17592186044416", 3 * kGiB},  // 2^44 MiB is 2^64 bytes
        {"99999999999999999999999", 3 * kGiB},
    };
    for (const Row& r : rows) EXPECT_EQ(vram_reserve_bytes(r.value), r.bytes) << (r.value ? r.value : "(unset)");
}

TEST(GlmMemoryPlan, HostLayersFollowTheReserve) {
    // Ten 2 GiB layers, 1.5 GiB of each in experts, on a GPU with 13 GiB free.
    struct Row {
        // Each host layer takes 1.5 GiB off the 20 GiB of weights. With no reserve, 5 layers leave
        // 12.5 GiB, under 13. With 512 MiB reserved the same 12.5 GiB exactly fills the usable
        // memory, so the few cache bytes on top push the count to 6.
        const char* reserve;
        int n_host;
    } rows[] = {{"0", 5}, {"512", 6}, {"-1", 7}, {nullptr, 7}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reserve ? r.reserve : "(unset)");
        memory_plan_input in = dsa(10, 2.0, 1.5, {13.0});
        in.n_ctx = 1024;
        in.reserve = vram_reserve_bytes(r.reserve);
        const Ref ref(in);
        // Starts one past the last valid count to mean that nothing fits; the loop condition then
        // stops at the first h that does, which makes it the smallest.
        int want = in.hp.n_layer + 1;
        for (int h = 0; h <= in.hp.n_layer && want > in.hp.n_layer; ++h) {
            if (ref.one_gpu(in, h, in.n_ctx) <= double(in.free[0] - in.reserve)) want = h;
        }
        // Checks the reference against the table before the planner runs, so a failure here points
        // at the test's own arithmetic.
        EXPECT_EQ(want, r.n_host);
        const Outcome o = run(in);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.plan.n_host, r.n_host);
        char line[300];
        std::snprintf(line, sizeof line,
                      "[glm] MoE CPU offload: routed experts of layers 0..%d (%.1f GiB) stay in system RAM and run on "
                      "the host (auto: the model does not fit the visible VRAM otherwise)\n",
                      r.n_host - 1, 1.5 * r.n_host);
        EXPECT_EQ(o.log, line);
    }
}

TEST(GlmMemoryPlan, AnExplicitHostCountTooSmallIsRefusedWithTheOneThatFits) {
    memory_plan_input in = dsa(10, 2.0, 1.5, {13.0});
    in.n_ctx = 1024;
    // Three host layers leave 20 - 4.5 = 15.5 GiB against 13 free. The refusal has to name 5, the
    // smallest count that fits, and the 7.5 GiB it moves.
    in.n_cpu_moe = 3;
    const Outcome o = run(in);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error,
              "[glm] not enough VRAM: 20.0 GiB of weights plus this context's KV caches against 13.0 GiB free across "
              "1 device(s). Re-run with --n-cpu-moe 5 (moves the routed experts of the first 5 layer(s), 7.5 GiB, to "
              "system RAM) or --cpu-moe to offload every layer.");
    // One more than needed: an explicit count is kept rather than reduced to 5, and the log must
    // not call it automatic.
    in.n_cpu_moe = 6;
    const Outcome more = run(in);
    ASSERT_TRUE(more.ok);
    EXPECT_EQ(more.plan.n_host, 6);
    EXPECT_EQ(more.log.find("(auto"), std::string::npos);
}

// The eight layers total 8 GiB, so one 16 GiB GPU could hold them all and the even spread has to
// come from balancing. In the last row even 0.5 GiB per layer exceeds both GPUs together, yet the
// plan is still accepted, with all experts on the host.
TEST(GlmMemoryPlan, PlacementSpreadsOrFallsBackToProportion) {
    struct Row {
        const char* what;
        std::vector<double> free_gib;
        int n_cpu_moe;
        std::vector<int> device;
        int n_host;
    } rows[] = {
        {"fits one GPU, spread over two", {16.0, 16.0}, 0, {0, 0, 0, 0, 1, 1, 1, 1}, 0},
        {"three GPUs", {16.0, 16.0, 16.0}, 0, {0, 0, 0, 1, 1, 1, 2, 2}, 0},
        {"nothing fits: in proportion to the bytes", {0.5, 0.5}, -1, {0, 0, 0, 0, 0, 1, 1, 1}, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        memory_plan_input in = dsa(8, 1.0, 0.5, r.free_gib);
        in.n_ctx = 4096;
        in.n_cpu_moe = r.n_cpu_moe;
        in.keep_ctx = true;
        const Outcome o = run(in);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.plan.device, r.device);
        EXPECT_EQ(o.plan.n_host, r.n_host);
    }
    // The greedy placement alone packs the first GPU.
    memory_plan_input in = dsa(8, 1.0, 0.5, {16.0, 16.0});
    // Starts at -1, which is no GPU, so a layer the placement failed to assign would show up in
    // the comparison.
    std::vector<int> packed(8, -1);
    ASSERT_TRUE(fits_devices(in, make_byte_model(in), 4096, 1.0, 0, &packed));
    EXPECT_EQ(packed, std::vector<int>(8, 0));
}

TEST(GlmMemoryPlan, WithoutGpusEveryLayerKeepsItsExpertsOnTheHost) {
    memory_plan_input in = dsa(3, 1.0, 0.5, {});
    const Outcome o = run(in);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.plan.n_host, 3);
    EXPECT_EQ(o.plan.device, std::vector<int>(3, 0));
    EXPECT_EQ(o.log, "");
}

TEST(GlmMemoryPlan, TheContextCapCountsWholeBlocksOf256) {
    // The free size is only a placeholder: the reference never reads it, and its result is needed
    // to compute the real one below.
    memory_plan_input in = dsa(2, 1.0, 0.0, {0});
    // Far more than the room allows, so the cap decides: 70,000 / 256 gives 273 whole blocks, and
    // 273 * 256 = 69,888. With keep_ctx set, the same shortage leaves the request as it is.
    in.n_ctx = 1 << 20;
    in.n_cpu_moe = 0;
    const Ref ref(in);
    // Room for 70,000 tokens past the weights and the graphs.
    in.free[0] = uint64_t(2 * G + ref.fixed + 70000 * ref.per_tok + 100);
    const Outcome o = run(in);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.plan.n_ctx, 69888);
    EXPECT_EQ(o.log, "");
    in.keep_ctx = true;
    const Outcome kept = run(in);
    EXPECT_EQ(kept.plan.n_ctx, 1 << 20);
}

// Tensor parallelism over two GPUs: four 4 GiB layers with 3 GiB of experts each, 1 GiB
// of embedding and 1 GiB of other weights; a rank holds 12 - 1.5 h GiB.
memory_plan_input tp2(double usable_gib_extra, int n_ctx_room, int n_cpu_moe, bool keep_ctx) {
    memory_plan_input in = dsa(4, 4.0, 3.0, {0, 0});
    in.n_rank = 2;
    in.bytes.tok_bytes = kGiB;
    // Includes the embedding's 1 GiB, so it must stay the sum of the two values beside it. A rank
    // replicates 4 GiB of non-expert layer weights plus these 2 GiB, and holds half of the 12 GiB
    // of experts: 6 + 6 = 12 GiB, less 1.5 GiB for each host layer.
    in.bytes.other_bytes = 2 * kGiB;
    in.bytes.other_bytes_nonemb = kGiB;
    in.n_ctx = 65536;
    in.n_cpu_moe = n_cpu_moe;
    in.keep_ctx = keep_ctx;
    const Ref ref(in);
    const uint64_t usable = uint64_t(usable_gib_extra * G + ref.fixed + n_ctx_room * ref.per_tok);
    in.free = {usable + kGiB, usable};  // the smaller one decides
    return in;
}

TEST(GlmMemoryPlan, TensorParallelFitAndItsAdvice) {
    EXPECT_EQ(rank_bytes(tp2(0, 0, 0, false), 0), 12 * kGiB);
    EXPECT_EQ(rank_bytes(tp2(0, 0, 0, false), 4), 6 * kGiB);
    // A 65,536-token context needs about 0.55 GiB of per-token memory, so the 1.5 GiB freed by one
    // host layer covers the first row's shortage. In the third row all experts must leave to reach
    // 6 GiB, and the 1000 tokens of room then round down to 768. The last row fits exactly at 12 -
    // 2 * 1.5 = 9 GiB, so equality has to count as fitting.
    struct Row {
        const char* what;
        double usable_gib;
        int room_tokens, n_cpu_moe;
        bool keep_ctx;
        const char* advice;  // null: accepted
        int n_ctx, n_host;
    } rows[] = {
        {"short of room, context kept", 12.0, 10000, 0, true,
         " Set MAX_CONTEXT to 9984 or less; or re-run with --n-cpu-moe 1 (keeps the routed experts of the first 1 "
         "layer(s) in system RAM)",
         65536, 0},
        {"short of room, context lowered", 12.0, 10000, 0, false, nullptr, 9984, 0},
        {"only every expert on the host helps", 6.0, 1000, 0, false,
         " Re-run with --cpu-moe and MAX_CONTEXT at most 768", 65536, 0},
        {"nothing helps", 5.0, 0, 0, false,
         " Neither a shorter context nor --n-cpu-moe can fix this: with every routed expert in system RAM a rank "
         "still needs 6.0 GiB for the weights every rank replicates. Run without --tp (the layer split stores each "
         "layer on one GPU instead of on every rank), or on GPUs with more memory",
         65536, 0},
        {"automatic host layers", 9.0, 65536, -1, true, nullptr, 65536, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const memory_plan_input in = tp2(r.usable_gib, r.room_tokens, r.n_cpu_moe, r.keep_ctx);
        const Outcome o = run(in);
        const Ref ref(in);
        EXPECT_EQ(o.ok, r.advice == nullptr);
        if (r.advice == nullptr) {
            EXPECT_EQ(o.plan.n_ctx, r.n_ctx);
            EXPECT_EQ(o.plan.n_host, r.n_host);
            continue;
        }
        char want[1200];
        // The message quotes the weights with no host layers, which matches the refused rows
        // because they all ask for 0.
        const double per_rank = double(rank_bytes(in, 0)) / G;
        const double need_ctx = (ref.per_tok * r.n_ctx + ref.fixed) / G;
        std::snprintf(want, sizeof want,
                      "[glm] not enough VRAM for --tp 2: %.1f GiB per rank of weights plus %.1f GiB of KV and graphs "
                      "for a %d-token context, against %.1f GiB usable on the smallest rank.%s.",
                      per_rank, need_ctx, r.n_ctx, double(in.free[1]) / G, r.advice);
        EXPECT_EQ(o.error, want);
    }
    const Outcome automatic = run(tp2(9.0, 65536, -1, true));
    EXPECT_EQ(automatic.log,
              "[glm] MoE CPU offload: this rank's experts for layers 0..1 stay in system RAM (auto: they do not fit "
              "alongside the caches otherwise)\n");
    // Ranks that share a device compute no fit.
    memory_plan_input shared = tp2(0.1, 0, -1, true);
    // Two ranks on one GPU: the roughly 1.1 GiB left is far below a rank's weights, so acceptance
    // with no host layers shows that the fit was skipped.
    shared.n_gpu = 1;
    shared.free.resize(1);
    const Outcome s = run(shared);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.plan.n_host, 0);
}

TEST(GlmMemoryPlan, AppendAdviceCapitalisesTheFirstPiece) {
    std::string t;
    append_advice(t, "set this");
    append_advice(t, "that");
    EXPECT_EQ(t, " Set this; or that");
}

// Values outside 1..256 fall back to 1 instead of being clamped to the nearest bound, so 300 gives
// 1 and not 256.
TEST(GlmSlotPlanning, TheSlotCountComesFromTheVariable) {
    struct Row {
        const char* value;
        int slots;
    } rows[] = {{nullptr, 1}, {"1", 1}, {"4", 4}, {"256", 256}, {"300", 1}, {"0", 1}, {"-3", 1}};
    for (const Row& r : rows) EXPECT_EQ(plan_slot_count(r.value), r.slots) << (r.value ? r.value : "(unset)");
}

// Room is given in tokens and rounded down to blocks of 256: 5000 gives 4864, 3000 gives 2816, and
// 255 gives none, which is a refusal. Room beyond the request leaves the 8192 unchanged and logs
// nothing.
TEST(GlmSlotPlanning, TheContextEverySlotCanHave) {
    // Four layers, two on each GPU; the output and the graphs on the second.
    struct Row {
        const char* what;
        int n_rank;
        const char* slots;
        int room_tokens;  // per slot on the tighter device
        int n_ctx;        // 0: refused
        const char* text;
    } rows[] = {
        {"one slot", 1, nullptr, 5000, 4864,
         "[glm] context 4864 tokens (the GGUF advertises 8192): sized to what is free on each device after the "
         "weights, with the caches and graphs placed where their layers are. Set MAX_CONTEXT to ask for a different "
         "one.\n"},
        {"four slots", 1, "4", 5000, 4864,
         "[glm] context 4864 tokens (the GGUF advertises 8192) per slot: sized to what is free on each device after "
         "the weights, with the caches and graphs placed where their layers are. Set MAX_CONTEXT to ask for a "
         "different one.\n"},
        {"300 slots are one", 1, "300", 5000, 4864, nullptr},
        {"more room than asked", 1, nullptr, 100000, 8192, ""},
        {"no room for 256", 1, nullptr, 255, 0,
         "[glm] not enough VRAM left after the weights for even a 256-token context. Lower VX_GLM_PLAN_SLOTS "
         "(unset), set MAX_CONTEXT explicitly, or add --n-cpu-moe N to move expert weights off the GPUs."},
        {"no room for 256 per slot", 1, "4", 255, 0,
         "[glm] not enough VRAM left after the weights for even a 256-token context per slot. Lower "
         "VX_GLM_PLAN_SLOTS, set MAX_CONTEXT explicitly, or add --n-cpu-moe N to move expert weights off the GPUs."},
        {"tensor parallel", 2, "4", 3000, 2816, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        memory_plan_input in = dsa(4, 1.0, 0.0, {0, 0});
        in.n_rank = r.n_rank;
        in.n_ctx = 8192;
        const int P = plan_slot_count(r.slots);
        const Ref ref(in);
        const std::vector<int> device = {0, 0, 1, 1};
        std::vector<uint64_t> free(2);
        if (r.n_rank >= 2) {
            // Caches are paid once per slot, but the score buffers only once for all slots. With
            // four slots that is 4 * 768 + 8192 = 11,264 bytes per token.
            const double c = P * (ref.per_tok - 4 * 4.0 * in.n_ubatch) + 4 * 4.0 * in.n_ubatch;
            free[0] = uint64_t(ref.fixed + G + r.room_tokens * c);
            free[1] = free[0] + kGiB;
        } else {
            // Two layers per GPU: their cache rows per slot plus their indexer scores.
            const double c = P * 2 * ref.cache_per_layer_tok + 2 * 4.0 * in.n_ubatch;
            // The first GPU has room for 1000 more tokens but nothing set aside for the graphs.
            // Charging them there would cost about 1850 tokens with one slot and give 4096 instead
            // of 4864, so the table also checks which device pays. The GiB added on each GPU must
            // stay out of the budget, as it would otherwise hold some 239,000 more tokens.
            free[0] = uint64_t(G + (r.room_tokens + 1000) * c);
            free[1] = uint64_t(ref.fixed + G + r.room_tokens * c);
        }
        // Passed by reference: it goes in as the requested context and comes back as the planned
        // one.
        int n_ctx = in.n_ctx;
        bool ok = false;
        vxg::clear_last_error();
        const std::string log = vxg_test::capture_output(stderr, [&] { ok = plan_slots(in, device, free, P, n_ctx); });
        EXPECT_EQ(ok, r.n_ctx != 0);
        if (!ok) {
            // A refused row needs a text, because it is compared here without a null check; only
            // accepted rows may leave it null.
            EXPECT_EQ(std::string(VXGgml_GetLastError()), r.text);
            continue;
        }
        EXPECT_EQ(n_ctx, r.n_ctx);
        if (r.text != nullptr) EXPECT_EQ(log, r.text);
    }
}

TEST(GlmSlotPlanning, AKeptContextOrSharedDevicesSkipIt) {
    memory_plan_input in = dsa(4, 1.0, 0.0, {0, 0});
    const std::vector<int> device = {0, 0, 1, 1};
    // With nothing free, planning would have to refuse, so success with an unchanged context
    // proves that it was skipped.
    const std::vector<uint64_t> none = {0, 0};
    for (int pass = 0; pass < 3; ++pass) {
        // A fresh copy for each pass, so exactly one reason to skip is active at a time. Three
        // ranks on two GPUs is the case of shared devices.
        memory_plan_input c = in;
        if (pass == 0) c.keep_ctx = true;
        if (pass == 1) c.n_rank = 3;
        if (pass == 2) c.n_gpu = 0;
        int n_ctx = 8192;
        vxg::clear_last_error();
        EXPECT_TRUE(plan_slots(c, device, none, 1, n_ctx)) << pass;
        EXPECT_EQ(n_ctx, 8192);
    }
}

}  // namespace
}  // namespace vxg_glm

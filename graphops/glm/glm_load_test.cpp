/*
 * Checks the load against small checkpoints that a kit writes to a temporary directory, some of
 * them damaged on purpose. The fixture's stages() runs glm_load_index on the CPU and leaves the
 * load state, the captured stderr and the last error in state_, log_ and err_; the next call
 * replaces them, so a test reads or copies them first. Metadata rows with a reference go further:
 * they load the whole model, run a forward and compare its logits with a computation in double
 * precision. Environment variables and the explicit thread count belong to the process, so they
 * are put back around the tests that change them.
 */
#include "glm/glm_load.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "ggml-cpu.h"
#include "glm/glm_devices.h"
#include "glm/glm_metadata.h"
#include "graphops/control.h"
#include "graphops/glm.h"
#include "runtime/core/gguf_file.h"
#include "runtime/core/gguf_split.h"
#include "runtime/core/last_error.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/glm5next_reference.h"
#include "testing/glm_dsa_reference.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_kit.h"
#include "testing/glm_loaded.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vxg_glm {
namespace {

using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

// No error reads as an empty string, so tests can compare the result with "" as well as with a
// message.
std::string last_error() {
    const char* e = VXGgml_GetLastError();
    return e != nullptr ? e : "";
}

class GlmLoad : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VX_CPU_MOE_THREADS", "2", 1);
        for (const char* v : {"VX_GLM_GRAPH_CACHE", "VX_SPEC_DRAFT", "VX_GLM_TP_OVERSUBSCRIBE", "VX_GLM_TP_SHARD"}) {
            unsetenv(v);
        }
    }
    // This runs even when an ASSERT ended the test early, so these three variables do not stay set
    // for the tests that follow.
    void TearDown() override {
        for (const char* v : {"VX_GLM_GRAPH_CACHE", "VX_SPEC_DRAFT", "VX_GLM_TP_OVERSUBSCRIBE"}) unsetenv(v);
    }

    // Loads up to the layer kinds on the CPU; null after a refusal, whose text stays in err_.
    std::unique_ptr<glm_model> stages(const std::string& path, int tp = 0, bool spec = false) {
        // The last error outlives a load, so it is cleared first; after an accepted load err_ is
        // then empty.
        vxg::clear_last_error();
        load_args a;
        // Only the pointer is kept; path outlives the load call below.
        a.path = path.c_str();
        a.backend = "CPU";
        a.tp = tp;
        a.spec = spec;
        // A fresh state, so that no shards, tensors or tallies of an earlier load mix with this
        // one.
        state_ = load_state{};
        std::unique_ptr<glm_model> m;
        log_ = vxg_test::capture_output(stderr, [&] { m = glm_load_index(a, state_); });
        err_ = last_error();
        return m;
    }
    // Writes every kit to the same m.gguf, so a second call replaces the file of the first. Damage
    // to a kit must be done before the call.
    std::unique_ptr<glm_model> stages(const GlmKit& kit, int tp = 0, bool spec = false) {
        const std::string path = dir_.file("m.gguf");
        EXPECT_TRUE(kit.write(path));
        return stages(path, tp, spec);
    }

    vxg_test::TempDir dir_;
    load_state state_;
    std::string err_, log_;
};

// The text as the last error holds it, without the newline that the refusal is reported with.
constexpr char kInvalid[] = "[glm] missing or invalid glm-dsa metadata";

// The double reference's last logits of a forward and its smallest selection margin.
struct Want {
    std::vector<double> logits;
    double margin;
};
using Reference = std::function<Want(const GlmKit&, const std::vector<int32_t>&)>;

// Makes a reference whose options set can adjust. A row that changes a metadata value gives the
// same value to the options here, so both sides compute with it. set is captured by copy and
// outlives the temporary it was built from.
Reference dsa_reference(const std::function<void(vxg_test::GlmDsaRefOptions&)>& set) {
    return [set](const GlmKit& kit, const std::vector<int32_t>& tokens) {
        vxg_test::GlmDsaRefOptions o;
        set(o);
        vxg_test::GlmDsaRef ref(kit, o);
        // The forward runs before min_margin is asked, since the margin is that of the choices
        // made in it.
        std::vector<double> logits = ref.forward(tokens);
        return Want{std::move(logits), ref.min_margin()};
    };
}

// The same for glm5next, with that model's own options and reference.
Reference g5n_reference(const std::function<void(vxg_test::G5nRefOptions&)>& set) {
    return [set](const GlmKit& kit, const std::vector<int32_t>& tokens) {
        vxg_test::G5nRefOptions o;
        set(o);
        vxg_test::G5nRef ref(kit, o);
        std::vector<double> logits = ref.forward(tokens);
        return Want{std::move(logits), ref.min_margin()};
    };
}

// Each row builds a kit from its spec, applies its damage and loads it. Rows without a reference
// stop after the layer kinds and compare the whole error text; rows with one load the complete
// model and compare logits.
TEST_F(GlmLoad, MetadataRefusals) {
    struct Row {
        const char* what;
        GlmKitSpec spec;
        std::function<void(GlmKit&)> damage;
        const char* error;  // null: accepted
        Reference computes = nullptr;  // accepted, and a forward of three tokens matches it
    };
    const Reference as_made = dsa_reference([](vxg_test::GlmDsaRefOptions&) {});
    GlmKitSpec dsa;
    GlmKitSpec next;
    next.glm5next = true;
    GlmKitSpec dense = dsa;
    // With every trunk layer dense no layer holds experts, which is why the row that uses this
    // spec may set the count of used experts to 0.
    dense.n_dense_lead = dsa.n_layer;
    GlmKitSpec sparse_ctx = dsa;
    // A training context of 0 selects the sparse default for the indexer layers; the row that uses
    // this spec then overrides it with 0, 1, 1, which takes the indexer from layer 0.
    sparse_ctx.n_ctx_train = 0;
    // Complete tiny checkpoints for the rows that compute.
    const GlmKitSpec dsa_graph = vxg_test::glm_dsa_graph_spec(), next_graph = vxg_test::glm5next_graph_spec();
    GlmKitSpec experts_384 = dsa_graph;
    experts_384.n_expert = 384;
    experts_384.n_expert_used = 8;
    // The setters return the damage as a function to be run on the row's own kit. The signed one
    // is for values such as -64 that must arrive as negative numbers, and k.key puts the name
    // under the kit's architecture.
    auto set_i32 = [](const char* key, int32_t v) { return [=](GlmKit& k) { k.gguf().set_i32(k.key(key), v); }; };
    auto set_u32 = [](const char* key, uint32_t v) { return [=](GlmKit& k) { k.gguf().set_u32(k.key(key), v); }; };
    auto set_f32 = [](const char* key, float v) { return [=](GlmKit& k) { k.gguf().set_f32(k.key(key), v); }; };
    const Row rows[] = {
        {"glm-dsa as made", dsa, [](GlmKit&) {}, nullptr},
        {"glm5next as made", next, [](GlmKit&) {}, nullptr},
        {"no rms epsilon", dsa, [](GlmKit& k) { k.gguf().drop_key(k.key("attention.layer_norm_rms_epsilon")); },
         kInvalid},
        {"integer rms epsilon", dsa,
         [](GlmKit& k) { k.gguf().retype_key(k.key("attention.layer_norm_rms_epsilon"), GGUF_TYPE_UINT32); }, kInvalid},
        {"required key as INT64", dsa, [](GlmKit& k) { k.gguf().retype_key(k.key("block_count"), GGUF_TYPE_INT64); },
         kInvalid},
        {"another architecture", next, [](GlmKit& k) { k.gguf().set_str("general.architecture", "glm6"); }, kInvalid},
        {"no trunk layer", dsa, set_u32("nextn_predict_layers", 3), kInvalid},
        {"more layers than tensors", dsa, set_u32("block_count", 100000), kInvalid},
        {"layer count near 2^31", next, set_u32("block_count", 0x7fffffff), kInvalid},
        {"head_k within the rope", dsa, set_u32("attention.key_length_mla", 16), kInvalid},
        {"negative n_embd", dsa, set_i32("embedding_length", -64), kInvalid},
        {"negative rope", dsa, set_i32("rope.dimension_count", -2), kInvalid},
        {"head_v 0", dsa, set_u32("attention.value_length_mla", 0), kInvalid},
        {"negative q rank", dsa, set_i32("attention.q_lora_rank", -1), kInvalid},
        {"kv rank 0", dsa, set_u32("attention.kv_lora_rank", 0), kInvalid},
        {"indexer heads 0", dsa, set_u32("attention.indexer.head_count", 0), kInvalid},
        {"indexer width negative", dsa, set_i32("attention.indexer.key_length", -32), kInvalid},
        {"top-k 0", dsa, set_u32("attention.indexer.top_k", 0), kInvalid},
        {"more experts used than exist", dsa, set_u32("expert_used_count", 5), kInvalid},
        {"no expert used", dsa, set_u32("expert_used_count", 0), kInvalid},
        {"expert rows 0", dsa, set_u32("expert_feed_forward_length", 0), kInvalid},
        {"dense model without experts", dense, set_u32("expert_used_count", 0), nullptr},
        {"8 groups top-4", dsa,
         [](GlmKit& k) {
             // Using 4 of 8 groups is refused, while the next row, which uses all 8, is accepted.
             k.gguf().set_u32(k.key("expert_group_count"), 8);
             k.gguf().set_u32(k.key("expert_group_used_count"), 4);
         },
         "[glm] 8 expert groups (top-4) are not supported"},
        {"8 groups top-8", dsa,
         [](GlmKit& k) {
             k.gguf().set_u32(k.key("expert_group_count"), 8);
             k.gguf().set_u32(k.key("expert_group_used_count"), 8);
         },
         nullptr},
        {"layer 0 without indexer", sparse_ctx,
         [](GlmKit& k) { k.gguf().set_arr_u32("glm-dsa.attention.indexer.types", {0, 1, 1}); },
         "[glm] layer 0 must carry a full DSA indexer"},
        {"split count past five digits", dsa, [](GlmKit& k) { k.gguf().set_u32("split.count", 100000); }, kInvalid},
        {"glm5next three streams", next, set_u32("hyper_connection.count", 3), kInvalid},
        {"glm5next rope", next, set_u32("rope.dimension_count", 8), kInvalid},
        {"glm5next conv kernel 1", next, set_u32("ssm.conv_kernel", 1), kInvalid},
        {"glm5next no kpool", next, [](GlmKit& k) { k.gguf().drop_key(k.key("attention.indexer.kpool")); },
         kInvalid},
        {"glm5next top-k 2048 kpool 3", next,
         [](GlmKit& k) {
             // 2048 is 3 * 682 + 2, so a pool of 3 does not divide the top-k, and the row is
             // refused.
             k.gguf().set_u32(k.key("attention.indexer.top_k"), 2048);
             k.gguf().set_u32(k.key("attention.indexer.kpool"), 3);
         },
         kInvalid},
        {"glm5next top-k 2048 kpool 4", next,
         [](GlmKit& k) {
             // Here 2048 / 4 = 512 leaves no remainder, and the same top-k is accepted.
             k.gguf().set_u32(k.key("attention.indexer.top_k"), 2048);
             k.gguf().set_u32(k.key("attention.indexer.kpool"), 4);
         },
         nullptr},
        {"glm5next float kv heads", next,
         [](GlmKit& k) { k.gguf().set_arr_f32(k.key("attention.head_count_kv"), {0, 2, 0}); }, kInvalid},
        {"glm5next empty kv heads", next, [](GlmKit& k) { k.gguf().set_arr_i32(k.key("attention.head_count_kv"), {}); },
         nullptr},
        {"no token embedding", dsa, [](GlmKit& k) { k.gguf().drop_tensor("token_embd.weight"); },
         "[glm] token_embd.weight missing"},
        // Values past what the graph runs are refused, named, before any size is formed.
        {"NaN rms epsilon", dsa, set_f32("attention.layer_norm_rms_epsilon", NAN),
         "[glm] invalid glm-dsa metadata: glm-dsa.attention.layer_norm_rms_epsilon = nan is outside the values of at "
         "least 0"},
        {"negative rms epsilon", dsa, set_f32("attention.layer_norm_rms_epsilon", -1e-6f),
         "[glm] invalid glm-dsa metadata: glm-dsa.attention.layer_norm_rms_epsilon = -1e-06 is outside the values of "
         "at least 0"},
        {"zero rms epsilon", dsa_graph, set_f32("attention.layer_norm_rms_epsilon", 0.0f), nullptr,
         dsa_reference([](vxg_test::GlmDsaRefOptions& o) { o.rms_eps = 0.0; })},
        {"kv rank at the width limit", dsa, set_u32("attention.kv_lora_rank", 1u << 20), nullptr},
        {"kv rank past the width limit", dsa, set_u32("attention.kv_lora_rank", (1u << 20) + 1),
         "[glm] invalid glm-dsa metadata: glm-dsa.attention.kv_lora_rank = 1048577 is outside 1..1048576"},
        {"kv rank near 2^31", dsa, set_u32("attention.kv_lora_rank", 0x7fffffff),
         "[glm] invalid glm-dsa metadata: glm-dsa.attention.kv_lora_rank = 2147483647 is outside 1..1048576"},
        // Counts take every int32: the catalogue holds the tensors they size to the file's shapes.
        {"expert count near 2^31", dsa, set_u32("expert_count", 0x7fffffff), nullptr},
        {"the experts of the largest checkpoints", experts_384, [](GlmKit&) {}, nullptr, as_made},
        {"heads past 2^16", dsa, set_u32("attention.head_count", 0x10001), nullptr},
        {"head widths past int32", dsa,
         [](GlmKit& k) {
             // Either value alone fits an int32, but their product is 2^32 = 4294967296, which
             // would wrap to 0 in 32 bits. The refusal prints the full product, so it has to be
             // formed in a wider type.
             k.gguf().set_u32(k.key("attention.head_count"), 65536);
             k.gguf().set_u32(k.key("attention.key_length_mla"), 65536);
         },
         "[glm] invalid glm-dsa metadata: glm-dsa.attention.head_count*attention.key_length_mla = 4294967296 is "
         "outside 1..2147483647"},
        {"negative NextN count", dsa, set_i32("nextn_predict_layers", -1),
         "[glm] invalid glm-dsa metadata: glm-dsa.nextn_predict_layers = -1 is outside 0..2147483647"},
        {"odd rope", dsa, set_u32("rope.dimension_count", 15),
         "[glm] invalid glm-dsa metadata: glm-dsa.rope.dimension_count = 15 is outside the even widths up to "
         "attention.indexer.key_length"},
        {"rope wider than the indexer keys", dsa, set_u32("rope.dimension_count", 34),
         "[glm] invalid glm-dsa metadata: glm-dsa.rope.dimension_count = 34 is outside the even widths up to "
         "attention.indexer.key_length"},
        // The rotary base, the scales and the hyper-connection epsilon take any value.
        {"rope base 0", dsa, set_f32("rope.freq_base", 0.0f), nullptr},
        {"rope base of a long-context checkpoint", dsa_graph, set_f32("rope.freq_base", 1e6f), nullptr,
         dsa_reference([](vxg_test::GlmDsaRefOptions& o) { o.rope_base = 1e6; })},
        {"infinite expert scale", dsa, set_f32("expert_weights_scale", INFINITY), nullptr},
        {"glm5next NaN hyper-connection epsilon", next, set_f32("hyper_connection.epsilon", NAN), nullptr},
        {"glm5next sinkhorn near 2^31", next, set_u32("hyper_connection.sinkhorn_iterations", 0x7fffffff), nullptr},
        {"glm5next Sinkhorn iterations of the checkpoints", next_graph,
         set_u32("hyper_connection.sinkhorn_iterations", 20), nullptr,
         g5n_reference([](vxg_test::G5nRefOptions& o) { o.sinkhorn_iters = 20; })},
        {"glm5next Sinkhorn iterations past a thousand", next_graph,
         set_u32("hyper_connection.sinkhorn_iterations", 1001), nullptr,
         g5n_reference([](vxg_test::G5nRefOptions& o) { o.sinkhorn_iters = 1001; })},
        {"glm5next epsilons 0", next_graph,
         [](GlmKit& k) {
             // All three epsilons go to 0 together, the lowest value accepted, and the reference
             // gets the same three zeros.
             for (const char* key : {"attention.layer_norm_rms_epsilon", "attention.layer_norm_epsilon",
                                     "hyper_connection.epsilon"})
                 k.gguf().set_f32(k.key(key), 0.0f);
         },
         nullptr, g5n_reference([](vxg_test::G5nRefOptions& o) { o.rms_eps = o.norm_eps = o.hc_eps = 0.0; })},
        {"glm5next no sinkhorn pass", next, set_u32("hyper_connection.sinkhorn_iterations", 0),
         "[glm] invalid glm5next metadata: glm5next.hyper_connection.sinkhorn_iterations = 0 is outside "
         "1..2147483647"},
        {"glm5next negative norm epsilon", next, set_f32("attention.layer_norm_epsilon", -1.0f),
         "[glm] invalid glm5next metadata: glm5next.attention.layer_norm_epsilon = -1 is outside the values of at "
         "least 0"},
        {"glm5next KDA heads past int32", next, set_u32("kda.head_dim", 0x40000000),
         "[glm] invalid glm5next metadata: glm5next.kda.head_dim = 1073741824 is outside 1..1048576"},
    };
    vxg_test::glm_graph_test_env();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.computes) {
            vxg_test::GlmLoaded loaded(r.spec);
            // The damage goes in before open, so that the loaded model carries it.
            r.damage(loaded.kit);
            loaded.open(dir_.file("c.gguf"));
            if (loaded.handle == nullptr) continue;
            const std::vector<int32_t> tokens = {1, 5, 9};
            const auto logits = vxg_test::glm_forward_calls(loaded.handle, {tokens});  // NaN until written
            // The reference reads the damaged kit too, so both sides work on the same tensors.
            const Want want = r.computes(loaded.kit, tokens);
            // F16 caches and expert inputs (2^-11 a term) through the layers, against double;
            // expert choices must not hinge on rounding for the comparison to hold.
            EXPECT_LT(vxg_test::relative_error(logits[0], want.logits), 2e-3);
            // A row whose margin is too small fails even when its logits agree, because that
            // agreement could be lost to a rounding difference.
            EXPECT_GT(want.margin, 2e-5);
            continue;
        }
        // A new kit for each row, so that one row's damage does not reach the next.
        GlmKit kit(r.spec);
        r.damage(kit);
        std::unique_ptr<glm_model> m = stages(kit);
        if (r.error == nullptr) {
            EXPECT_NE(m, nullptr) << err_;
            // An accepted checkpoint must also leave no error text behind.
            EXPECT_EQ(err_, "");
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(err_, r.error);
        }
    }
}

// Calls read_glm_metadata directly with a tensor count of 100 against a declared layer count of
// 2^31 - 1. The refusal must come before the per-layer flags are allocated.
TEST_F(GlmLoad, ALayerCountBeyondTheTensorsSizesNoFlags) {
    GlmKitSpec next;
    next.glm5next = true;
    GlmKit kit(next);
    kit.gguf().set_u32(kit.key("block_count"), 0x7fffffff);
    const std::string path = dir_.file("m.gguf");
    ASSERT_TRUE(kit.write(path));
    vxg::gguf_file meta(path.c_str());
    ASSERT_TRUE(meta);
    glm_hparams hp;
    vxg_test::capture_output(stderr, [&] { EXPECT_FALSE(read_glm_metadata(meta.gguf(), 100, hp)); });
    // Capacity is checked rather than size, because a vector that was filled and then cleared
    // would have size 0 but keep its memory.
    EXPECT_EQ(hp.layer_has_indexer.capacity(), 0u);
    EXPECT_EQ(hp.layer_is_kda.capacity(), 0u);
}

TEST_F(GlmLoad, VocabularyInt32IdsCanAddress) {
    // The two ends of the accepted range, 1 and 2^31 - 1, and the values just outside it, 0 and
    // 2^31.
    for (const int64_t rows : {int64_t(0), int64_t(1) << 31, int64_t(1), int64_t(INT32_MAX)}) {
        SCOPED_TRACE(rows);
        tensor_index index;
        // An index made by hand is enough: read_vocabulary looks only at this tensor's second
        // dimension.
        index["token_embd.weight"].ne[1] = rows;
        glm_hparams hp;
        vxg::clear_last_error();
        vxg_test::capture_output(stderr, [&] { read_vocabulary(index, hp); });
        const bool ok = rows >= 1 && rows <= INT32_MAX;
        EXPECT_EQ(last_error(), ok ? "" : kInvalid);
        // A refused count leaves n_vocab at its initial 0.
        EXPECT_EQ(hp.n_vocab, ok ? rows : 0);
    }
}

// The file named here does not exist, so an error about the ranks shows that they are checked
// before the file is opened. Only the call without ranks gets as far as the missing file.
TEST_F(GlmLoad, EarlyRefusals) {
    // Before any file is opened.
    EXPECT_EQ(stages(dir_.file("absent.gguf"), 9), nullptr);
    EXPECT_EQ(err_, "[glm] --tp 9 exceeds this executor's maximum of 8 ranks");
    // Four ranks are within the maximum of 8, so this refusal is about the GPUs, of which there
    // are none.
    EXPECT_EQ(stages(dir_.file("absent.gguf"), 4), nullptr);
    EXPECT_EQ(err_,
              "[glm] --tp 4 needs 4 GPUs; only 0 are visible (VX_GLM_TP_OVERSUBSCRIBE=1 packs several ranks onto one "
              "GPU for testing)");
    EXPECT_EQ(stages(dir_.file("absent.gguf")), nullptr);
    EXPECT_EQ(err_, "[glm] failed to open " + dir_.file("absent.gguf"));
    // A pool of more threads than ggml runs, where the pool takes cpu_threads (beside a GPU,
    // no host-expert layers, no override): it gets ggml's largest.
    for (const int threads : {513, INT32_MAX}) {
        // SetUp sets this variable to 2, and it would win over cpu_threads; it is removed for the
        // length of one pass.
        const vxg_test::ScopedEnv no_override{{"VX_CPU_MOE_THREADS", nullptr}};
        glm_model beside_gpu;
        beside_gpu.n_gpu = 1;
        beside_gpu.backends[0] = ggml_backend_cpu_init();  // stands in for the GPU
        // Both 513, one above the limit, and INT32_MAX must come out as 512 in the printed line.
        const std::string err =
            vxg_test::capture_output(stderr, [&] { EXPECT_TRUE(start_cpu_backend(beside_gpu, threads, 0)); });
        EXPECT_NE(err.find("threads=512"), std::string::npos) << threads << ": " << err;
        // The CPU backend takes the place after the GPUs, which is 1 with one GPU.
        EXPECT_NE(beside_gpu.backends[1], nullptr);
    }

    // CPU-only ranks for testing.
    setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
    // 6 is 4 + 2, and the model below ends up with 2: the bit of value 4 is not taken over.
    setenv("VX_GLM_TP_SHARD", "6", 1);
    std::unique_ptr<glm_model> m = stages(GlmKit(), 4);
    ASSERT_NE(m, nullptr) << err_;
    EXPECT_EQ(m->n_rank, 4);
    EXPECT_EQ(m->tp_shard, 2);
    EXPECT_NE(log_.find("[glm] --tp 4 on 0 GPU(s): ranks share devices (testing only, no speedup)"),
              std::string::npos);
    // For rank 3 the result with 2 equals 3 modulo 2, which is 1; with 0, where no remainder
    // exists, it is 0.
    EXPECT_EQ(rank_place(3, 0), 0);
    EXPECT_EQ(rank_place(3, 2), 1);
    unsetenv("VX_GLM_TP_SHARD");
}

// Without a GPU the CPU backend stands at place 0 and is the only one, and the scheduler's list
// holds that same backend rather than a second one.
TEST_F(GlmLoad, TheCpuBackendAndItsPool) {
    std::unique_ptr<glm_model> m = stages(GlmKit());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->n_gpu, 0);
    EXPECT_EQ(m->n_backends, 1);
    EXPECT_EQ(m->n_sched_backends, 1);
    EXPECT_EQ(m->sched_backends[0], m->backends[0]);
    EXPECT_NE(m->sched_bufts[0], nullptr);
    EXPECT_NE(m->cpu_threadpool, nullptr);
    // The load passes no thread count, so the 2 comes from the variable that SetUp sets.
    EXPECT_NE(log_.find("[glm] CPU worker pool: threads=2, persistent=yes"), std::string::npos) << log_;
    // stages() leaves both sizes at 0, so the defaults of glm_load_index apply.
    EXPECT_EQ(m->n_ctx, 8192);
    EXPECT_EQ(m->n_ubatch, 512);
}

// The sources are named from weakest to strongest. cpu_threads counts only beside a GPU and with
// n_cpu_moe at 0, where 0 threads means 16; in the other cases the whole machine is used. An
// explicit count beats that, and a positive number in the variable beats both: 8, 5 and "2" give
// 2. "0" and "x" are passed over, which leaves 8.
TEST(GlmPoolThreads, ArgumentsThenExplicitCountsThenTheVariable) {
    unsetenv("VX_CPU_MOE_THREADS");
    // Read at run time, since the expected value differs from machine to machine.
    const int all = vxg::available_cpu_parallelism();
    struct Row {
        int cpu_threads, n_cpu_moe, n_gpu, explicit_count;
        const char* env;
        int want;
    } rows[] = {
        {8, 0, 1, 0, nullptr, 8},  {0, 0, 1, 0, nullptr, 16}, {8, -1, 1, 0, nullptr, all},
        {8, 3, 1, 0, nullptr, all}, {8, 0, 0, 0, nullptr, all}, {8, 0, 1, 5, nullptr, 5},
        {8, 0, 1, 5, "2", 2},      {8, 0, 1, 0, "0", 8},      {8, 0, 1, 0, "x", 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.want);
        // The explicit count is shared by the whole process, so every row sets it; 0 means that
        // there is none.
        vxg::moe_set_host_thread_count(r.explicit_count);
        if (r.env != nullptr) {
            setenv("VX_CPU_MOE_THREADS", r.env, 1);
        } else {
            unsetenv("VX_CPU_MOE_THREADS");
        }
        EXPECT_EQ(cpu_pool_threads(r.cpu_threads, r.n_cpu_moe, r.n_gpu), r.want);
    }
    // Left at 0 so that later tests do not run with the 5 of a row above.
    vxg::moe_set_host_thread_count(0);
    unsetenv("VX_CPU_MOE_THREADS");
}

TEST(GlmShardNames, TheFirstShardNamesTheSet) {
    using V = std::vector<std::string>;
    // The number in the first shard's name is counted up to the given count, with five digits kept
    // and the rest of the path unchanged.
    EXPECT_EQ(vxg::gguf_split_paths("/m/glm-00001-of-00003.gguf", 3),
              (V{"/m/glm-00001-of-00003.gguf", "/m/glm-00002-of-00003.gguf", "/m/glm-00003-of-00003.gguf"}));
    // The first marker only.
    EXPECT_EQ(vxg::gguf_split_paths("a-00001-of-b-00001-of-2", 2), (V{"a-00001-of-b-00001-of-2", "a-00002-of-b-00001-of-2"}));
    // The name of a later shard is not expanded, even though a count of 3 is given; it comes back
    // alone.
    EXPECT_EQ(vxg::gguf_split_paths("/m/glm-00002-of-00003.gguf", 3), (V{"/m/glm-00002-of-00003.gguf"}));
    EXPECT_EQ(vxg::gguf_split_paths("/m/glm-00001-of-00003.gguf", 1), (V{"/m/glm-00001-of-00003.gguf"}));
    // A name that ends right after "of" comes back unchanged, although the count is 2.
    EXPECT_EQ(vxg::gguf_split_paths("-00001-of", 2), (V{"-00001-of"}));
}

// Writes one kit both as three shards and as a single file. Index and tallies must agree, with
// only the shard numbers differing; the single file's tallies are then checked against the kit's
// own sizes.
TEST_F(GlmLoad, ThreeShardsIndexAsOneFile) {
    GlmKitSpec spec;
    spec.n_nextn = 1;
    GlmKit kit(spec);
    const std::vector<std::string> paths = kit.write_shards(dir_.path(), "glm", 3);
    ASSERT_EQ(paths.size(), 3u);
    ASSERT_NE(stages(paths[0]), nullptr) << err_;
    // Copied, because the next stages() call replaces state_.
    const load_state split = state_;
    ASSERT_NE(stages(kit), nullptr) << err_;
    const load_state one = state_;

    EXPECT_EQ(split.shards, paths);
    ASSERT_EQ(split.index.size(), one.index.size());
    // Collects the shards that tensors were found in; all three must occur, or the comparison
    // would not cover a split set.
    std::set<int> shards_used;
    for (const auto& [name, s] : one.index) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(split.index.count(name));
        const tensor_source& t = split.index.at(name);
        EXPECT_EQ(t.nbytes, s.nbytes);
        EXPECT_EQ(t.type, s.type);
        for (int d = 0; d < 4; ++d) EXPECT_EQ(t.ne[d], s.ne[d]);
        shards_used.insert(t.shard);
    }
    EXPECT_EQ(shards_used.size(), 3u);
    EXPECT_EQ(split.bytes.layer_bytes, one.bytes.layer_bytes);
    EXPECT_EQ(split.bytes.layer_expert_bytes, one.bytes.layer_expert_bytes);
    EXPECT_EQ(split.bytes.other_bytes, one.bytes.other_bytes);
    EXPECT_EQ(split.bytes.nextn_bytes, one.bytes.nextn_bytes);

    // The tallies, from the kit's own sizes.
    const vxg_test::GgufKit& g = kit.gguf();
    auto bytes = [&](const char* name) { return uint64_t(g.find_tensor(name)->bytes.size()); };
    EXPECT_EQ(one.bytes.tok_bytes, bytes("token_embd.weight"));
    EXPECT_EQ(one.bytes.other_bytes, bytes("token_embd.weight") + bytes("output_norm.weight") + bytes("output.weight"));
    // The load ran without speculation, so the NextN block's bytes were not added here, although
    // this kit has such a block.
    EXPECT_EQ(one.bytes.other_bytes_nonemb, bytes("output_norm.weight") + bytes("output.weight"));
    EXPECT_EQ(one.bytes.layer_expert_bytes[1], bytes("blk.1.ffn_up_exps.weight") + bytes("blk.1.ffn_down_exps.weight"));
    // Layer 0 is dense and has no expert tensors.
    EXPECT_EQ(one.bytes.layer_expert_bytes[0], 0u);
    EXPECT_TRUE(one.bytes.has_eh_proj);

    // Opened by a later shard's name, that file alone (without the embedding of shard 1).
    EXPECT_EQ(stages(paths[1]), nullptr);
    EXPECT_EQ(err_, "[glm] token_embd.weight missing");
    // The shard list holds just the opened file; the other two are not searched for.
    EXPECT_EQ(state_.shards, std::vector<std::string>{paths[1]});

    // A set opened by its first shard must be complete: with the third file gone the load is
    // refused and the error names that file.
    std::remove(paths[2].c_str());
    EXPECT_EQ(stages(paths[0]), nullptr);
    EXPECT_EQ(err_, "[glm] failed to open shard " + paths[2]);
}

TEST_F(GlmLoad, AShardCutShortNamesItsLastTensor) {
    GlmKit kit;
    const std::string path = dir_.file("m.gguf");
    ASSERT_TRUE(kit.write(path));
    // The last tensor's header now asks for 1 GiB more than the file holds.
    const int64_t row = 64 * 4;
    // Only the header changes. A row is 64 * 4 = 256 bytes, so 1 GiB is 4194304 rows on top of the
    // 50 that the kit wrote, while the data in the file stays as it was.
    ASSERT_TRUE(vxg_test::set_tensor_dim_in_file(path, "output.weight", 1, 50 + (int64_t(1) << 30) / row));
    EXPECT_EQ(stages(path), nullptr);
    // The file held exactly what its tensors needed before, so the size now required is this one
    // plus 1 GiB.
    const int64_t size = vxg_test::file_size(path);
    char want[512];
    std::snprintf(want, sizeof want,
                  "[glm] %s is incomplete: the file is %lld bytes but its %zu tensors need %lld (1.00 GiB missing; "
                  "output.weight is the last one). Re-download this file.",
                  path.c_str(), (long long)size, kit.gguf().tensors().size(), (long long)(size + (int64_t(1) << 30)));
    EXPECT_EQ(err_, want);
}

// With two trunk layers and one NextN block, the valid block numbers are 0, 1 and, for NextN, 2.
// Names with -1 or 7 must be passed over without writing outside the per-layer vectors.
TEST(GlmTallies, NamesOutsideTheTrunkTallyNothing) {
    glm_hparams hp;
    hp.n_layer = 2;
    hp.n_nextn = 1;
    byte_tallies b;
    // tally_tensor adds into these vectors by layer number, so they are sized to the trunk before
    // the first call.
    b.layer_bytes.assign(2, 0);
    b.layer_expert_bytes.assign(2, 0);
    tally_tensor("blk.-1.attn_q.weight", 10, hp, b);
    tally_tensor("blk.7.attn_q.weight", 20, hp, b);
    tally_tensor("blk.1.ffn_up_exps.weight", 30, hp, b);
    tally_tensor("blk.2.nextn.eh_proj.weight", 40, hp, b);
    tally_tensor("output.weight", 50, hp, b);
    // The 10 and 20 bytes appear nowhere. The 30 expert bytes of layer 1 count both here and in
    // the expert tally, so the second is a part of the first.
    EXPECT_EQ(b.layer_bytes, (std::vector<uint64_t>{0, 30}));
    EXPECT_EQ(b.layer_expert_bytes, (std::vector<uint64_t>{0, 30}));
    // Block 2 equals n_layer, so its 40 bytes go to NextN and not to a trunk layer.
    EXPECT_EQ(b.nextn_bytes, 40u);
    EXPECT_TRUE(b.has_eh_proj);
    EXPECT_EQ(b.other_bytes, 50u);
}

// Checks the default rule first and then the metadata array that overrides it.
TEST_F(GlmLoad, IndexerLayers) {
    for (int i : {0, 1, 2, 3, 5, 6, 9, 10, 14}) {
        SCOPED_TRACE(i);
        // A known training context below 1048576 gives every layer an indexer.
        EXPECT_TRUE(default_layer_has_indexer(i, 4096));
        EXPECT_TRUE(default_layer_has_indexer(i, 1048575));
        // With a context of 0 or of 1048576 and more, the indexer stays on layers 0 to 2 and then
        // on every fourth: 6, 10, 14. Layers 3, 5 and 9 in the list are the ones that lose it.
        const bool sparse = i < 3 || i % 4 == 2;
        EXPECT_EQ(default_layer_has_indexer(i, 0), sparse);
        EXPECT_EQ(default_layer_has_indexer(i, 1048576), sparse);
    }
    struct Row {
        const char* what;
        int n_ctx_train;
        std::function<void(vxg_test::GgufKit&)> types;
        std::vector<uint8_t> want;
    } rows[] = {
        {"all", 4096, [](vxg_test::GgufKit&) {}, {1, 1, 1, 1, 1, 1, 1}},
        {"sparse", 0, [](vxg_test::GgufKit&) {}, {1, 1, 1, 0, 0, 0, 1}},
        {"bool override", 4096,
         [](vxg_test::GgufKit& g) {
             // Built by hand as an array of bools. It holds three flags for seven layers; the four
             // layers after them keep the default, which is 1 for a context of 4096.
             vxg_test::GgufValue v;
             v.type = GGUF_TYPE_ARRAY;
             v.elem = GGUF_TYPE_BOOL;
             v.numbers = {1, 0, 1};
             g.set_value("glm-dsa.attention.indexer.types", v);
         },
         {1, 0, 1, 1, 1, 1, 1}},
        {"int override past the layers", 0,
         [](vxg_test::GgufKit& g) { g.set_arr_i32("glm-dsa.attention.indexer.types", {1, 0, 0, 1, 1, 0, 0, 1, 1}); },
         {1, 0, 0, 1, 1, 0, 0}},
        {"float types ignored", 0,
         [](vxg_test::GgufKit& g) { g.set_arr_f32("glm-dsa.attention.indexer.types", {1, 1, 1, 1}); },
         {1, 1, 1, 0, 0, 0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GlmKitSpec spec;
        spec.n_layer = 7;
        spec.n_ctx_train = r.n_ctx_train;
        GlmKit kit(spec);
        r.types(kit.gguf());
        std::unique_ptr<glm_model> m = stages(kit);
        ASSERT_NE(m, nullptr) << err_;
        EXPECT_EQ(m->hparams.layer_has_indexer, r.want);
        // The layer records must repeat the flags that the metadata gave.
        for (size_t i = 0; i < r.want.size(); ++i) EXPECT_EQ(m->layers[i].has_indexer, r.want[i] != 0);
    }
}

// A layer with 0 key-value heads becomes a KDA layer, so 0, 2, 0 makes layers 0 and 2 KDA. The
// indexer is left to layer 1 alone.
TEST_F(GlmLoad, LayerKinds) {
    GlmKitSpec spec;
    spec.glm5next = true;
    spec.head_count_kv = {0, 2, 0};
    std::unique_ptr<glm_model> m = stages(GlmKit(spec));
    ASSERT_NE(m, nullptr) << err_;
    ASSERT_EQ(m->layers.size(), 3u);
    EXPECT_EQ(m->hparams.layer_is_kda, (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(m->hparams.kda_n_head, m->hparams.n_head);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m->layers[size_t(i)].is_kda, i != 1);
        EXPECT_EQ(m->layers[size_t(i)].has_indexer, i == 1);
        // One dense layer leads, so experts start at layer 1, on KDA layers as well as on the
        // others.
        EXPECT_EQ(m->layers[size_t(i)].is_moe, i >= 1);
    }
    EXPECT_EQ(m->hparams.expert_gating_func, 2);
    EXPECT_EQ(m->hparams.n_vocab, 50);
}

// No row here is a refusal: the model loads in each case, and a block that cannot be served only
// leaves a notice in the log. The second part checks how the draft length and an explicit setting
// share the graph-cache capacity.
TEST_F(GlmLoad, NextnDecisionAndGraphCacheCapacity) {
    struct Row {
        const char* what;
        bool glm5next;
        int n_nextn;
        bool wiring, head;
        int tp;
        const char* notice;  // null: the block is served
    } rows[] = {
        {"served", false, 1, true, true, 0, nullptr},
        {"served without its head on one rank", false, 1, true, false, 0, nullptr},
        {"glm5next", true, 1, true, true, 0, "glm5next NextN/MTP draft heads are not implemented"},
        {"two blocks", false, 2, true, true, 0, "[glm] 2 NextN blocks declared; only 1 is supported"},
        {"no wiring", false, 1, false, true, 0, "NextN block is missing its wiring"},
        {"no head under tp", false, 1, true, false, 2, "column-parallel under --tp 2"},
        {"no block", false, 0, true, true, 0, "declares no NextN block"},
    };
    // The row with two ranks runs on the CPU alone, which is refused without this variable.
    setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GlmKitSpec spec;
        spec.glm5next = r.glm5next;
        spec.n_nextn = r.n_nextn;
        spec.nextn_wiring = r.wiring;
        spec.nextn_head = r.head;
        if (r.n_nextn == 2) spec.n_layer = 2;
        std::unique_ptr<glm_model> m = stages(GlmKit(spec), r.tp, true);
        ASSERT_NE(m, nullptr) << err_;
        EXPECT_EQ(m->has_mtp, r.notice == nullptr);
        if (r.notice == nullptr) {
            // The served block is appended behind the trunk, so its index is n_layer and the
            // records are one more than the trunk layers.
            EXPECT_EQ(m->mtp_layer, m->hparams.n_layer);
            ASSERT_EQ(m->layers.size(), size_t(m->hparams.n_layer) + 1);
            const glm_layer& l = m->layers.back();
            EXPECT_FALSE(l.has_indexer);
            EXPECT_FALSE(l.is_kda);
            // Its index lies past the dense lead, so the draft layer counts as an expert layer.
            EXPECT_TRUE(l.is_moe);
            EXPECT_GT(state_.bytes.nextn_bytes, 0u);
            // VX_SPEC_DRAFT is unset here, and a served block then asks for 26 graphs.
            EXPECT_EQ(m->graph_cache_cap, 26);
        } else {
            EXPECT_NE(log_.find(r.notice), std::string::npos) << log_;
            // Without a served block the index stays at its initial -1, no extra record is made
            // and the capacity keeps its default of 8.
            EXPECT_EQ(m->mtp_layer, -1);
            EXPECT_EQ(m->layers.size(), size_t(m->hparams.n_layer));
            EXPECT_EQ(m->graph_cache_cap, 8);
        }
    }
    unsetenv("VX_GLM_TP_OVERSUBSCRIBE");

    // Capacity for the draft length; an explicit cache size wins.
    struct Cap {
        const char* draft;
        int want;
    } caps[] = {{nullptr, 26}, {"3", 16}, {"1", 12}, {"26", 62}, {"27", 64}, {"64", 64}, {"0", 26}, {"65", 26}};
    // 2 * 26 + 10 is 62, and from 27 on the result is 64. The lengths 0 and 65 lie just outside
    // the range and count as unset.
    for (const Cap& c : caps) EXPECT_EQ(draft_graph_cache_capacity(c.draft), c.want) << (c.draft ? c.draft : "unset");
    GlmKitSpec spec;
    spec.n_nextn = 1;
    setenv("VX_SPEC_DRAFT", "3", 1);
    EXPECT_EQ(stages(GlmKit(spec), 0, true)->graph_cache_cap, 16);
    // VX_SPEC_DRAFT is still 3 and alone would give 16; the explicit 5 wins.
    setenv("VX_GLM_GRAPH_CACHE", "5", 1);
    EXPECT_EQ(stages(GlmKit(spec), 0, true)->graph_cache_cap, 5);
    // 0 is no usable capacity, but the variable is set all the same, so the result is the default
    // 8 and not the 16 of the draft length.
    setenv("VX_GLM_GRAPH_CACHE", "0", 1);
    EXPECT_EQ(stages(GlmKit(spec), 0, true)->graph_cache_cap, 8);
    // Without speculation there is no draft block, so the draft length plays no part.
    EXPECT_EQ(stages(GlmKit(spec), 0, false)->graph_cache_cap, 8);
}

// Goes through the exported function instead of the stages. The checkpoint is complete, so the
// first refusal can only come from the arguments.
TEST_F(GlmLoad, TheExportReportsRefusalsAndExceptions) {
    GlmKitSpec complete;
    complete.complete = true;
    GlmKit kit(complete);
    const std::string path = dir_.file("m.gguf");
    ASSERT_TRUE(kit.write(path));
    // An older error is in place, so the check below shows that the refusal replaces it.
    vxg::set_last_error("stale");
    vxg_test::capture_output(stderr, [&] { EXPECT_EQ(VXGgml_GlmLoadModel(path.c_str(), 0, 0, 0, 0, 0, "CPU", 9, 0, 0), nullptr); });
    EXPECT_EQ(last_error(), "[glm] --tp 9 exceeds this executor's maximum of 8 ranks");
    // A null path is refused like a file that cannot be opened, with (null) printed in the place
    // of the name.
    vxg_test::capture_output(stderr, [&] { EXPECT_EQ(VXGgml_GlmLoadModel(nullptr, 0, 0, 0, 0, 0, "CPU", 0, 0, 0), nullptr); });
    EXPECT_EQ(last_error(), "[glm] failed to open (null)");
}

}  // namespace
}  // namespace vxg_glm

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

struct Files {
    vxg_test::TempDir dir;
    std::string model, drafter;
};

// Every way a load is refused: the model or drafter file as mutated, the arguments and
// the environment, the last error the caller then reads (empty where the load only
// writes its own lines) and a line standard error must hold.
TEST(Dsv4LoadRefusals, EachNamesItsCauseAndReleasesWhatWasBuilt) {
    const std::string failed = "[dsv4] load failed: ";
    const struct {
        const char* what;
        bool v41 = false;
        std::function<void(GgufKit&)> mutate_model;
        std::function<void(GgufKit&)> mutate_drafter;  // null: no drafter
        std::function<void(Files&)> damage;
        int tp_ranks = 0;
        int ubatch = -1;
        std::vector<std::pair<const char*, const char*>> env;
        std::string last_error;
        std::string line;
        bool last_error_is_prefix = false;
        bool loads = false;  // the load succeeds and a two-token forward runs
    } rows[] = {
        {"tp_ranks 1", false, nullptr, nullptr, nullptr, 1, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks 9", false, nullptr, nullptr, nullptr, 9, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks -1", false, nullptr, nullptr, nullptr, -1, -1, {},
         failed + "DeepSeek V4.1 tensor parallelism requires 0 (disabled) or 2..8 ranks", ""},
        {"tp_ranks 2 with V4", false, nullptr, nullptr, nullptr, 2, -1, {},
         failed + "DeepSeek tensor parallelism requires deepseek41 and must equal its selected GPU count (2..8)", ""},
        {"tp_ranks 2 with one V4.1 device", true, nullptr, nullptr, nullptr, 2, -1, {},
         failed + "DeepSeek tensor parallelism requires deepseek41 and must equal its selected GPU count (2..8)", ""},
        {"unreadable file", false, nullptr, nullptr, [](Files& f) { f.model = f.dir.file("absent.gguf"); }, 0, -1, {},
         "[dsv4] failed to open /", "", true},
        {"architecture", false, [](GgufKit& k) { k.set_str("general.architecture", "llama"); }, nullptr, nullptr, 0,
         -1, {}, failed + "DeepSeek executor requires deepseek4 or deepseek41 architecture", ""},
        {"metadata", false, [](GgufKit& k) { k.drop_key("deepseek4.embedding_length"); }, nullptr, nullptr, 0, -1, {},
         "[dsv4] missing/invalid deepseek4 metadata", ""},
        {"token embedding", false, [](GgufKit& k) { k.drop_tensor("token_embd.weight"); }, nullptr, nullptr, 0, -1, {},
         "[dsv4] token_embd missing", ""},
        {"global weight", false, [](GgufKit& k) { k.drop_tensor("output.weight"); }, nullptr, nullptr, 0, -1, {}, "",
         "[dsv4] missing tensor: output.weight\n"},
        {"layer norm", false, [](GgufKit& k) { k.drop_tensor("blk.1.attn_q_a_norm.weight"); }, nullptr, nullptr, 0,
         -1, {}, "[dsv4] layer 1 incomplete", "[dsv4] missing tensor: blk.1.attn_q_a_norm.weight\n"},
        {"token-to-expert ids", false,
         [](GgufKit& k) {
             const vxg_test::GgufTensor t = *k.find_tensor("blk.0.ffn_gate_tid2eid.weight");
             std::vector<double> ids(size_t(t.elements()), 1.0);
             ids[5] = 4.0;  // one past the last expert
             k.drop_tensor(t.name);
             k.add_tensor_values(t.name, GGML_TYPE_I32, {t.ne[0], t.ne[1]}, ids);
         },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 0 token-to-expert table is invalid", ""},
        {"truncated file", false, nullptr, nullptr, [](Files& f) { vxg_test::truncate_file(f.model, 64); }, 0, -1, {},
         "", " is incomplete: the file is "},
        {"drafter file", false, nullptr, [](GgufKit&) {}, [](Files& f) { f.drafter = f.dir.file("absent.gguf"); }, 0,
         -1, {}, "", "[dsv4] failed to open DSpark drafter "},
        {"drafter stage", false, nullptr, [](GgufKit& k) { k.drop_tensor("mtp.0.attn_kv.weight"); }, nullptr, 0, -1,
         {}, "[dsv4] DSpark stage 0 has missing/incompatible tensor dimensions", ""},
        {"drafter block against a fixed ubatch", false, nullptr, [](GgufKit&) {}, nullptr, 0, 4, {},
         failed + "DSpark requires ubatch >= draft block size + 1", ""},
        {"Engram device value", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_DEVICE", "2"}},
         failed + "VX_DSV41_ENGRAM_DEVICE must be 0 or 1 (unset selects automatically)", ""},
        {"Engram device on V4", false, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_DEVICE", "1"}},
         failed + "VX_DSV41_ENGRAM_DEVICE=1 requires DeepSeek V4.1 on GPU devices; this run is not V4.1.", ""},
        {"Engram threads", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_THREADS", "0"}},
         failed + "VX_DSV41_ENGRAM_THREADS must be in [1, 32]", ""},
        {"Engram threads text", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_DSV41_ENGRAM_THREADS", "4x"}},
         failed + "VX_DSV41_ENGRAM_THREADS must be in [1, 32]", ""},
        {"V4.1 topology", true, [](GgufKit& k) { k.drop_tensor("blk.1.attn_compressor_gate.weight"); }, nullptr,
         nullptr, 0, -1, {}, failed + "V4.1 cache-sharing metadata does not match checkpoint tensors", ""},
        // Weights the graphs cannot compute with, and hyper-parameters out of range: refused
        // before any weight is made, naming the tensor or key. The tiny model: E 32, two heads
        // of K 32, F 32, four experts.
        {"valid V4", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true},
        {"valid V4.1 with a drafter", true, nullptr, [](GgufKit&) {}, nullptr, 0, 16, {}, "", "", false, true},
        {"integer matrix", false, [](GgufKit& k) { k.retype_tensor("blk.1.attn_q_b.weight", GGML_TYPE_I32); },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 1 incomplete",
         "[dsv4] tensor blk.1.attn_q_b.weight has type i32 where its use takes F32, F16, BF16 or a quantised type\n"},
        {"double head", false, [](GgufKit& k) { k.retype_tensor("output.weight", GGML_TYPE_F64); }, nullptr, nullptr,
         0, -1, {}, "[dsv4] tensor output.weight has type f64 where its use takes F32, F16, BF16 or a quantised type",
         ""},
        {"I8 routed experts", true, [](GgufKit& k) { k.retype_tensor("blk.2.ffn_down_exps.weight", GGML_TYPE_I8); },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 2 incomplete",
         "[dsv4] tensor blk.2.ffn_down_exps.weight has type i8 where"},
        {"F16 norm", false, [](GgufKit& k) { k.retype_tensor("blk.0.attn_norm.weight", GGML_TYPE_F16); }, nullptr,
         nullptr, 0, -1, {}, "[dsv4] layer 0 incomplete",
         "[dsv4] tensor blk.0.attn_norm.weight has type f16 where its use takes F32\n"},
        {"F16 hyper-connection scale", true,
         [](GgufKit& k) { k.retype_tensor("blk.3.hc_ffn_scale.weight", GGML_TYPE_F16); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] layer 3 incomplete", "[dsv4] tensor blk.3.hc_ffn_scale.weight has type f16 where its use takes F32"},
        {"BF16 router bias", false, [](GgufKit& k) { k.retype_tensor("blk.2.exp_probs_b.bias", GGML_TYPE_BF16); },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 2 incomplete",
         "[dsv4] tensor blk.2.exp_probs_b.bias has type bf16 where its use takes F32"},
        {"V4.1 compressor width", true,
         [](GgufKit& k) { k.reshape_tensor("blk.0.attn_compressor_kv.weight", {16, 32}); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] layer 0 incomplete",
         "[dsv4] tensor blk.0.attn_compressor_kv.weight has shape [16, 32] where the model's sizes give [32, 32]\n"},
        {"expert count", false, [](GgufKit& k) { k.reshape_tensor("blk.1.ffn_up_exps.weight", {32, 32, 3}); },
         nullptr, nullptr, 0, -1, {}, "[dsv4] layer 1 incomplete",
         "[dsv4] tensor blk.1.ffn_up_exps.weight has shape [32, 32, 3] where the model's sizes give [32, 32, 4]\n"},
        {"V4 ratio-4 compressor positions", false,
         [](GgufKit& k) { k.reshape_tensor("blk.1.attn_compressor_ape.weight", {64, 2}); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] layer 1 incomplete",
         "[dsv4] tensor blk.1.attn_compressor_ape.weight has shape [64, 2] where the model's sizes give [64, 4]\n"},
        {"output hyper-connection base", false, [](GgufKit& k) { k.reshape_tensor("output_hc_base.weight", {3}); },
         nullptr, nullptr, 0, -1, {},
         "[dsv4] tensor output_hc_base.weight has shape [3] where the model's sizes give [4]", ""},
        {"drafter stage type", false, nullptr,
         [](GgufKit& k) { k.retype_tensor("mtp.0.attn_q_a.weight", GGML_TYPE_I16); }, nullptr, 0, 16, {},
         "[dsv4] DSpark stage 0 has missing/incompatible tensor dimensions",
         "[dsv4] tensor mtp.0.attn_q_a.weight has type i16 where"},
        {"drafter Markov table type", true, nullptr,
         [](GgufKit& k) { k.retype_tensor("mtp.0.markov_head.markov_w1.weight", GGML_TYPE_I32); }, nullptr, 0, 16,
         {}, "[dsv4] DSpark heads are incomplete", "[dsv4] tensor mtp.0.markov_head.markov_w1.weight has type i32"},
        {"drafter head hyper-connection", false, nullptr,
         [](GgufKit& k) { k.reshape_tensor("mtp.0.hc_head_fn.weight", {128, 3}); }, nullptr, 0, 16, {},
         "[dsv4] DSpark heads are incomplete",
         "[dsv4] tensor mtp.0.hc_head_fn.weight has shape [128, 3] where the model's sizes give [128, 4]\n"},
        {"no shared expert", false, [](GgufKit& k) { k.set_u32("deepseek4.expert_shared_count", 0); }, nullptr,
         nullptr, 0, -1, {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.expert_shared_count is 0, outside [1, 2147483647]\n"},
        {"negative rms epsilon", false, [](GgufKit& k) { k.set_f32("deepseek4.attention.layer_norm_rms_epsilon", -1); },
         nullptr, nullptr, 0, -1, {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.attention.layer_norm_rms_epsilon is -1, not a non-negative number\n"},
        {"NaN rms epsilon", true,
         [](GgufKit& k) { k.set_f32("deepseek41.attention.layer_norm_rms_epsilon", std::nanf("")); }, nullptr,
         nullptr, 0, -1, {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek41.attention.layer_norm_rms_epsilon is nan"},
        // Values at the edges of what the graphs take: each loads and computes.
        {"epsilons 0", true,
         [](GgufKit& k) {
             k.set_f32("deepseek41.attention.layer_norm_rms_epsilon", 0.0f);
             k.set_f32("deepseek41.hyper_connection.epsilon", 0.0f);
         },
         nullptr, nullptr, 0, -1, {}, "", "", false, true},
        {"Sinkhorn iterations of the checkpoints", false,
         [](GgufKit& k) { k.set_u32("deepseek4.hyper_connection.sinkhorn_iterations", 20); }, nullptr, nullptr, 0, -1,
         {}, "", "", false, true},
        {"Sinkhorn iterations past a thousand", true,
         [](GgufKit& k) { k.set_u32("deepseek41.hyper_connection.sinkhorn_iterations", 1001); }, nullptr, nullptr, 0,
         -1, {}, "", "", false, true},
        {"sliding window of the checkpoints", true,
         [](GgufKit& k) { k.set_u32("deepseek41.attention.sliding_window", 128); }, nullptr, nullptr, 0, -1, {}, "",
         "", false, true},
        {"no rotary dimension", false, [](GgufKit& k) { k.set_u32("deepseek4.rope.dimension_count", 0); }, nullptr,
         nullptr, 0, -1, {}, "", "", false, true},
        {"V4.1 with no rotary dimension and a drafter", true,
         [](GgufKit& k) { k.set_u32("deepseek41.rope.dimension_count", 0); }, [](GgufKit&) {}, nullptr, 0, 16, {}, "",
         "", false, true},
        {"indexer top-k 0", false, [](GgufKit& k) { k.set_u32("deepseek4.attention.indexer.top_k", 0); }, nullptr,
         nullptr, 0, -1, {}, "", "", false, true},
        {"V4.1 indexer top-k 0 with a drafter", true,
         [](GgufKit& k) { k.set_u32("deepseek41.attention.indexer.top_k", 0); }, [](GgufKit&) {}, nullptr, 0, 16, {},
         "", "", false, true},
        {"indexer top-k of the checkpoints", true,
         [](GgufKit& k) { k.set_u32("deepseek41.attention.indexer.top_k", 512); }, nullptr, nullptr, 0, -1, {}, "",
         "", false, true},
        {"sliding window 0", false, [](GgufKit& k) { k.set_u32("deepseek4.attention.sliding_window", 0); }, nullptr,
         nullptr, 0, -1, {}, "", "", false, true},
        {"negative sliding window", false,
         [](GgufKit& k) { k.set_u32("deepseek4.attention.sliding_window", 0xFFFFFFFFu); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.attention.sliding_window is -1, outside [0, 2147483647]\n"},
        {"rotary scaling without an original context", false,
         [](GgufKit& k) {
             k.set_f32("deepseek4.rope.scaling.factor", 16.0f);
             k.set_u32("deepseek4.rope.scaling.original_context_length", 0);
         },
         nullptr, nullptr, 0, -1, {}, "", "", false, true},
        {"indexer top-k 0xFFFFFFFF", true,
         [](GgufKit& k) { k.set_u32("deepseek41.attention.indexer.top_k", 0xFFFFFFFFu); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek41.attention.indexer.top_k is -1, outside [0, "},
        {"candidate top-k 0xFFFFFFFF", true,
         [](GgufKit& k) { k.set_u32("deepseek41.attention.indexer.candidate_top_k", 0xFFFFFFFFu); }, nullptr,
         nullptr, 0, -1, {},
         failed + "Missing or invalid DeepSeek V4.1 GGUF metadata: deepseek41.attention.indexer.candidate_top_k", ""},
        // Every layer hashed and the count past them: the drafter's stage still routes by its
        // bias, and both the forward and a draft compute.
        {"hash layers past the layers", false,
         [](GgufKit& k) {
             const vxg_test::GgufTensor t = *k.find_tensor("blk.0.ffn_gate_tid2eid.weight");
             for (const char* name : {"blk.1.ffn_gate_tid2eid.weight", "blk.2.ffn_gate_tid2eid.weight"})
                 k.add_tensor_values(name, GGML_TYPE_I32, {t.ne[0], t.ne[1]}, t.values);
             k.set_u32("deepseek4.hash_layer_count", 4);
         },
         [](GgufKit&) {}, nullptr, 0, 16, {}, "", "", false, true},
        {"short clamp list", false, [](GgufKit& k) { k.set_arr_f32("deepseek4.swiglu_clamp_exp", {7.0f}); }, nullptr,
         nullptr, 0, -1, {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.swiglu_clamp_exp has fewer entries than layers\n"},
    };
    for (const auto& r : rows) {
        vxg_test::ScopedEnv base{{"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                                 {"VX_DSV41_ENGRAM_DEVICE", "0"},
                                 {"VX_DSV41_ENGRAM_WARM", "0"},
                                 {"VX_DSV41_ENGRAM_THREADS", nullptr},
                                 {"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"}};
        std::vector<std::unique_ptr<vxg_test::ScopedEnv>> extra;
        for (const auto& [k, v] : r.env) extra.push_back(std::make_unique<vxg_test::ScopedEnv>(
                                             std::initializer_list<std::pair<const char*, const char*>>{{k, v}}));
        const Dsv4KitConfig c = vxg_test::dsv4_tiny_config(r.v41);
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        if (r.mutate_model) r.mutate_model(kit);
        Files f;
        f.model = f.dir.file("m.gguf");
        ASSERT_TRUE(kit.write(f.model)) << r.what;
        if (r.mutate_drafter) {
            GgufKit d = vxg_test::make_dspark_kit(c);
            r.mutate_drafter(d);
            f.drafter = f.dir.file("d.gguf");
            ASSERT_TRUE(d.write(f.drafter)) << r.what;
        }
        if (r.damage) r.damage(f);
        void* model = nullptr;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            model = VXGgml_Dsv4LoadModel(f.model.c_str(), 0, 64, r.ubatch, 2, f.drafter.c_str(), 0,
                                         vxg_test::dsv4_test_backend_name(), r.tp_ranks);
        });
        if (r.loads) {
            EXPECT_NE(model, nullptr) << r.what << "\n" << err;
            std::vector<float> logits(size_t(c.n_vocab));
            const int32_t tokens[2] = {3, 7};
            if (model) EXPECT_EQ(VXGgml_Dsv4Forward(model, tokens, 2, logits.data()), 0) << r.what;
            for (const float v : logits) ASSERT_TRUE(std::isfinite(v)) << r.what;
            if (model && r.mutate_drafter) {
                std::vector<int32_t> drafted(size_t(c.dspark_block_size));
                std::vector<float> confidence(drafted.size());
                EXPECT_EQ(VXGgml_Dsv4DsparkDraft(model, 9, drafted.data(), confidence.data()), c.dspark_block_size)
                    << r.what;
            }
            VXGgml_Dsv4Free(model);
            continue;
        }
        EXPECT_EQ(model, nullptr) << r.what;
        VXGgml_Dsv4Free(model);
        const std::string last = VXGgml_GetLastError();
        EXPECT_EQ(r.last_error_is_prefix ? last.substr(0, r.last_error.size()) : last, r.last_error)
            << r.what << "\n" << err;
        if (!r.last_error.empty())
            EXPECT_NE(err.find(r.last_error + (r.last_error_is_prefix ? "" : "\n")), std::string::npos) << r.what << err;
        if (!r.line.empty()) EXPECT_NE(err.find(r.line), std::string::npos) << r.what << "\n" << err;
    }
}

}  // namespace

/*
 * Loads small synthetic DeepSeek GGUF models through the C entry points, one table row at a time,
 * and checks how each load ends. For a row, the environment and configuration are settled first,
 * then the kit is built, mutated in memory, written to a temporary directory, perhaps damaged on
 * disk, and loaded with standard error captured. A refused row must give a null handle and the
 * expected last error and output. A row that loads is run and compared with a double-precision
 * reference, unless it only tests the load itself. The kit and configuration behind the file also
 * feed the reference, so both sides compute from the same values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "deepseek/dsv4_model.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/dsv4_reference.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

// The two paths handed to the loader, with the directory that holds them. An empty drafter path
// means a load without a drafter. A row's damage function may point a path at an absent file or
// alter the bytes of a file already written.
struct Files {
    vxg_test::TempDir dir;
    std::string model, drafter;
};

// A forward of four tokens, then (with a drafter) a draft after them, against the double
// reference; the outputs start as NaN and -1, so each must have been written.
void expect_reference_outputs(void* handle, const GgufKit& kit, const GgufKit* drafter, const Dsv4KitConfig& c,
                              const std::string& what) {
    // The C interface hands out an opaque pointer. The reference functions need the loaded record
    // behind it, so the handle must be a non-null one returned by the load.
    const vxg_dsv4::dsv4_model& m = *static_cast<const vxg_dsv4::dsv4_model*>(handle);
    const std::vector<int32_t> tokens = {3, 7, 11, 2};
    const int64_t n = int64_t(tokens.size());
    // Room for a single row of the vocabulary's width: the forward writes one set of logits for
    // the four tokens, and the reference is asked for one entry, {n}, to match.
    std::vector<float> logits(size_t(c.n_vocab), NAN);
    // Must run before the draft below, which continues from the context these four tokens leave in
    // the model.
    EXPECT_EQ(VXGgml_Dsv4Forward(handle, tokens.data(), int(n), logits.data()), 0) << what;
    const std::vector<vxg_test::Vec> want =
        c.v41 ? vxg_test::dsv41_model_ref(kit, c, m, tokens, {n}) : vxg_test::dsv4_model_ref(kit, c, m, tokens, {n});
    // F16 caches through the layers (2^-11 a term), and for V4.1 the FP8 round trip of the
    // keys (2^-4 of one term where an ulp flips it), against double.
    EXPECT_LT(vxg_test::relative_error(logits, want[0]), c.v41 ? 2e-2 : 2e-3) << what;
    // Without a drafter there is nothing to draft with, so the check ends at the logits.
    if (!drafter) return;
    // The draft call fills one token and one confidence per position of the block and returns how
    // many it drafted, which has to be the whole block.
    const int B = c.dspark_block_size;
    std::vector<int32_t> drafted(size_t(B), -1);
    std::vector<float> confidence(size_t(B), NAN);
    // The token that follows the four forwarded ones. The library takes it on top of its cached
    // context, while the reference is given all four tokens and this one, so both draft from the
    // same five-token history.
    const int token = 9;
    EXPECT_EQ(VXGgml_Dsv4DsparkDraft(handle, token, drafted.data(), confidence.data()), B) << what;
    const vxg_test::Dsv4DraftRef ref = vxg_test::dsv4_dspark_draft_ref(kit, *drafter, c, m, tokens, token);
    // Probabilities in [0, 1] through the F16 caches and attention (2^-11 a term), and the
    // V4.1 keys' FP8 round trip as above.
    const double tolerance = c.v41 ? 1e-2 : 2e-3;
    // At each position the confidence is checked before the token, because up to here both chains
    // have followed the same tokens and the confidences are still comparable.
    for (int i = 0; i < B; ++i) {
        EXPECT_NEAR(confidence[size_t(i)], ref.confidence[size_t(i)], tolerance) << what << ", token " << i;
        // A token is compared only when the reference's choice is clear. With a margin of 0.0005
        // the rounding allowed above could swap the two best candidates, so a different token is
        // accepted; with 0.01 it is a failure.
        if (ref.margins[size_t(i)] > 1e-3) EXPECT_EQ(drafted[size_t(i)], ref.tokens[size_t(i)]) << what << ", token " << i;
        // After a differing token, later positions are conditioned on different histories and
        // can't be compared. If position 1 differs on a tiny margin, positions 2 and up are left
        // unchecked.
        if (drafted[size_t(i)] != ref.tokens[size_t(i)]) break;  // the chain follows its own tokens
    }
}

// Every way a load is refused: the model or drafter file as mutated, the arguments and
// the environment, the last error the caller then reads (empty where the load only
// writes its own lines) and a line standard error must hold.
TEST(Dsv4LoadRefusals, EachNamesItsCauseAndReleasesWhatWasBuilt) {
    // Put in front of the expected text in rows whose message carries this prefix. The other rows
    // spell out their message in full, since the comparison is exact either way.
    const std::string failed = "[dsv4] load failed: ";
    // Rows are initialised by position, so the order of these fields is part of the table. A new
    // field belongs at the end with a default value; put in the middle, it would shift the values
    // of the rows.
    const struct {
        const char* what;
        bool v41 = false;
        // Edits the kit in memory before it is written, and leaves the configuration alone.
        // Refusal rows use it to make the file disagree with what the model needs.
        std::function<void(GgufKit&)> mutate_model;
        // An empty function is not the same as null: it asks for a drafter that is written and
        // loaded unchanged.
        std::function<void(GgufKit&)> mutate_drafter;  // null: no drafter
        // Runs after both files are written, so it can do what a kit edit can't: cut a finished
        // file short or name a path that doesn't exist.
        std::function<void(Files&)> damage;
        int tp_ranks = 0;
        // Passed to the load as it stands. Rows that load a drafter successfully use 16, while the
        // row with 4 is refused because the ubatch must hold the draft block and one more token.
        int ubatch = -1;
        // Applied on top of the common environment set in the loop, so a row can override one of
        // those values.
        std::vector<std::pair<const char*, const char*>> env;
        // Compared for every refused row, even when empty: an empty string here requires the last
        // error to be empty too, it does not skip the check.
        std::string last_error;
        // Searched for anywhere in the captured output, so it may be a fragment. Left empty, it is
        // not checked.
        std::string line;
        // For a message that ends in something the table can't know, such as a temporary path:
        // only as many characters as last_error has are compared.
        bool last_error_is_prefix = false;
        bool loads = false;  // the load succeeds; a forward (and a draft) match the double reference
        // Runs before the kit is built, so a changed value reaches the written file and the
        // reference alike. A change made in mutate_model instead would reach the file but not the
        // configuration the reference reads.
        std::function<void(Dsv4KitConfig&)> configure = nullptr;  // what the file and the reference share
        int n_threads = 2;
        // Has an effect only together with loads; a refused row never gets as far as a forward.
        bool forward = true;  // a load that succeeds also forwards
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
        // Thread counts past what ggml pools (its worker array or thread creation fails) load
        // with ggml's largest pool, for the CPU compute backend and the auxiliary pool alike.
        // Nothing is forwarded: 512 threads on a few cores would only measure the machine.
        {"n_threads 513", false, nullptr, nullptr, nullptr, 0, -1, {{"VX_CPU_MOE_THREADS", nullptr}}, "",
         "[dsv4] auxiliary CPU worker pool: threads=512", false, true, nullptr, 513, false},
        {"n_threads INT32_MAX", true, nullptr, nullptr, nullptr, 0, -1, {{"VX_CPU_MOE_THREADS", nullptr}}, "",
         "[dsv4] auxiliary CPU worker pool: threads=512", false, true, nullptr, INT32_MAX, false},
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
             // Taken by value because the tensor is dropped from the kit below, while its name and
             // shape are still needed to add the replacement.
             const vxg_test::GgufTensor t = *k.find_tensor("blk.0.ffn_gate_tid2eid.weight");
             // Every entry is expert 1, which is valid among four experts numbered 0 to 3. The one
             // entry changed next is then the sole reason for the refusal.
             std::vector<double> ids(size_t(t.elements()), 1.0);
             ids[5] = 4.0;  // one past the last expert
             // The old table goes first, so the kit holds the name once when the replacement is
             // added with the same type and shape.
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
        // Values at the edges of what the graphs take: each loads and computes what the
        // double reference does with them (the configuration writes them to the file). Four
        // tokens complete a compressed row on every compressing layer, and stay within the
        // default top-k, so a top-k of 0 hides rows that are otherwise attended.
        {"epsilons 0", true, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.rms_eps = c.hc_eps = 0.0f; }},
        {"Sinkhorn iterations of the checkpoints", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.hc_sinkhorn_iters = 20; }},
        {"Sinkhorn iterations past a thousand", true, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.hc_sinkhorn_iters = 1001; }},
        {"sliding window of the checkpoints", true, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.sliding_window = 128; }},
        {"no rotary dimension", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.n_rot = 0; }},
        {"V4.1 with no rotary dimension and a drafter", true, nullptr, [](GgufKit&) {}, nullptr, 0, 16, {}, "", "",
         false, true, [](Dsv4KitConfig& c) { c.n_rot = 0; }},
        {"indexer top-k 0", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.indexer_top_k = 0; }},
        {"V4.1 indexer top-k 0 with a drafter", true, nullptr, [](GgufKit&) {}, nullptr, 0, 16, {}, "", "", false,
         true, [](Dsv4KitConfig& c) { c.indexer_top_k = 0; }},
        {"indexer top-k of the checkpoints", true, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.indexer_top_k = 512; }},
        {"sliding window 0", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) { c.sliding_window = 0; }},
        {"negative sliding window", false,
         [](GgufKit& k) { k.set_u32("deepseek4.attention.sliding_window", 0xFFFFFFFFu); }, nullptr, nullptr, 0, -1,
         {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.attention.sliding_window is -1, outside [0, 2147483647]\n"},
        {"rotary scaling without an original context", false, nullptr, nullptr, nullptr, 0, -1, {}, "", "", false, true,
         [](Dsv4KitConfig& c) {
             // A scaling factor with no original context length to relate it to. Both values are
             // set in the configuration, so the reference computes with the same pair and the
             // outputs can be compared.
             c.rope_scaling_factor = 16.0f;
             c.n_ctx_orig = 0;
         }},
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
             // Layer 0 already has a token-to-expert table. Its shape and values are copied so
             // that layers 1 and 2 can be given the same valid table, without depending on a
             // pointer into a kit that is being added to.
             const vxg_test::GgufTensor t = *k.find_tensor("blk.0.ffn_gate_tid2eid.weight");
             for (const char* name : {"blk.1.ffn_gate_tid2eid.weight", "blk.2.ffn_gate_tid2eid.weight"})
                 k.add_tensor_values(name, GGML_TYPE_I32, {t.ne[0], t.ne[1]}, t.values);
             // The model's layers are 0 to 2, so a count of 4 also covers index 3. A drafter's
             // stage is stored right after the model's layers, which makes it the one that a plain
             // comparison of index and count would wrongly take for a hashed layer.
             k.set_u32("deepseek4.hash_layer_count", 4);
         },
         [](GgufKit&) {}, nullptr, 0, 16, {}, "", "", false, true},
        {"short clamp list", false, [](GgufKit& k) { k.set_arr_f32("deepseek4.swiglu_clamp_exp", {7.0f}); }, nullptr,
         nullptr, 0, -1, {}, "[dsv4] missing/invalid deepseek4 metadata",
         "[dsv4] deepseek4.swiglu_clamp_exp has fewer entries than layers\n"},
    };
    // Each row starts from a fresh configuration, kit and directory, so a mutation in one row
    // can't reach the next.
    for (const auto& r : rows) {
        // Pins the variables that would otherwise let the caller's shell or the machine decide a
        // row. It has to come before the row's own variables: the row that sets
        // VX_DSV41_ENGRAM_DEVICE to 2 relies on replacing the 0 given here.
        vxg_test::ScopedEnv base{{"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                                 {"VX_DSV41_ENGRAM_DEVICE", "0"},
                                 {"VX_DSV41_ENGRAM_WARM", "0"},
                                 {"VX_DSV41_ENGRAM_THREADS", nullptr},
                                 {"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"}};
        // Held by pointer in a vector so that the settings outlive the loop that makes them and
        // last through the load and the forward. Being declared after base, they are destroyed
        // before it, which undoes the layers in reverse order.
        std::vector<std::unique_ptr<vxg_test::ScopedEnv>> extra;
        for (const auto& [k, v] : r.env) extra.push_back(std::make_unique<vxg_test::ScopedEnv>(
                                             std::initializer_list<std::pair<const char*, const char*>>{{k, v}}));
        // The configuration is complete before any kit is made from it, because the model, the
        // drafter and the reference all read it.
        Dsv4KitConfig c = vxg_test::dsv4_tiny_config(r.v41);
        if (r.configure) r.configure(c);
        GgufKit kit = vxg_test::make_dsv4_kit(c);
        // The mutated kit is the one later given to the reference, so rows that change tensors and
        // still load are compared against the changed tensors.
        if (r.mutate_model) r.mutate_model(kit);
        Files f;
        f.model = f.dir.file("m.gguf");
        // A failed write ends the whole test, as the load result would say nothing about the row.
        ASSERT_TRUE(kit.write(f.model)) << r.what;
        // Built for each row, but written only when the row asks for a drafter. Otherwise
        // f.drafter stays empty and the load gets an empty path.
        GgufKit d = vxg_test::make_dspark_kit(c);
        if (r.mutate_drafter) {
            r.mutate_drafter(d);
            f.drafter = f.dir.file("d.gguf");
            ASSERT_TRUE(d.write(f.drafter)) << r.what;
        }
        // Has to follow both writes; done earlier, a truncation would find no file and a replaced
        // path would be overwritten.
        if (r.damage) r.damage(f);
        void* model = nullptr;
        // Only the load runs under the capture, so the text searched below holds none of the
        // forward's or the test's own output. The handle leaves the lambda through the reference
        // to model.
        const std::string err = vxg_test::capture_output(stderr, [&] {
            // The bare numbers are a device limit of 0, a context of 64 tokens and, after the
            // drafter path, 0 layers of experts kept on the CPU.
            model = VXGgml_Dsv4LoadModel(f.model.c_str(), 0, 64, r.ubatch, r.n_threads, f.drafter.c_str(), 0,
                                         vxg_test::dsv4_test_backend_name(), r.tp_ranks);
        });
        if (r.loads) {
            // Not a fatal check: a row that fails to load is reported with its captured output,
            // the forward is skipped by the null test below, and the remaining rows still run.
            EXPECT_NE(model, nullptr) << r.what << "\n" << err;
            if (!r.line.empty()) EXPECT_NE(err.find(r.line), std::string::npos) << r.what << "\n" << err;
            // The drafter kit exists in every row, so the pointer is passed only if the row really
            // loaded one; otherwise a draft would be asked of a model without a drafter.
            if (model && r.forward) expect_reference_outputs(model, kit, r.mutate_drafter ? &d : nullptr, c, r.what);
            VXGgml_Dsv4Free(model);
            continue;
        }
        EXPECT_EQ(model, nullptr) << r.what;
        // A refused load is expected to return null, so this passes a null handle to the free. If
        // a row loads by mistake, it releases that model before the next row.
        VXGgml_Dsv4Free(model);
        // Read after the free, so the load's message must still be in place at this point. The
        // copy keeps the text for the comparisons that follow.
        const std::string last = VXGgml_GetLastError();
        // With the prefix "[dsv4] failed to open /", 23 characters long, only the first 23 of the
        // message are compared. A shorter message is taken whole and simply doesn't match.
        EXPECT_EQ(r.last_error_is_prefix ? last.substr(0, r.last_error.size()) : last, r.last_error)
            << r.what << "\n" << err;
        // The same message must also have been printed. Adding the newline makes sure the printed
        // line ends where the message does; a prefix has more text after it, so it is searched
        // without one.
        if (!r.last_error.empty())
            EXPECT_NE(err.find(r.last_error + (r.last_error_is_prefix ? "" : "\n")), std::string::npos) << r.what << err;
        if (!r.line.empty()) EXPECT_NE(err.find(r.line), std::string::npos) << r.what << "\n" << err;
    }
}

}  // namespace

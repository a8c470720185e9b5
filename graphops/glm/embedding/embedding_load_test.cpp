/*
 * Checks which GGUF files the encoder loads and the exact message for the ones it refuses. The
 * refusal table starts from a valid kit, changes it in memory, writes it to a temporary directory
 * and passes the path to outcome, which turns the load into a string. Defects the writer cannot
 * produce are patched or cut into the finished file instead. The remaining tests look at the
 * loaded encoder's fields and tensor map, and at how the exported functions treat the last error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "glm/embedding/encoder.h"
#include "graphops.h"
#include "testing/bert_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

const char* load_backend() { return backend_type() == 1 ? "metal" : "cpu"; }

// The text after "Embedding encoder: " of a refused load, or "loaded".
std::string outcome(const char* path, const char* backend = load_backend(), int device = 0, int threads = 1) {
    // Only std::runtime_error is turned into text; another exception type leaves this function and
    // fails the test. The returned encoder is a temporary and is freed before "loaded" is
    // returned.
    try {
        vxg_embeddings::load(path, backend, device, threads);
        return "loaded";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const std::string prefix = "Embedding encoder: ";
        return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "unprefixed: " + text;
    }
}

// One defect: mutate is applied to a valid kit, and expected is the whole message after the
// prefix. The nomic flag selects the architecture of the kit, so tensor and key names in mutate
// must belong to it.
struct Refusal {
    const char* label;
    std::function<void(GgufKit&)> mutate;
    std::string expected;
    bool nomic = false;
};

// The name is captured as a pointer and read only when the row runs, so it must outlive this call;
// the rows pass string literals.
std::function<void(GgufKit&)> retype(const char* name, ggml_type type) {
    return [name, type](GgufKit& k) { k.retype_tensor(name, type); };
}

// A value must first be readable, then in range. A context of 2^31 does not fit a signed 32-bit
// integer and is refused as invalid metadata for that key, while 65537 fits and fails the later
// range check with the general message. With a width of 32, three heads leave a remainder of 2,
// and 32 nomic heads leave one dimension each, which cannot form a pair.
std::vector<Refusal> refusals() {
    const std::string bp = "bert.";
    return {
        {"no architecture", [](GgufKit& k) { k.drop_key("general.architecture"); }, "missing architecture key"},
        {"numeric architecture", [](GgufKit& k) { k.set_u32("general.architecture", 1); }, "missing architecture key"},
        {"other architecture", [](GgufKit& k) { k.set_str("general.architecture", "llama"); },
         "supported encoder architecture is bert or nomic-bert"},
        {"no width", [](GgufKit& k) { k.drop_key("bert.embedding_length"); }, "missing metadata bert.embedding_length"},
        {"no pooling", [](GgufKit& k) { k.drop_key("bert.pooling_type"); }, "missing metadata bert.pooling_type"},
        {"string head count", [](GgufKit& k) { k.set_str("bert.attention.head_count", "2"); },
         "invalid metadata bert.attention.head_count"},
        {"float layer count", [](GgufKit& k) { k.retype_key("bert.block_count", GGUF_TYPE_FLOAT32); },
         "invalid metadata bert.block_count"},
        {"2^31 context", [](GgufKit& k) { k.set_u64("bert.context_length", uint64_t(1) << 31); },
         "invalid metadata bert.context_length"},
        {"negative width", [](GgufKit& k) { k.set_i64("bert.embedding_length", -32); },
         "invalid metadata bert.embedding_length"},
        {"float64 epsilon", [](GgufKit& k) { k.retype_key("bert.attention.layer_norm_epsilon", GGUF_TYPE_FLOAT64); },
         "invalid metadata bert.attention.layer_norm_epsilon"},
        {"no token embeddings", [](GgufKit& k) { k.drop_tensor("token_embd.weight"); },
         "missing or invalid token embeddings"},
        {"pooling 0", [](GgufKit& k) { k.set_u32("bert.pooling_type", 0); }, "invalid encoder metadata or pooling type"},
        {"pooling 4", [](GgufKit& k) { k.set_u32("bert.pooling_type", 4); }, "invalid encoder metadata or pooling type"},
        {"width 16385", [](GgufKit& k) { k.set_u32("bert.embedding_length", 16385); },
         "invalid encoder metadata or pooling type"},
        {"width not divisible by heads", [](GgufKit& k) { k.set_u32("bert.attention.head_count", 3); },
         "invalid encoder metadata or pooling type"},
        {"no layers", [](GgufKit& k) { k.set_u32("bert.block_count", 0); }, "invalid encoder metadata or pooling type"},
        {"129 layers", [](GgufKit& k) { k.set_u32("bert.block_count", 129); },
         "invalid encoder metadata or pooling type"},
        {"context 65537", [](GgufKit& k) { k.set_u32("bert.context_length", 65537); },
         "invalid encoder metadata or pooling type"},
        {"zero epsilon", [](GgufKit& k) { k.set_f32("bert.attention.layer_norm_epsilon", 0.0f); },
         "invalid encoder metadata or pooling type"},
        {"negative epsilon", [](GgufKit& k) { k.set_f32("bert.attention.layer_norm_epsilon", -1e-5f); },
         "invalid encoder metadata or pooling type"},
        {"infinite epsilon",
         [](GgufKit& k) { k.set_f32("bert.attention.layer_norm_epsilon", std::numeric_limits<float>::infinity()); },
         "invalid encoder metadata or pooling type"},
        {"NaN epsilon",
         [](GgufKit& k) { k.set_f32("bert.attention.layer_norm_epsilon", std::numeric_limits<float>::quiet_NaN()); },
         "invalid encoder metadata or pooling type"},
        {"no position table", [](GgufKit& k) { k.drop_tensor("position_embd.weight"); },
         "missing tensor position_embd.weight"},
        {"short position table", [](GgufKit& k) { k.reshape_tensor("position_embd.weight", {32, 8}); },
         "invalid dimensions for position_embd.weight"},
        {"no embedding norm bias", [](GgufKit& k) { k.drop_tensor("token_embd_norm.bias"); },
         "missing tensor token_embd_norm.bias"},
        {"3-D token types", [](GgufKit& k) { k.reshape_tensor("token_types.weight", {32, 2, 2}); },
         "invalid dimensions for token_types.weight"},
        {"wide key matrix", [](GgufKit& k) { k.reshape_tensor("blk.1.attn_k.weight", {32, 64}); },
         "invalid dimensions for blk.1.attn_k.weight"},
        {"no value matrix", [](GgufKit& k) { k.drop_tensor("blk.0.attn_v.weight"); },
         "missing tensor blk.0.attn_v.weight"},
        // The key bias is missing, so the layer stays separate and its biases are checked.
        {"short query bias",
         [](GgufKit& k) {
             k.drop_tensor("blk.0.attn_k.bias");
             // Half of the 32 entries that a query bias needs at this width.
             k.reshape_tensor("blk.0.attn_q.bias", {16});
         },
         "invalid dimensions for blk.0.attn_q.bias"},
        {"short output bias", [](GgufKit& k) { k.reshape_tensor("blk.0.attn_output.bias", {16}); },
         "invalid dimensions for blk.0.attn_output.bias"},
        {"feed-forward wider than the file says", [](GgufKit& k) { k.reshape_tensor("blk.1.ffn_up.weight", {32, 96}); },
         "invalid dimensions for blk.1.ffn_up.weight"},
        {"no down matrix", [](GgufKit& k) { k.drop_tensor("blk.1.ffn_down.weight"); },
         "missing tensor blk.1.ffn_down.weight"},
        {"no output norm", [](GgufKit& k) { k.drop_tensor("blk.1.layer_output_norm.weight"); },
         "missing tensor blk.1.layer_output_norm.weight"},
        {"nomic up of the embedding width",
         [](GgufKit& k) { k.reshape_tensor("blk.0.ffn_up.weight", {32, 32}); },
         "invalid dimensions for blk.0.ffn_up.weight", true},
        {"nomic gate of another width", [](GgufKit& k) { k.reshape_tensor("blk.0.ffn_gate.weight", {32, 48}); },
         "invalid dimensions for blk.0.ffn_gate.weight", true},
        {"nomic without gate", [](GgufKit& k) { k.drop_tensor("blk.1.ffn_gate.weight"); },
         "missing tensor blk.1.ffn_gate.weight", true},
        {"nomic down of another width", [](GgufKit& k) { k.reshape_tensor("blk.1.ffn_down.weight", {32, 32}); },
         "invalid dimensions for blk.1.ffn_down.weight", true},
        // Types the graph's operators have no kernel for: matrices without a product reach
        // a null function, other adds and norms abort.
        {"integer query matrix", retype("blk.0.attn_q.weight", GGML_TYPE_I8), "invalid type for blk.0.attn_q.weight"},
        {"fused int32 attention",
         [](GgufKit& k) {
             // All three matrices get the same type, so the layer is still fused and the message
             // names attn_qkv. The row above changes the query matrix alone; that layer stays
             // separate and the message names attn_q.
             for (const char* m : {"blk.1.attn_q.weight", "blk.1.attn_k.weight", "blk.1.attn_v.weight"}) {
                 k.retype_tensor(m, GGML_TYPE_I32);
             }
         },
         "invalid type for blk.1.attn_qkv.weight"},
        {"double down matrix", retype("blk.1.ffn_down.weight", GGML_TYPE_F64), "invalid type for blk.1.ffn_down.weight"},
        {"nomic int16 gate", retype("blk.0.ffn_gate.weight", GGML_TYPE_I16), "invalid type for blk.0.ffn_gate.weight",
         true},
        {"integer token table", retype("token_embd.weight", GGML_TYPE_I32), "invalid type for token_embd.weight"},
        {"integer token types", retype("token_types.weight", GGML_TYPE_I32), "invalid type for token_types.weight"},
        {"half-precision norm", retype("token_embd_norm.weight", GGML_TYPE_F16),
         "invalid type for token_embd_norm.weight"},
        {"bf16 output bias", retype("blk.0.attn_output.bias", GGML_TYPE_BF16), "invalid type for blk.0.attn_output.bias"},
        {"half-precision layer norm bias", retype("blk.1.layer_output_norm.bias", GGML_TYPE_F16),
         "invalid type for blk.1.layer_output_norm.bias"},
        // ggml rotates whole pairs of a head's dimensions.
        {"nomic heads of one dimension", [](GgufKit& k) { k.set_u32("nomic-bert.attention.head_count", 32); },
         "invalid encoder metadata or pooling type", true},
    };
}

TEST(EmbeddingLoad, EachDefectOfAValidFileIsRefusedWithItsMessage) {
    TempDir dir;
    // Both unchanged kits must load first; otherwise the refusals below could come from the kit
    // and not from the mutation.
    for (const bool nomic : {false, true}) {
        BertKitConfig c;
        c.nomic = nomic;
        const std::string path = dir.file(nomic ? "nomic.gguf" : "bert.gguf");
        ASSERT_TRUE(make_bert_kit(c).write(path));
        EXPECT_EQ(outcome(path.c_str()), "loaded") << bert_arch(c);
    }
    int n = 0;
    for (const Refusal& r : refusals()) {
        BertKitConfig c;
        c.nomic = r.nomic;
        // A fresh kit for each row keeps one defect from carrying over into the next.
        GgufKit kit = make_bert_kit(c);
        r.mutate(kit);
        const std::string path = dir.file("case" + std::to_string(n++) + ".gguf");
        ASSERT_TRUE(kit.write(path)) << r.label;
        // Compared in full: a defect caught by a different check, or by the right check for
        // another tensor, fails here.
        EXPECT_EQ(outcome(path.c_str()), r.expected) << r.label;
    }
}

// ggml's writer cannot write a tensor without rows, so the file is patched; as the last
// tensor of the file it still passes ggml's reader.
TEST(EmbeddingLoad, TablesWithoutRowsAreRefused) {
    TempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        {"token_embd.weight", "missing or invalid token embeddings"},
        {"token_types.weight", "invalid dimensions for token_types.weight"},
    };
    for (const auto& [name, expected] : cases) {
        GgufKit kit = make_bert_kit(BertKitConfig{});
        // Dropping the tensor and adding it again puts it at the end, so no other tensor's offset
        // depends on its size.
        kit.drop_tensor(name);
        // Two rows satisfy the writer; the patch below sets dimension 1, the row count, to zero.
        kit.add_tensor(name, GGML_TYPE_F32, {32, 2});
        const std::string path = dir.file(std::string(name) + ".gguf");
        ASSERT_TRUE(kit.write(path));
        ASSERT_TRUE(set_tensor_dim_in_file(path, name, 1, 0));
        EXPECT_EQ(outcome(path.c_str()), expected) << name;
    }
}

// A header that declares 256 GiB of token embeddings in a file of a few KiB is refused
// as truncated, before any storage is allocated for it.
TEST(EmbeddingLoad, DataBeyondTheFileIsRefusedBeforeAllocation) {
    TempDir dir;
    GgufKit kit = make_bert_kit(BertKitConfig{});
    // Moved to the end because ggml's reader expects each tensor to start where the one before it
    // ends. Enlarging an earlier tensor would be refused by ggml, and the encoder's own size check
    // would not be reached.
    kit.drop_tensor("token_embd.weight");
    kit.add_tensor("token_embd.weight", GGML_TYPE_F32, {32, 24});
    const std::string path = dir.file("huge.gguf");
    ASSERT_TRUE(kit.write(path));
    // A row of 32 floats takes 128 bytes, so 2^31 - 1 rows take 2^38 - 128 bytes, just under 256
    // GiB.
    ASSERT_TRUE(set_tensor_dim_in_file(path, "token_embd.weight", 1, (int64_t(1) << 31) - 1));
    EXPECT_EQ(outcome(path.c_str()), "truncated tensor token_embd.weight");
}

TEST(EmbeddingLoad, PathsFilesAndCutsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("bert.gguf");
    ASSERT_TRUE(make_bert_kit(BertKitConfig{}).write(path));
    // A null path and a negative device share one message; the file is valid in the second call,
    // so only the index can be at fault.
    EXPECT_EQ(outcome(nullptr), "invalid path or device");
    EXPECT_EQ(outcome(path.c_str(), load_backend(), -1), "invalid path or device");
    EXPECT_EQ(outcome(dir.file("absent.gguf").c_str()), "cannot read model GGUF");

    // The last tensor of the file is the last layer's output norm bias: a cut inside its
    // data names it, though earlier tensors in name order were read whole.
    ASSERT_TRUE(truncate_file(path, 4));
    // Four bytes are gone from the end while the header is whole, so ggml still parses the file
    // and the size check has to find the cut.
    EXPECT_EQ(outcome(path.c_str()), "truncated tensor blk.1.layer_output_norm.bias");
    // The second argument is the number of bytes removed, so 16 remain. They end before the key
    // count of the GGUF header, and parsing fails.
    ASSERT_TRUE(truncate_file(path, size_t(file_size(path)) - 16));
    EXPECT_EQ(outcome(path.c_str()), "cannot read model GGUF");
}

TEST(EmbeddingLoad, AMissingEpsilonIsTheDefaultAndClassifierHeadsAreIgnored) {
    TempDir dir;
    BertKitConfig c;
    c.classifier = true;
    GgufKit kit = make_bert_kit(c);
    // Only an absent epsilon takes the default 1e-12; a present zero, infinity or NaN is refused
    // by the rows above.
    kit.drop_key("bert.attention.layer_norm_epsilon");
    // A 3-D classifier tensor matches no shape the encoder uses, so the load passes only if cls
    // tensors are left out of the shape checks.
    kit.reshape_tensor("cls.output.weight", {7, 3, 2});
    const std::string path = dir.file("cls.gguf");
    ASSERT_TRUE(kit.write(path));
    auto e = vxg_embeddings::load(path.c_str(), load_backend(), 0, 1);
    EXPECT_EQ(e->eps, 1e-12f);
    EXPECT_EQ(e->n_vocab, 24);
    EXPECT_EQ(e->pooling, 1);
    EXPECT_FALSE(e->nomic);
    // rfind with position 0 matches only at the start, and a result of 0 would mean the name
    // begins with cls.
    for (const auto& [name, t] : e->tensors) EXPECT_NE(name.rfind("cls", 0), 0u) << name;
}

TEST(EmbeddingLoad, ALayerWithoutAKeyBiasKeepsItsSeparateProjections) {
    TempDir dir;
    GgufKit kit = make_bert_kit(BertKitConfig{});
    // Fusing is decided per layer: without its key bias, layer 0 keeps even its weight matrices
    // apart, while the intact layer 1 is fused.
    kit.drop_tensor("blk.0.attn_k.bias");
    const std::string path = dir.file("bias.gguf");
    ASSERT_TRUE(kit.write(path));
    auto e = vxg_embeddings::load(path.c_str(), load_backend(), 0, 1);
    EXPECT_EQ(e->find("blk.0.attn_qkv.weight"), nullptr);
    for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_k.weight", "blk.0.attn_v.weight", "blk.0.attn_q.bias",
                             "blk.0.attn_v.bias"})
        EXPECT_NE(e->find(name), nullptr) << name;
    ASSERT_NE(e->find("blk.1.attn_qkv.weight"), nullptr);
    ASSERT_NE(e->find("blk.1.attn_qkv.bias"), nullptr);
    // Fusing replaces the separate entries, so a lookup by an old name returns null.
    EXPECT_EQ(e->find("blk.1.attn_q.weight"), nullptr);
    EXPECT_EQ(e->find("blk.1.attn_k.bias"), nullptr);
}

TEST(EmbeddingLoad, TheExportKeepsAnEarlierErrorAfterASuccessfulLoad) {
    TempDir dir;
    const std::string path = dir.file("bert.gguf");
    ASSERT_TRUE(make_bert_kit(BertKitConfig{}).write(path));
    // The refused load returns null and leaves the message that the rest of the test expects to
    // survive.
    EXPECT_EQ(VXGgml_EmbeddingLoad(dir.file("absent.gguf").c_str(), load_backend(), 0, 1), nullptr);
    // Copied into a string, so a later change of the stored message cannot alter both sides of the
    // comparison.
    const std::string refused = VXGgml_GetLastError();
    EXPECT_EQ(refused.rfind("Embedding encoder: cannot read model GGUF", 0), 0u) << refused;

    void* e = VXGgml_EmbeddingLoad(path.c_str(), load_backend(), 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), refused);
    VXGgml_EmbeddingFree(e);
    VXGgml_EmbeddingFree(nullptr);
}

}  // namespace
}  // namespace vxg_test

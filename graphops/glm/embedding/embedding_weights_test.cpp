/*
 * Checks that loaded tensors hold the bytes of the file they came from. The tests write kits, load
 * them and compare the encoder's tensor map with the kit's own bytes, taking the query, key and
 * value of a fused entry together. Contents are compared only for tensors in the encoder's plain
 * buffer, since a repacked tensor may be stored in another layout. The token padding is checked
 * against a second statement of the rule, padding_by_rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "glm/embedding/encoder.h"
#include "testing/bert_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

const char* load_backend() { return backend_type() == 1 ? "metal" : "cpu"; }

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first: without it the unsigned subtraction would wrap for a short name.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The file bytes a map entry must hold: a fused entry's are its query, key and value.
std::vector<uint8_t> file_bytes(const GgufKit& kit, const std::string& name) {
    std::vector<std::string> sources = {name};
    for (const char* part : {"weight", "bias"}) {
        const std::string fused = std::string("attn_qkv.") + part;
        if (!ends_with(name, fused)) continue;
        // For blk.0.attn_qkv.weight the prefix is blk.0., and the sources are its attn_q, attn_k
        // and attn_v weights in that order, the order in which the bytes are joined.
        const std::string p = name.substr(0, name.size() - fused.size());
        sources = {p + "attn_q." + part, p + "attn_k." + part, p + "attn_v." + part};
    }
    std::vector<uint8_t> out;
    for (const std::string& s : sources) {
        const GgufTensor* t = kit.find_tensor(s);
        // A missing source gives an empty vector, which the size or content comparison of the
        // caller then rejects.
        if (!t) return {};
        out.insert(out.end(), t->bytes.begin(), t->bytes.end());
    }
    return out;
}

bool in_plain_buffer(const vxg_embeddings::encoder& e, const ggml_tensor* t) { return t->buffer == e.buffer; }

std::vector<uint8_t> read_back(const ggml_tensor* t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Padding 4 needs at least one repacked tensor and every quantised layer matrix repacked.
int32_t padding_by_rule(const vxg_embeddings::encoder& e) {
    // The flag all starts true and would hold for a model with nothing repacked, which is why any
    // is needed as well.
    bool any = false, all = true;
    for (const auto& [name, t] : e.tensors) {
        const bool layer_matrix = name.rfind("blk.", 0) == 0 && t->ne[1] >= 2;
        const bool placed = !in_plain_buffer(e, t);
        if (placed) {
            EXPECT_TRUE(layer_matrix) << name;
            // A tensor outside the plain buffer must sit in a buffer the encoder has recorded.
            EXPECT_NE(std::find(e.optimised.begin(), e.optimised.end(), t->buffer), e.optimised.end()) << name;
        }
        any = any || placed;
        if (layer_matrix && ggml_is_quantized(t->type) && !placed) all = false;
    }
    return any && all ? 4 : 16;
}

TEST(EmbeddingWeights, ThePlainBufferHoldsTheFileBytes) {
    TempDir dir;
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0}) {
        for (const bool nomic : {false, true}) {
            BertKitConfig c;
            c.matrix_type = type;
            c.nomic = nomic;
            const GgufKit kit = make_bert_kit(c);
            const std::string label = std::string(ggml_type_name(type)) + " " + bert_arch(c);
            const std::string path = dir.file(label + ".gguf");
            ASSERT_TRUE(kit.write(path));
            auto e = vxg_embeddings::load(path.c_str(), load_backend(), 0, 2);
            EXPECT_EQ(e->nomic, nomic);
            EXPECT_EQ(e->n_layer, 2);
            EXPECT_EQ(e->n_ff, 64);
            EXPECT_EQ(e->n_ctx, 16);

            size_t compared = 0;
            for (const auto& [name, t] : e->tensors) {
                const std::vector<uint8_t> expected = file_bytes(kit, name);
                ASSERT_EQ(expected.size(), ggml_nbytes(t)) << label << " " << name;
                if (!in_plain_buffer(*e, t)) continue;
                EXPECT_TRUE(read_back(t) == expected) << label << " " << name;
                ++compared;
            }
            // Repacked tensors are skipped above, so this floor keeps the test from passing with
            // little or nothing compared.
            EXPECT_GE(compared, 6u) << label;
            ASSERT_NE(e->find("blk.0.attn_qkv.weight"), nullptr) << label;
            EXPECT_EQ(e->find("blk.0.attn_qkv.weight")->type, type);
            EXPECT_EQ(e->token_padding, padding_by_rule(*e)) << label;
            if (backend_type() == 1) EXPECT_TRUE(e->optimised.empty()) << label;
        }
    }
}

// Layer tensors the encoder does not know are loaded as they are, whatever their shape.
TEST(EmbeddingWeights, UnknownLayerTensorsOfAnyShapeLoad) {
    TempDir dir;
    BertKitConfig c;
    c.matrix_type = GGML_TYPE_Q4_0;
    GgufKit kit = make_bert_kit(c);
    // These have four and two rows and pass the name and row test, but their third or fourth
    // dimension is above 1, so they are not repacked.
    kit.add_tensor("blk.0.extra.weight", GGML_TYPE_Q4_0, {32, 4, 3});
    kit.add_tensor("blk.1.extra.weight", GGML_TYPE_Q4_0, {32, 2, 1, 2});
    const std::string path = dir.file("extra.gguf");
    ASSERT_TRUE(kit.write(path));
    auto e = vxg_embeddings::load(path.c_str(), load_backend(), 0, 1);
    for (const char* name : {"blk.0.extra.weight", "blk.1.extra.weight"}) {
        ASSERT_NE(e->find(name), nullptr) << name;
        EXPECT_TRUE(in_plain_buffer(*e, e->find(name))) << name;
        EXPECT_TRUE(read_back(e->find(name)) == kit.find_tensor(name)->bytes) << name;
    }
    // Quantised layer tensors left in the plain buffer keep the wider padding.
    EXPECT_EQ(e->token_padding, 16);
    EXPECT_EQ(e->token_padding, padding_by_rule(*e));
}

// The same model with the layers' projections already fused in the file.
GgufKit prefused(const GgufKit& a) {
    GgufKit b;
    for (const auto& [key, value] : a.keys()) b.set_value(key, value);
    for (const GgufTensor& t : a.tensors()) {
        const std::string& n = t.name;
        // Key and value are taken in when the query of the same layer is reached, so they get no
        // entry of their own.
        if (n.find(".attn_k.") != std::string::npos || n.find(".attn_v.") != std::string::npos) continue;
        const size_t q = n.find(".attn_q.");
        if (q == std::string::npos) {
            // A tensor with one row is added again as 1-D, the others as 2-D.
            if (t.ne[1] == 1)
                b.add_tensor_values(n, t.type, {t.ne[0]}, t.values);
            else
                b.add_tensor_values(n, t.type, {t.ne[0], t.ne[1]}, t.values);
            continue;
        }
        // The text .attn_q. has eight characters: for blk.0.attn_q.weight, q is 5, p is blk.0. and
        // part is weight.
        const std::string p = n.substr(0, q + 1), part = n.substr(q + 8);
        std::vector<double> v;
        for (const char* m : {"attn_q.", "attn_k.", "attn_v."}) {
            const GgufTensor* s = a.find_tensor(p + m + part);
            v.insert(v.end(), s->values.begin(), s->values.end());
        }
        // Joining along the rows triples the last dimension: a bias of 32 becomes 96, and a 32 by
        // 32 matrix becomes 32 by 96.
        if (part == "bias")
            b.add_tensor_values(p + "attn_qkv.bias", t.type, {3 * t.ne[0]}, v);
        else
            b.add_tensor_values(p + "attn_qkv.weight", t.type, {t.ne[0], 3 * t.ne[1]}, v);
    }
    return b;
}

TEST(EmbeddingWeights, FusingSeparateProjectionsEqualsAFileFusedBeforehand) {
    TempDir dir;
    BertKitConfig c;
    c.matrix_type = GGML_TYPE_F16;
    const GgufKit separate = make_bert_kit(c);
    const GgufKit fused = prefused(separate);
    // Makes sure the second kit is really fused, or the comparison would be between two equal
    // files.
    ASSERT_NE(fused.find_tensor("blk.1.attn_qkv.bias"), nullptr);
    ASSERT_TRUE(separate.write(dir.file("separate.gguf")));
    ASSERT_TRUE(fused.write(dir.file("fused.gguf")));
    auto a = vxg_embeddings::load(dir.file("separate.gguf").c_str(), load_backend(), 0, 1);
    auto b = vxg_embeddings::load(dir.file("fused.gguf").c_str(), load_backend(), 0, 1);

    ASSERT_EQ(a->tensors.size(), b->tensors.size());
    // Equal sizes let both iterators advance together; the name check stops at the first entry
    // that differs.
    for (auto ia = a->tensors.begin(), ib = b->tensors.begin(); ia != a->tensors.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        const ggml_tensor *ta = ia->second, *tb = ib->second;
        EXPECT_EQ(ta->type, tb->type) << ia->first;
        EXPECT_TRUE(std::equal(ta->ne, ta->ne + 4, tb->ne)) << ia->first;
        // The ggml tensor's own name must match its key, also for an entry made by fusing.
        EXPECT_STREQ(ta->name, ia->first.c_str());
        if (in_plain_buffer(*a, ta) && in_plain_buffer(*b, tb))
            EXPECT_TRUE(read_back(ta) == read_back(tb)) << ia->first;
    }
    for (const char* name : {"blk.0.attn_qkv.weight", "blk.0.attn_qkv.bias", "blk.1.attn_qkv.weight"}) {
        ASSERT_NE(a->find(name), nullptr) << name;
        // Required here so that the byte comparison is not skipped for the fused tensors.
        ASSERT_TRUE(in_plain_buffer(*a, a->find(name))) << name;
        EXPECT_TRUE(read_back(a->find(name)) == file_bytes(separate, name)) << name;
    }
}

}  // namespace
}  // namespace vxg_test

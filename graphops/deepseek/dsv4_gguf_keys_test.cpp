/*
 * Writes one GGUF file with a key for each type of interest, reopens it and runs the readers
 * against matching, mismatching and absent keys. Outputs are preset to marker values, so a reader
 * that reports failure but still writes is caught. Expected results sit in tables that pair a key
 * with what each reader should give.
 */
#include "deepseek/dsv4_gguf_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_open.h"
#include "testing/gguf_kit.h"
#include "testing/temp_dir.h"

namespace vxg_dsv4 {
namespace {

using vxg_test::GgufKit;
using vxg_test::GgufValue;

// A scalar carries its own type as the element type too, and its number list has exactly one
// entry.
GgufValue scalar(gguf_type t, long double v) {
    GgufValue g;
    g.type = g.elem = t;
    g.numbers = {v};
    return g;
}

// The stored type is ARRAY, while the element type is kept apart, as the array readers check both.
GgufValue array(gguf_type elem, std::vector<long double> v) {
    GgufValue g;
    g.type = GGUF_TYPE_ARRAY;
    g.elem = elem;
    g.numbers = std::move(v);
    return g;
}

// One file holding a key of every type the readers meet.
class KeyReaders : public ::testing::Test {
protected:
    void SetUp() override {
        GgufKit kit;
        // The unsigned values lie above the signed maximum of their width, such as 200 against
        // 127, so reading one through the signed accessor would change it.
        kit.set_value("u8", scalar(GGUF_TYPE_UINT8, 200));
        kit.set_value("i8", scalar(GGUF_TYPE_INT8, -5));
        kit.set_value("u16", scalar(GGUF_TYPE_UINT16, 60000));
        kit.set_value("i16", scalar(GGUF_TYPE_INT16, -300));
        kit.set_value("u32", scalar(GGUF_TYPE_UINT32, 4000000000.0L));
        kit.set_value("i32", scalar(GGUF_TYPE_INT32, -70000));
        // This is 2^32 + 7 and the next is -2^32 - 9; keeping the low 32 bits leaves 7 and -9.
        kit.set_value("u64", scalar(GGUF_TYPE_UINT64, 4294967296.0L + 7));
        kit.set_value("i64", scalar(GGUF_TYPE_INT64, -4294967296.0L - 9));
        kit.set_f32("f32", 2.5f);
        kit.set_value("f64", scalar(GGUF_TYPE_FLOAT64, 3.25));
        kit.set_bool("bool", true);
        kit.set_str("str", "deepseek4");
        kit.set_value("a_i16", array(GGUF_TYPE_INT16, {1, -2}));
        kit.set_value("a_i32", array(GGUF_TYPE_INT32, {-1, 2, 3}));
        kit.set_value("a_u32", array(GGUF_TYPE_UINT32, {4000000000.0L, 5}));
        kit.set_value("a_f32", array(GGUF_TYPE_FLOAT32, {0.5, -1.5}));
        kit.set_arr_str("a_str", {"x"});
        // The file must be complete on disk before it is opened. A failed ASSERT in SetUp keeps
        // the test body from running, so g() is not called without a file.
        ASSERT_TRUE(kit.write(dir_.file("keys.gguf")));
        file_ = std::make_unique<gguf_file>(dir_.file("keys.gguf").c_str());
        ASSERT_TRUE(*file_);
    }
    const gguf_context* g() const { return file_->gguf(); }

    // Members are destroyed in reverse order, so the open file goes before the directory that
    // holds it.
    vxg_test::TempDir dir_;
    std::unique_ptr<gguf_file> file_;
};

TEST_F(KeyReaders, IntegerReaderTakesEveryIntegerTypeAndKeepsTheLow32Bits) {
    const struct {
        const char* key;
        bool found;
        int32_t value;
    } rows[] = {
        {"u8", true, 200},        {"i8", true, -5},           {"u16", true, 60000},
        {"i16", true, -300},      {"u32", true, int32_t(4000000000u)},
        {"i32", true, -70000},    {"u64", true, 7},           {"i64", true, -9},
        {"f32", false, 0},        {"f64", false, 0},          {"bool", false, 0},
        {"str", false, 0},        {"a_i32", false, 0},        {"absent", false, 0},
    };
    for (const auto& r : rows) {
        // The marker differs from every value in the table, so an untouched output can be told
        // from a read one.
        int32_t out = 12345;
        EXPECT_EQ(gguf_get_u32_key(g(), r.key, &out), r.found) << r.key;
        EXPECT_EQ(out, r.found ? r.value : 12345) << r.key;
    }
}

TEST_F(KeyReaders, ScalarReadersAcceptOnlyTheirOwnType) {
    // Each key is tried with all three readers, and just the reader named after the key's type may
    // succeed; f64 and u32 must not be converted to a float.
    for (const char* key : {"f32", "f64", "u32", "bool", "str", "absent"}) {
        float f = -7.0f;
        bool b = false;
        std::string s = "kept";
        const std::string k = key;
        EXPECT_EQ(gguf_get_f32_key(g(), key, &f), k == "f32") << key;
        EXPECT_EQ(f, k == "f32" ? 2.5f : -7.0f) << key;
        EXPECT_EQ(gguf_get_bool_key(g(), key, &b), k == "bool") << key;
        EXPECT_EQ(b, k == "bool") << key;
        EXPECT_EQ(gguf_get_str_key(g(), key, &s), k == "str") << key;
        EXPECT_EQ(s, k == "str" ? "deepseek4" : "kept") << key;
    }
}

TEST_F(KeyReaders, ArrayReadersAcceptOnlyTheirElementTypesAndKeepTheOutputOtherwise) {
    // Four elements are more than any expected array has, so a reader that overwrote without
    // shrinking would leave nines behind.
    const std::vector<int32_t> kept_i = {9, 9, 9, 9};
    const std::vector<float> kept_f = {9.0f};
    const struct {
        const char* key;
        std::vector<int32_t> ints;  // empty: absent for the integer reader
        std::vector<float> floats;  // empty: absent for the float reader
    } rows[] = {
        {"a_i16", {}, {}},
        {"a_i32", {-1, 2, 3}, {}},
        {"a_u32", {int32_t(4000000000u), 5}, {}},
        {"a_f32", {}, {0.5f, -1.5f}},
        {"a_str", {}, {}},
        {"u32", {}, {}},
        {"absent", {}, {}},
    };
    for (const auto& r : rows) {
        std::vector<int32_t> i = kept_i;
        std::vector<float> f = kept_f;
        // An empty list in the table stands for a refusal, so this table cannot describe a key
        // that holds an empty array.
        EXPECT_EQ(gguf_get_arr_i32(g(), r.key, i), !r.ints.empty()) << r.key;
        EXPECT_EQ(i, r.ints.empty() ? kept_i : r.ints) << r.key;
        EXPECT_EQ(gguf_get_arr_f32(g(), r.key, f), !r.floats.empty()) << r.key;
        EXPECT_EQ(f, r.floats.empty() ? kept_f : r.floats) << r.key;
    }
}

TEST(ArchKey, JoinsArchitectureAndSuffixWithAPoint) {
    EXPECT_EQ(dsv4_arch_key("deepseek4", "block_count"), "deepseek4.block_count");
    EXPECT_EQ(dsv4_arch_key("deepseek41", "attention.indexer.top_k"), "deepseek41.attention.indexer.top_k");
}

}  // namespace
}  // namespace vxg_dsv4

/*
 * Round-trips GGUF files: a GgufKit is filled in memory, written into a TempDir, and read back
 * through ggml's own reader, so the kit's writer is checked against an independent parser.
 * ReadBack owns the reader's handles, and file_values turns a loaded tensor into doubles that can
 * be compared with the values the kit keeps. The first two tests cover keys and tensor data; the
 * last copies one base kit per block, applies mutators, and checks that the altered file shows the
 * change and otherwise still parses.
 */
#include "testing/gguf_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vxg_test {
namespace {

// A file read back through ggml's reader, tensor data included.
struct ReadBack {
    gguf_context* g = nullptr;
    ggml_context* ctx = nullptr;

    // The first parameter is ggml's no_alloc flag. Without data it is true and no context is
    // requested, so only the metadata is parsed; with data the reader creates ctx and loads the
    // tensors into it. A failed open or parse leaves g null, which the tests check before using
    // it.
    explicit ReadBack(const std::string& path, bool with_data = true) {
        gguf_init_params p{!with_data, with_data ? &ctx : nullptr};
        g = gguf_init_from_file(path.c_str(), p);
    }
    // Either handle may be null: a metadata-only read has no ctx, and a rejected file has no g.
    ~ReadBack() {
        if (ctx) ggml_free(ctx);
        if (g) gguf_free(g);
    }
    // Gives -1 for an absent key, which the drop_key checks rely on. type() passes that index
    // straight on, so call it only for keys known to exist.
    int64_t key(const char* k) const { return gguf_find_key(g, k); }
    gguf_type type(const char* k) const { return gguf_get_kv_type(g, key(k)); }
};

// What the file holds of a tensor, in double.
std::vector<double> file_values(ggml_tensor* t) {
    // I32 goes straight to double, which holds each 32-bit integer exactly; a detour through float
    // would lose integers above 2^24. The other types pass through float, which is also exact when
    // widened. A type needs a to_float conversion in ggml to reach the last branch, so I8 tensors
    // are checked by type and size instead.
    const int64_t n = ggml_nelements(t);
    std::vector<double> out(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_I32) {
        for (int64_t i = 0; i < n; ++i) out[size_t(i)] = static_cast<const int32_t*>(t->data)[i];
        return out;
    }
    std::vector<float> f(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(f.data(), t->data, size_t(n) * 4);
    } else {
        ggml_get_type_traits(t->type)->to_float(t->data, f.data(), n);
    }
    for (int64_t i = 0; i < n; ++i) out[size_t(i)] = f[size_t(i)];
    return out;
}

TEST(GgufKit, KeysOfEveryKindReadBackWithTheirTypesAndValues) {
    TempDir dir;
    GgufKit kit;
    kit.set_u8("k.u8", 200);
    kit.set_u32("k.u32", 4000000000u);
    kit.set_i32("k.i32", -7);
    // Wider than 32 bits on purpose: a writer that truncated to 32 bits would give back 7.
    kit.set_u64("k.u64", (uint64_t(1) << 32) + 7);
    // The top bit is set, so the value exceeds the int64 range and would show a detour through a
    // signed type or a double.
    kit.set_u64("k.big", 0xfedcba9876543210ull);
    kit.set_i64("k.i64", -(int64_t(1) << 40));
    kit.set_f32("k.f32", 0.375f);
    kit.set_bool("k.bool", true);
    kit.set_str("k.str", "deepseek4");
    kit.set_arr_i32("k.ai32", {4, -1, 128});
    kit.set_arr_u32("k.au32", {1, 2});
    kit.set_arr_u64("k.au64", {uint64_t(1) << 40});
    kit.set_arr_f32("k.af32", {1.5f, -2.0f});
    kit.set_arr_str("k.astr", {"a", "bc"});
    kit.set_u32("k.u32", 9);  // replaced in place, not added twice
    ASSERT_TRUE(kit.write(dir.file("keys.gguf")));

    ReadBack r(dir.file("keys.gguf"), false);
    ASSERT_NE(r.g, nullptr);
    // There are fifteen set calls but fourteen keys, because the second k.u32 replaced the first.
    EXPECT_EQ(gguf_get_n_kv(r.g), 14);
    // Indices 0 and 1 show that keys are written in insertion order and that the replaced k.u32
    // kept its place instead of moving to the end.
    EXPECT_EQ(gguf_find_key(r.g, "k.u8"), 0);
    EXPECT_EQ(gguf_find_key(r.g, "k.u32"), 1);
    EXPECT_EQ(gguf_get_val_u8(r.g, r.key("k.u8")), 200);
    EXPECT_EQ(gguf_get_val_u32(r.g, r.key("k.u32")), 9u);
    EXPECT_EQ(gguf_get_val_i32(r.g, r.key("k.i32")), -7);
    EXPECT_EQ(gguf_get_val_u64(r.g, r.key("k.u64")), (uint64_t(1) << 32) + 7);
    EXPECT_EQ(gguf_get_val_u64(r.g, r.key("k.big")), 0xfedcba9876543210ull);
    EXPECT_EQ(gguf_get_val_i64(r.g, r.key("k.i64")), -(int64_t(1) << 40));
    EXPECT_EQ(gguf_get_val_f32(r.g, r.key("k.f32")), 0.375f);
    EXPECT_TRUE(gguf_get_val_bool(r.g, r.key("k.bool")));
    EXPECT_STREQ(gguf_get_val_str(r.g, r.key("k.str")), "deepseek4");

    struct ArrayCase {
        const char* key;
        gguf_type elem;
        size_t n;
    };
    for (const ArrayCase& c : {ArrayCase{"k.ai32", GGUF_TYPE_INT32, 3}, ArrayCase{"k.au32", GGUF_TYPE_UINT32, 2},
                               ArrayCase{"k.au64", GGUF_TYPE_UINT64, 1}, ArrayCase{"k.af32", GGUF_TYPE_FLOAT32, 2},
                               ArrayCase{"k.astr", GGUF_TYPE_STRING, 2}}) {
        // An array key has type ARRAY itself; the element type is stored separately and has its
        // own getter, so both are checked.
        EXPECT_EQ(r.type(c.key), GGUF_TYPE_ARRAY) << c.key;
        EXPECT_EQ(gguf_get_arr_type(r.g, r.key(c.key)), c.elem) << c.key;
        EXPECT_EQ(gguf_get_arr_n(r.g, r.key(c.key)), c.n) << c.key;
    }
    EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(r.g, r.key("k.ai32")))[1], -1);
    EXPECT_EQ(static_cast<const uint64_t*>(gguf_get_arr_data(r.g, r.key("k.au64")))[0], uint64_t(1) << 40);
    EXPECT_EQ(static_cast<const float*>(gguf_get_arr_data(r.g, r.key("k.af32")))[1], -2.0f);
    EXPECT_STREQ(gguf_get_arr_str(r.g, r.key("k.astr"), 1), "bc");
}

TEST(GgufKit, TensorsKeepExactlyTheValuesTheFileHolds) {
    TempDir dir;
    GgufKit kit(7);
    struct Case {
        const char* name;
        ggml_type type;
        double tolerance;  // of the rounding against the drawn values
    };
    const Case cases[] = {{"w.f32", GGML_TYPE_F32, 0},
                          {"w.f16", GGML_TYPE_F16, 1e-3},
                          {"w.bf16", GGML_TYPE_BF16, 4e-3},
                          {"w.q8", GGML_TYPE_Q8_0, 8e-3}};
    // The row length of 64 is two Q8_0 blocks of 32 values, so the same shape suits each of the
    // four types.
    for (const Case& c : cases) kit.add_tensor(c.name, c.type, {64, 3, 2});
    kit.add_tensor_values("ids", GGML_TYPE_I32, {3}, {2, 0, 5});
    ASSERT_TRUE(kit.write(dir.file("t.gguf")));

    // The same seed and name draw the same values, whatever the type.
    GgufKit plain(7);
    // Storing the draw as F32 under the name w.f16 gives the numbers before F16 rounding, for the
    // comparison at the end.
    const GgufTensor& drawn = plain.add_tensor("w.f16", GGML_TYPE_F32, {64, 3, 2});

    ReadBack r(dir.file("t.gguf"));
    ASSERT_NE(r.g, nullptr);
    // Four cases plus ids.
    ASSERT_EQ(gguf_get_n_tensors(r.g), 5);
    for (const Case& c : cases) {
        const GgufTensor* k = kit.find_tensor(c.name);
        ggml_tensor* t = ggml_get_tensor(r.ctx, c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->type, c.type) << c.name;
        EXPECT_EQ(t->ne[0], 64);
        EXPECT_EQ(t->ne[1], 3);
        EXPECT_EQ(t->ne[2], 2);
        // ggml fills unused dimensions with 1.
        EXPECT_EQ(t->ne[3], 1);
        // The sizes must agree before memcmp, or it could read past the shorter buffer. For 64 x 3
        // x 2 that is 1536 bytes as F32 and 408 as Q8_0: 12 blocks of 34 bytes.
        ASSERT_EQ(ggml_nbytes(t), k->bytes.size()) << c.name;
        EXPECT_EQ(std::memcmp(t->data, k->bytes.data(), k->bytes.size()), 0) << c.name;
        // Exact equality holds only because the kit's values are those decoded from the stored
        // bytes, after rounding, and not the original draw.
        EXPECT_EQ(file_values(t), k->values) << c.name;
    }
    // Rounded types stay near the drawn values (F16 keeps "w.f16"'s draw).
    const std::vector<double>& f16 = kit.find_tensor("w.f16")->values;
    // Between 1 and 2 neighbouring F16 numbers lie 2^-10 apart, so rounding moves a value by at
    // most 2^-11, about 0.0005, within the tolerance.
    for (size_t i = 0; i < f16.size(); ++i) ASSERT_NEAR(f16[i], drawn.values[i], 1e-3) << i;
    EXPECT_EQ(file_values(ggml_get_tensor(r.ctx, "ids")), (std::vector<double>{2, 0, 5}));
}

TEST(GgufKit, EachMutatorLeavesItsDefectInTheFile) {
    TempDir dir;
    GgufKit base;
    base.set_u32("m.count", 4);
    base.set_arr_i32("m.list", {1, 2, 3});
    base.set_str("m.name", "x");
    base.add_tensor("a", GGML_TYPE_F32, {8, 2});
    base.add_tensor("b", GGML_TYPE_F32, {8});

    {
        // Each block changes its own copy, so one defect does not leak into the next file.
        GgufKit k = base;
        ASSERT_TRUE(k.drop_key("m.count"));
        // Dropping a key that is already gone reports false.
        EXPECT_FALSE(k.drop_key("m.count"));
        ASSERT_TRUE(k.write(dir.file("drop_key.gguf")));
        ReadBack r(dir.file("drop_key.gguf"), false);
        EXPECT_EQ(r.key("m.count"), -1);
        EXPECT_GE(r.key("m.name"), 0);
    }
    {
        GgufKit k = base;
        ASSERT_TRUE(k.retype_key("m.count", GGUF_TYPE_FLOAT32));
        // For an array the element type changes, not the array type itself, and the elements are
        // converted: 3 is still read as 3, now from 64 bits.
        ASSERT_TRUE(k.retype_key("m.list", GGUF_TYPE_UINT64));
        ASSERT_TRUE(k.retype_key("m.name", GGUF_TYPE_UINT32));
        ASSERT_TRUE(k.write(dir.file("retype.gguf")));
        ReadBack r(dir.file("retype.gguf"), false);
        EXPECT_EQ(r.type("m.count"), GGUF_TYPE_FLOAT32);
        EXPECT_EQ(gguf_get_val_f32(r.g, r.key("m.count")), 4.0f);
        EXPECT_EQ(gguf_get_arr_type(r.g, r.key("m.list")), GGUF_TYPE_UINT64);
        EXPECT_EQ(static_cast<const uint64_t*>(gguf_get_arr_data(r.g, r.key("m.list")))[2], 3u);
        EXPECT_EQ(r.type("m.name"), GGUF_TYPE_UINT32);
    }
    {
        GgufKit k = base;
        ASSERT_TRUE(k.drop_tensor("a"));
        // The shape grows from 8 to 12 elements, so the expected values come from the mutated copy
        // and not from base.
        ASSERT_TRUE(k.reshape_tensor("b", {4, 3}));
        ASSERT_TRUE(k.write(dir.file("tensors.gguf")));
        ReadBack r(dir.file("tensors.gguf"));
        EXPECT_EQ(gguf_find_tensor(r.g, "a"), -1);
        ggml_tensor* b = ggml_get_tensor(r.ctx, "b");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->ne[0], 4);
        EXPECT_EQ(b->ne[1], 3);
        EXPECT_EQ(file_values(b), k.find_tensor("b")->values);
    }
    {
        GgufKit k = base;
        ASSERT_TRUE(k.retype_tensor("a", GGML_TYPE_I8));
        ASSERT_TRUE(k.retype_tensor("b", GGML_TYPE_F16));
        // A Q8_0 row holds 32 values; 8 do not fill one.
        EXPECT_FALSE(k.retype_tensor("a", GGML_TYPE_Q8_0));
        ASSERT_TRUE(k.write(dir.file("retyped.gguf")));
        ReadBack r(dir.file("retyped.gguf"));
        ggml_tensor* a = ggml_get_tensor(r.ctx, "a");
        ggml_tensor* b = ggml_get_tensor(r.ctx, "b");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->type, GGML_TYPE_I8);
        // 8 x 2 elements at one byte each.
        EXPECT_EQ(ggml_nbytes(a), 16u);
        EXPECT_EQ(b->type, GGML_TYPE_F16);
        EXPECT_EQ(file_values(b), k.find_tensor("b")->values);
    }
    {
        ASSERT_TRUE(base.write(dir.file("cut.gguf")));
        const int64_t before = file_size(dir.file("cut.gguf"));
        ASSERT_TRUE(truncate_file(dir.file("cut.gguf"), 5));
        EXPECT_EQ(file_size(dir.file("cut.gguf")), before - 5);
        // The file is now 5 bytes shorter than before, so removing that many bytes is more than it
        // holds and is refused.
        EXPECT_FALSE(truncate_file(dir.file("cut.gguf"), size_t(before)));
        // The header still parses, but the last tensor now ends beyond the file.
        ReadBack r(dir.file("cut.gguf"), false);
        ASSERT_NE(r.g, nullptr);
        // Tensor offsets count from the start of the data section, so the data offset is added to
        // get a position in the file. The last tensor's 8 floats take 32 bytes, a full unit of
        // GGUF's default alignment, so it needs no padding that could absorb the 5-byte cut.
        const int64_t last = gguf_get_n_tensors(r.g) - 1;
        const size_t end =
            gguf_get_data_offset(r.g) + gguf_get_tensor_offset(r.g, last) + gguf_get_tensor_size(r.g, last);
        EXPECT_GT(int64_t(end), file_size(dir.file("cut.gguf")));
        // Loading the data has to read the missing bytes, so the same file that parsed as metadata
        // is rejected here.
        ReadBack with_data(dir.file("cut.gguf"));
        EXPECT_EQ(with_data.g, nullptr);
    }
}

}  // namespace
}  // namespace vxg_test

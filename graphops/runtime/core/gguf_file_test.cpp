// A GGUF file whose tensor shapes ggml's reader lets through but its tensor maker asserts
// on is refused, not aborted; every shape ggml can make still opens.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gguf_file.h"
#include "testing/capture_output.h"
#include "testing/temp_dir.h"

namespace {

// One tensor's header entry in a file of no keys (GGUF version 3), its data all zero.
std::vector<uint8_t> one_tensor_file(const int64_t (&ne)[4], size_t data_bytes) {
    std::vector<uint8_t> out;
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u64 = [&](uint64_t v) { put(&v, 8); };
    put("GGUF", 4);
    u32(3);
    u64(1);  // tensors
    u64(0);  // keys
    u64(1);
    put("t", 1);
    u32(4);
    for (int64_t e : ne) put(&e, 8);
    u32(GGML_TYPE_F32);
    u64(0);                                       // data offset
    out.resize((out.size() + 31) / 32 * 32, 0);  // the default alignment
    out.resize(out.size() + data_bytes, 0);
    return out;
}

TEST(GgufFile, ShapesGgmlCannotMakeAreRefusedBeforeItsTensorsAre) {
    const struct {
        const char* what;
        int64_t ne[4];
        size_t data_bytes;
        bool opens;
    } rows[] = {
        {"a small tensor", {4, 2, 1, 1}, 32, true},
        {"no elements, the other extents small", {1 << 20, 0, 0, 4}, 0, true},
        // ggml's reader multiplies the zero in; its tensor maker passes over it and finds
        // 2^53 x 12032 past int64.
        {"no elements, the other extents past int64", {int64_t(1) << 53, 0, 0, 12032}, 0, false},
    };
    vxg_test::TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = dir.file("t.gguf");
        const std::vector<uint8_t> bytes = one_tensor_file(r.ne, r.data_bytes);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
        bool opened = false;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            vxg::gguf_file file(path.c_str());
            opened = bool(file) && file.ggml() != nullptr;
        });
        EXPECT_EQ(opened, r.opens) << err;
        if (!r.opens) EXPECT_NE(err.find("gguf: tensor 't' of (9007199254740992, 0, 0, 12032) has more elements"),
                                std::string::npos)
            << err;
    }
}

}  // namespace

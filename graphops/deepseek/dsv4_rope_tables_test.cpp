/*
 * Builds the rotary position tables of a tiny model on the host, once per frequency base, and
 * compares them with a double-precision reference. The accepted tables are stored in the record,
 * then pushed into tensors on the one open device and read back. The upload comes last because the
 * read-back is compared with those stored tables.
 */
#include "deepseek/dsv4_rope_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-alloc.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"

namespace vxg_dsv4 {
namespace {

// cos and sin of position x base^(-2i / n_rot), pair by pair.
std::vector<double> reference_table(int n_rot, int n_ctx, double base) {
    std::vector<double> out;
    for (int p = 0; p < n_ctx; ++p) {
        for (int i = 0; i < n_rot / 2; ++i) {
            // With n_rot 4 and base 10000, pair i = 1 has the exponent -0.5 and so the frequency
            // 0.01; position 3 then gives an angle of 0.03. Position 0 gives the pair (1, 0)
            // throughout.
            const double theta = p * std::pow(base, -2.0 * i / n_rot);
            out.push_back(std::cos(theta));
            out.push_back(std::sin(theta));
        }
    }
    return out;
}

TEST(Dsv4RopeTables, HoldCosineAndSinePairsOfEveryPositionAndReachEveryDevice) {
    const vxg_test::Dsv4KitConfig c = vxg_test::dsv4_tiny_config(false);
    const int n_ctx = 48;
    vxg_test::Dsv4RecordBuilder b(c, n_ctx);
    ASSERT_TRUE(b.open_backends({vxg_test::dsv4_test_device()}));
    dsv4_model& m = b.model();
    for (const bool compressed : {false, true}) {
        std::vector<float> table;
        ASSERT_TRUE(dsv4_build_rope_table_host(m, compressed, table));
        const std::vector<double> ref =
            reference_table(m.n_rot, n_ctx, compressed ? m.compress_rope_freq_base : m.rope_freq_base);
        ASSERT_EQ(table.size(), ref.size());
        // F32 angles up to n_ctx radians, each frequency the product of the last: ~1e-6 a value.
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(table[i], ref[i], 2e-5) << compressed << " at " << i;
        (compressed ? m.rope_table_comp : m.rope_table_raw) = table;
    }

    // The context has room for eight tensor headers and, with no_alloc set, for no data, so the
    // tensors have storage only after the buffer allocation below; the upload must come after it.
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    m.cache_ctx[0] = ggml_init(p);
    dsv4_create_rope_tensors(m);
    EXPECT_STREQ(ggml_get_name(m.rope_tab_comp[0]), "rope_tab_comp.0");
    m.cache_buf[0] = ggml_backend_alloc_ctx_tensors(m.cache_ctx[0], m.backends[0]);
    ASSERT_NE(m.cache_buf[0], nullptr);
    dsv4_upload_rope_tables(m);
    std::vector<float> back(m.rope_table_raw.size());
    ggml_backend_tensor_get(m.rope_tab_raw[0], back.data(), 0, back.size() * sizeof(float));
    EXPECT_EQ(back, m.rope_table_raw);
    ggml_backend_tensor_get(m.rope_tab_comp[0], back.data(), 0, back.size() * sizeof(float));
    EXPECT_EQ(back, m.rope_table_comp);
}

}  // namespace
}  // namespace vxg_dsv4

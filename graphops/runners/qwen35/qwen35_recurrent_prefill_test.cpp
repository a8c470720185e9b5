// The recurrent layer over a chunk of tokens against the tiny model's delta-net layer run
// token by token in double, with the states passed in place.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graphops.h"
#include "graphops/qwen35_gdn.h"
#include "runners/qwen35/qwen35_gdn_table.h"
#include "testing/graph_test_util.h"
#include "testing/qwen35_model.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

std::string last() { return VXGgml_GetLastError(); }

// One delta-net layer (Hv = 2 Hk) with its output projection of the given ggml type.
std::vector<Qwen35LayerSpec> delta_layer(int out_type) {
    Qwen35LayerSpec s;
    s.kind = 1;
    s.out_type = out_type;
    return {s};
}

struct Layer {
    Qwen35Model model;
    explicit Layer(int out_type, uint32_t seed = 7) : model(Qwen35Geometry{}, delta_layer(out_type), seed) {}

    // Overrides: a shape or pointer of the record, for the refusal table.
    int prefill(std::vector<float>& hidden, int n, int hk_override = 0, int64_t qkv_bytes_delta = 0,
                const float* conv_out = nullptr, const void* out_weight = nullptr) {
        const Qwen35Geometry& g = model.geometry();
        const VXGgmlQwen35LayerDesc& d = model.records()[0];
        auto sh = [](const VXGgmlQwen35Shape& s) { return s; };
        const VXGgmlQwen35Shape q = sh(d.ssm_in_qkv_shape), z = sh(d.ssm_in_z_shape), b = sh(d.ssm_in_beta_shape),
                                a = sh(d.ssm_in_alpha_shape), o = sh(d.ssm_out_shape);
        float* cs = model.conv_state(0);
        float* ss = model.ssm_state(0);
        return VXGgml_Qwen35RecurrentLayerPrefill(
            hidden.data(), g.n_embd, n, d.attn_norm, d.ssm_in_qkv, d.ssm_in_qkv_type, q.ne0, q.ne1,
            q.bytes + uint64_t(qkv_bytes_delta), d.ssm_in_z, d.ssm_in_z_type, z.ne0, z.ne1, z.bytes, d.ssm_in_beta,
            d.ssm_in_beta_type, b.ne0, b.ne1, b.bytes, d.ssm_in_alpha, d.ssm_in_alpha_type, a.ne0, a.ne1, a.bytes,
            out_weight ? out_weight : d.ssm_out, d.ssm_out_type, o.ne0, o.ne1, o.bytes, d.ssm_conv1d, d.ssm_dt_bias, d.ssm_a, d.ssm_norm, cs,
            ss, conv_out ? const_cast<float*>(conv_out) : cs, ss, g.d_conv, g.head_k_dim, g.head_v_dim,
            hk_override ? hk_override : g.n_k_heads, g.n_v_heads, g.eps);
    }
};

class Qwen35RecurrentPrefill : public BackendTest {};

// The chunk equals N single steps of the layer; states continue across chunks in place.
TEST_F(Qwen35RecurrentPrefill, EqualsTheLayerTokenByToken) {
    for (int out_type : {0, 1}) {
        Layer layer(out_type);
        Qwen35Reference ref(layer.model);
        const int E = layer.model.geometry().n_embd;
        for (int n : {17, 5}) {
            std::vector<float> hidden = seeded_values(size_t(n * E), uint32_t(40 + n));
            std::vector<std::vector<double>> want;
            for (int t = 0; t < n; ++t)
                want.push_back(ref.delta_net_layer(
                    0, std::vector<double>(hidden.begin() + t * E, hidden.begin() + (t + 1) * E)));
            ASSERT_EQ(layer.prefill(hidden, n), 1) << last();
            // F32, or an F16 output weight whose product rounds its activations to F16
            // (2^-11): sums of the value width, against double.
            for (int t = 0; t < n; ++t)
                EXPECT_LT(max_abs_diff(hidden.data() + t * E, want[size_t(t)], size_t(E)), 2e-4)
                    << "type " << out_type << " n " << n << " token " << t;
            // The convolution rows are the in-projection's F32 outputs; the delta state
            // adds up to 17 steps of the recurrence.
            EXPECT_LT(max_abs_diff(layer.model.conv_state(0), ref.conv_state(0), layer.model.conv_floats()), 1e-5);
            EXPECT_LT(max_abs_diff(layer.model.ssm_state(0), ref.ssm_state(0), layer.model.state_floats()), 1e-4);
        }
    }
}

// A quantised weight in memory the device-copy cache cannot take (the CPU wraps only
// aligned memory) is uploaded into the graph's own buffer instead of failing the call.
TEST_F(Qwen35RecurrentPrefill, TakesWeightsAtAnyAlignment) {
    Layer layer(1);
    Qwen35Reference ref(layer.model);
    const int E = layer.model.geometry().n_embd, n = 5;
    const VXGgmlQwen35LayerDesc& d = layer.model.records()[0];
    const size_t bytes = size_t(d.ssm_out_shape.bytes);
    std::vector<uint8_t> store(2 * bytes + 256);
    uint8_t* aligned = store.data() + (64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64;
    uint8_t* off = aligned + (bytes + 127) / 64 * 64 + 2;  // 2 bytes past a 64-byte boundary
    std::memcpy(aligned, d.ssm_out, bytes);
    std::memcpy(off, d.ssm_out, bytes);
    // A graph built for the cached weight meets the one the cache cannot take, and back.
    const void* weights[] = {aligned, off, off, aligned};
    for (size_t round = 0; round < std::size(weights); ++round) {
        std::vector<float> hidden = seeded_values(size_t(n * E), uint32_t(80 + round));
        std::vector<std::vector<double>> want;
        for (int t = 0; t < n; ++t)
            want.push_back(ref.delta_net_layer(0, std::vector<double>(hidden.begin() + t * E, hidden.begin() + (t + 1) * E)));
        ASSERT_EQ(layer.prefill(hidden, n, 0, 0, nullptr, weights[round]), 1) << last() << " round " << round;
        for (int t = 0; t < n; ++t) EXPECT_LT(max_abs_diff(hidden.data() + t * E, want[size_t(t)], size_t(E)), 2e-4);
    }
}

// Only the latest chunk length stays; weight types key apart within it.
TEST_F(Qwen35RecurrentPrefill, KeepsOnlyTheLatestChunkLength) {
    Layer f32(0), f16(1);
    const int E = f32.model.geometry().n_embd;
    std::vector<float> big = seeded_values(size_t(512 * E), 61), small = seeded_values(size_t(100 * E), 62);
    ASSERT_EQ(f32.prefill(big, 512), 1) << last();
    ASSERT_EQ(f16.prefill(big, 512), 1) << last();
    EXPECT_EQ(vxg_q35gdn::recurrent_prefill_graph_count(512), 2u);
    ASSERT_EQ(f32.prefill(big, 512), 1) << last();
    EXPECT_EQ(vxg_q35gdn::recurrent_prefill_graph_count(512), 2u);
    ASSERT_EQ(f32.prefill(small, 100), 1) << last();
    EXPECT_EQ(vxg_q35gdn::recurrent_prefill_graph_count(), 1u);
    EXPECT_EQ(vxg_q35gdn::recurrent_prefill_graph_count(100), 1u);
    for (float v : big) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(Qwen35RecurrentPrefill, RefusesInconsistentArguments) {
    Layer layer(0);
    const int E = layer.model.geometry().n_embd;
    std::vector<float> hidden = seeded_values(size_t(3 * E), 71);
    const std::vector<float> before = hidden;
    EXPECT_EQ(layer.prefill(hidden, 0), 0);
    EXPECT_EQ(last(), "RecPrefill: bad N/hidden.");
    EXPECT_EQ(layer.prefill(hidden, 3, 3), 0);  // Hv = 4 over 3 key heads
    EXPECT_EQ(last(), "RecPrefill: bad head counts.");
    EXPECT_EQ(layer.prefill(hidden, 3, 1), 0);  // the qkv rows no longer match
    EXPECT_EQ(last(), "RecPrefill: weight shape mismatch.");
    EXPECT_EQ(layer.prefill(hidden, 3, 0, -4), 0);
    EXPECT_EQ(last(), "RecPrefill: weight shape mismatch.");
    {
        // 2 x Hk x Dk + Hv x Dv convolution channels leave 64 bits.
        const Qwen35Geometry& g = layer.model.geometry();
        const VXGgmlQwen35LayerDesc& d = layer.model.records()[0];
        const float* f = d.ssm_conv1d;
        EXPECT_EQ(VXGgml_Qwen35RecurrentLayerPrefill(
                      hidden.data(), E, 3, d.attn_norm, d.ssm_in_qkv, 0, 1, 1, 4, d.ssm_in_z, 0, 1, 1, 4, d.ssm_in_beta,
                      0, 1, 1, 4, d.ssm_in_alpha, 0, 1, 1, 4, d.ssm_out, 0, 1, 1, 4, f, f, f, f, layer.model.conv_state(0),
                      layer.model.ssm_state(0), layer.model.conv_state(0), layer.model.ssm_state(0), g.d_conv,
                      INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, g.eps),
                  0);
        EXPECT_EQ(last(), "RecPrefill: bad conv kernel or head widths.");
    }
    std::vector<float> none;
    EXPECT_EQ(VXGgml_Qwen35RecurrentLayerPrefill(hidden.data(), E, 3, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0,
                                                 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, 4, 4, 4, 2, 4, 1e-5f),
              0);
    EXPECT_EQ(last(), "RecPrefill: null pointer argument.");
    EXPECT_EQ(hidden, before);
}

}  // namespace

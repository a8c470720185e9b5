// The dense Gemma 4 decode token by token against the model in double: logits, the final
// hidden state, the cache rows it writes, the single-layer variants and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Gemma4Edit;
using vxg_test::Gemma4Feed;
using vxg_test::Gemma4LayerSpec;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// The CPU kernels' GELU goes through a half-precision table and the quantized product
// quantizes its activations: a few units of 1e-3 against the double model, more where
// the Q8_0 matrix is; with F16 caches the kernel also rounds the queries to half
// precision. Faults in the graph show as differences of order one.
constexpr double kLogitTol = 1e-2;
constexpr double kF16LogitTol = 2e-2;
constexpr double kF32Tol = 2e-3;

// The library's cache of an owning layer: the host buffer, or its device copy brought back.
std::vector<uint8_t> library_cache(Gemma4Model& m, int layer, bool values) {
    EXPECT_EQ(VXGgml_SyncHostBuffer(m.cache_data(layer, values), m.cache_bytes(layer)), 1) << last();
    return m.cache(layer, values);
}

double max_cache_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int kv_type) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0;
    const size_t es = kv_type == 1 ? 2 : 4, n = got.size() / es;
    for (size_t i = 0; i < n; ++i) {
        float a, b;
        if (es == 4) {
            std::memcpy(&a, &got[i * 4], 4);
            std::memcpy(&b, &want[i * 4], 4);
        } else {
            uint16_t ha, hb;
            std::memcpy(&ha, &got[i * 2], 2);
            std::memcpy(&hb, &want[i * 2], 2);
            a = ggml_fp16_to_fp32(ha);
            b = ggml_fp16_to_fp32(hb);
        }
        worst = std::max(worst, double(std::fabs(a - b)));
    }
    return worst;
}

// Decodes positions 0 .. n - 1 and compares every step; returns the worst logit difference.
double run_against_reference(Gemma4Model& m, int n, const Gemma4Feed& feed = {}) {
    Gemma4Reference ref(m);
    const auto x = m.inputs(n, 5);
    const auto tok = m.tokens(n, 6);
    double worst = 0;
    for (int p = 0; p < n; ++p) {
        const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
        std::vector<float> h = x[size_t(p)], logits;
        EXPECT_EQ(m.decode(p, h, tok[size_t(p)], logits, feed), 1) << last();
        worst = std::max(worst, max_scaled_diff(logits, want.logits));
    }
    return worst;
}

class Gemma4Decode : public vxg_test::BackendTest {};

TEST_F(Gemma4Decode, TwoRingWrapsMatchTheModelInDoubleWithTheWrittenRows) {
    for (int kv_type : {0, 1}) {
        Gemma4Spec spec = Gemma4Spec::standard();
        spec.kv_type = kv_type;
        Gemma4Model m(spec);
        Gemma4Reference ref(m);
        const int n = 24;
        const auto x = m.inputs(n, 1);
        const auto tok = m.tokens(n, 2);
        for (int p = 0; p < n; ++p) {
            const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
            std::vector<float> h = x[size_t(p)], logits;
            ASSERT_EQ(m.decode(p, h, tok[size_t(p)], logits), 1) << last();
            EXPECT_LT(max_scaled_diff(logits, want.logits), kv_type == 1 ? kF16LogitTol : kLogitTol) << "kv type " << kv_type << " position " << p;
        }
        const double row_tol = kv_type == 1 ? 1e-2 : 5e-3;
        for (int l : {0, 1}) {
            EXPECT_LT(max_cache_diff(library_cache(m, l, false), ref.cache_bytes(l, false), kv_type), row_tol) << l;
            EXPECT_LT(max_cache_diff(library_cache(m, l, true), ref.cache_bytes(l, true), kv_type), row_tol) << l;
        }
    }
}

}  // namespace

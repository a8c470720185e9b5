// The argument checks of the prefill and the decode, each refused before anything is
// bound or moved, with the first failing check's message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/graph_test_util.h"
#include "testing/mamba2_reference.h"
#include "testing/test_backend.h"

namespace {

// A valid prefill call of 2 rows that each case spoils in one way.
struct Call {
    // Four heads of 4 make d_inner 16. With d_state 8 and 2 groups the convolution has 16 + 2 * 2
    // * 8 = 48 channels, so a row is 16 + 48 + 4 = 68 wide and the states hold 48 * 3 = 144 and 16
    // * 8 = 128 values.
    vxg_test::Mamba2RefLayer l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 3);
    // Members are initialised in declaration order, so the vectors must stay below the layer and
    // above the views and pointers taken from them. A copied Call would still point into the
    // original.
    std::vector<float> p = vxg_test::seeded_values(size_t(2 * l.width()), 1);
    std::vector<float> out = std::vector<float>(2 * size_t(l.d_inner), 5.0f);
    std::vector<float> conv = std::vector<float>(size_t(l.conv_state_count()), 1.0f);
    std::vector<float> ssm = std::vector<float>(size_t(l.ssm_state_count()), 1.0f);
    VXGgmlTensorView2DDesc pd{p.data(), 2, int(l.width()), int(l.width()), 1, int64_t(p.size()) * 4};
    VXGgmlTensorView2DDesc od{out.data(), 2, l.d_inner, l.d_inner, 1, int64_t(out.size()) * 4};
    // Kept apart from the descriptors, so that a case can null the descriptor itself as well as
    // its data.
    const VXGgmlTensorView2DDesc* pp = &pd;
    const VXGgmlTensorView2DDesc* op = &od;
    float* conv_ptr = conv.data();
    int conv_len = int(conv.size());
    float* ssm_ptr = ssm.data();
    int ssm_len = int(ssm.size());
    const float* w = l.conv_weight.data();
    const float* dt_bias = l.dt_bias.data();
    const float* A = l.A.data();
    // Null by default, which leaves eps unchecked; the eps cases therefore set a norm weight too.
    const float* norm = nullptr;
    float eps = 1e-5f;
    int d_inner = l.d_inner, d_state = l.d_state, n_head = l.n_head, head_dim = l.head_dim, n_group = l.n_group,
        d_conv = l.d_conv;

    int prefill() {
        return VXGgml_NemotronMamba2PrefillF32(pp, op, conv_ptr, conv_len, ssm_ptr, ssm_len, w, nullptr, eps,
                                               dt_bias, A, nullptr, norm, d_inner, d_state, n_head, head_dim,
                                               n_group, d_conv);
    }
    int decode(uint64_t key) {
        return VXGgml_NemotronMamba2DecodeF32(key, pp, op, conv_ptr, conv_len, ssm_ptr, ssm_len, 1, eps, 1, w,
                                              nullptr, dt_bias, A, nullptr, norm, d_inner, d_state, n_head,
                                              head_dim, n_group, d_conv);
    }
};

// Each case gets a fresh Call to spoil. An empty message means that the refusal is checked but not
// its wording.
struct Case {
    const char* what;
    std::function<void(Call&)> spoil;
    std::string message;
};

// Expected from the decode as well, because both entry points report the shared checks under the
// prefill's name. The null pointer messages of the view check come without it.
const std::string kPrefix = "NemotronMamba2Prefill: ";

// A spoiled call must still pass every check that precedes the one it aims at. That is why the
// column stride case also raises raw_bytes: a stride of 2 needs a longer buffer, and the length
// check would otherwise refuse it first.
std::vector<Case> cases() {
    // Against d_inner 16, a head_dim of 3 gives only 4 * 3 = 12, and 3 groups do not divide 4
    // heads. A row stride of 3 is far below the 68 columns, so the rows would overlap.
    return {
        {"null projected", [](Call& c) { c.pp = nullptr; }, "Null pointer passed for projected."},
        {"projected data null", [](Call& c) { c.pd.data = nullptr; }, "Null pointer passed for projected."},
        {"hidden_out too short", [](Call& c) { c.od.raw_bytes -= 4; }, ""},
        {"column stride 2", [](Call& c) { c.od.col_stride = 2, c.od.raw_bytes = 1 << 20; },
         kPrefix + "projected and hidden_out must be row-contiguous Float32 matrices."},
        {"rows overlap", [](Call& c) { c.pd.row_stride = 3; },
         kPrefix + "projected and hidden_out must be row-contiguous Float32 matrices."},
        {"d_state 0", [](Call& c) { c.d_state = 0; }, kPrefix + "invalid Mamba2 dimensions."},
        {"d_conv 0", [](Call& c) { c.d_conv = 0; }, kPrefix + "invalid Mamba2 dimensions."},
        {"heads times head_dim", [](Call& c) { c.head_dim = 3; }, kPrefix + "n_head * head_dim must equal d_inner."},
        {"groups", [](Call& c) { c.n_group = 3; }, kPrefix + "n_head and d_inner must be divisible by n_group."},
        {"row counts", [](Call& c) { c.od.rows = 1; }, kPrefix + "projected/hidden_out shape mismatch."},
        {"projected width", [](Call& c) { c.pd.cols -= 1; }, kPrefix + "projected/hidden_out shape mismatch."},
        {"output width", [](Call& c) { c.od.cols -= 1, c.od.row_stride -= 1; },
         kPrefix + "projected/hidden_out shape mismatch."},
        {"conv_state null", [](Call& c) { c.conv_ptr = nullptr; },
         kPrefix + "conv_state must be non-null when d_conv > 1."},
        {"ssm_state null", [](Call& c) { c.ssm_ptr = nullptr; },
         kPrefix + "conv_weight, dt_bias, A, and ssm_state must be non-null."},
        {"A null", [](Call& c) { c.A = nullptr; }, kPrefix + "conv_weight, dt_bias, A, and ssm_state must be non-null."},
        {"conv_state length", [](Call& c) { c.conv_len -= 1; }, kPrefix + "conv_state length mismatch."},
        {"ssm_state length", [](Call& c) { c.ssm_len += 1; }, kPrefix + "ssm_state length mismatch."},
        {"negative eps", [](Call& c) { c.norm = c.l.norm_weight.data(), c.eps = -1e-6f; },
         kPrefix + "eps must be a non-negative number."},
        {"NaN eps", [](Call& c) { c.norm = c.l.norm_weight.data(), c.eps = std::nanf(""); },
         kPrefix + "eps must be a non-negative number."},
    };
}

class Mamba2ArgsTest : public vxg_test::BackendTest {};

TEST_F(Mamba2ArgsTest, PrefillRefusesEachBadArgument) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.what);
        Call c;
        k.spoil(c);
        // Taken after the spoiling and before the call, so that any write by a refused call shows
        // up below.
        const auto conv = c.conv, ssm = c.ssm, out = c.out;
        EXPECT_EQ(c.prefill(), 0);
        const std::string error = VXGgml_GetLastError();
        if (k.message.empty()) EXPECT_FALSE(error.empty());
        else EXPECT_EQ(error, k.message);
        EXPECT_EQ(c.conv, conv);
        EXPECT_EQ(c.ssm, ssm);
        EXPECT_EQ(c.out, out);
    }
}

TEST_F(Mamba2ArgsTest, DecodeSharesTheChecksAndWantsOneToken) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.what);
        Call c;
        k.spoil(c);
        // The key is valid, but the call has two rows, which a decode also refuses. Getting the
        // case's own message shows that the shared checks run before the token count is looked at.
        EXPECT_EQ(c.decode(77), 0);
        if (!k.message.empty()) EXPECT_EQ(VXGgml_GetLastError(), k.message);
    }
    Call c;
    // Both the key and the row count are wrong here, and the key is reported first.
    EXPECT_EQ(c.decode(0), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "NemotronMamba2Decode: state key must be non-zero.");
    EXPECT_EQ(c.decode(77), 0);  // two rows
    EXPECT_STREQ(VXGgml_GetLastError(), "NemotronMamba2Decode: decode requires exactly one token.");
    // One row removes the last obstacle, so the otherwise unchanged call succeeds. The byte counts
    // still cover two rows, which is accepted.
    c.pd.rows = c.od.rows = 1;
    EXPECT_EQ(c.decode(77), 1) << VXGgml_GetLastError();
    VXGgml_NemotronMamba2DecodeClear(0);
}

TEST_F(Mamba2ArgsTest, ReadStateRefusesBadArguments) {
    std::vector<float> conv(8), ssm(8);
    struct R {
        uint64_t key;
        float* conv;
        int conv_count;
        float* ssm;
        int ssm_count;
    };
    // One argument is wrong in each record, and they share one message. The conv count is tried at
    // -1 and the ssm count at 0: a layer with d_conv 1 has no conv values, while an ssm state has
    // at least one.
    for (R r : {R{0, conv.data(), 8, ssm.data(), 8}, R{1, conv.data(), -1, ssm.data(), 8},
                R{1, conv.data(), 8, nullptr, 8}, R{1, conv.data(), 8, ssm.data(), 0}, R{1, nullptr, 8, ssm.data(), 8}}) {
        EXPECT_EQ(VXGgml_NemotronMamba2DecodeReadState(r.key, r.conv, r.conv_count, r.ssm, r.ssm_count), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "NemotronMamba2DecodeReadState: invalid arguments.");
    }
}

}  // namespace

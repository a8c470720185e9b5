// The resident decode against the prefill and the reference: R single-token decodes equal
// one prefill of R rows, states stay on the device unless asked for, and the read and
// clear entries see the newest state of each key.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "graphops.h"
#include "runners/mamba2/mamba2_decode_table.h"
#include "testing/graph_test_util.h"
#include "testing/mamba2_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Mamba2RefLayer;
using vxg_test::Mamba2RefState;

// Drives the C entry points with small seeded layers and compares them with a reference that is
// stepped alongside in double precision. Each test gives the decode and the reference the same
// starting state and the same rows, then checks outputs, states or return codes. Computed values
// are compared within kTol, while convolution states must match exactly because they are copied
// input rows. The decode table is shared by the whole process, so the fixture empties it after
// each test.
constexpr double kTol = 2e-4;

// A single packed row: the row stride equals cols, and 8 columns make 32 bytes.
VXGgmlTensorView2DDesc row_view(float* data, int cols) { return {data, 1, cols, cols, 1, int64_t(cols) * 4}; }

// The caller's state arrays, sized for the layer. The same layer and seed give the same values, so
// two hosts can start two runs from one state.
struct Host {
    std::vector<float> conv, ssm;
    Host(const Mamba2RefLayer& l, uint32_t seed)
        : conv(vxg_test::seeded_values(size_t(l.conv_state_count()), seed)),
          ssm(vxg_test::seeded_values(size_t(l.ssm_state_count()), seed + 1, -0.5f, 0.5f)) {}
    // With d_conv 1 the vector is empty and the entry points get null with a count of 0.
    float* conv_ptr() { return conv.empty() ? nullptr : conv.data(); }
};

// Returns the entry point's code, 1 on success. With download set, the states in h are overwritten
// by those after the step.
int decode(uint64_t key, const Mamba2RefLayer& l, float* row, float* out, Host& h, bool upload, bool download) {
    const auto p = row_view(row, int(l.width()));
    const auto o = row_view(out, l.d_inner);
    return VXGgml_NemotronMamba2DecodeF32(key, &p, &o, h.conv_ptr(), int(h.conv.size()), h.ssm.data(),
                                          int(h.ssm.size()), upload, l.eps, download, l.conv_weight.data(),
                                          l.bias_or_null(), l.dt_bias.data(), l.A.data(), l.d_or_null(),
                                          l.norm_or_null(), l.d_inner, l.d_state, l.n_head, l.head_dim, l.n_group,
                                          l.d_conv);
}

int read_state(uint64_t key, Host& into) {
    return VXGgml_NemotronMamba2DecodeReadState(key, into.conv_ptr(), int(into.conv.size()), into.ssm.data(),
                                                int(into.ssm.size()));
}

class Mamba2DecodeTest : public vxg_test::BackendTest {
protected:
    // Clears before the base class tears down; otherwise a state left under a key would be resumed
    // by a later test that uses the same key and shape.
    void TearDown() override {
        VXGgml_NemotronMamba2DecodeClear(0);
        vxg_test::BackendTest::TearDown();
    }
};

TEST_F(Mamba2DecodeTest, DecodesEqualOnePrefillOfTheSameRows) {
    struct Case {
        int d_conv, rows;
    };
    // d_conv 1 has no convolution state and 2 keeps one row. With 4, three rows are kept: 2 new
    // rows leave one starting row in the state, 6 push all of them out.
    for (Case c : {Case{1, 3}, Case{2, 1}, Case{2, 4}, Case{4, 2}, Case{4, 6}}) {
        SCOPED_TRACE(testing::Message() << "d_conv " << c.d_conv << ", " << c.rows << " rows");
        const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, c.d_conv, 50 + c.d_conv);
        const int64_t w = l.width();
        auto p = vxg_test::mamba2_rows(l, c.rows, w, 60 + c.rows);

        // Equal seeds, so the prefill and the decodes start from identical states.
        Host pre(l, 70), dec(l, 70);
        Mamba2RefState ref = vxg_test::mamba2_state_from(pre.conv, pre.ssm);
        const auto want = vxg_test::mamba2_reference_rows(l, p, c.rows, w, ref);
        std::vector<float> pre_out(size_t(c.rows) * l.d_inner), dec_out(pre_out.size());
        const VXGgmlTensorView2DDesc pd{p.data(), c.rows, int(w), int(w), 1, int64_t(p.size()) * 4};
        const VXGgmlTensorView2DDesc od{pre_out.data(), c.rows, l.d_inner, l.d_inner, 1, int64_t(pre_out.size()) * 4};
        ASSERT_EQ(VXGgml_NemotronMamba2PrefillF32(&pd, &od, pre.conv_ptr(), int(pre.conv.size()), pre.ssm.data(),
                                                  int(pre.ssm.size()), l.conv_weight.data(), l.bias_or_null(), l.eps,
                                                  l.dt_bias.data(), l.A.data(), l.d_or_null(), l.norm_or_null(),
                                                  l.d_inner, l.d_state, l.n_head, l.head_dim, l.n_group, l.d_conv),
                  1)
            << VXGgml_GetLastError();

        // Gives each case its own key, such as 1042 for d_conv 4 with 2 rows, so none resumes the
        // state of another.
        const uint64_t key = 1000 + c.d_conv * 10 + c.rows;
        // The first call uploads because nothing is resident yet, and only the last one downloads
        // the states. In between they exist on the device alone, while every call still delivers
        // its output row.
        for (int r = 0; r < c.rows; ++r)
            ASSERT_EQ(decode(key, l, p.data() + r * w, dec_out.data() + r * l.d_inner, dec, false, r + 1 == c.rows),
                      1)
                << VXGgml_GetLastError();
        EXPECT_LT(vxg_test::max_rel_diff(dec_out, want), kTol);
        EXPECT_LT(vxg_test::max_rel_diff(pre_out, want), kTol);
        EXPECT_LT(vxg_test::max_rel_diff(dec.ssm, ref.ssm), kTol);
        EXPECT_LT(vxg_test::max_rel_diff(pre.ssm, std::vector<double>(dec.ssm.begin(), dec.ssm.end())), kTol);
        // Exact equality holds here because the convolution state is input rows moved along; the
        // scan state is computed and needs the tolerance.
        EXPECT_EQ(dec.conv, pre.conv);
        for (size_t i = 0; i < dec.conv.size(); ++i) EXPECT_EQ(double(dec.conv[i]), ref.conv[i]) << i;
    }
}

// Without upload_state the resident state goes on and the host arrays are ignored; with
// it the step starts from the host arrays.
TEST_F(Mamba2DecodeTest, UploadStateReplacesTheResidentState) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 81);
    const int64_t w = l.width();
    auto p = vxg_test::mamba2_rows(l, 4, w, 82);
    std::vector<float> out(size_t(l.d_inner));
    Host h(l, 83);
    Mamba2RefState ref = vxg_test::mamba2_state_from(h.conv, h.ssm);
    ASSERT_EQ(decode(7, l, p.data(), out.data(), h, false, false), 1);  // first call uploads anyway
    vxg_test::mamba2_reference_step(l, p.data(), ref);
    // States that differ from the resident ones, so reading them by mistake would move the output
    // away from the reference.
    Host junk(l, 999);
    auto step = vxg_test::mamba2_reference_step(l, p.data() + w, ref);
    ASSERT_EQ(decode(7, l, p.data() + w, out.data(), junk, false, false), 1);
    EXPECT_LT(vxg_test::max_rel_diff(out, step), kTol);

    Host fresh(l, 84);
    // Taken before the decode, whose download overwrites the arrays in fresh.
    Mamba2RefState ref2 = vxg_test::mamba2_state_from(fresh.conv, fresh.ssm);
    step = vxg_test::mamba2_reference_step(l, p.data() + 2 * w, ref2);
    ASSERT_EQ(decode(7, l, p.data() + 2 * w, out.data(), fresh, true, true), 1);
    EXPECT_LT(vxg_test::max_rel_diff(out, step), kTol);
    EXPECT_LT(vxg_test::max_rel_diff(fresh.ssm, ref2.ssm), kTol);
    for (size_t i = 0; i < fresh.conv.size(); ++i) EXPECT_EQ(double(fresh.conv[i]), ref2.conv[i]) << i;

    // The seeded contents only give the arrays their sizes; a successful read replaces them. The
    // result must equal the last download bit for bit, since both copy the same device state.
    Host read(l, 0);
    ASSERT_EQ(read_state(7, read), 1);
    EXPECT_EQ(read.conv, fresh.conv);
    EXPECT_EQ(read.ssm, fresh.ssm);
}

TEST_F(Mamba2DecodeTest, ReadStateFindsTheNewestShapeOfAKey) {
    auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 2, 91);
    auto p = vxg_test::mamba2_rows(l, 1, l.width(), 92);
    std::vector<float> out(size_t(l.d_inner));
    Host probe(l, 0);
    // A key without entries is not an error, hence -1 and an empty message.
    EXPECT_EQ(read_state(12345, probe), -1);
    EXPECT_STREQ(VXGgml_GetLastError(), "");

    Host a(l, 93), b(l, 94);
    ASSERT_EQ(decode(9, l, p.data(), out.data(), a, false, true), 1);
    l.eps = 0.25f;  // a second entry under the same key
    // Nothing is resident in the new entry, so b is uploaded although upload is false, and a's
    // state stays untouched in the other one.
    ASSERT_EQ(decode(9, l, p.data(), out.data(), b, false, true), 1);
    ASSERT_NE(a.ssm, b.ssm);
    ASSERT_EQ(read_state(9, probe), 1);
    EXPECT_EQ(probe.ssm, b.ssm);
    EXPECT_EQ(probe.conv, b.conv);
    l.eps = 1e-5f;
    // The step with a is now the latest, so the read has to follow the stamps and not the order of
    // insertion.
    ASSERT_EQ(decode(9, l, p.data(), out.data(), a, false, true), 1);
    ASSERT_EQ(read_state(9, probe), 1);
    EXPECT_EQ(probe.ssm, a.ssm);
    // Sizes that no entry of the key has.
    std::vector<float> small(4);
    // The convolution size fits but 4 floats, 16 bytes, match no scan state, and both sizes must
    // fit.
    EXPECT_EQ(VXGgml_NemotronMamba2DecodeReadState(9, probe.conv.data(), int(probe.conv.size()), small.data(), 4), -1);
}

TEST_F(Mamba2DecodeTest, ClearDropsTheKeysOfItsUpperHalf) {
    const auto l = vxg_test::make_mamba2_layer(4, 2, 4, 2, 4, 101);
    auto p = vxg_test::mamba2_rows(l, 2, l.width(), 102);
    std::vector<float> out(size_t(l.d_inner));
    // The upper halves are 5, 5, 0 and 6. The third key has its 5 in the lower half, so clearing 5
    // must leave it.
    const uint64_t keys[] = {5ull << 32, (5ull << 32) | 1, 5, 6ull << 32};
    for (uint64_t k : keys) {
        Host h(l, 103);
        ASSERT_EQ(decode(k, l, p.data(), out.data(), h, false, false), 1);
    }
    VXGgml_NemotronMamba2DecodeClear(5);
    Host probe(l, 0);
    EXPECT_EQ(read_state(keys[0], probe), -1);
    EXPECT_EQ(read_state(keys[1], probe), -1);
    EXPECT_EQ(read_state(keys[2], probe), 1);
    EXPECT_EQ(read_state(keys[3], probe), 1);
    // A 64-bit key shifted right by 32 is at most 2^32 - 1, so this value matches nothing.
    VXGgml_NemotronMamba2DecodeClear(1ull << 32);  // never an upper half
    EXPECT_EQ(read_state(keys[2], probe), 1);

    // A cleared key starts again from the host state.
    Host h(l, 104);
    // The reference starts from h as well, so a state left over from the earlier decode of this
    // key would show up as a difference.
    Mamba2RefState ref = vxg_test::mamba2_state_from(h.conv, h.ssm);
    const auto step = vxg_test::mamba2_reference_step(l, p.data() + l.width(), ref);
    ASSERT_EQ(decode(keys[1], l, p.data() + l.width(), out.data(), h, false, false), 1);
    EXPECT_LT(vxg_test::max_rel_diff(out, step), kTol);
    VXGgml_NemotronMamba2DecodeClear(0);
    EXPECT_EQ(read_state(keys[2], probe), -1);
}

// Clearing while another thread decodes and reads: entries in use stay alive until the
// call using them ends.
TEST_F(Mamba2DecodeTest, ClearWhileDecodingIsSafe) {
    const auto l = vxg_test::make_mamba2_layer(4, 2, 4, 2, 4, 111);
    auto p = vxg_test::mamba2_rows(l, 1, l.width(), 112);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread worker([&] {
        std::vector<float> out(size_t(l.d_inner));
        Host h(l, 113), probe(l, 0);
        for (int i = 0; i < 200; ++i) {
            // A clear can come between any two calls; the next decode then builds a new entry and
            // starts from h, which every third step refreshes.
            if (decode(3, l, p.data(), out.data(), h, false, i % 3 == 0) != 1) failures++;
            // -1 is allowed, as a clear may have come between the decode and the read. Only 0
            // counts as a failure.
            if (read_state(3, probe) == 0) failures++;
        }
        stop = true;
    });
    while (!stop) VXGgml_NemotronMamba2DecodeClear(0);
    worker.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

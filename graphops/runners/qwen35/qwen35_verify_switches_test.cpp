// The verification's process switches, read once, hence a binary of their own: with
// snapshots off a kept call that asks for them writes its states to the host, and with
// packing off the Metal graphs keep every tensor in one context buffer; both still equal
// the double model and replay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "graphops.h"
#include "runners/qwen35/qwen35_verify_records.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

const bool kSwitches = setenv("VX_Q35_VERIFY_SNAPSHOTS", "0", 1) == 0 && setenv("VX_Q35_VERIFY_PACK", "0", 1) == 0 &&
                       setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

class Qwen35VerifySwitches : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        vxg_test::BackendTest::TearDown();
    }
};

TEST_F(Qwen35VerifySwitches, SnapshotsOffWritesTheStatesToTheHost) {
    ASSERT_TRUE(kSwitches);
    vxg_test::Qwen35Model m(vxg_test::Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 51);
    vxg_test::Qwen35Reference ref(m);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    const std::vector<int> rec = vxg_test::qwen35_delta_layers(m);
    const uint64_t builds = vxg_q35::g_q35_verify_builds;
    for (int step = 0; step < 2; ++step) {
        vxg_test::Qwen35VerifyCall c;
        c.position = 4 * step;
        c.n_rows = 4;
        c.want_snapshots = 1;
        c.n_snapshot_rows = 3;
        c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), 4, step);
        ASSERT_EQ(vxg_test::qwen35_verify(m, c), 1) << VXGgml_GetLastError();
        EXPECT_EQ(c.status, 1);
        const auto want = vxg_test::qwen35_verify_reference(m, ref, c);
        for (int i = 0; i < 4; ++i) {
            const int V = m.geometry().n_vocab;
            const std::vector<float> got(c.logits.begin() + i * V, c.logits.begin() + (i + 1) * V);
            // The model's quantised and F16 products against double, as for the verify call.
            EXPECT_LT(vxg_test::max_scaled_diff(got, want.rows[size_t(i)].logits), 2e-2);
        }
        for (size_t d = 0; d < rec.size(); ++d) {
            // States after four recurrent steps fed by those products.
            EXPECT_LT(vxg_test::max_abs_diff(out.ssm[d].data(), ref.ssm_state(rec[d]), m.state_floats()), 2e-4);
            // The next call starts from the states this one wrote.
            std::copy(out.conv[d].begin(), out.conv[d].end(), m.conv_state(rec[d]));
            std::copy(out.ssm[d].begin(), out.ssm[d].end(), m.ssm_state(rec[d]));
        }
        int n_rec = int(rec.size());
        EXPECT_EQ(VXGgml_Qwen35CommitStateSnapshotOwned(-1, n_rec, c.owner), 0) << "no snapshot was registered";
    }
    EXPECT_EQ(vxg_q35::g_q35_verify_builds - builds, 1u);
}

}  // namespace

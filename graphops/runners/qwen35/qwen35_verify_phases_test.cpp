// The phase line of a verification that builds its graph; a replay marks nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "graphops.h"
#include "runtime/core/phase_timer.h"
#include "testing/qwen35_model.h"
#include "testing/qwen35_verify_call.h"
#include "testing/test_backend.h"

namespace {

// Phase timing is read once per process; this binary runs with it on.
const bool kTimingOn = (setenv("VX_GGML_PHASE_TIMING", "1", 1), true);
// A thread count already set in the environment is kept. The initialiser runs before main, ahead
// of the tests.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

class Qwen35VerifyPhases : public vxg_test::BackendTest {
protected:
    // The graphs kept by the verification are released before the base class tears down.
    void TearDown() override {
        VXGgml_Qwen35ReleaseVerifyTpGraphs();
        vxg_test::BackendTest::TearDown();
    }
};

TEST_F(Qwen35VerifyPhases, BuildMarksEveryPhaseReplayNone) {
    // Without timing the first line would be empty too, and the replay check at the end would
    // prove nothing.
    ASSERT_TRUE(kTimingOn && vxg::phase_timing_enabled());
    vxg_test::Qwen35Model m(vxg_test::Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 7);
    vxg_test::Qwen35StateOut out;
    vxg_test::qwen35_route_state_out(m, out);
    auto run = [&] {
        vxg_test::Qwen35VerifyCall c;
        c.position = 3;
        c.n_rows = 3;
        c.hidden = vxg_test::qwen35_verify_rows(m.geometry(), c.n_rows, 1);
        testing::internal::CaptureStdout();
        const int ok = vxg_test::qwen35_verify(m, c);
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, 1) << VXGgml_GetLastError();
        return line;
    };
    const std::string built = run();
    // A match at index 0 means that the line starts with this text.
    EXPECT_EQ(built.rfind("[phase] Qwen3.5 model verify total=", 0), 0u) << built;
    std::string at = built;
    // The text is cut at each match, so the next phase must follow it: the loop checks the order
    // as well as the presence.
    for (const char* phase : {" build=", " bind=", " optimize=", " alloc=", " upload=", " submit=", " compute+download="}) {
        const size_t p = at.find(phase);
        ASSERT_NE(p, std::string::npos) << phase << " in " << built;
        at = at.substr(p);
    }
    // The second call has the same shape and position, so it replays the kept graph and prints
    // nothing.
    EXPECT_EQ(run(), "");
}

}  // namespace

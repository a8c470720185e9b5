/*
 * Runs the same prompt through VXGgml_Dsv4Forward on one fake GPU and on two, and compares the
 * logits with each other and with a reference computation. Each variant runs in a child process,
 * because ggml's device registry is shared by the whole process. The child returns 0 or a distinct
 * code from 2 to 6, which tells which check failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_reference.h"
#include "testing/fake_gpu_device.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// A micro-batch of 16 splits the 70 tokens into 16, 16, 16, 16 and 6, so four batches are not
// final.
std::vector<float> prefill(vxg_dsv4::dsv4_model& m, const std::vector<int32_t>& tokens) {
    std::vector<float> out(static_cast<size_t>(m.n_vocab));
    m.ubatch = 16;
    EXPECT_TRUE(dsv4_open_test_slot(m));
    EXPECT_EQ(VXGgml_Dsv4Forward(&m, tokens.data(), int(tokens.size()), out.data()), 0);
    return out;
}

// A prefill of several micro-batches over two fake GPUs runs its non-final micro-batches
// asynchronously, with per-device events or, on devices without them, by finishing each
// device's work; either way the logits equal one device's and the double reference.
TEST(Dsv4ForwardDevices, TwoDevicesEqualOne) {
    for (const bool events : {true, false}) {
        EXPECT_EQ(run_in_child([events] {
                      dsv4_no_trim_headroom();
                      FakeGpuSpec sa{"CUDA", "CUDA0", "Fake A"}, sb{"CUDA", "CUDA1", "Fake B"};
                      sa.events = sb.events = events;
                      FakeGpuDevice& a = FakeGpuDevice::create(sa);
                      FakeGpuDevice& b = FakeGpuDevice::create(sb);
                      a.register_in_ggml();
                      b.register_in_ggml();
                      Dsv4KitConfig c = dsv4_tiny_config(false);
                      c.indexer_top_k = 64;
                      const GgufKit kit = make_dsv4_kit(c);
                      std::vector<int32_t> tokens(70);
                      // A fixed pattern reduced by the vocabulary size keeps runs repeatable and
                      // the ids valid.
                      for (size_t p = 0; p < tokens.size(); ++p) tokens[p] = int32_t((p * 37 + 11) % size_t(c.n_vocab));

                      auto one = dsv4_uploaded_model(c, kit, 128, false, {}, {a.device()});
                      auto two = dsv4_uploaded_model(c, kit, 128, false, {}, {a.device(), b.device()});
                      if (!one || !two) return 2;
                      const std::vector<float> want = prefill(one->model(), tokens);
                      // Device a serves both models, so the count is taken after the single-device
                      // run and subtracted below.
                      const int64_t recorded = a.events_recorded() + b.events_recorded();
                      const std::vector<float> got = prefill(two->model(), tokens);
                      // Proves that the layers were really split; otherwise equal logits would say
                      // nothing about two devices.
                      if (two->model().n_dev != 2 || two->model().layers[2].device != 1) return 3;
                      // Micro-batches 1..4 of 5 ran asynchronously, each recording on both devices.
                      const int64_t records = a.events_recorded() + b.events_recorded() - recorded;
                      // Four non-final batches on two devices make 4 * 2 = 8 events; without event
                      // support there must be none.
                      if (events ? records != 8 : records != 0) return 4;
                      // The two runs must agree closely; the reference uses another precision, so
                      // it gets the wider bound below.
                      if (relative_error(got, Vec(want.begin(), want.end())) > 1e-5) return 5;
                      const std::vector<Vec> ref = dsv4_model_ref(kit, c, one->model(), tokens, {70});
                      if (relative_error(got, ref[0]) > 2e-3) return 6;
                      return 0;
                  }),
                  0)
            << (events ? "events" : "no events");
    }
}

}  // namespace
}  // namespace vxg_test

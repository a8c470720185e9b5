/*
 * Checks when a collective is installed on a model, and that the installed one sums, reports
 * failure and is freed. Fake GPU devices stand in for the ranks' hardware and count context inits
 * and frees. One test runs a table of refusals ending in a successful install, then follows a
 * single model through install, sum, failed sum, reinstall and destruction. The steps share
 * environment variables and device counters, so their order matters.
 */
#include "glm/glm_tp_comm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ggml-alloc.h"
#include "glm/glm_model.h"
#include "testing/fake_gpu_device.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::FakeGpuDevice;
using vxg_test::FakeGpuSpec;

// The comm flag decides whether the device's registry offers the collective procedures; devices
// made with the same registry string are meant to count as one registry.
FakeGpuDevice& fake(const char* registry, const char* name, bool comm) {
    FakeGpuSpec s;
    s.registry = registry;
    s.name = name;
    FakeGpuDevice& d = FakeGpuDevice::create(s);
    d.register_in_ggml();
    d.offer_comm(comm);
    return d;
}

// A model over the given devices with tp ranks.
std::unique_ptr<glm_model> model_on(std::initializer_list<FakeGpuDevice*> gpus, int tp) {
    auto m = std::make_unique<glm_model>();
    // n_gpu serves as the next free slot while filling and as the device count afterwards.
    for (FakeGpuDevice* d : gpus) m->backends[m->n_gpu++] = d->make_backend();
    m->n_rank = tp;
    return m;
}

TEST(GlmTpComm, ACollectiveOnlyWhereTheRegistryOffersOne) {
    // The body returns an int, and the parent expects 0. Expectations that fail inside are turned
    // into 1 by the last return, and a refused second-half install gives 2.
    EXPECT_EQ(vxg_test::run_in_child([]() -> int {
                  FakeGpuDevice& a0 = fake("AR", "AR0", true);
                  FakeGpuDevice& a1 = fake("AR", "AR1", true);
                  FakeGpuDevice& b0 = fake("BR", "BR0", false);
                  FakeGpuDevice& b1 = fake("BR", "BR1", false);
                  FakeGpuDevice& c0 = fake("CR", "CR0", true);
                  unsetenv("GGML_CUDA_ALLREDUCE");
                  // Cleared first, so that the value read after the table can only come from
                  // init_glm_tp_comm.
                  unsetenv("GGML_CUDA_AR_BF16_THRESHOLD");
                  struct Row {
                      const char* what;
                      std::initializer_list<FakeGpuDevice*> gpus;
                      int tp;
                      const char* allreduce_env;
                      bool want;
                  } rows[] = {
                      {"one rank", {&a0, &a1}, 1, nullptr, false},
                      {"more ranks than GPUs", {&a0}, 2, nullptr, false},
                      {"no procedures", {&b0, &b1}, 2, nullptr, false},
                      {"two registries", {&a0, &c0}, 2, nullptr, false},
                      {"switched off", {&a0, &a1}, 2, "none", false},
                      {"offered", {&a0, &a1}, 2, nullptr, true},
                  };
                  for (const Row& r : rows) {
                      SCOPED_TRACE(r.what);
                      if (r.allreduce_env) {
                          setenv("GGML_CUDA_ALLREDUCE", r.allreduce_env, 1);
                      } else {
                          // Rows without a value must clear the variable, or a preceding "none"
                          // would switch them off too: "offered" follows "switched off".
                          unsetenv("GGML_CUDA_ALLREDUCE");
                      }
                      auto m = model_on(r.gpus, r.tp);
                      EXPECT_EQ(init_glm_tp_comm(*m), r.want);
                      EXPECT_EQ(m->tp_comm != nullptr, r.want);
                  }
                  unsetenv("GGML_CUDA_ALLREDUCE");
                  const char* threshold = std::getenv("GGML_CUDA_AR_BF16_THRESHOLD");
                  EXPECT_STREQ(threshold, "1048576");
                  // A value set beforehand must survive the next install, which checks that the
                  // default does not overwrite.
                  setenv("GGML_CUDA_AR_BF16_THRESHOLD", "7", 1);

                  // The installed collective sums the ranks' tensors in place.
                  auto m = model_on({&a0, &a1}, 2);
                  // The table's successful row has already counted on this device, so the counts
                  // below are compared with a starting value, not with absolute numbers.
                  const int64_t inits = a0.comm_inits();
                  if (!init_glm_tp_comm(*m)) return 2;
                  EXPECT_STREQ(std::getenv("GGML_CUDA_AR_BF16_THRESHOLD"), "7");
                  EXPECT_EQ(a0.comm_inits(), inits + 1);
                  // The last field, true, makes the context hold tensor metadata only; the data
                  // goes into one buffer per rank below.
                  ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
                  ggml_tensor* t[2];
                  ggml_backend_buffer_t bufs[2];
                  const float v[2][3] = {{1, 2, 3}, {10, 20, 30}};
                  for (int r = 0; r < 2; ++r) {
                      t[r] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
                      // Three floats take 12 bytes; the extra 64 leave room for the allocator's
                      // alignment padding.
                      bufs[r] = ggml_backend_alloc_buffer(m->backends[r], ggml_nbytes(t[r]) + 64);
                      ggml_tallocr alloc = ggml_tallocr_new(bufs[r]);
                      ggml_tallocr_alloc(&alloc, t[r]);
                      ggml_backend_tensor_set(t[r], v[r], 0, sizeof v[r]);
                  }
                  EXPECT_TRUE(m->tp_comm->allreduce(m->tp_comm->context, t));
                  for (int r = 0; r < 2; ++r) {
                      float got[3];
                      ggml_backend_tensor_get(t[r], got, 0, sizeof got);
                      // The expected sums are 11, 22 and 33 on both ranks, small integers that
                      // floats hold exactly, so equality is a fair test.
                      for (int i = 0; i < 3; ++i) EXPECT_EQ(double(got[i]), double(v[0][i]) + double(v[1][i]));
                  }
                  a0.fail_next_allreduce();
                  EXPECT_FALSE(m->tp_comm->allreduce(m->tp_comm->context, t));
                  const int64_t frees = a0.comm_frees();
                  // A second install replaces the first, whose context is freed.
                  EXPECT_TRUE(init_glm_tp_comm(*m));
                  EXPECT_EQ(a0.comm_frees(), frees + 1);
                  for (ggml_backend_buffer_t b : bufs) ggml_backend_buffer_free(b);
                  ggml_free(ctx);
                  m.reset();
                  // One free came from the replaced collective and one from destroying the model
                  // that owned the second, which makes two.
                  EXPECT_EQ(a0.comm_frees(), frees + 2);
                  // Failures recorded here have to reach the parent through the return value.
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm

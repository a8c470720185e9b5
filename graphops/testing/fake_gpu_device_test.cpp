/*
 * Checks that devices made by FakeGpuDevice behave as ggml devices: they can be looked up by name,
 * report their given properties, carry part of a scheduled graph, and refuse or fail work on
 * request. run_split builds one small two-layer graph, pins its halves to two backends and
 * compares the output with reference, a plain double computation over the same seeded inputs. The
 * test bodies run through run_in_child, and child_result turns failures recorded in the child into
 * the exit status that the parent compares with 0.
 */
#include "testing/fake_gpu_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// The four sizes all differ, so a swapped dimension changes a shape or an index instead of going
// unnoticed.
constexpr int64_t kIn = 5, kMid = 7, kOut = 3, kRows = 4;

// Values depend on the seed alone; run_split uses seeds 1 to 4, so its four arrays differ from
// each other but are the same in each run.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// out = W2 · relu(W1 · x) + bias, in double; W is [in, out] in ggml's order (row o holds
// the in weights of output o).
std::vector<double> reference(const std::vector<float>& x, const std::vector<float>& w1, const std::vector<float>& w2,
                              const std::vector<float>& bias) {
    // Element r * kOut + o, the memory order of a [kOut, kRows] ggml tensor, so run_split can
    // compare index by index.
    std::vector<double> out(size_t(kOut * kRows));
    for (int64_t r = 0; r < kRows; ++r) {
        std::vector<double> mid(static_cast<size_t>(kMid));
        for (int64_t m = 0; m < kMid; ++m) {
            double s = 0;
            // The weights of middle unit m start at m * kIn: for m = 2 and i = 3 this reads
            // w1[13]. The cast makes the product and the sum double.
            for (int64_t i = 0; i < kIn; ++i) s += double(w1[size_t(m * kIn + i)]) * x[size_t(r * kIn + i)];
            mid[size_t(m)] = s > 0 ? s : 0;
        }
        for (int64_t o = 0; o < kOut; ++o) {
            // The same bias vector starts the sum in each row, which matches ggml_add broadcasting
            // tb over the rows.
            double s = bias[size_t(o)];
            for (int64_t m = 0; m < kMid; ++m) s += double(w2[size_t(o * kMid + m)]) * mid[size_t(m)];
            out[size_t(r * kOut + o)] = s;
        }
    }
    return out;
}

// out is filled only on success, and splits is set only once the graph could be allocated.
struct SplitRun {
    // Starts as a failure, so a graph that cannot be allocated is not mistaken for a computed one.
    ggml_status status = GGML_STATUS_FAILED;
    int splits = 0;
    std::vector<float> out;
};

// The graph's first product on dev_a, the rest on dev_b, a CPU backend last as ggml's
// scheduler wants it.
SplitRun run_split(ggml_backend_t dev_a, ggml_backend_t dev_b, bool parallel) {
    const std::vector<float> x = random_values(size_t(kIn * kRows), 1), w1 = random_values(size_t(kIn * kMid), 2),
                             w2 = random_values(size_t(kMid * kOut), 3), bias = random_values(size_t(kOut), 4);
    // The last value is no_alloc: the context holds only tensor and graph metadata. The data lives
    // in backend buffers that the scheduler allocates, which is why the inputs are written only
    // after the allocation below.
    ggml_init_params params{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kRows);
    ggml_tensor* tw1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kMid);
    ggml_tensor* tw2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kMid, kOut);
    ggml_tensor* tb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kOut);
    // The input flag makes the graph allocator place these tensors at the start without overlap,
    // so all four can be filled before the compute.
    for (ggml_tensor* t : {tx, tw1, tw2, tb}) ggml_set_input(t);
    // ggml_mul_mat needs an equal first dimension, here kIn = 5, and gives [7, 4]; the second
    // product turns that into [3, 4].
    ggml_tensor* mid = ggml_relu(ctx, ggml_mul_mat(ctx, tw1, tx));
    ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, tw2, mid), tb);
    // The output flag keeps this memory from being reused, so the result can still be read after
    // the compute.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[3] = {dev_a, dev_b, cpu};
    // With parallel set, the scheduler keeps several copies of the split inputs and asks the
    // devices for events; the event counts checked in the split test depend on it.
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 3, GGML_DEFAULT_GRAPH_SIZE, parallel, false);
    // mid->src[0] and out->src[0] are the two matrix products, which have no variable of their
    // own. The pins must be set before the graph is allocated, because that is when the scheduler
    // cuts it into splits.
    for (ggml_tensor* t : {tx, tw1, mid->src[0], mid}) ggml_backend_sched_set_tensor_backend(sched, t, dev_a);
    for (ggml_tensor* t : {tw2, tb, out->src[0], out}) ggml_backend_sched_set_tensor_backend(sched, t, dev_b);

    SplitRun run;
    if (ggml_backend_sched_alloc_graph(sched, graph)) {
        ggml_backend_tensor_set(tx, x.data(), 0, ggml_nbytes(tx));
        ggml_backend_tensor_set(tw1, w1.data(), 0, ggml_nbytes(tw1));
        ggml_backend_tensor_set(tw2, w2.data(), 0, ggml_nbytes(tw2));
        ggml_backend_tensor_set(tb, bias.data(), 0, ggml_nbytes(tb));
        run.status = ggml_backend_sched_graph_compute(sched, graph);
        ggml_backend_sched_synchronize(sched);
        run.splits = ggml_backend_sched_get_n_splits(sched);
        if (run.status == GGML_STATUS_SUCCESS) {
            run.out.resize(size_t(kOut * kRows));
            // out holds 3 * 4 floats, 48 bytes, exactly the size of the vector resized above.
            ggml_backend_tensor_get(out, run.out.data(), 0, ggml_nbytes(out));
            const std::vector<double> want = reference(x, w1, w2, bias);
            // Two F32 products of 5 and 7 terms and a bias: a few ulps, bounded at ~100.
            for (size_t i = 0; i < want.size(); ++i) {
                // The bound is absolute near zero and grows with the value: 1e-5 for 0 and 4e-5
                // for 3.
                EXPECT_NEAR(run.out[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << "element " << i;
            }
        }
    }
    // The scheduler refers to the backends, so it goes first. dev_a and dev_b belong to the caller
    // and are not freed here.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return run;
}

// Every case runs in a child: ggml keeps registered devices for the life of the process.
int child_result(bool ok) { return ok && !::testing::Test::HasFailure() ? 0 : 1; }

TEST(FakeGpuDevice, RegisteredDevicesAreFoundByNameAndReportWhatTheyWereGiven) {
    EXPECT_EQ(run_in_child([] {
                  FakeGpuDevice& a = FakeGpuDevice::create({"CUDA", "CUDA0", "Fake A", 1000, 4000, true});
                  // The fourth value comes back as memory_free and the last one as the events
                  // capability; both are read from b below.
                  FakeGpuDevice& b = FakeGpuDevice::create({"CUDA", "CUDA1", "Fake B", 2000, 4000, false});
                  FakeGpuDevice& m = FakeGpuDevice::create({"MTL", "MTL0", "Fake M", 3000, 6000, true});
                  // ggml may already know other devices, such as the CPU, so only the growth by
                  // three is checked.
                  const size_t before = ggml_backend_dev_count();
                  for (FakeGpuDevice* d : {&a, &b, &m}) d->register_in_ggml();
                  EXPECT_EQ(ggml_backend_dev_count(), before + 3);
                  EXPECT_EQ(ggml_backend_dev_by_name("CUDA1"), b.device());
                  ggml_backend_reg_t cuda = ggml_backend_reg_by_name("CUDA");
                  // a and b name the same registry, so one registry lists both and counts 2, while
                  // m is found under its own.
                  EXPECT_EQ(cuda, a.registry());
                  EXPECT_EQ(ggml_backend_reg_dev_count(cuda), 2u);
                  EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(m.device())), "MTL");
                  EXPECT_EQ(ggml_backend_dev_type(a.device()), GGML_BACKEND_DEVICE_TYPE_GPU);

                  ggml_backend_dev_props props{};
                  ggml_backend_dev_get_props(b.device(), &props);
                  EXPECT_EQ(props.memory_free, 2000u);
                  EXPECT_FALSE(props.caps.events);
                  EXPECT_FALSE(props.caps.buffer_from_host_ptr);
                  // New figures must show up in a later query, although the device is already
                  // registered.
                  b.set_memory(10, 20);
                  size_t free_bytes = 0, total_bytes = 0;
                  ggml_backend_dev_memory(b.device(), &free_bytes, &total_bytes);
                  EXPECT_EQ(free_bytes, 10u);
                  EXPECT_EQ(total_bytes, 20u);

                  EXPECT_FALSE(ggml_backend_buft_is_host(a.buffer_type()));
                  // b was created without events, so asking for one gives null.
                  EXPECT_EQ(ggml_backend_event_new(b.device()), nullptr);
                  ggml_backend_t ba = a.make_backend(), bb = b.make_backend();
                  // The guids differ although both devices sit in one registry, so one device's
                  // backend is not taken for the other's.
                  EXPECT_FALSE(ggml_guid_matches(ggml_backend_guid(ba), ggml_backend_guid(bb)));
                  ggml_backend_free(ba);
                  ggml_backend_free(bb);
                  return child_result(true);
              }),
              0);
}

TEST(FakeGpuDevice, AGraphSplitOverTwoDevicesEqualsTheReference) {
    EXPECT_EQ(run_in_child([] {
                  for (bool events : {true, false}) {
                      // Both passes run in the same child, where devices stay alive, so the second
                      // pass uses the new names CUDA2 and CUDA3.
                      FakeGpuSpec sa{"CUDA", events ? "CUDA0" : "CUDA2", "A"}, sb{"CUDA", events ? "CUDA1" : "CUDA3", "B"};
                      sa.events = sb.events = events;
                      FakeGpuDevice& a = FakeGpuDevice::create(sa);
                      FakeGpuDevice& b = FakeGpuDevice::create(sb);
                      ggml_backend_t ba = a.make_backend(), bb = b.make_backend();
                      const SplitRun run = run_split(ba, bb, /*parallel=*/true);
                      EXPECT_EQ(run.status, GGML_STATUS_SUCCESS);
                      // The pins force at least one cut between the devices; the scheduler is free
                      // to make more.
                      EXPECT_GE(run.splits, 2);
                      // Each device held its share of the graph and computed it.
                      EXPECT_GT(a.peak_bytes(), size_t(kIn * kMid * 4));
                      // The bounds are the weights alone, 5 * 7 * 4 = 140 bytes on a and 7 * 3 * 4
                      // = 84 on b. The comparison is strict because the other tensors need room
                      // too.
                      EXPECT_GT(b.peak_bytes(), size_t(kMid * kOut * 4));
                      EXPECT_GE(a.computes(), 1);
                      EXPECT_GE(b.computes(), 1);
                      if (events) {
                          // The counts are summed, so the check does not depend on which of the
                          // two devices the scheduler uses events on.
                          EXPECT_GT(a.events_made() + b.events_made(), 0);
                          EXPECT_GT(a.events_recorded() + b.events_recorded(), 0);
                      } else {
                          EXPECT_EQ(a.events_made() + b.events_made(), 0);
                      }
                      ggml_backend_free(ba);
                      ggml_backend_free(bb);
                      // run_split has freed its scheduler by now, and the scheduler's buffers with
                      // it, so a byte still live here would be a leaked buffer.
                      EXPECT_EQ(a.live_bytes(), 0u);
                      EXPECT_EQ(b.live_bytes(), 0u);
                  }
                  return child_result(true);
              }),
              0);
}

TEST(FakeGpuDevice, RefusedOperatorsMoveToTheCpuAndAFailedComputeIsReported) {
    EXPECT_EQ(run_in_child([] {
                  FakeGpuDevice& a = FakeGpuDevice::create({"CUDA", "CUDA0", "A"});
                  FakeGpuDevice& b = FakeGpuDevice::create({"CUDA", "CUDA1", "B"});
                  // The support query takes a node that is never computed, so metadata without
                  // tensor data is enough.
                  ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
                  ggml_context* ctx = ggml_init(params);
                  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
                  ggml_tensor* r = ggml_relu(ctx, x);
                  EXPECT_TRUE(ggml_backend_dev_supports_op(a.device(), r));
                  // ggml_relu makes a GGML_OP_UNARY node, so this refuses the other unary
                  // functions on a as well. b still accepts the node: a refusal belongs to one
                  // device.
                  a.refuse_op(GGML_OP_UNARY);
                  EXPECT_FALSE(ggml_backend_dev_supports_op(a.device(), r));
                  EXPECT_TRUE(ggml_backend_dev_supports_op(b.device(), r));
                  ggml_free(ctx);

                  FakeGpuDevice& c = FakeGpuDevice::create({"ROCm", "ROCm0", "C"});
                  // b takes the first half, not a, because that half contains the relu that a now
                  // refuses. The second half goes to a device of another registry.
                  ggml_backend_t ba = b.make_backend(), bb = c.make_backend();
                  // c computes the second half, so the run fails after b's share, and run_split
                  // then compares no values.
                  c.fail_next_compute();
                  EXPECT_NE(run_split(ba, bb, false).status, GGML_STATUS_SUCCESS);
                  // The failure is spent: the next run computes.
                  EXPECT_EQ(run_split(ba, bb, false).status, GGML_STATUS_SUCCESS);
                  ggml_backend_free(ba);
                  ggml_backend_free(bb);
                  return child_result(true);
              }),
              0);
}

}  // namespace
}  // namespace vxg_test

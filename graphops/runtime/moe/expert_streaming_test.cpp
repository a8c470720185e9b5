/*
 * Checks the streaming steps one by one and then together. Tables cover the merging of ids into
 * runs and the turning of runs into byte ranges, and a last test copies through a CPU backend and
 * reads the tensor back to see which bytes arrived.
 */
#include "runtime/moe/expert_streaming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "runtime/core/handles.h"

namespace {

using Runs = std::vector<std::pair<int32_t, int32_t>>;

TEST(ExpertRuns, Table) {
    struct Case {
        std::vector<int32_t> ids;
        int n_expert;
        Runs runs;
        int used;
    };
    // The second row adds 8 and -1 to the first row's ids and expects the same outcome, since both
    // lie outside 0..7. The repeated 3 counts once, giving 4 used experts.
    const Case cases[] = {
        {{3, 1, 2, 7, 3}, 8, {{1, 3}, {7, 7}}, 4},
        {{3, 1, 8, 2, -1, 7, 3}, 8, {{1, 3}, {7, 7}}, 4},
        {{0, 1, 2, 3}, 4, {{0, 3}}, 4},
        {{0, 2, 4}, 5, {{0, 0}, {2, 2}, {4, 4}}, 3},
        {{}, 8, {}, 0},
        {{-5, 100}, 8, {}, 0},
    };
    vxg::ExpertRuns r;
    for (const Case& c : cases) {
        vxg::build_expert_runs(c.ids.data(), c.ids.size(), c.n_expert, r);
        EXPECT_EQ(r.runs, c.runs);
        EXPECT_EQ(r.used, c.used);
    }
    // A larger expert count after a smaller one: the marks start clean.
    const int32_t big[] = {1000};
    // The marks were last sized for at most 8 experts, so this call has to grow them and must find
    // just expert 1000 set.
    vxg::build_expert_runs(big, 1, 1001, r);
    EXPECT_EQ(r.runs, (Runs{{1000, 1000}}));
}

TEST(ExpertStreamRanges, Table) {
    struct Case {
        size_t stride, bytes;
        int n_expert;
        Runs runs;
        int used;
        bool filter;
        std::vector<std::pair<size_t, size_t>> ranges;
        bool filtered;
    };
    // With stride 256 the tail shrinks to one stride, so expert 1 copies 256 + 256 = 512 bytes.
    // With stride 4096 it is the full 512, giving 4608. The unfiltered rows expect one range over
    // all the bytes.
    const Case cases[] = {
        {1000, 8000, 8, {{1, 3}, {7, 7}}, 4, true, {{1000, 3512}, {7000, 1000}}, true},
        {1000, 8000, 8, {{0, 7}}, 8, true, {{0, 8000}}, false},
        {1000, 8000, 8, {{1, 3}, {7, 7}}, 4, false, {{0, 8000}}, false},
        {256, 1024, 4, {{1, 1}}, 1, true, {{256, 512}}, true},
        {4096, 8192, 2, {{0, 0}}, 1, true, {{0, 4608}}, true},
        {1000, 8004, 8, {{1, 3}}, 3, true, {{0, 8004}}, false},  // bytes are not experts x stride
        {1000, 8000, 8, {}, 0, true, {{0, 8000}}, false},
    };
    std::vector<vxg::MappedRange> ranges;
    for (const Case& c : cases) {
        vxg::ExpertRuns r{c.runs, c.used};
        EXPECT_EQ(vxg::expert_stream_ranges(c.stride, c.bytes, c.n_expert, r, c.filter, ranges), c.filtered);
        std::vector<std::pair<size_t, size_t>> got;
        for (const auto& m : ranges) got.emplace_back(m.offset, m.length);
        EXPECT_EQ(got, c.ranges) << "stride " << c.stride << " bytes " << c.bytes;
    }
}

// Only the used experts' bytes (and a run's tail) reach the device tensor.
TEST(StreamExpertWeight, CopiesUsedRangesOnly) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // The last parameter tells ggml not to allocate tensor data, so the context holds just
    // metadata and the storage comes from the backend buffer below.
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    vxg::ContextHandle ctx(ggml_init(params));
    ggml_tensor* t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 250, 1, 8);  // 1000 bytes per expert
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
    ASSERT_TRUE(buf);
    ggml_backend_buffer_clear(buf.get(), 0);

    std::vector<uint8_t> host(8000);
    // Values run from 1 to 251 and never equal the zero the tensor was cleared to, so each copied
    // byte is distinguishable. As 251 does not divide the 1000-byte stride, data taken from the
    // wrong expert would differ as well.
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(1 + i % 251);
    const int32_t ids[] = {3, 1, 2, 7, 3};
    vxg::ExpertRuns runs;
    vxg::build_expert_runs(ids, 5, 8, runs);
    // The total is 3512 bytes for run 1..3 with its tail plus 1000 for expert 7.
    EXPECT_EQ(vxg::stream_expert_weight(cpu, t, host.data(), host.size(), 8, runs), 4512u);
    ggml_backend_synchronize(cpu);
    std::vector<uint8_t> got(8000);
    ggml_backend_tensor_get(t, got.data(), 0, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const bool copied = (i >= 1000 && i < 4512) || i >= 7000;
        ASSERT_EQ(got[i], copied ? host[i] : 0) << i;
    }

    // More bytes than the tensor holds: the copy stops at the tensor's end.
    std::vector<uint8_t> longer(9000, 7);
    // With all 8 experts used the filter steps aside, so this exercises the clamp to the tensor's
    // 8000 bytes on a single full range.
    vxg::ExpertRuns all;
    const int32_t every[] = {0, 1, 2, 3, 4, 5, 6, 7};
    vxg::build_expert_runs(every, 8, 8, all);
    EXPECT_EQ(vxg::stream_expert_weight(cpu, t, longer.data(), longer.size(), 8, all), 8000u);
    EXPECT_EQ(vxg::stream_expert_weight(cpu, t, nullptr, 8000, 8, all), 0u);
    // The buffer was allocated from this backend, so it has to go first.
    buf.reset();
    ggml_backend_free(cpu);
}

}  // namespace

/*
 * Adds all ranks' buffers into the first one, then copies the finished range over the others. The
 * threaded form splits the work by element and not by rank, so threads write disjoint ranges and
 * the order of additions per element does not depend on the number of threads. The calling thread
 * takes the first chunk and joins the workers before returning, since they use the caller's
 * buffers.
 */
#include "runtime/tensor_parallel/tp_host_allreduce.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace vxg {

namespace {
constexpr int64_t kSingleThreadLimit = 65535;

void sum_range(float** buffers, int n, int64_t begin, int64_t end) {
    if (end <= begin) return;
    float* acc = buffers[0];
    for (int i = 1; i < n; ++i) {
        const float* src = buffers[i];
        for (int64_t e = begin; e < end; ++e) acc[e] += src[e];
    }
    const size_t bytes = static_cast<size_t>(end - begin) * sizeof(float);
    for (int i = 1; i < n; ++i) std::memcpy(buffers[i] + begin, acc + begin, bytes);
}
}  // namespace

void tp_host_allreduce(float** buffers, int n, int64_t count) {
    if (!buffers || n < 2 || count <= 0) return;
    sum_range(buffers, n, 0, count);
}

void tp_host_allreduce_mt(float** buffers, int n, int64_t count) {
    if (!buffers || n < 2 || count <= 0) return;
    if (count <= kSingleThreadLimit) {
        sum_range(buffers, n, 0, count);
        return;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    const int64_t chunks = std::min<int64_t>(hw == 0 ? 4 : hw, 8);
    // Rounded up so the chunks cover everything: 65,537 floats in 8 chunks give 8,193 each, and
    // the last one is cut to 8,186.
    const int64_t chunk = (count + chunks - 1) / chunks;
    std::vector<std::thread> workers;
    for (int64_t k = 1; k < chunks; ++k) {
        const int64_t begin = k * chunk;
        if (begin >= count) break;
        const int64_t end = std::min(begin + chunk, count);
        workers.emplace_back([=] { sum_range(buffers, n, begin, end); });
    }
    sum_range(buffers, n, 0, std::min(chunk, count));
    for (auto& t : workers) t.join();
}

}  // namespace vxg

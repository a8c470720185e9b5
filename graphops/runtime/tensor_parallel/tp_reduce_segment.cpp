// Summing one boundary tensor across ranks: through the backend collective when there
// is one, else on the host.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_comm.h"
#include "runtime/tensor_parallel/tp_host_allreduce.h"
#include "runtime/tensor_parallel/tp_plan.h"
#include "runtime/tensor_parallel/tp_stage_pool.h"

namespace vxg {

namespace {
// A multiple of 4 floats, so each full chunk spans a multiple of 16 bytes and later chunks keep
// the alignment of the first.
constexpr int64_t kDefaultExactChunk = 32764;
// In bytes, equal to 65,536 floats; from this size on, the transfers run on the stage pool.
constexpr size_t kStagePoolBytes = 262144;

// One buffer per rank, kept for the life of the process. All calls share them, so two host
// reductions must not overlap.
std::vector<float>* reduce_staging() {
    static auto* staging = new std::vector<float>[kMaxRanks];
    return staging;
}

// The exact chunk length in floats from GGML_CUDA_AR_BF16_THRESHOLD; 0 = host path.
int64_t exact_chunk_length() {
    const char* v = std::getenv("GGML_CUDA_AR_BF16_THRESHOLD");
    if (!v || !*v) return kDefaultExactChunk;
    const long long t = std::strtoll(v, nullptr, 10);
    if (t == 0) return kDefaultExactChunk;
    // Rounds down to a multiple of 4: a setting of 1001 gives 1000 / 4 = 250, then 248. Settings
    // from 1 to 16 give 0, while an unset, zero or non-numeric one gives the default.
    int64_t len = (t - 1) < 131056 ? (t - 1) / 4 : kDefaultExactChunk;
    return len / 4 * 4;
}

// Downloads every rank's tensor, sums on the host and uploads the result to all. The element count
// comes from rank 0, so the tensors must be equally large. An empty tensor succeeds before its
// type is checked.
bool host_reduce(ggml_tensor** tensors, int n) {
    const int64_t count = ggml_nelements(tensors[0]);
    if (count <= 0) return true;
    if (tensors[0]->type != GGML_TYPE_F32) {
        set_last_error("Tensor-parallel segment reduction requires F32 partials.");
        return false;
    }
    std::vector<float>* staging = reduce_staging();
    float* bufs[kMaxRanks];
    for (int r = 0; r < n; ++r) {
        if (staging[r].size() < static_cast<size_t>(count)) staging[r].resize(count);
        bufs[r] = staging[r].data();
    }
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    auto download = [&](int r) {
        ActiveRankScope scope(r);
        synchronize_checked(g_device_states[r].backend);
        ggml_backend_tensor_get(tensors[r], bufs[r], 0, bytes);
    };
    auto upload = [&](int r) {
        ActiveRankScope scope(r);
        ggml_backend_tensor_set(tensors[r], bufs[r], 0, bytes);
    };
    if (bytes >= kStagePoolBytes) {
        tp_stage_pool_run(n, download);
        tp_host_allreduce_mt(bufs, n, count);
        tp_stage_pool_run(n, upload);
    } else {
        for (int r = 0; r < n; ++r) download(r);
        tp_host_allreduce_mt(bufs, n, count);
        for (int r = 0; r < n; ++r) upload(r);
    }
    return true;
}
}  // namespace

// Without exact, the whole tensor goes to the collective and falls back to the host. With exact,
// it is split into chunks that make this choice one by one, and the recursive call for a host
// chunk passes exact as false, so it goes only one level deep.
bool tp_reduce_segment(ggml_tensor** tensors, int n, bool exact, bool host_only) {
    if (!exact) {
        if (!host_only && tp_comm_ensure() && tp_device_allreduce(tensors)) return true;
        return host_reduce(tensors, n);
    }
    const int64_t count = ggml_nelements(tensors[0]);
    for (int r = 0; r < n; ++r) {
        ggml_tensor* t = tensors[r];
        if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || ggml_nelements(t) != count) {
            set_last_error("Exact tensor-parallel reduction requires equal contiguous F32 partials.");
            return false;
        }
    }
    const int64_t chunk = exact_chunk_length();
    if (chunk == 0) return host_reduce(tensors, n);
    if (count < 1) return true;
    // Views of each chunk live in a small context of their own.
    ggml_init_params params{static_cast<size_t>(n) * ggml_tensor_overhead() + 256, nullptr, true};
    ContextHandle ctx(ggml_init(params));
    if (!ctx) throw std::runtime_error("Tensor-parallel reduction: out of memory for chunk views.");
    for (int64_t h = 0; h < count; h += chunk) {
        // A fresh context for each chunk keeps that fixed size enough however many chunks there
        // are.
        ctx.reset(ggml_init(params));
        if (!ctx) throw std::runtime_error("Tensor-parallel reduction: out of memory for chunk views.");
        const int64_t len = std::min(chunk, count - h);
        ggml_tensor* views[kMaxRanks];
        // The collective gets a chunk only if its length is a multiple of 4 and its data starts on
        // a 16-byte boundary on every rank. With 32,774 floats and the default length, the last
        // chunk has 10 and goes through the host.
        bool aligned = len % 4 == 0;
        for (int r = 0; r < n; ++r) {
            views[r] = ggml_view_1d(ctx.get(), tensors[r], len, static_cast<size_t>(h) * sizeof(float));
            if (reinterpret_cast<uintptr_t>(views[r]->data) % 16 != 0) aligned = false;
        }
        if (aligned && tp_comm_ensure() && tp_device_allreduce(views)) continue;
        if (!tp_reduce_segment(views, n, false, true)) return false;
    }
    return true;
}

}  // namespace vxg

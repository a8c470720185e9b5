#pragma once
// Shared pieces of the Linux stand-in for the Metal backend: a GPU-typed device whose
// buffers live in host memory and whose compute runs on an inner CPU backend.

#include "ggml-backend-impl.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vxg::platform::standin {

// Same tensor alignment the Metal buffer types report.
inline constexpr size_t kTensorAlignment = 32;

// Device and registry ("MTL", one device "MTL0").
ggml_backend_dev_t device();
ggml_backend_reg_t registry();

// Buffer types: the device's default one and the one for wrapped host memory.
ggml_backend_buffer_type_t default_buffer_type();
ggml_backend_buffer_type_t mapped_buffer_type();
bool is_own_buffer_type(ggml_backend_buffer_type_t buft);
bool is_own_buffer(ggml_backend_buffer_t buffer);
// Wraps caller memory without copying; null for a null pointer.
ggml_backend_buffer_t wrap_host_memory(void* ptr, size_t size);

// A graph whose nodes touch fewer than kTinyGraphWork elements (multiply-adds for products
// and attention) runs on one thread: waking the pool costs more than such work, while a GPU
// pays no such cost.
inline constexpr double kTinyGraphWork = 65536.0;
bool graph_is_tiny(const ggml_cgraph* graph);

// Host memory figures reported as device memory.
void host_memory(size_t* free_bytes, size_t* total_bytes);

// Process-wide test override of supports_op for one operator: none leaves the answer to
// the Metal rule (platform/metal_standin_supports_op.h).
enum class OpOverride : unsigned char { none, refuse, accept };
OpOverride op_override(ggml_op op);

// Reads from device tensors into host memory, performed only when flushed. Mirrors a
// GPU command queue: callers that read host memory before a barrier see stale bytes.
class DownloadQueue {
public:
    struct Read {
        const ggml_tensor* tensor;
        void* dst;
        size_t offset;
        size_t size;
        size_t n_copies;
        size_t stride_tensor;
        size_t stride_data;
    };

    // Queues a read; returns its position (1-based, increasing).
    uint64_t enqueue(const Read& r);
    // Position of the last queued read (0 before any).
    uint64_t position();
    // Performs every queued read at or before position.
    void flush_through(uint64_t pos);
    void flush_all();

private:
    std::mutex mutex_;
    std::deque<std::pair<uint64_t, Read>> pending_;
    uint64_t issued_ = 0;
};

// Event: a queue and a position in it.
struct EventState {
    std::mutex mutex;
    std::shared_ptr<DownloadQueue> queue;
    uint64_t position = 0;
};

// Result of the concurrency reorder: node order and the concurrent group of each node.
// Nodes of one group do not depend on each other and may run in any order.
struct ConcurrencyPlan {
    std::vector<const ggml_tensor*> nodes;
    std::vector<uint32_t> group;
};

// Reorders the graph's nodes in place, reports the tensors whose lifetime the
// concurrency needs through params (when given) and returns the plan.
ConcurrencyPlan reorder_for_concurrency(ggml_cgraph* graph,
                                        ggml_backend_graph_optimize_params* params);

// For a graph that carries the plan (extra nodes such as allocation markers allowed),
// reverses each run of consecutive nodes of one group, the way concurrent execution
// may order them. Returns the original node order so it can be restored; empty when
// the graph does not match the plan and nothing was changed.
std::vector<ggml_tensor*> apply_concurrent_order(ggml_cgraph* graph, const ConcurrencyPlan& plan);

}  // namespace vxg::platform::standin

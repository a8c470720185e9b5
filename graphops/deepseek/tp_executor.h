#pragma once
// The V4.1 routed-expert tensor-parallel executor: every rank holds a horizontal strip
// of each expert matrix (gate and up cut along n_ff, down along n_embd) and runs its
// share of a layer's experts inside one custom graph node.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv41_tp {

// Where one expert weight tensor lies, as the loader hands it to the executor.
struct source {
    std::string path;      // shard file
    uint64_t offset = 0;   // absolute offset of the tensor's data in that file
    int32_t type = 0;      // ggml type
    int64_t ne[4] = {1, 1, 1, 1};
};

// One rank's slice of a dimension.
struct strip {
    int64_t offset = 0;
    int64_t length = 0;
};

// Contiguous strips from 0 in rank order, in units of lcm(align, 2); the larger strips
// move by `rotation` ranks so consecutive layers spread them.
std::vector<strip> split(int64_t total, int64_t align, int ranks, int rotation);
// Strips of the expert hidden dimension for tensors of that type.
std::vector<strip> split_weights(int64_t n, ggml_type type, int ranks, int rotation);
// Strips of the output (model width) dimension.
std::vector<strip> split_outputs(int64_t n, int ranks, int rotation);

// A fixed pool of (ranks - 1) threads; the caller runs index 0.
class workers {
public:
    explicit workers(int ranks);
    ~workers();
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    int size() const { return ranks_; }
    // job(i) for every i in 0..ranks-1; rethrows the first exception after all finished.
    void run(const std::function<void(int)>& job);

private:
    void loop(int index);
    void stop();

    int ranks_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
};

class executor {
public:
    executor(const std::vector<ggml_backend_dev_t>& devices, int n_expert_used, int warm_threads);
    ~executor();
    executor(const executor&) = delete;
    executor& operator=(const executor&) = delete;

    void add_layer(int layer, const source& gate, const source& up, const source& down, float swiglu_limit);
    bool has_layer(int layer) const;
    uint64_t rank_weight_bytes(int rank) const;

    // The layer's routed-expert node: x F32 [n_embd, T], weights F32 (n_used x T values),
    // ids I32 [n_used, T]; the result has x's shape.
    ggml_tensor* build(ggml_context* ctx, int layer, ggml_tensor* x, ggml_tensor* weights, ggml_tensor* ids);
    void begin_forward();
    std::string error() const;

    // Test view: the token counts of the cached graphs of a rank and layer, ascending.
    std::vector<int64_t> cached_token_counts(int rank, int layer) const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace vxg_dsv41_tp

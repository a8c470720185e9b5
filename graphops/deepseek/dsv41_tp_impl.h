#pragma once
// Internal state of the V4.1 expert executor, shared by its loading and forward units.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deepseek/tp_executor.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/graph/graph_alloc_layout.h"

namespace vxg_dsv41_tp {

// A host transfer area that only grows.
struct host_staging {
    ggml_backend_buffer_type_t type = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    size_t size = 0;

    host_staging() = default;
    ~host_staging();
    host_staging(const host_staging&) = delete;
    host_staging& operator=(const host_staging&) = delete;
    // Base of at least n bytes.
    uint8_t* reserve(size_t n);
};

// One rank's compute graphs for one layer and token count.
struct graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* full = nullptr;
    ggml_cgraph* gate_up = nullptr;
    ggml_cgraph* down = nullptr;
    ggml_tensor *x = nullptr, *ids = nullptr, *w = nullptr, *act_in = nullptr, *act = nullptr, *red = nullptr;

    graph() = default;
    ~graph();
    graph(const graph&) = delete;
    graph& operator=(const graph&) = delete;
};

struct rank_layer {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    int64_t n_ff = 0, ff_off = 0, out_off = 0;
    std::map<int64_t, std::unique_ptr<graph>> graphs;  // by token count, at most four

    rank_layer() = default;
    ~rank_layer();
    rank_layer(const rank_layer&) = delete;
    rank_layer& operator=(const rank_layer&) = delete;
};

struct rank_state {
    ggml_backend_t backend = nullptr;
    ggml_gallocr_t alloc = nullptr;
    vxg::GraphAllocLayout alloc_layout;  // of the graph whose plan alloc holds
    std::map<int, std::unique_ptr<rank_layer>> layers;
    host_staging staging;
    uint8_t* output_area = nullptr;
    uint64_t weight_bytes = 0;

    rank_state() = default;
    ~rank_state();
    rank_state(const rank_state&) = delete;
    rank_state& operator=(const rank_state&) = delete;
};

struct layer {
    executor::impl* owner = nullptr;
    int index = 0;
    int64_t n_embd = 0;
    float swiglu_limit = 0.0f;
};

struct executor::impl {
    int n_expert_used = 1;
    int warm_threads = 0;
    int host_tokens = 0;
    // Freed in reverse: the staging, the pool, the layers, then the ranks.
    std::vector<std::unique_ptr<rank_state>> ranks;
    std::map<int, std::unique_ptr<layer>> layers;
    std::unique_ptr<workers> pool;
    host_staging staging;
    mutable std::mutex error_mutex;
    std::string error_text;

    static void callback(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* weights, const ggml_tensor* ids,
                         int ith, int nth, void* userdata);
    void compute(const layer& l, ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* weights,
                 const ggml_tensor* ids);
};

// Parses VX_DSV41_TP_HOST_TOKENS (unset: 0).
int read_host_tokens(const char* text);

}  // namespace vxg_dsv41_tp

#pragma once
// What every MiniMax H3 entry shares: weight binding, the loaders of the host records,
// the linear apply, and the fixed run of a call (graph, support check, allocation,
// uploads, compute, downloads). An entry checks its descriptor, makes an H3Call, builds
// its graph from the loaders and the graph helpers, and returns run().

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"
#include "runners/shared/layer_call.h"

namespace vxg_h3 {

// Bytes of every context an entry builds in.
constexpr uint64_t kContextBytes = 33554432;
// Weights below this many bytes are copied on every call; larger ones are held by the
// rank's device-copy cache or wrapped in place.
constexpr size_t kCachedMinBytes = 4096;

struct Linear {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
};

struct Conv2d {
    ggml_tensor* weight = nullptr;  // null: no layer
    ggml_tensor* bias = nullptr;
};

struct Conv1d {
    ggml_tensor* weight = nullptr;  // null: no layer
    ggml_tensor* bias = nullptr;
    int stride = 1, padding = 0, dilation = 1;
};

struct Conv3d {
    std::vector<ggml_tensor*> kernels;  // kt 2-D kernels, empty: no layer
    ggml_tensor* bias = nullptr;
    int64_t kt = 0, in_channels = 0, out_channels = 0;
};

struct Snake {
    ggml_tensor* alpha = nullptr;
    ggml_tensor* beta = nullptr;
};

// Empty when the record holds a set weight [in, out] of a type ggml multiplies with
// floats, whose rows are whole blocks; else why not, starting with what.
std::string linear_problem(const VXGH3Lin& lin, int64_t in, int64_t out, const std::string& what);

// An F32 activation [width, rows, planes] the graph makes, named for the refusal.
struct Activation {
    int64_t width, rows;
    const char* what;
    int64_t planes = 1;
};
// Empty when every activation's values and bytes count within int64 (ggml asserts on the
// values, a wrapped byte count would size a buffer too small), else "<what> of w x r
// values is too large.".
std::string activations_problem(std::initializer_list<Activation> list);

// heads x head_dim heads of at least one value each fill width.
inline bool heads_fill(int64_t heads, int64_t head_dim, int64_t width) {
    return heads >= 1 && head_dim >= 1 && heads * head_dim == width;
}

struct LinearShape {
    const VXGH3Lin& lin;
    int64_t in, out;
    std::string what;
};
// The first linear_problem of the list, empty when every layer is sound.
std::string linears_problem(const std::vector<LinearShape>& list);

class H3Call {
public:
    // name: the entry's short name, the head of every message.
    explicit H3Call(const char* name) : name_(name) {}

    // The context of the call; false with "<name>: ctx alloc failed.".
    bool init();
    ggml_context* ctx() const { return call_.ctx(); }
    ggml_backend_t backend() const { return call_.bc.backend; }

    // The last error becomes "<name><suffix>"; yields the entry's failure result.
    int fail(const std::string& suffix) const;

    // Host memory behind tensor; nothing for a null tensor or host.
    void bind(ggml_tensor* tensor, const void* host, size_t bytes);
    // F32 [n] bound to host; null for a null host.
    ggml_tensor* vector(const float* host, int64_t n);
    Linear linear(const VXGH3Lin& lin);
    Conv2d conv(const VXGH3Conv& c);
    Conv1d conv1d(const VXGH3Conv1d& c);
    Conv3d conv3d(const VXGH3Conv3d& c);
    Snake snake(const VXGH3Snake1d& s);

    // weight x (pre-scaled for quantized weights when prescale), plus the bias.
    ggml_tensor* apply(const Linear& lin, ggml_tensor* x, bool prescale);

    // Mean and variance norm over ne0 (eps), times scale and plus shift where set.
    ggml_tensor* layer_norm(ggml_tensor* x, const float* scale, const float* shift, float eps);

    // An F32 graph input filled from host after the weights.
    ggml_tensor* input(const float* host, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
    // result copied into a new F32 graph output that is read back into host.
    void output(ggml_tensor* result, float* host);

    // Whether node_budget tensors and a graph of that many nodes fit the context: ggml
    // asserts when a context runs out.
    bool fits(size_t node_budget) const;

    // Builds the graph of the outputs within node_budget nodes, checks that the backend
    // runs every node, allocates, uploads, computes and reads the outputs back; 1, or 0
    // with the message in the last error.
    int run(size_t node_budget) { return prepare(node_budget, false) && compute(); }

    // run() in two steps, so that a benchmark can compute one built graph again: the
    // graph, its allocation (in a buffer of its own with own_buffer, else the rank's
    // reusable one) and the weight uploads; then the inputs, compute and read-back.
    int prepare(size_t node_budget, bool own_buffer);
    int compute();

    // A diagnostic run of the graph of a copy of at alone, without the support check:
    // values receives its F32 contents. 1, or 0 with "<name><alloc_failure>" or
    // "<name><compute_failure>" in the last error.
    int probe(ggml_tensor* at, size_t node_budget, std::vector<float>& values, const char* alloc_failure,
              const char* compute_failure);

    // The support-check refusal names the refused node's operator.
    void name_refused_op() { name_refused_op_ = true; }

    // Tests: what this call copies from host memory before computing.
    const std::vector<vxg::HostUpload>& weight_uploads() const { return call_.bc.uploads; }

private:
    // Weights and inputs of the allocated graph into its buffers; false when an upload failed.
    bool upload_bound();

    // A new tensor of type and shape bound to host with its full byte size.
    ggml_tensor* bound(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, const void* host);

    const char* name_;
    vxg::LayerCall call_;
    std::vector<vxg::HostUpload> inputs_;
    std::vector<std::pair<ggml_tensor*, float*>> outputs_;
    ggml_cgraph* graph_ = nullptr;
    bool name_refused_op_ = false;
};

}  // namespace vxg_h3

#pragma once
// One compiled Mamba2 layer graph with its device tensors, shared by the prefill table
// and the decode table: built once per shape, replayed by every call that finds it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ggml.h"
#include "runners/mamba2/mamba2_args.h"
#include "runners/mamba2/mamba2_keys.h"
#include "runtime/core/handles.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/memory/tensor_binding.h"

namespace vxg_mamba2 {

// A caller view as the graph binds it: one row needs no stride, and only the bytes up to
// the last element are bound, so the key of a graph names every byte it moves.
vxg::TensorView2DDesc bound_view(const vxg::TensorView2DDesc& d);

// Whether the view may be read and written in place: Metal, at least 4 KiB, and memory the
// rank's device accepts.
bool zero_copy_eligible(const vxg::TensorView2DDesc& bound);

struct Mamba2Entry {
    vxg::GraphResources g;  // arena, context, backend buffer
    vxg::BufferHandle projected_wrap, hidden_wrap;
    ggml_cgraph* graph = nullptr;
    vxg::TensorBinding projected, hidden_out;
    ggml_tensor* conv_state = nullptr;  // null when d_conv < 2
    ggml_tensor* ssm_state = nullptr;
    ggml_tensor* conv_weight = nullptr;
    ggml_tensor* conv_bias = nullptr;
    ggml_tensor* dt_bias = nullptr;
    ggml_tensor* A = nullptr;
    ggml_tensor* D = nullptr;
    ggml_tensor* norm_weight = nullptr;
    ggml_tensor* seq_ids = nullptr;
    // Bytes moved per input.
    int64_t projected_bytes = 0, hidden_bytes = 0, conv_state_bytes = 0, ssm_state_bytes = 0;
    int64_t weight_bytes = 0, bias_bytes = 0, dt_bias_bytes = 0, a_bytes = 0, d_bytes = 0, norm_bytes = 0;
    bool projected_zero_copy = false, hidden_zero_copy = false;
    bool weights_uploaded = false, state_resident = false;  // decode only
    uint64_t size = 0;   // bytes of the backend buffer
    uint64_t stamp = 0;  // last use
    std::mutex mutex;
};

struct Mamba2BuildRequest {
    const vxg::TensorView2DDesc* projected;  // bound views
    const vxg::TensorView2DDesc* hidden_out;
    bool projected_zero_copy, hidden_zero_copy;
    Mamba2Dims dims;
    bool has_bias, has_d, has_norm;
    float eps;
    // The one-token graph also writes the next convolution state.
    bool decode;
    // "NemotronMamba2Prefill" or "NemotronMamba2Decode", for the messages.
    const char* label;
};

// One call's views as bound, whether each is read in place, and its key's shape fields.
struct Mamba2CallViews {
    vxg::TensorView2DDesc projected, hidden_out;
    bool projected_zero_copy = false, hidden_zero_copy = false;
    bool has_bias = false, has_d = false, has_norm = false;
    Mamba2ShapeFields fields;

    Mamba2BuildRequest request(const Mamba2Dims& dims, float eps, bool decode, const char* label) const {
        return {&projected, &hidden_out, projected_zero_copy, hidden_zero_copy, dims, has_bias, has_d, has_norm,
                eps, decode, label};
    }
};

// For views that passed validate_mamba2_prefill_args.
Mamba2CallViews mamba2_call_views(const vxg::TensorView2DDesc& projected, const vxg::TensorView2DDesc& hidden_out,
                                  const Mamba2Weights& w, const Mamba2Dims& dims, float eps);

// Builds the entry on the active rank's backend; on failure null with the message as the
// last error.
std::shared_ptr<Mamba2Entry> build_mamba2_entry(const Mamba2BuildRequest& r);

// Copies into the entry's tensors; each must match its recorded size.
void upload_mamba2_weights(Mamba2Entry& e, const Mamba2Weights& w);
void upload_mamba2_states(Mamba2Entry& e, const float* conv_state, const float* ssm_state);
// The projected rows unless they are read in place (the upload waits for pending work); the
// output span too when it has gaps between rows, so the download leaves them as they were.
void upload_mamba2_rows(Mamba2Entry& e, const vxg::TensorView2DDesc& projected,
                        const vxg::TensorView2DDesc& hidden_out);

// After a compute: synchronises, then copies the output (unless written in place), the
// convolution state (when conv_state is given) and the SSM state to the host.
void download_mamba2_outputs(Mamba2Entry& e, float* hidden_out, float* conv_state, float* ssm_state);

// Runs the graph under the error-count check; false with "<label>: graph compute failed."
bool compute_mamba2_entry(Mamba2Entry& e, const char* label);

}  // namespace vxg_mamba2

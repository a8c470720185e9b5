#pragma once
// The whole-model graph of the Qwen 3.5 verification: the decode's layers over n_rows
// candidate rows with a causal mask, the residual captured at chosen layers, the final
// normalised rows, logits of the last rows, and per delta-net layer the new states and
// up to K per-row state snapshots.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "runners/qwen35/qwen35_decode_args.h"
#include "runners/qwen35/qwen35_decode_graph.h"

namespace vxg_q35 {

struct Q35VerifyArgs {
    Q35DecodeArgs d;  // hidden: the n_rows input rows
    int n_rows = 0;
    float* hidden_out = nullptr;
    int n_logit_rows = 0;  // already resolved: 1 .. n_rows
    const int* mrope_positions = nullptr;
    const int* mrope_sections = nullptr;
    float* capture_out = nullptr;
    const int* capture_layers = nullptr;
    int n_capture = 0;  // 0 when capture_out or capture_layers is null
    int n_snapshot_rows = 0;
    int* status_out = nullptr;
    int state_on_device = 0;
    int want_snapshots = 0;
    uint64_t owner = 0;

    bool mrope() const { return mrope_positions && mrope_sections; }
};

struct Q35VerifyMode {
    int backend_type = 2;
    bool persistent = false, plan_mode = false, in_place = false, snapshots = false;
    int k = 1;
    int window = 1;
};

struct Q35VerifyLayer {
    ggml_tensor *live_conv = nullptr, *live_state = nullptr;
    ggml_tensor *conv_result = nullptr, *state_result = nullptr;  // null in place
    ggml_tensor *conv_snap = nullptr, *state_snap = nullptr;      // K >= 2
    std::vector<ggml_tensor*> conv_views, state_views;
};

struct Q35VerifyGraph {
    Q35DecodeGraph w;  // the layers' weights and caches
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *pos = nullptr, *row = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *hidden = nullptr;
    std::vector<ggml_tensor*> captures;
    std::vector<Q35VerifyLayer> rec;  // one per delta-net layer, in layer order
    std::vector<ggml_tensor*> sums;   // plan mode: block outputs summed across ranks
    // Layers whose routed experts run on the CPU, and the graph's node ends around them.
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
};

// Creates the global inputs and every layer's tensors (the live states too, unless in
// place where the decode's state tensors serve).
void create_q35_verify_tensors(ggml_context* ctx, const Q35VerifyArgs& a, const Q35VerifyMode& mode,
                               const Q35BuildMode& layers, Q35VerifyGraph& g);

// Appends the graph; 0 with the last error set on failure.
// Nodes of the verification's graph: per layer its blocks, snapshots, per-head writes and
// expert sums, and two per capture.
size_t q35_verify_graph_nodes(const Q35VerifyArgs& va, const Q35VerifyMode& mode);

int build_q35_verify_graph(ggml_context* ctx, const Q35VerifyArgs& a, const Q35VerifyMode& mode, Q35VerifyGraph& g);

// Cache rows attention reads: position + n_rows rounded up to 256, at most kv_rows.
int q35_verify_window(int position, int n_rows, int kv_rows);

// Row j of the window x n_rows F16 mask sees cache rows 0 .. position + j.
void fill_verify_causal_mask(std::vector<uint16_t>& mask, int window, int n_rows, int position);

}  // namespace vxg_q35

#pragma once
// The verification graph of a dense Gemma 4 model: N candidate rows at positions
// position .. position + N - 1 through every layer in one graph, their keys and values
// written into the caches, causal attention over the prefix (a window on ring layers).

#include <cstdint>
#include <deque>
#include <vector>

#include "ggml.h"
#include "runners/gemma4/gemma4_decode_args.h"
#include "runners/gemma4/gemma4_decode_graph.h"
#include "runners/gemma4/gemma4_window_plan.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_gemma4 {

struct Gemma4VerifyArgs {
    // The model, position and outputs; d.hidden holds n_rows rows, d.token is 0 in
    // token mode and -1 otherwise.
    Gemma4DecodeArgs d;
    int n_rows;
    const uint8_t* bidir_rows;
    const int* tokens;

    bool token_mode() const { return d.ple_tok_embd.ptr && tokens && d.ple_dim > 0; }
};

// Graph rows: n_rows, padded to a multiple of 64 beyond 64 rows on the Vulkan type.
int verify_graph_rows(int n_rows, int backend_type);

// Query rows per tile of the tiled sliding-window attention (VX_G4_SWA_TILE, once).
int verify_swa_tile();
// The graph size of a verification of rows padded rows over n_layers layers, sliding
// layers attending in tiles of tile rows (its context: vxg::graph_context_bytes).
size_t verify_graph_nodes(int rows, int tile, int n_layers);

// The keys and values one layer attends: n_valid rows hold positions, win limits how
// far back a row sees (0: no limit).
struct AttnKv {
    ggml_tensor *k = nullptr, *v = nullptr;
    int64_t n_valid = 0, kv_len = 0, win = 0;
};

struct VerifyLayer {
    G4LayerTensors t;
    ggml_tensor *k_fresh = nullptr, *v_fresh = nullptr;  // F32 [hd, R, nkv]
    ggml_tensor *k_prev = nullptr, *v_prev = nullptr;    // copies of the previous ring window
    int64_t prev = 0;
    ggml_tensor *k_wrap = nullptr, *v_wrap = nullptr;    // writes past the ring's end
    AttnKv kv;
    bool has_kv = false;
};

// A mask and its host values; kept in a deque so tensors and data stay put.
struct VerifyMask {
    int64_t kv_len, n_valid, win;   // untiled key
    int64_t kn, qn, t0, k0;         // tiled key (kn = -1: untiled)
    ggml_tensor* t;
    std::vector<uint16_t> host;
};

struct G4VerifyGraph {
    int rows = 0;  // R
    bool fold = false;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *inp = nullptr, *pos = nullptr, *freqs = nullptr, *tok = nullptr, *ple_in = nullptr;
    ggml_tensor *ple_table = nullptr, *ple_model_proj = nullptr, *ple_proj_norm = nullptr;
    ggml_tensor *head = nullptr, *out_norm = nullptr, *hidden_out = nullptr, *logits_out = nullptr;
    std::vector<VerifyLayer> layers;
    std::deque<VerifyMask> masks;
    std::vector<ggml_tensor*> boundary;  // plan mode: attention and down projections
};

struct VerifyBuild {
    bool plan_mode;
    bool fold;
    bool reuse_kv;  // sharing layers take their source's attention keys (Metal)
    int backend_type;
    int tile;
};

// 1, or 0 with the last error set.
int build_g4_verify_graph(ggml_context* ctx, const Gemma4VerifyArgs& a, const std::vector<LayerGeometry>& geo,
                          const VerifyBuild& mode, G4VerifyGraph& g);

// Weights and norms through the cached binder, written caches as the decode binds them.
void bind_g4_verify_graph(vxg::HostBindContext& bc, const Gemma4VerifyArgs& a, G4VerifyGraph& g);

// After allocation: rows, positions, factors, masks and per-layer inputs.
void feed_g4_verify_inputs(const Gemma4VerifyArgs& a, const G4VerifyGraph& g);

}  // namespace vxg_gemma4

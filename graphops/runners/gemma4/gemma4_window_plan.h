#pragma once
// Per-layer attention geometry of a single-token Gemma 4 decode and its window plan: the
// mask length and valid rows a kept graph attends over (changing only every 256
// positions), the row the token is written to, and the window a rebuilt graph attends.

#include <climits>
#include <cstdint>
#include <vector>

namespace vxg {

// Whether a full sliding ring is attended in storage order (rebuilt graphs). Read once
// from VX_SWA_DECODE_FLAT: on unless it begins with "0".
bool swa_decode_flat();

// First ring row of a sliding layer's window of attn_len rows ending at position.
int32_t swa_decode_window_start(int32_t position, int32_t attn_len, int32_t capacity);

}  // namespace vxg

namespace vxg_gemma4 {

struct LayerGeometry {
    int head_dim, kv_heads;
    int64_t q_width, kv_width;
    int source;     // the layer whose caches it reads
    bool sharing;   // source != the layer
    int capacity;   // rows per key/value head of the source's cache
    bool ring;      // the source's cache is a sliding ring
    int attn_len;   // positions a rebuilt graph attends
};

// The per-layer arrays the geometry reads; sources must lie in 0 .. n_layers - 1.
struct GeometryInputs {
    int n_layers;
    const int *head_dims, *n_kv_heads, *kv_rows, *swa_layers, *kv_sources;
    int n_heads, position, swa_window;
};

std::vector<LayerGeometry> layer_geometry(const GeometryInputs& in);

struct WindowPlan {
    std::vector<int32_t> len;    // mask length of a kept graph: the window signature
    std::vector<int32_t> valid;  // rows of that window that hold positions
    std::vector<int64_t> row;    // the row written with the token
};

// The largest position whose window rounds up to 256 columns within an int32.
constexpr int32_t kLargestPosition = INT32_MAX - 256;

// position + 1 rounded up to a multiple of 256 (for 0 <= position <= kLargestPosition).
int32_t round_up_256(int32_t position);

WindowPlan window_plan(const std::vector<LayerGeometry>& layers, int32_t position);

// Whether the backend type keeps decode graphs at all (the replaying types); on any other
// type the graph is rebuilt whatever the arguments.
bool backend_keeps_decode_graphs(int backend_type);

// Whether a kept graph can serve every layer at this position: capacity at least 1 and,
// on owning layers, a window that covers every valid row.
bool window_plan_keepable(const std::vector<LayerGeometry>& layers, const WindowPlan& plan);

// The window a rebuilt graph attends on an owning layer: start row, rows, and whether a
// mask hides rows past the attended positions (heads of 512 and 576 run on 256-row blocks).
struct TransientWindow {
    int32_t start, rows;
    bool masked;
};
TransientWindow transient_window(const LayerGeometry& g, int32_t position);

}  // namespace vxg_gemma4

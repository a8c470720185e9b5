/*
 * Turns a token's position and the per-layer cache sizes into the rows each layer attends.
 * layer_geometry comes first and resolves each layer to its source's cache. From that, window_plan
 * derives the lengths for a kept graph, which window_plan_keepable then checks, while
 * transient_window derives the start and row count for a rebuilt one.
 */
#include "runners/gemma4/gemma4_window_plan.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/core/runtime_state.h"

namespace vxg {

bool swa_decode_flat() {
    static const bool on = [] {
        const char* v = std::getenv("VX_SWA_DECODE_FLAT");
        return !(v && v[0] == '0');
    }();
    return on;
}

int32_t swa_decode_window_start(int32_t position, int32_t attn_len, int32_t capacity) {
    if (capacity < 1) return 0;
    if (attn_len < capacity || !swa_decode_flat()) {
        // In 64 bits: a window of any int length (the caller's) may reach past the int range.
        const int64_t first = (int64_t(position) + 1 - attn_len) % capacity;
        // The remainder takes the dividend's sign, so a negative one is shifted back into the
        // ring: position 0, length 7, capacity 8 gives -6, then row 2.
        return int32_t(first < 0 ? first + capacity : first);
    }
    return 0;
}

}  // namespace vxg

namespace vxg_gemma4 {

std::vector<LayerGeometry> layer_geometry(const GeometryInputs& in) {
    std::vector<LayerGeometry> out(size_t(in.n_layers));
    for (int l = 0; l < in.n_layers; ++l) {
        LayerGeometry& g = out[size_t(l)];
        g.head_dim = in.head_dims[l];
        g.kv_heads = in.n_kv_heads[l];
        g.q_width = int64_t(g.head_dim) * in.n_heads;
        g.kv_width = int64_t(g.head_dim) * g.kv_heads;
        g.source = in.kv_sources[l];
        g.sharing = g.source != l;
        g.capacity = in.kv_rows[g.source];
        g.ring = in.swa_layers[g.source] != 0;
        g.attn_len = g.ring ? std::min(in.position + 1, in.swa_window) : in.position + 1;
    }
    return out;
}

int32_t round_up_256(int32_t position) { return (position + 256) / 256 * 256; }

WindowPlan window_plan(const std::vector<LayerGeometry>& layers, int32_t position) {
    WindowPlan p;
    const int32_t r256 = round_up_256(position);
    for (const LayerGeometry& g : layers) {
        int32_t len = std::min(r256, g.capacity), valid = position + 1;
        // A ring that has wrapped holds positions in all its rows; without this, valid would
        // exceed len and the plan could not be kept.
        if (g.ring && g.capacity <= position) len = valid = g.capacity;
        p.len.push_back(len);
        p.valid.push_back(valid);
        p.row.push_back(g.ring && g.capacity >= 1 ? int64_t(position % g.capacity) : int64_t(position));
    }
    return p;
}

bool backend_keeps_decode_graphs(int backend_type) {
    return backend_type == vxg::kBackendCuda || backend_type == vxg::kBackendVulkan;
}

bool window_plan_keepable(const std::vector<LayerGeometry>& layers, const WindowPlan& plan) {
    // A non-ring owning layer fails once position reaches its capacity: 200 rows at position 250
    // give len 200 against valid 251.
    for (size_t l = 0; l < layers.size(); ++l)
        if (layers[l].capacity < 1 || (!layers[l].sharing && plan.len[l] < plan.valid[l])) return false;
    return true;
}

TransientWindow transient_window(const LayerGeometry& g, int32_t position) {
    TransientWindow w{0, g.attn_len, false};
    if (g.ring) w.start = vxg::swa_decode_window_start(position, g.attn_len, g.capacity);
    if (g.head_dim == 512 || g.head_dim == 576) {
        // Widened to 64 bits so that adding 255 cannot overflow; 300 positions give 512 rows, or
        // 400 in a 400-row cache.
        w.rows = int32_t(std::min<int64_t>((int64_t(g.attn_len) + 255) / 256 * 256, g.capacity));
        w.masked = true;
    }
    return w;
}

}  // namespace vxg_gemma4

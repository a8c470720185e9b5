#pragma once
// The Wan diffusion transformer as one ggml graph: weights through the binder, the six
// per-call inputs, the tap list of the trace report and the settings read once.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graphops/wan_dit.h"
#include "media/wan/wan_bind.h"

namespace vxg::wan {

// One graph of the transformer and what a run needs of it.
struct WanDitGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* context = nullptr;
    ggml_tensor* t = nullptr;
    ggml_tensor* t0 = nullptr;  // null when the first-frame split is off
    ggml_tensor* cos = nullptr;
    ggml_tensor* sin = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<WanUpload> uploads;
    std::vector<WanResident> resident;
    std::vector<std::pair<std::string, ggml_tensor*>> taps;
    // Set when the build stopped at a tensor it cannot make: what is wrong.
    std::string problem;
};

// Settings read once per process.
struct WanDitSettings {
    int max_layers = -1;           // VX_WAN_DIT_MAX_LAYERS
    int64_t ffn_chunk_bytes = 0;   // VX_WAN_DIT_FFN_CHUNK_MB in bytes
    bool kv_f16 = true;            // VX_WAN_DIT_KV_F16
    bool flash = true;             // VX_WAN_DIT_FLASH
    bool capture = true;           // VX_WAN_DIT_CAPTURE not led by '0'
    bool capture_abandon = false;  // VX_WAN_DIT_CAPTURE is "abandon"
};
const WanDitSettings& wan_dit_settings();

// The feed-forward chunk budget in bytes; a test may set its own (negative: the setting).
int64_t wan_ffn_chunk_bytes();
void wan_ffn_chunk_bytes_for_tests(int64_t bytes);

// Blocks built: the layer limit applied to the descriptor's count.
int wan_dit_effective_layers(const VXGgmlWanDitDesc& d);
// Token columns per feed-forward chunk (L when not chunked) and the chunk count.
struct WanFfnChunks {
    int64_t rows = 0;
    int64_t count = 1;
};
WanFfnChunks wan_ffn_chunks(int64_t L, int64_t F, int64_t budget);
// Node budget per layer and the context bytes of a graph for the descriptor (0 when its
// nodes would pass what a ggml graph counts).
int64_t wan_dit_layer_nodes(const VXGgmlWanDitDesc& d);
size_t wan_dit_context_bytes(const VXGgmlWanDitDesc& d);

// The descriptor checks below answer with the suffix of the entry's message: empty when
// sound, kWanBadDescriptor for a record that does not agree with itself, else what is wrong
// and where.
inline constexpr const char* kWanBadDescriptor = "bad descriptor.";

// How a weight is read: multiplied, or fetched by rows (an embedding table).
enum class WanLinUse { kProduct, kRows };
// A map in -> out of a type ggml reads that way, whose host bytes cover its weight and
// whose size stays within 64 bits; what names the map.
std::string wan_lin_problem(const VXGWanLin& l, int64_t in, int64_t out, const std::string& what,
                            WanLinUse use = WanLinUse::kProduct);

// A projection a graph multiplies by, with the shape it must have.
struct WanLinShape {
    const VXGWanLin& l;
    const char* name;
    int64_t in, out;
};
// wan_lin_problem of each in turn, its name after prefix: the first problem, or empty.
std::string wan_lins_problem(std::initializer_list<WanLinShape> lins, const std::string& prefix = {});

// Whether the descriptor is whole: size, required pointers, shapes that agree, and every
// tensor of the graph within 64 bits.
std::string wan_dit_desc_problem(const VXGgmlWanDitDesc* d);

// Builds into a no_alloc context; false when the graph object cannot be made or a tensor
// of the graph would leave 64 bits (g.problem says which).
bool wan_dit_build_graph(ggml_context* ctx, const VXGgmlWanDitDesc& d, WanDitGraph& g);
// Graph builds so far in this process (tests).
int64_t wan_dit_graph_builds_for_tests();

// Writes the six inputs that received memory.
void wan_dit_upload_inputs(const WanDitGraph& g, const VXGgmlWanDitDesc& d);
// With VX_WAN_DIT_TRACE naming a file, appends one line per tap.
void wan_dit_trace_taps(const WanDitGraph& g);

}  // namespace vxg::wan

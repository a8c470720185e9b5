#pragma once
// Graph blocks of the causal 3-D video VAE, over tensors [W, H, C, T] (F32 activations).
// A video is built in time chunks inside one graph; the temporal tap cache hands the last
// input frames of every temporal convolution from one chunk to the next, so each chunk
// sees the history a whole-video causal convolution would see.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops/wan.h"
#include "media/wan/wan_bind.h"

namespace vxg::wan {

constexpr int kTapCacheSlots = 64;

// A record that does not fit the tensors it meets; the entry turns it into its
// bad-descriptor message before anything is allocated.
struct WanBuildRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The context or graph would overflow: the entry reports its context failure.
struct WanBuildNoRoom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Graph-building state of one entry call.
struct WanVaeBuild {
    // graph_nodes: the node capacity of the graph the blocks are built for (0: unchecked).
    WanVaeBuild(ggml_context* ctx, WanBind& bind, int64_t gemm_budget, int64_t graph_nodes = 0);

    // Throws WanBuildNoRoom unless ctx (and the graph) can take tensors more.
    void check_room(int64_t tensors) const;

    // Starts time chunk index: the n-th temporal convolution of a chunk uses slot n.
    void begin_chunk(int index);
    // The next cache slot; refused past the last one.
    int take_slot();

    ggml_context* ctx;
    WanBind& bind;
    std::array<ggml_tensor*, kTapCacheSlots> cache{};
    int cursor = 0;
    int chunk = 0;
    int64_t budget = 0;
    int64_t graph_nodes = 0;
    size_t base_used = 0;
};

// Tap i of conv as a [k, k, cin, cout] weight tensor (F16 for weight type 1), bound.
ggml_tensor* wan_vae_tap(WanVaeBuild& b, const VXGWanVaeConv& c, int i);
// The bias as F32 [1, 1, cout, 1], bound; null without one.
ggml_tensor* wan_vae_bias(WanVaeBuild& b, const VXGWanVaeConv& c);

ggml_tensor* wan_vae_causal_conv(WanVaeBuild& b, const VXGWanVaeConv& c, ggml_tensor* x);
// Every frame of x through w [KW, KH, cin, cout] (frames are the batch).
ggml_tensor* wan_vae_conv2d(WanVaeBuild& b, ggml_tensor* w, ggml_tensor* x, int pad, int stride);
// kt taps over one im2col of the window input win (T + kt - 1 frames): y [OW, OH, cout, T].
ggml_tensor* wan_vae_conv2d_taps(WanVaeBuild& b, const std::vector<ggml_tensor*>& taps, ggml_tensor* win, int pad,
                                 int64_t frames);
ggml_tensor* wan_vae_norm(WanVaeBuild& b, const VXGWanVaeNorm& n, ggml_tensor* x);
ggml_tensor* wan_vae_res_block(WanVaeBuild& b, const VXGWanVaeResBlockW& r, ggml_tensor* x);
ggml_tensor* wan_vae_attn(WanVaeBuild& b, const VXGWanVaeAttnW& a, ggml_tensor* x);

// Zero padding: trailing pads by ggml_pad_ext, leading rows and frames by concatenation.
ggml_tensor* wan_pad_ext_compat(ggml_context* ctx, ggml_tensor* x, int rp0, int lp1, int rp1, int lp3);
// In-order concatenation along dim by rounds of pairwise joins; consumes list.
ggml_tensor* wan_concat_all(ggml_context* ctx, std::vector<ggml_tensor*>& list, int dim);

// Frames [t0, t0 + n) of x, contiguous.
ggml_tensor* wan_frames(ggml_context* ctx, ggml_tensor* x, int64_t t0, int64_t n);
// a + b, refused unless the shapes agree.
ggml_tensor* wan_add_same(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// What the GEMM budget depends on.
struct WanGemmBudgetInputs {
    std::string backend_name;
    std::string device_description;
    bool has_device = false;
    uint64_t free_memory = 0;
    std::optional<std::string> max_mb;          // VX_WAN_VAE_GEMM_MAX_MB
    std::optional<std::string> tensor_disable;  // GGML_METAL_TENSOR_DISABLE
    std::optional<std::string> tensor_enable;   // GGML_METAL_TENSOR_ENABLE
};
// Bytes one im2col/GEMM may take; 0 or less selects direct convolutions.
int64_t wan_vae_gemm_budget_rule(const WanGemmBudgetInputs& in);
// The rule for the active rank's backend and the current environment.
int64_t wan_vae_gemm_budget();

// VX_WAN_VAE_TAP_SHARE not led by '0', read once per process.
bool wan_vae_tap_share_enabled();

}  // namespace vxg::wan

#pragma once
// Graph blocks of the causal 3-D video VAE, over tensors [W, H, C, T] (F32 activations).
// A video is built in time chunks inside one graph; the temporal tap cache hands the last
// input frames of every temporal convolution from one chunk to the next, so each chunk
// sees the history a whole-video causal convolution would see.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops/wan.h"
#include "media/wan/wan_bind.h"

namespace vxg::wan {

constexpr int kTapCacheSlots = 64;

// A record that does not fit the tensors it meets, refused before anything is allocated.
// A named refusal says where and what after the entry's name; any other is the entry's
// bad-descriptor message.
struct WanBuildRefused : std::runtime_error {
    explicit WanBuildRefused(const std::string& what, bool named = false)
        : std::runtime_error(what), named(named) {}
    bool named;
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
    // The record being built, as named refusals name it ("stage 1 block 2 conv 1").
    std::string where;
    std::array<ggml_tensor*, kTapCacheSlots> cache{};
    int cursor = 0;
    int chunk = 0;
    int64_t budget = 0;
    int64_t graph_nodes = 0;
    size_t base_used = 0;
};

// Names the record built while it lives: its name follows the enclosing one.
class WanVaePlace {
public:
    WanVaePlace(WanVaeBuild& b, const std::string& name);
    ~WanVaePlace();
    WanVaePlace(const WanVaePlace&) = delete;
    WanVaePlace& operator=(const WanVaePlace&) = delete;

private:
    WanVaeBuild& b_;
    std::string outer_;
};

// A named refusal: the record being built, then what.
[[noreturn]] void wan_vae_refuse(const WanVaeBuild& b, const std::string& what);
// Refuses by name unless ggml can make a tensor of these extents and element bytes
// within 64 bits ("<where> what of a x b values is past 64 bits.").
void wan_vae_check_extents(const WanVaeBuild& b, const std::string& what, std::initializer_list<int64_t> ne,
                           int64_t element_bytes = 4);
// Before any of its taps is made or bound: conv's kernel within 64 bits, its input
// channels those of x, and a kernel no larger than x padded by pad.
void wan_vae_check_conv(const WanVaeBuild& b, const VXGWanVaeConv& c, const ggml_tensor* x, int pad);
// x followed by y along the frames, refused by name unless their frames agree.
ggml_tensor* wan_vae_join_frames(const WanVaeBuild& b, ggml_tensor* x, ggml_tensor* y);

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
// a + b, refused by name unless the shapes agree.
ggml_tensor* wan_add_same(const WanVaeBuild& b, ggml_tensor* x, ggml_tensor* y);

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

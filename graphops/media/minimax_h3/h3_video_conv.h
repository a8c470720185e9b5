#pragma once
// What both video encoders share: the shape walk that checks a chain of padded and
// strided convolutions before any graph exists, and the graph pieces themselves.
// A map of C channels is the tensor [W, H, C, T] (T = 1 for one image).

#include <cstdint>
#include <string>

#include "ggml.h"
#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"

namespace vxg_h3 {

// The fields of a 2-D or causal 3-D convolution record that its shape depends on.
struct KernelShape {
    const void* weight;
    int64_t kw, kh, kt, in, out;
    int32_t type;
};
KernelShape kernel_shape(const VXGH3Conv& c);
KernelShape kernel_shape(const VXGH3Conv3d& c);

// Sizes along a chain, so that no ggml operator meets a shape it asserts on and no
// reflect pad reads past its axis. Each step returns empty when sound, else what is
// wrong, starting with what.
class MapShape {
public:
    MapShape(int64_t w, int64_t h, int64_t c, int64_t t) : w_(w), h_(h), c_(c), t_(t) {}

    // A group norm over the channels of every frame.
    std::string norm(int32_t groups, const std::string& what);
    // Reflect pads (before and after on both axes), then a convolution at spatial stride s
    // and temporal stride t over causally padded frames.
    std::string conv(const KernelShape& k, int before, int after, int s, int t, const std::string& what);
    // The residual sum of a block whose shortcut is k (null weight: identity) from in.
    std::string shortcut(const KernelShape& k, const MapShape& in, const std::string& what);
    std::string keep(int32_t q) const;
    // "graph alloc failed." when the steps so far make more tensors than the call's context
    // holds beside a graph of node_budget nodes (ggml asserts when a context runs out).
    std::string graph(size_t node_budget) const;

    int64_t w() const { return w_; }
    int64_t h() const { return h_; }
    int64_t c() const { return c_; }
    int64_t t() const { return t_; }

private:
    // An upper bound of the tensors the steps so far make.
    void count(size_t tensors) { tensors_ += tensors; }
    // Whether the map s adds to this one.
    std::string sum(const MapShape& s, const std::string& what) const;

    int64_t w_, h_, c_, t_;
    size_t tensors_ = 0;
};

// The checks of one residual block (2-D or 3-D record) on the map x, which becomes its output.
template <class Block>
std::string block_problem(const Block& b, int32_t groups, MapShape& x, const std::string& what) {
    const MapShape in = x;
    std::string p = x.norm(groups, what + " norm 1");
    if (p.empty()) p = x.conv(kernel_shape(b.conv1), 1, 1, 1, 1, what + " conv 1");
    if (p.empty()) p = x.norm(groups, what + " norm 2");
    if (p.empty()) p = x.conv(kernel_shape(b.conv2), 1, 1, 1, 1, what + " conv 2");
    if (p.empty()) p = x.shortcut(kernel_shape(b.shortcut), in, what + " shortcut");
    return p;
}

// Correlation of x [W, H, C, N] with kernel [kw, kh, C, O] at stride s, no padding, plus
// the bias [O] when set; the kernel may be of any type ggml multiplies.
ggml_tensor* conv2d_apply(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int s);
// SiLU of x [W, H, C, T] normalised in groups within every frame, times scale and plus
// shift (host [C], each when set).
ggml_tensor* norm_silu(H3Call& call, ggml_tensor* x, int32_t groups, float eps, const float* scale,
                       const float* shift);

}  // namespace vxg_h3

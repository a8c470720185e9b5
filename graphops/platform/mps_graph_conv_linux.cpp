// Stand-in for the MPSGraph convolution: the graph records its shape, and a run computes
// the convolution directly from the shared buffers. With an F16 kernel the input is cast
// to F16 first and the result comes back through F16, as the graph's casts do.
#include "platform/mps_graph_conv.h"

#include <atomic>
#include <vector>

#include "ggml.h"

namespace vxg::platform {

namespace {

// Computes a 2-D convolution on the CPU behind the graph interface. Building stores the shape and
// the output extents derived from it; tensor data pairs a buffer with its extents and type; a run
// compares the three against the stored shape and only then convolves straight between the
// buffers. The work is done when the run returns. Atomic counters record builds, live graphs and
// accepted runs for mps_standin_counts.
struct StandinGraph {
    MpsConvShape shape;
    int64_t out_height = 0;
    int64_t out_width = 0;
};

struct StandinTensorData {
    GpuBuffer buffer;
    int64_t shape[4];
    MpsDataType type;
};

std::atomic<int64_t> g_graphs_built{0};
std::atomic<int64_t> g_graphs_live{0};
std::atomic<int64_t> g_runs{0};

// Integer division drops a last step that does not fit: input 5, kernel 3, stride 2 and padding 1
// give (5 + 2 - 3) / 2 + 1 = 3. stride must not be zero.
int64_t out_extent(int64_t in, int64_t kernel, int64_t stride, int64_t padding) {
    return (in + 2 * padding - kernel) / stride + 1;
}

// Null tensor data does not match, so a failed mps_tensor_data leads to a refused run and not to a
// null access.
bool matches(const StandinTensorData* d, int64_t n0, int64_t n1, int64_t n2, int64_t n3, MpsDataType type) {
    return d && d->type == type && d->shape[0] == n0 && d->shape[1] == n1 && d->shape[2] == n2 && d->shape[3] == n3;
}

float to_f16_and_back(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

void convolve(const StandinGraph& g, const float* x, const void* w, float* y) {
    const MpsConvShape& s = g.shape;
    const int64_t ih = s.in_height, iw = s.in_width, kh = s.kernel_height, kw = s.kernel_width;
    const int64_t ic_n = s.in_channels, oc_n = s.out_channels;
    const int64_t in_plane = ih * iw, kernel_plane = kh * kw, out_plane = g.out_height * g.out_width;
    // The kernel is expanded to F32 once, before the loops, so the inner loop reads one type.
    std::vector<float> kernel(static_cast<size_t>(oc_n * ic_n * kernel_plane));
    for (size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = s.kernel_is_f16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w)[i])
                                    : static_cast<const float*>(w)[i];
    for (int64_t n = 0; n < s.batch; ++n) {
        const float* xn = x + n * ic_n * in_plane;
        for (int64_t oc = 0; oc < oc_n; ++oc) {
            float* yo = y + (n * oc_n + oc) * out_plane;
            for (int64_t oy = 0; oy < g.out_height; ++oy) {
                for (int64_t ox = 0; ox < g.out_width; ++ox) {
                    float acc = 0.0f;
                    for (int64_t ic = 0; ic < ic_n; ++ic) {
                        const float* k = kernel.data() + (oc * ic_n + ic) * kernel_plane;
                        for (int64_t ky = 0; ky < kh; ++ky) {
                            // Maps a kernel row to an input row. With padding 1, oy = 0 and ky = 0
                            // give -1, which is skipped; leaving a term out equals multiplying by
                            // a zero in the padding.
                            const int64_t iy = oy * s.stride - s.padding + ky;
                            if (iy < 0 || iy >= ih) continue;
                            for (int64_t kx = 0; kx < kw; ++kx) {
                                const int64_t ix = ox * s.stride - s.padding + kx;
                                if (ix < 0 || ix >= iw) continue;
                                float v = xn[ic * in_plane + iy * iw + ix];
                                if (s.kernel_is_f16) v = to_f16_and_back(v);
                                acc += v * k[ky * kw + kx];
                            }
                        }
                    }
                    // The sum is kept in F32 and rounded to F16 once at the end, not after each
                    // term.
                    yo[oy * g.out_width + ox] = s.kernel_is_f16 ? to_f16_and_back(acc) : acc;
                }
            }
        }
    }
}

}  // namespace

bool mps_conv_graph_supported() { return true; }

bool mps_build_conv_graph(const MpsConvShape& shape, MpsConvGraph* out) {
    // Rejecting a stride below 1 here is what keeps out_extent from dividing by zero.
    if (!out || shape.stride < 1 || shape.padding < 0) return false;
    auto* g = new StandinGraph{shape, out_extent(shape.in_height, shape.kernel_height, shape.stride, shape.padding),
                               out_extent(shape.in_width, shape.kernel_width, shape.stride, shape.padding)};
    // The placeholders and the result are parts of the graph here.
    *out = MpsConvGraph{g, g, g, g};
    ++g_graphs_built;
    ++g_graphs_live;
    return true;
}

void mps_release_conv_graph(MpsConvGraph* graph) {
    // Release clears the handles, so a second call on the same struct returns here. All four
    // handles point to one object, which is why only graph is deleted.
    if (!graph || !graph->graph) return;
    delete static_cast<StandinGraph*>(graph->graph);
    *graph = MpsConvGraph{};
    --g_graphs_live;
}

void* mps_tensor_data(GpuBuffer buffer, const int64_t shape[4], MpsDataType type) {
    if (!buffer) return nullptr;
    // The extents are copied, so the caller's array need not outlive this call.
    return new StandinTensorData{buffer, {shape[0], shape[1], shape[2], shape[3]}, type};
}

void mps_tensor_data_release(void* data) { delete static_cast<StandinTensorData*>(data); }

void mps_run_conv_graph(GpuQueue queue, const MpsConvGraph& graph, void* x_data, void* w_data, void* y_data) {
    if (!queue || !graph.graph) return;
    const auto& g = *static_cast<const StandinGraph*>(graph.graph);
    const MpsConvShape& s = g.shape;
    auto* x = static_cast<const StandinTensorData*>(x_data);
    auto* w = static_cast<const StandinTensorData*>(w_data);
    auto* y = static_cast<const StandinTensorData*>(y_data);
    const MpsDataType kernel_type = s.kernel_is_f16 ? MpsDataType::kFloat16 : MpsDataType::kFloat32;
    // A graph run with feeds of other shapes is refused.
    if (!matches(x, s.batch, s.in_channels, s.in_height, s.in_width, MpsDataType::kFloat32) ||
        !matches(w, s.out_channels, s.in_channels, s.kernel_height, s.kernel_width, kernel_type) ||
        !matches(y, s.batch, s.out_channels, g.out_height, g.out_width, MpsDataType::kFloat32))
        return;
    // Counted after the checks: a refused run leaves both the output buffer and this counter as
    // they were.
    ++g_runs;
    convolve(g, static_cast<const float*>(gpu_buffer_contents(x->buffer)), gpu_buffer_contents(w->buffer),
             static_cast<float*>(gpu_buffer_contents(y->buffer)));
}

// Three separate loads, so the values may not belong to one moment while other threads build or
// run graphs.
MpsStandinCounts mps_standin_counts() { return {g_graphs_built.load(), g_graphs_live.load(), g_runs.load()}; }

}  // namespace vxg::platform

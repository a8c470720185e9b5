// The vendor convolution service: one process-wide state, one mutex held for a whole
// call, graphs cached per shape and staging buffers that only grow between releases.
#include "graphops/mps_conv.h"

#include <compare>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/mps_graph_conv.h"
#include "platform/objc_class_hook.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"

namespace vxg {

namespace {

using platform::MpsDataType;

// Memory that the CPU fills or reads and the GPU works on. It has no destructor, so its owner must
// call release; capacity is nonzero only while buffer is set.
struct StagingBuffer {
    platform::GpuBuffer buffer = nullptr;
    uint64_t capacity = 0;

    // Replaces a missing or smaller buffer by one of exactly bytes.
    void reserve(platform::GpuDevice device, uint64_t bytes) {
        // A larger buffer is kept: one of 2016 bytes also serves a request for 160.
        if (buffer && capacity >= bytes) return;
        // The old buffer goes first, so both are never held at once. If the allocation then fails,
        // buffer is null and capacity 0, and the next call tries again.
        release();
        buffer = platform::gpu_new_shared_buffer(device, bytes);
        capacity = buffer ? bytes : 0;
    }

    void release() {
        platform::gpu_buffer_release(buffer);
        buffer = nullptr;
        capacity = 0;
    }
};

// Device, decision, graph cache and staging buffers of the service. Apart from the destructor, its
// methods expect the caller to hold mutex.
struct MpsState {
    // Each field takes part in the ordering, which makes the struct usable as a map key. A
    // parameter that changes the built graph has to be added here, or two different convolutions
    // would share one graph.
    struct Key {
        int32_t kernel_width, kernel_height, in_channels, out_channels, stride, padding, in_width, in_height, batch,
            kernel_is_f16, out_width, out_height;
        auto operator<=>(const Key&) const = default;
    };

    // Owns the parts of one built graph and releases them when it leaves the map. A copy would
    // release them twice, hence the deleted copies and the construction in place.
    struct Entry {
        explicit Entry(const platform::MpsConvGraph& g) : parts(g) {}
        ~Entry() { platform::mps_release_conv_graph(&parts); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        platform::MpsConvGraph parts;
    };

    // Graphs and buffers go before the queue and the device they were made for.
    ~MpsState() {
        release_cache();
        platform::gpu_queue_release(queue);
        platform::gpu_device_release(device);
    }

    // Settles once whether the service can be used. The switch and the platform support are tested
    // before a device is requested, and a device without a queue counts as unavailable.
    void decide() {
        decided = true;
        if (!env_switch_default_on("VX_WAN_VAE_MPS_CONV") || !platform::mps_conv_graph_supported()) {
            available = false;
            return;
        }
        platform::gpu_queue_release(queue);
        platform::gpu_device_release(device);
        queue = nullptr;
        device = platform::gpu_default_device();
        if (device) queue = platform::gpu_new_command_queue(device);
        available = device && queue;
    }

    // Drops graphs and staging memory but keeps the device, the queue and the decision, so a later
    // convolution only has to rebuild what it needs.
    void release_cache() {
        graphs.clear();
        input.release();
        kernel.release();
        output.release();
    }

    platform::GpuDevice device = nullptr;
    platform::GpuQueue queue = nullptr;
    bool decided = false;
    bool available = false;
    std::mutex mutex;
    std::map<Key, Entry> graphs;
    StagingBuffer input, kernel, output;
};

MpsState& mps_state() {
    // Built at the first use, which the language makes thread-safe, and destroyed at process exit.
    static MpsState state;
    return state;
}

struct TensorDataRelease {
    void operator()(void* d) const { platform::mps_tensor_data_release(d); }
};
using TensorData = std::unique_ptr<void, TensorDataRelease>;

// Bytes of a buffer of the given extents; nothing when the product leaves 64 bits.
std::optional<uint64_t> buffer_bytes(std::initializer_list<int> extents, uint64_t element_bytes) {
    // Extents {1, 2, 4, 5} of 4-byte elements give 160. The extents must be positive, since a
    // negative int would become a huge unsigned factor; run_conv checks that beforehand.
    uint64_t bytes = element_bytes;
    for (int e : extents)
        if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(e), &bytes)) return std::nullopt;
    return bytes;
}

// Computed in 64 bits so that a large padding cannot overflow. Input 9, kernel 3, stride 2 and
// padding 1 give a span of 8 and an extent of 5. A kernel wider than the padded input gives 0,
// which matches no accepted output extent.
int64_t conv_out_extent(int in, int kernel, int stride, int padding) {
    const int64_t span = static_cast<int64_t>(in) + 2 * static_cast<int64_t>(padding) - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

// Checks the arguments, copies the operands into staging memory, runs the cached or newly built
// graph and copies the result out. The caller's output is written only by the last copy, so a
// false return leaves it untouched and the caller can compute the convolution another way.
bool run_conv(const void* kernel, int kernel_is_f16, int kernel_width, int kernel_height, int in_channels,
              int out_channels, const float* input, int in_width, int in_height, int batch, int stride, int padding,
              float* output, int out_width, int out_height) {
    if (!kernel || !input || !output) return false;
    // Also protects the steps below: stride is a divisor, and the byte counts need positive
    // factors.
    for (int v : {kernel_width, kernel_height, in_channels, out_channels, in_width, in_height, batch, stride,
                  out_width, out_height})
        if (v < 1) return false;
    if (padding < 0) return false;
    // The result tensor of the graph has these extents; a caller buffer of others would be overrun.
    if (out_width != conv_out_extent(in_width, kernel_width, stride, padding) ||
        out_height != conv_out_extent(in_height, kernel_height, stride, padding))
        return false;
    const bool f16 = kernel_is_f16 != 0;
    // Input and output are 4-byte floats whatever the kernel type; only the kernel's element size
    // changes.
    const auto input_bytes = buffer_bytes({batch, in_channels, in_height, in_width}, 4);
    const auto kernel_bytes = buffer_bytes({out_channels, in_channels, kernel_height, kernel_width}, f16 ? 2 : 4);
    const auto output_bytes = buffer_bytes({batch, out_channels, out_height, out_width}, 4);
    if (!input_bytes || !kernel_bytes || !output_bytes) return false;

    MpsState& s = mps_state();
    // Held to the end because all calls share the staging buffers; a second call entering earlier
    // would overwrite operands still in use.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.decided) s.decide();
    if (!s.available) return false;

    // Collects the temporary Objective-C objects of this call. The tensor wrappers below are
    // declared later and so are released before the pool drains, and the pool drains before the
    // mutex opens.
    platform::objc::AutoreleasePool pool;
    s.input.reserve(s.device, *input_bytes);
    s.kernel.reserve(s.device, *kernel_bytes);
    s.output.reserve(s.device, *output_bytes);
    if (!s.input.buffer || !s.kernel.buffer || !s.output.buffer) return false;
    std::memcpy(platform::gpu_buffer_contents(s.input.buffer), input, *input_bytes);
    std::memcpy(platform::gpu_buffer_contents(s.kernel.buffer), kernel, *kernel_bytes);

    // The kernel type is reduced to 0 or 1, so callers passing different nonzero flags share one
    // graph.
    const MpsState::Key key{kernel_width, kernel_height, in_channels, out_channels, stride, padding,
                            in_width,     in_height,     batch,       f16 ? 1 : 0,  out_width, out_height};
    auto it = s.graphs.find(key);
    if (it == s.graphs.end()) {
        const platform::MpsConvShape shape{batch, in_channels, in_height, in_width, out_channels, kernel_height,
                                           kernel_width, stride, padding, f16};
        platform::MpsConvGraph parts;
        // A failed build leaves the map as it was, so the next call with this key tries again.
        if (!platform::mps_build_conv_graph(shape, &parts)) return false;
        it = s.graphs.try_emplace(key, parts).first;
    }
    // The reference stays valid until the return: map entries do not move, and release_cache needs
    // the mutex held here.
    const platform::MpsConvGraph& g = it->second.parts;

    // Outermost extent first, the reverse of ggml's order, which describes the same bytes with the
    // width varying fastest.
    const int64_t x_shape[4] = {batch, in_channels, in_height, in_width};
    const int64_t w_shape[4] = {out_channels, in_channels, kernel_height, kernel_width};
    const int64_t y_shape[4] = {batch, out_channels, out_height, out_width};
    // The buffer may be larger than this tensor after an earlier, bigger call; the shape decides
    // how much of it is used.
    TensorData x(platform::mps_tensor_data(s.input.buffer, x_shape, MpsDataType::kFloat32));
    TensorData w(platform::mps_tensor_data(s.kernel.buffer, w_shape, f16 ? MpsDataType::kFloat16 : MpsDataType::kFloat32));
    TensorData y(platform::mps_tensor_data(s.output.buffer, y_shape, MpsDataType::kFloat32));
    if (!x || !w || !y || !g.graph) return false;
    platform::mps_run_conv_graph(s.queue, g, x.get(), w.get(), y.get());
    // Relies on mps_run_conv_graph returning only after the result is complete.
    std::memcpy(output, platform::gpu_buffer_contents(s.output.buffer), *output_bytes);
    return true;
}

}  // namespace

}  // namespace vxg

// Makes the decision if no call has done so yet, which fixes the answer for vxg_mps_conv2d as
// well.
bool vxg_mps_conv2d_available(void) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kEntrySuffix, "vxg_mps_conv2d_available"}, false,
                              [] {
                                  vxg::MpsState& s = vxg::mps_state();
                                  std::lock_guard<std::mutex> lock(s.mutex);
                                  if (!s.decided) s.decide();
                                  return s.available;
                              });
}

bool vxg_mps_conv2d(const void* kernel, int kernel_is_f16, int kernel_width, int kernel_height, int in_channels,
                    int out_channels, const float* input, int in_width, int in_height, int batch, int stride,
                    int padding, float* output, int out_width, int out_height) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kEntrySuffix, "vxg_mps_conv2d"}, false, [&] {
        return vxg::run_conv(kernel, kernel_is_f16, kernel_width, kernel_height, in_channels, out_channels, input,
                             in_width, in_height, batch, stride, padding, output, out_width, out_height);
    });
}

// Waits on the mutex for a running convolution before it frees anything. The service remains
// usable afterwards.
void vxg_mps_conv2d_release(void) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kEntrySuffix, "vxg_mps_conv2d_release"}, [] {
        vxg::MpsState& s = vxg::mps_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.release_cache();
    });
}

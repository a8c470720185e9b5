#pragma once
// Turns one validated descriptor into an allocated graph for one denoising step on the
// active rank. Errors are thrown as std::runtime_error with the caller-facing text.

#include <memory>
#include <vector>

#include "media/qwen_image/qwen_image21_state.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_qi21 {

// own_allocator: the graph gets a ggml_gallocr of its own (retained and extract graphs);
// otherwise the rank's shared reuse allocator. cache: filled in mode extract, read in
// mode cached, unused in mode full.
std::unique_ptr<ForwardGraph> build_graph(const VXGQi21Desc& d, bool own_allocator, Mode mode, PrefixCache* cache);

// The pieces of one build.
class Builder {
public:
    Builder(ForwardGraph& g, const VXGQi21Desc& d);

    ggml_tensor* input(int field, int64_t offset, int64_t ne0, int64_t ne1, ggml_type type);
    void bind(ggml_tensor* t, const void* host, size_t bytes);
    ggml_tensor* linear(const VXGQi21Weight& w, ggml_tensor* x, const VXGQi21Lora* a, ggml_tensor* down);
    std::vector<ggml_tensor*> shrink(const std::vector<const VXGQi21Lora*>& list, ggml_tensor* x);
    ggml_tensor* modulate(ggml_tensor* x, ggml_tensor* chunk, int64_t split, bool gate);
    ggml_tensor* rope(ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin, int64_t head_dim, int64_t heads,
                      int64_t tokens);
    ggml_tensor* joined(ggml_tensor* cached, ggml_tensor* fresh, ggml_type type);
    // A [keys, queries] F16 mask for a working segment, or null where none is needed.
    ggml_tensor* mask_for(const VXGQi21Segment& s);

    ggml_context* ctx;
    std::vector<vxg::HostUpload> uploads;
    std::vector<std::vector<ggml_fp16_t>> masks;

private:
    ForwardGraph& g_;
    const VXGQi21Desc& d_;
    ggml_backend_t backend_;
    ggml_backend_dev_t device_;
};

}  // namespace vxg_qi21

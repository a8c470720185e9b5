#pragma once
// The common shape of a generic single-operation entry point, as reusable steps:
//
//   guarded_entry(...)          exception barrier (entry.h)
//   GenericCall call;
//   if (!call.begin()) return 0;                 backend of the calling thread's rank
//   validate_desc(...) / shape and layout checks  (each failing check: return fail(...))
//   call.make_context(bytes, "...");             pooled context for the call's metadata
//   call.bind_group(try, member(d, op)...)       zero-copy group, else views or packed copies
//   build nodes; call.output_graph(value, result.view(), "...", "...")
//   call.alloc_buffer("...")                     compute buffer for every unplaced tensor
//   call.upload(...); call.upload_written_span(result, logical)
//   call.compute(graph, "...")                   under the error-count check
//   return call.finish(result, host)             download (or leave in flight), clear error
//
// The steps after begin() throw std::runtime_error with the entry's sentence, which the
// barrier stores as the last error. Everything the call made is released on every path.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/handles.h"
#include "runtime/core/last_error.h"
#include "runtime/memory/tensor_binding.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

// A bound caller operand and the bytes its upload reads (caller memory or a packed copy).
struct BoundOperand {
    TensorBinding binding;
    const void* source = nullptr;
    bool zero_copy = false;

    ggml_tensor* view() const { return binding.view; }
    explicit operator bool() const { return binding.base && binding.view; }
};

// A quantized weight from caller memory: placed in the rank's device-copy cache from
// 4096 bytes, otherwise in the compute buffer and uploaded on every call.
struct BoundWeight {
    ggml_tensor* tensor = nullptr;
    const void* data = nullptr;
    int64_t bytes = 0;
    bool placed = false;
    bool created = false;
};

// One member of a zero-copy group.
template <class D>
struct GroupMember {
    const D* desc;
    BoundOperand* op;
};
template <class D>
GroupMember<D> member(const D& desc, BoundOperand& op) {
    return {&desc, &op};
}

[[noreturn]] void entry_failure(const char* message);

class GenericCall {
public:
    // Makes sure the rank has a backend; false with the error that creation stored.
    bool begin();
    void make_context(uint64_t min_bytes, const char* message);

    ggml_context* ctx() const { return ctx_.get(); }
    ggml_backend_t backend() const { return backend_; }

    // Zero-copy wraps of caller memory; the buffers belong to the call.
    bool wrap(const TensorView2DDesc& d, BoundOperand& op);
    bool wrap(const TensorView3DDesc& d, BoundOperand& op);
    bool wrap(const TensorView4DDesc& d, BoundOperand& op);
    bool wrap(const ContiguousTensorDesc& d, BoundOperand& op);
    bool wrap_m2(const TensorView2DDesc& d, BoundOperand& op);
    bool wrap_m2(const TensorView3DDesc& d, BoundOperand& op);
    // A view over an upload of the byte span when the layout allows it, else a packed copy.
    void bind(const TensorView2DDesc& d, BoundOperand& op);
    void bind(const TensorView3DDesc& d, BoundOperand& op);
    // 4-D records must be standard views (callers check); contiguous ones are dense.
    void bind(const TensorView4DDesc& d, BoundOperand& op);
    void bind(const ContiguousTensorDesc& d, BoundOperand& op);
    void bind_m2(const TensorView2DDesc& d, BoundOperand& op);
    void bind_m2(const TensorView3DDesc& d, BoundOperand& op);

    // The zero-copy group: every member wrapped in that order, or (when try_zero_copy is
    // false or one wrap fails) every member bound the standard way. Whether it is zero-copy.
    template <class... Members>
    bool bind_group(bool try_zero_copy, Members... members) {
        const bool zero_copy = try_zero_copy && (wrap(*members.desc, *members.op) && ...);
        if (!zero_copy) (bind(*members.desc, *members.op), ...);
        return zero_copy;
    }

    // The weight tensor; its placement in the cache happens here, before allocation.
    BoundWeight bind_weight(const QuantizedWeightDesc& w, const char* message);
    // Uploads the weight when it is not resident (label names the operation in logs).
    void upload_weight(const BoundWeight& w, const char* label);

    // out = copy of value into the result view, marked as output, in a new graph.
    ggml_cgraph* output_graph(ggml_tensor* value, ggml_tensor* result_view, const char* copy_message,
                              const char* graph_message);

    // Every tensor without memory goes into a fresh compute buffer.
    void alloc_buffer(const char* message);
    // The rank's reusable compute buffer first, a fresh one if that fails.
    void alloc_reusing(const char* message);

    void upload(const BoundOperand& op);
    // A written view whose span exceeds its logical bytes is uploaded first, so the bytes
    // between its rows come back unchanged from the download.
    void upload_written_span(const BoundOperand& result, int64_t logical_bytes);
    void set_i32(ggml_tensor* t, const std::vector<int32_t>& values);

    // A failed status, or an error ggml logged meanwhile, fails the call with message.
    void compute(ggml_cgraph* graph, const char* message);
    // Downloads the result (or leaves it in flight), clears the last error and returns 1.
    int finish(const BoundOperand& result, void* host);

protected:
    // Open to entry families that keep the call's resources past the call (plan mode).
    // Declared first so it goes last: cached weight buffers this call placed tensors in
    // stay alive until its graph has run and its buffers are gone.
    CachePinScope pins_;
    ggml_backend_t backend_ = nullptr;
    PooledContextHandle ctx_;
    std::vector<BufferHandle> buffers_;
    BufferHandle compute_;
    std::deque<std::vector<float>> packed_;
    const char* compute_message_ = "";
};

// validate_desc of a record the caller passed by pointer; a null pointer fails like null data.
template <class D>
bool validate_desc_ptr(const D* d, const char* name) {
    if (!d) {
        set_last_error(std::string("Null pointer passed for ") + name + ".");
        return false;
    }
    return validate_desc(*d, name);
}

// Whether every id lies in [0, limit): ids from the caller index memory, so they are
// checked before ggml sees them.
bool ids_within(const std::vector<int32_t>& ids, int64_t limit);

}  // namespace vxg

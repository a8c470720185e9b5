#pragma once
// Turning caller records into ggml tensors: a zero-copy wrap of the caller's memory, a
// view over a one-dimensional upload of the record's byte span, or a packed dense copy.
//
// Choice per operand: the zero-copy constructor first (it succeeds only on a non-GPU
// device with aligned memory); else the standard (or direct m2) binding when the layout
// predicate holds, uploading raw_bytes from data; else the packed binding, uploading the
// packed storage. Constructors refuse records that are invalid or not mappable as asked
// and return an empty binding (or false) instead of building out-of-range views.

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

struct TensorBinding {
    ggml_tensor* base = nullptr;  // owns the data: the 1-D span, or the dense tensor
    ggml_tensor* view = nullptr;  // what the graph uses (the base for dense bindings)
    int64_t bytes = 0;            // bytes to upload into base
};

// Views over a 1-D F32 tensor of raw_bytes / 4 elements. The context must be no-alloc.
TensorBinding create_standard_binding(ggml_context* ctx, const TensorView2DDesc& d);
TensorBinding create_standard_binding(ggml_context* ctx, const TensorView3DDesc& d);
TensorBinding create_standard_binding(ggml_context* ctx, const TensorView4DDesc& d);
// Transposed views (ne0 along the caller's rows), for a product's second operand.
TensorBinding create_direct_m2_binding(ggml_context* ctx, const TensorView2DDesc& d);
TensorBinding create_direct_m2_binding(ggml_context* ctx, const TensorView3DDesc& d);
// A record bound with its own strides in whatever order they come (stride_order apart):
// storage over the raw span, a view of it in memory order and, as binding.view, that
// view permuted to the record's ggml order. Graphs read binding.view through a copy
// where an operator needs contiguous rows, and write with copy_into_strided.
struct StridedBinding {
    TensorBinding binding;
    ggml_tensor* ordered = nullptr;
    StrideOrder order;
};
StridedBinding create_strided_binding(ggml_context* ctx, const TensorView2DDesc& d);
StridedBinding create_strided_binding(ggml_context* ctx, const TensorView3DDesc& d);
// src, shaped as the record in ggml order, copied into the record's memory.
ggml_tensor* copy_into_strided(ggml_context* ctx, ggml_tensor* src, const StridedBinding& b);

// One 1-D F32 tensor of count elements.
TensorBinding create_contiguous_binding(ggml_context* ctx, const ContiguousTensorDesc& d);
// Dense tensors; storage receives the packed copy and must live until the upload.
TensorBinding create_packed_standard_binding(ggml_context* ctx, const TensorView2DDesc& d, std::vector<float>& storage);
TensorBinding create_packed_standard_binding(ggml_context* ctx, const TensorView3DDesc& d, std::vector<float>& storage);
TensorBinding create_packed_m2_binding(ggml_context* ctx, const TensorView2DDesc& d, std::vector<float>& storage);
TensorBinding create_packed_m2_binding(ggml_context* ctx, const TensorView3DDesc& d, std::vector<float>& storage);

// Zero-copy: wraps the caller's memory in a host-pointer buffer handed to the caller
// (who owns it and must not upload into the binding). False, with buffer null, when the
// device cannot read the memory in place.
bool create_binding_from_host_ptr_2d(ggml_context* ctx, ggml_backend_t backend, const TensorView2DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer);
bool create_binding_from_host_ptr_3d(ggml_context* ctx, ggml_backend_t backend, const TensorView3DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer);
bool create_binding_from_host_ptr_4d(ggml_context* ctx, ggml_backend_t backend, const TensorView4DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer);
bool create_binding_from_host_ptr_contiguous(ggml_context* ctx, ggml_backend_t backend, const ContiguousTensorDesc& d,
                                             TensorBinding& out, ggml_backend_buffer_t& buffer);
bool create_binding_from_host_ptr_direct_m2_2d(ggml_context* ctx, ggml_backend_t backend, const TensorView2DDesc& d,
                                               TensorBinding& out, ggml_backend_buffer_t& buffer);
bool create_binding_from_host_ptr_direct_m2_3d(ggml_context* ctx, ggml_backend_t backend, const TensorView3DDesc& d,
                                               TensorBinding& out, ggml_backend_buffer_t& buffer);

}  // namespace vxg

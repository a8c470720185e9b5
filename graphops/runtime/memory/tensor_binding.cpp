/*
 * Maps caller records onto ggml tensors through a few templates, which the exported functions
 * reach by naming an orientation. span_binding and strided_binding lay views over a 1-D base as
 * long as the record's raw span, packed_binding pairs a dense tensor with a packed copy, and
 * wrap_binding puts the base on the caller's own memory. The record and the room left in the
 * context are checked before a tensor is created, so those refusals add nothing to the context.
 */
#include "runtime/memory/tensor_binding.h"

#include "runtime/memory/buffer_placement.h"
#include "runtime/core/device_props.h"
#include "runtime/core/handles.h"
#include "runtime/memory/tensor_pack.h"

namespace vxg {

namespace {
// Which caller dimension runs along ne0: the columns for kStandard, the rows for kM2. A 3 by 4
// record gets extents {4, 3} in the first case and {3, 4} in the second.
enum class Orient { kStandard, kM2 };

// Metadata only: data never lives in the operation's context.
bool has_room(ggml_context* ctx, size_t n_tensors) {
    if (!ctx || !ggml_get_no_alloc(ctx)) return false;
    return ggml_get_mem_size(ctx) - ggml_used_mem(ctx) >= n_tensors * ggml_tensor_overhead();
}

// Both tests are needed: desc_problem covers the pointer, signs and span length, while the layout
// predicate looks at neither data nor raw_bytes and only settles whether the strides suit the
// view.
bool mappable(const TensorView2DDesc& d, Orient o) {
    return !desc_problem(d) && (o == Orient::kStandard ? can_map_standard_view(d) : can_map_m2_direct(d));
}
bool mappable(const TensorView3DDesc& d, Orient o) {
    return !desc_problem(d) && (o == Orient::kStandard ? can_map_standard_view(d) : can_map_m2_direct(d));
}
bool mappable(const TensorView4DDesc& d, Orient) { return !desc_problem(d) && can_map_standard_view(d); }

// 2-D and 3-D strides count floats and ggml wants bytes, hence the factor 4: 3 rows of 4 with
// row_stride 5 give ne {4, 3} and nb1 = 20.
ggml_tensor* make_view(ggml_context* ctx, ggml_tensor* base, const TensorView2DDesc& d, Orient o) {
    if (o == Orient::kStandard)
        return ggml_view_2d(ctx, base, d.cols, d.rows, size_t(d.row_stride) * 4, 0);
    return ggml_view_2d(ctx, base, d.rows, d.cols, size_t(d.col_stride) * 4, 0);
}
ggml_tensor* make_view(ggml_context* ctx, ggml_tensor* base, const TensorView3DDesc& d, Orient o) {
    if (o == Orient::kStandard)
        return ggml_view_3d(ctx, base, d.dim2, d.dim1, d.dim0, size_t(d.stride1) * 4, size_t(d.stride0) * 4, 0);
    return ggml_view_3d(ctx, base, d.dim1, d.dim2, d.dim0, size_t(d.stride2) * 4, size_t(d.stride0) * 4, 0);
}
ggml_tensor* make_view(ggml_context* ctx, ggml_tensor* base, const TensorView4DDesc& d, Orient) {
    return ggml_view_4d(ctx, base, d.ne0, d.ne1, d.ne2, d.ne3, size_t(d.nb1), size_t(d.nb2), size_t(d.nb3), 0);
}

template <class D>
TensorBinding span_binding(ggml_context* ctx, const D& d, Orient o) {
    if (!mappable(d, o) || !has_room(ctx, 2)) return {};
    TensorBinding b;
    b.base = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.raw_bytes / 4);
    b.view = make_view(ctx, b.base, d, o);
    // The whole span counts, gaps included, because the view steps through base with the caller's
    // own strides.
    b.bytes = d.raw_bytes;
    return b;
}

ggml_tensor* dense_tensor(ggml_context* ctx, const TensorView2DDesc& d, Orient o) {
    return o == Orient::kStandard ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.cols, d.rows)
                                  : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.rows, d.cols);
}
ggml_tensor* dense_tensor(ggml_context* ctx, const TensorView3DDesc& d, Orient o) {
    return o == Orient::kStandard ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.dim2, d.dim1, d.dim0)
                                  : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.dim1, d.dim2, d.dim0);
}

template <class D>
TensorBinding packed_binding(ggml_context* ctx, const D& d, Orient o, std::vector<float>& storage) {
    // Layout does not matter here, as the elements are gathered into a dense copy; one tensor
    // serves as base and view, so room for one is enough. A refusal leaves storage as it was.
    if (desc_problem(d) || !has_room(ctx, 1)) return {};
    storage = o == Orient::kStandard ? pack_standard(d) : pack_m2(d);
    TensorBinding b;
    b.base = b.view = dense_tensor(ctx, d, o);
    b.bytes = static_cast<int64_t>(storage.size() * sizeof(float));
    return b;
}

// Wraps [data, data + bytes) and places a 1-D F32 base over it; view_of makes the view.
template <class ViewOf>
bool wrap_binding(ggml_context* ctx, ggml_backend_t backend, void* data, int64_t bytes, TensorBinding& out,
                  ggml_backend_buffer_t& buffer, ViewOf&& view_of) {
    // Cleared before the first test so that each false return leaves an empty binding and a null
    // buffer.
    out = {};
    buffer = nullptr;
    ggml_backend_dev_t device = backend ? ggml_backend_get_device(backend) : nullptr;
    if (!device || bytes <= 0 || !has_room(ctx, 2)) return false;
    const size_t n = static_cast<size_t>(bytes);
    if (!can_use_host_ptr_buffer(backend, device, data, n)) return false;
    // The handle frees the buffer on the failure returns below; ownership passes to the caller
    // only through release() at the end.
    BufferHandle owned(ggml_backend_dev_buffer_from_host_ptr(device, data, n, n));
    if (!owned) return false;
    ggml_tensor* base = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, bytes / 4);
    // The base gets its address before view_of runs, because ggml takes a view's data pointer from
    // its base when it creates the view.
    if (!base || !place_tensor(owned.get(), base, data)) return false;
    ggml_tensor* view = view_of(base);
    if (!view) return false;
    out = {base, view, bytes};
    buffer = owned.release();
    return true;
}

template <class D>
bool wrap_view_binding(ggml_context* ctx, ggml_backend_t backend, const D& d, Orient o, TensorBinding& out,
                       ggml_backend_buffer_t& buffer) {
    // Repeated from wrap_binding because an unmappable record returns before that call is made.
    out = {};
    buffer = nullptr;
    if (!mappable(d, o)) return false;
    return wrap_binding(ctx, backend, d.data, d.raw_bytes, out, buffer,
                        [&](ggml_tensor* base) { return make_view(ctx, base, d, o); });
}
}  // namespace

TensorBinding create_standard_binding(ggml_context* ctx, const TensorView2DDesc& d) {
    return span_binding(ctx, d, Orient::kStandard);
}
TensorBinding create_standard_binding(ggml_context* ctx, const TensorView3DDesc& d) {
    return span_binding(ctx, d, Orient::kStandard);
}
TensorBinding create_standard_binding(ggml_context* ctx, const TensorView4DDesc& d) {
    return span_binding(ctx, d, Orient::kStandard);
}
TensorBinding create_direct_m2_binding(ggml_context* ctx, const TensorView2DDesc& d) {
    return span_binding(ctx, d, Orient::kM2);
}
TensorBinding create_direct_m2_binding(ggml_context* ctx, const TensorView3DDesc& d) {
    return span_binding(ctx, d, Orient::kM2);
}

namespace {
// Describes the record to ggml in memory order, then permutes that back. For 3 rows of 4 with
// row_stride 1 and col_stride 3, mem is {1, 0, 2, 3}: ordered has ne {3, 4, 1, 1} and nb {4, 12,
// 48, 48}, and the permuted view has ne {4, 3, 1, 1}.
template <class D>
StridedBinding strided_binding(ggml_context* ctx, const D& d) {
    StridedBinding s;
    s.order = stride_order(d);
    if (desc_problem(d) || !s.order.apart || !has_room(ctx, 3)) return {};
    const StrideOrder& o = s.order;
    int64_t ne[4];
    size_t nb[4];
    for (int j = 0; j < 4; ++j) {
        const int a = o.mem[j];
        // nb[0] can be fixed at one float because stride_order puts a dimension of extent 1 first
        // when the innermost stride is not 1.
        ne[j] = o.ne[a];
        // A single dimension's stride is never stepped; it follows the one before.
        nb[j] = j == 0 ? sizeof(float) : ne[j] == 1 ? nb[j - 1] * size_t(ne[j - 1]) : size_t(o.st[a]) * sizeof(float);
    }
    ggml_tensor* base = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.raw_bytes / 4);
    s.ordered = ggml_view_4d(ctx, base, ne[0], ne[1], ne[2], ne[3], nb[1], nb[2], nb[3], 0);
    // Argument j of ggml_permute names the place that dimension j moves to, so passing mem returns
    // each memory position to its ggml dimension.
    ggml_tensor* view = o.in_ggml_order() ? s.ordered : ggml_permute(ctx, s.ordered, o.mem[0], o.mem[1], o.mem[2], o.mem[3]);
    s.binding = {base, view, d.raw_bytes};
    return s;
}
}  // namespace

StridedBinding create_strided_binding(ggml_context* ctx, const TensorView2DDesc& d) { return strided_binding(ctx, d); }
StridedBinding create_strided_binding(ggml_context* ctx, const TensorView3DDesc& d) { return strided_binding(ctx, d); }

// Returns a copy node that does nothing until the caller adds it to a graph and computes it. The
// permutation is applied to the source so that the destination stays the view in memory order.
ggml_tensor* copy_into_strided(ggml_context* ctx, ggml_tensor* src, const StridedBinding& b) {
    const StrideOrder& o = b.order;
    if (o.in_ggml_order()) return ggml_cpy(ctx, src, b.ordered);
    // The source laid out as memory order: its dimension mem[j] goes to position j.
    int to[4];
    // to is the inverse of mem, not mem itself: mem {1, 2, 0, 3} gives to {2, 0, 1, 3}.
    for (int j = 0; j < 4; ++j) to[o.mem[j]] = j;
    return ggml_cpy(ctx, ggml_permute(ctx, src, to[0], to[1], to[2], to[3]), b.ordered);
}

TensorBinding create_contiguous_binding(ggml_context* ctx, const ContiguousTensorDesc& d) {
    if (desc_problem(d) || !has_room(ctx, 1)) return {};
    TensorBinding b;
    b.base = b.view = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d.count);
    b.bytes = logical_bytes(d);
    return b;
}

TensorBinding create_packed_standard_binding(ggml_context* ctx, const TensorView2DDesc& d,
                                             std::vector<float>& storage) {
    return packed_binding(ctx, d, Orient::kStandard, storage);
}
TensorBinding create_packed_standard_binding(ggml_context* ctx, const TensorView3DDesc& d,
                                             std::vector<float>& storage) {
    return packed_binding(ctx, d, Orient::kStandard, storage);
}
TensorBinding create_packed_m2_binding(ggml_context* ctx, const TensorView2DDesc& d, std::vector<float>& storage) {
    return packed_binding(ctx, d, Orient::kM2, storage);
}
TensorBinding create_packed_m2_binding(ggml_context* ctx, const TensorView3DDesc& d, std::vector<float>& storage) {
    return packed_binding(ctx, d, Orient::kM2, storage);
}

bool create_binding_from_host_ptr_2d(ggml_context* ctx, ggml_backend_t backend, const TensorView2DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer) {
    return wrap_view_binding(ctx, backend, d, Orient::kStandard, out, buffer);
}
bool create_binding_from_host_ptr_3d(ggml_context* ctx, ggml_backend_t backend, const TensorView3DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer) {
    return wrap_view_binding(ctx, backend, d, Orient::kStandard, out, buffer);
}
bool create_binding_from_host_ptr_4d(ggml_context* ctx, ggml_backend_t backend, const TensorView4DDesc& d,
                                     TensorBinding& out, ggml_backend_buffer_t& buffer) {
    return wrap_view_binding(ctx, backend, d, Orient::kStandard, out, buffer);
}
bool create_binding_from_host_ptr_direct_m2_2d(ggml_context* ctx, ggml_backend_t backend, const TensorView2DDesc& d,
                                               TensorBinding& out, ggml_backend_buffer_t& buffer) {
    return wrap_view_binding(ctx, backend, d, Orient::kM2, out, buffer);
}
bool create_binding_from_host_ptr_direct_m2_3d(ggml_context* ctx, ggml_backend_t backend, const TensorView3DDesc& d,
                                               TensorBinding& out, ggml_backend_buffer_t& buffer) {
    return wrap_view_binding(ctx, backend, d, Orient::kM2, out, buffer);
}

bool create_binding_from_host_ptr_contiguous(ggml_context* ctx, ggml_backend_t backend, const ContiguousTensorDesc& d,
                                             TensorBinding& out, ggml_backend_buffer_t& buffer) {
    out = {};
    buffer = nullptr;
    if (desc_problem(d)) return false;
    // The identity lambda makes the base its own view; wrap_binding still asks for room for two
    // tensors.
    return wrap_binding(ctx, backend, d.data, logical_bytes(d), out, buffer, [](ggml_tensor* base) { return base; });
}

}  // namespace vxg

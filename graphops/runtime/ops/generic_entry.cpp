/*
 * Turns caller memory into ggml tensors, runs a graph over them and brings the result back to the
 * host. Binding records in each BoundOperand whether it is zero-copy; upload() skips those and
 * reads the others from their source, either caller memory or a packed vector owned by the call. A
 * backend and a context must exist before operands are bound, tensors need memory before uploads,
 * and uploads come before compute(). Failed wraps return false so that a group can fall back to
 * bind(), while later steps report failure by throwing through entry_failure().
 */
#include "runtime/ops/generic_entry.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize.h"
#include "runtime/core/entry.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/memory/tensor_upload.h"
#include "runtime/core/vram_log.h"

namespace vxg {

namespace {
// Smaller weights skip the cache lookup and are uploaded on every call.
constexpr int64_t kCachedWeightMinBytes = 4096;
// Affects logging only: weights above 64 MiB are reported when they have to be uploaded.
constexpr int64_t kLargeUploadBytes = 64ll * 1024 * 1024;
}  // namespace

void entry_failure(const char* message) { throw std::runtime_error(message); }

// Reports failure by return value, not by exception. Later steps hand backend_ to ggml unchecked,
// so they need a true result here.
bool GenericCall::begin() {
    if (!ensure_backend()) return false;
    backend_ = active_backend();
    return backend_ != nullptr;
}

void GenericCall::make_context(uint64_t min_bytes, const char* message) {
    if (!ctx_.init(min_bytes)) entry_failure(message);
}

namespace {
template <class D, class Make>
bool wrap_with(Make make, ggml_context* ctx, ggml_backend_t backend, const D& d, BoundOperand& op,
               std::vector<BufferHandle>& buffers) {
    TensorBinding b;
    ggml_backend_buffer_t buf = nullptr;
    const bool ok = make(ctx, backend, d, b, buf);
    // Stored before ok is looked at, so a buffer created by a wrap that then failed is still
    // released with the call.
    if (buf) buffers.emplace_back(buf);
    // A failed wrap leaves an empty operand, which tests false, instead of a half-filled one.
    op = ok ? BoundOperand{b, d.data, true} : BoundOperand{};
    return ok;
}
}  // namespace

bool GenericCall::wrap(const TensorView2DDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_2d, ctx(), backend_, d, op, buffers_);
}
bool GenericCall::wrap(const TensorView3DDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_3d, ctx(), backend_, d, op, buffers_);
}
bool GenericCall::wrap(const TensorView4DDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_4d, ctx(), backend_, d, op, buffers_);
}
bool GenericCall::wrap(const ContiguousTensorDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_contiguous, ctx(), backend_, d, op, buffers_);
}
bool GenericCall::wrap_m2(const TensorView2DDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_direct_m2_2d, ctx(), backend_, d, op, buffers_);
}
bool GenericCall::wrap_m2(const TensorView3DDesc& d, BoundOperand& op) {
    return wrap_with(create_binding_from_host_ptr_direct_m2_3d, ctx(), backend_, d, op, buffers_);
}

namespace {
template <class D, class Packed>
void bind_with(TensorBinding (*view)(ggml_context*, const D&), Packed packed, bool viewable, ggml_context* ctx,
               const D& d, BoundOperand& op, std::deque<std::vector<float>>& storage) {
    if (viewable) {
        op = {view(ctx, d), d.data, false};
        return;
    }
    // A deque keeps references to existing elements valid when another is appended, so packing a
    // second operand doesn't disturb the first.
    std::vector<float>& copy = storage.emplace_back();
    op = {packed(ctx, d, copy), nullptr, false};
    // Set after packing, because filling the vector may move its storage.
    op.source = copy.data();
}

using Packer2D = TensorBinding (*)(ggml_context*, const TensorView2DDesc&, std::vector<float>&);
using Packer3D = TensorBinding (*)(ggml_context*, const TensorView3DDesc&, std::vector<float>&);
}  // namespace

void GenericCall::bind(const TensorView2DDesc& d, BoundOperand& op) {
    // The explicit template argument and the cast choose between the overloads of the two binding
    // functions; deduction alone could not.
    bind_with<TensorView2DDesc>(create_standard_binding, static_cast<Packer2D>(create_packed_standard_binding),
                                can_map_standard_view(d), ctx(), d, op, packed_);
}
void GenericCall::bind(const TensorView3DDesc& d, BoundOperand& op) {
    bind_with<TensorView3DDesc>(create_standard_binding, static_cast<Packer3D>(create_packed_standard_binding),
                                can_map_standard_view(d), ctx(), d, op, packed_);
}
void GenericCall::bind(const TensorView4DDesc& d, BoundOperand& op) { op = {create_standard_binding(ctx(), d), d.data, false}; }
void GenericCall::bind(const ContiguousTensorDesc& d, BoundOperand& op) {
    op = {create_contiguous_binding(ctx(), d), d.data, false};
}
void GenericCall::bind_m2(const TensorView2DDesc& d, BoundOperand& op) {
    bind_with<TensorView2DDesc>(create_direct_m2_binding, static_cast<Packer2D>(create_packed_m2_binding),
                                can_map_m2_direct(d), ctx(), d, op, packed_);
}
void GenericCall::bind_m2(const TensorView3DDesc& d, BoundOperand& op) {
    bind_with<TensorView3DDesc>(create_direct_m2_binding, static_cast<Packer3D>(create_packed_m2_binding),
                                can_map_m2_direct(d), ctx(), d, op, packed_);
}

BoundWeight GenericCall::bind_weight(const QuantizedWeightDesc& w, const char* message) {
    BoundWeight out;
    out.data = w.data;
    out.bytes = w.bytes;
    out.tensor = ggml_new_tensor_2d(ctx(), static_cast<ggml_type>(w.type), w.ne0, w.ne1);
    if (!out.tensor) entry_failure(message);
    ggml_backend_dev_t device = ggml_backend_get_device(backend_);
    // A weight of 4095 bytes stays unplaced and gets its memory from the compute buffer; one of
    // 4096 bytes tries the cache.
    if (device && w.bytes >= kCachedWeightMinBytes) {
        ggml_backend_buffer_t buf = nullptr;
        void* base = nullptr;
        // The tensor is placed only if the lookup succeeded, since buf and base come from it.
        // created tells whether the cached copy is new and still has to be filled.
        out.placed = try_get_cacheable_tensor_buffer(backend_, device, out.tensor, w.data, size_t(w.bytes), buf, base,
                                                     out.created, GGML_BACKEND_BUFFER_USAGE_WEIGHTS) &&
                     ggml_backend_tensor_alloc(buf, out.tensor, base) == GGML_STATUS_SUCCESS;
        if (!out.placed) {
            // The stale copy cannot hold the tensor: drop it and upload from host memory.
            invalidate_cached_buffer(w.data);
            out.created = false;
        }
    }
    return out;
}

void GenericCall::upload_weight(const BoundWeight& w, const char* label) {
    // Resident bytes need no transfer. A newly created cache copy is filled once, and an unplaced
    // weight is uploaded on every call.
    if (w.placed && !w.created) return;
    if (vram_log_enabled() && w.bytes > kLargeUploadBytes) {
        std::fprintf(stderr, "[VXVRAM] %s uploading a non-resident %.1f MB weight (bound=%d needs_upload=%d)\n", label,
                     double(w.bytes) / 1048576.0, w.placed ? 1 : 0, w.created ? 1 : 0);
        std::fflush(stderr);
    }
    if (!upload_to_tensor(w.tensor, w.data, ggml_nbytes(w.tensor))) entry_failure("Failed to upload quantized weight.");
}

ggml_cgraph* GenericCall::output_graph(ggml_tensor* value, ggml_tensor* result_view, const char* copy_message,
                                       const char* graph_message) {
    // Copying into the view puts the values at the result's own strides inside its base tensor.
    // The copy node is the graph's root, so expanding from it pulls in everything value depends
    // on.
    ggml_tensor* out = ggml_cpy(ctx(), value, result_view);
    if (!out) entry_failure(copy_message);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx());
    if (!graph) entry_failure(graph_message);
    ggml_build_forward_expand(graph, out);
    return graph;
}

void GenericCall::alloc_buffer(const char* message) {
    // ggml leaves tensors that already have memory alone, so zero-copy operands and cached weights
    // keep theirs.
    compute_.reset(ggml_backend_alloc_ctx_tensors(ctx(), backend_));
    if (!compute_) entry_failure(message);
}

void GenericCall::alloc_reusing(const char* message) {
    if (alloc_ctx_tensors_reuse(ctx(), nullptr)) return;
    alloc_buffer(message);
}

void GenericCall::upload(const BoundOperand& op) {
    if (op.zero_copy) return;
    if (!upload_binding(op.binding, op.source, size_t(op.binding.bytes))) entry_failure("Failed to upload ggml tensor data.");
}

void GenericCall::upload_written_span(const BoundOperand& result, int64_t logical_bytes) {
    // Two rows of 4 floats 20 bytes apart reach over 36 bytes but hold 32, so they are uploaded.
    // With equal sizes there are no gaps to preserve.
    if (result.binding.bytes > logical_bytes) upload(result);
}

void GenericCall::set_i32(ggml_tensor* t, const std::vector<int32_t>& values) {
    if (!upload_to_tensor(t, values.data(), values.size() * sizeof(int32_t)))
        entry_failure("Failed to upload ggml tensor data.");
}

void GenericCall::compute(ggml_cgraph* graph, const char* message) {
    // Kept for finish(), which reports a failed download with the same sentence.
    compute_message_ = message;
    // Must be created before the graph runs, so that errors logged during the run are counted.
    ErrorCountCheck check;
    const ggml_status status = graph_compute_checked(backend_, graph);
    if (status != GGML_STATUS_SUCCESS || check.errors_logged()) entry_failure(message);
}

int GenericCall::finish(const BoundOperand& result, void* host) {
    if (!finalize_compute(result.zero_copy, result.binding.base, host, size_t(result.binding.bytes)))
        entry_failure(compute_message_);
    return succeed();
}

bool ids_within(const std::vector<int32_t>& ids, int64_t limit) {
    // An empty list passes. With limit 4, id 3 passes while 4 and -1 fail, so an entry that skips
    // negative ids can't use this check as it stands.
    return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return id >= 0 && id < limit; });
}

}  // namespace vxg

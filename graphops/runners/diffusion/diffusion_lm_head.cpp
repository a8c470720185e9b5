// Logits of diffusion hidden rows in one small transient graph, and the sampling entry
// this build does not provide.
#include <string>

#include "graphops/diffusion.h"
#include "runners/diffusion/diffusion_check.h"
#include "runners/diffusion/diffusion_lm_head_graph.h"
#include "runners/shared/layer_call.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/host_buffer_cache.h"

namespace vxg_diffusion {

namespace {

constexpr uint64_t kContextBytes = 8388608;
// A norm of 512 floats is 2048 bytes and is uploaded on every call; from 1024 floats on, the cache
// is tried.
constexpr size_t kDeviceCopyMinBytes = 4096;
constexpr const char* kLabel = "Diffusion lm_head";

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// The head's own rule: the rank's device copy from 4096 bytes, else an upload; never a
// wrap of the caller's memory outside the cache.
void bind_head_weight(vxg::HostBindContext& bc, ggml_tensor* t, const void* host, size_t bytes) {
    // Done first so that the threshold, the cache and the upload work with the same count; a
    // caller's count may be larger than the tensor.
    bytes = vxg::bound_bytes(t, bytes);
    bool needs_upload = true;
    // Returns early only when the cache has bound the tensor and its contents are already in
    // place. A tensor bound but not yet filled still falls through to the upload.
    if (bytes >= kDeviceCopyMinBytes &&
        vxg::try_bind_cached_tensor(bc.backend, bc.device, t, host, bytes, needs_upload,
                                    GGML_BACKEND_BUFFER_USAGE_WEIGHTS) &&
        !needs_upload)
        return;
    // Only queues the copy: the host pointer must stay valid until perform_host_uploads runs.
    bc.uploads.push_back({t, host, bytes});
}

struct HeadArgsIn {
    const float* hidden;
    int n_embd, n_rows;
    const float* output_norm;
    vxg::LayerWeight output;
    float eps, final_softcap;
    float* logits;
    int n_vocab;
};

int lm_head(const HeadArgsIn& a) {
    if (!vxg::ensure_backend()) return 0;
    if (!a.hidden || !a.output_norm || !a.output.data || !a.logits) return vxg::fail(msg("invalid arguments."));
    // Runs before any tensor is made from these sizes. It also keeps n_vocab within the weight's
    // rows, which the view in build_lm_head relies on.
    const std::string refusal = head_refusal({kLabel, a.n_embd, a.n_rows, a.n_vocab, a.output});
    if (!refusal.empty()) return vxg::fail(refusal);

    vxg::LayerCall call;
    if (!call.init(kContextBytes)) return vxg::fail(msg("failed to acquire ggml context."));
    ggml_context* ctx = call.ctx();
    ggml_tensor* x = call.input(GGML_TYPE_F32, a.n_embd, a.n_rows);
    ggml_tensor* norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.n_embd);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, ggml_type(a.output.type), a.output.ne0, a.output.ne1);
    // Both weights are bound before allocation, so that the allocator leaves alone what the cache
    // has already placed.
    bind_head_weight(call.bc, norm, a.output_norm, size_t(a.n_embd) * sizeof(float));
    bind_head_weight(call.bc, w, a.output.data, size_t(a.output.bytes));
    ggml_tensor* y = build_lm_head(ctx, x, {norm, w, a.eps, a.final_softcap, a.n_vocab});
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    if (!call.allocate_reusing(graph, true)) return vxg::fail(msg("graph allocation failed."));
    vxg::host_read_barrier();
    // Uploads and the hidden rows have to wait for the allocation, as the tensors have no backend
    // memory to write to before it.
    if (!vxg::perform_host_uploads(call.bc)) return vxg::fail(msg("graph allocation failed."));
    ggml_backend_tensor_set(x, a.hidden, 0, ggml_nbytes(x));
    if (!call.compute(graph, msg("graph execution failed.").c_str())) return 0;
    // y is contiguous, so rows land one after another and logits must hold n_rows * n_vocab
    // floats: 3 rows of 96 need 288.
    call.download(y, a.logits);
    vxg::host_read_barrier();
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_diffusion

// output_type is a ggml_type number, 0 being F32. output_ne0 must equal n_embd, and output_ne1 may
// exceed n_vocab, in which case the extra logits are dropped. Returns 0 on failure, with the
// reason left as the last error.
extern "C" int VXGgml_DiffusionLmHead(const float* hidden, int n_embd, int n_rows, const float* output_norm,
                                      const void* output, int output_type, int64_t output_ne0, int64_t output_ne1,
                                      float eps, float final_softcap, int64_t output_bytes, float* logits,
                                      int n_vocab) {
    const vxg_diffusion::HeadArgsIn a{hidden, n_embd, n_rows, output_norm,
                                      {output, output_type, output_ne0, output_ne1, output_bytes},
                                      eps, final_softcap, logits, n_vocab};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in diffusion lm_head."},
                              0, [&] { return vxg_diffusion::lm_head(a); });
}

extern "C" int VXGgml_DiffusionLmHeadSample(void) {
    // Being constexpr, the text can be used inside the lambda without a capture.
    constexpr const char* kNotProvided = "Diffusion lm_head sample: CUDA not enabled in this build.";
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, kNotProvided}, 0,
                              [] { return vxg::fail(kNotProvided); });
}

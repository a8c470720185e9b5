// The exported decode and encode of the causal 3-D VAE: one graph per call, built,
// allocated, computed and freed within the call.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphops/wan.h"
#include "media/wan/wan_bind.h"
#include "media/wan/wan_vae_blocks.h"
#include "media/wan/wan_vae_diagnostics.h"
#include "media/wan/wan_vae_graphs.h"
#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/handles.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/memory/cache_pins.h"

namespace vxg::wan {

namespace {

constexpr EntryName kDecodeName{UnknownErrorForm::kEntrySuffix, "WanVaeDecode"};
constexpr EntryName kEncodeName{UnknownErrorForm::kEntrySuffix, "WanVaeEncode"};

// Element count of [W, H, C, T] with every extent positive and the bytes within int64.
bool video_elements(int64_t W, int64_t H, int64_t C, int64_t T, int64_t* n) {
    if (W < 1 || H < 1 || C < 1 || T < 1) return false;
    int64_t e = W;
    // Each product is checked before the next one uses it, so a wrapped value cannot turn back
    // into a plausible count.
    if (__builtin_mul_overflow(e, H, &e) || __builtin_mul_overflow(e, C, &e) || __builtin_mul_overflow(e, T, &e))
        return false;
    // Four bytes per float: a larger count would overflow once turned into bytes.
    if (e > INT64_MAX / 4) return false;
    *n = e;
    return true;
}

// The messages of one entry.
struct VaeMessages {
    // Prefix for refusals that carry their own text.
    const char* entry;
    // Serves both a failed descriptor check and a build refusal without a name.
    const char* bad;
    const char* ctx;
    const char* shape;
    const char* gallocr;
    const char* alloc;
};

// The build's failure message, or empty when it built.
template <class F>
std::string build_guarded(const VaeMessages& m, F&& f) {
    // Turns the two build exceptions into messages, so run_vae_call can leave by its normal
    // return. Any other exception passes through to the caller.
    try {
        f();
    } catch (const WanBuildRefused& e) {
        return e.named ? std::string(m.entry) + ": " + e.what() : m.bad;
    } catch (const WanBuildNoRoom&) {
        return m.ctx;
    }
    return {};
}

// One call: input [W, H, C, T] from host, the graph that build makes of it, the shape
// test before any allocation, the run sequence and the download of expected floats.
// build(WanVaeBuild&, input) returns the result; mismatch(result) speaks before the
// shape message; compute(graph) returns the failure message or null.
template <class Build, class Mismatch, class Compute>
int run_vae_call(const VaeMessages& m, const int64_t (&dims)[4], int64_t nodes, const float* host, int64_t expected,
                 float* out_host, Build&& build, Mismatch&& mismatch, Compute&& compute) {
    // Declared first and so destroyed last, after the allocator and the context.
    CachePinScope pins;
    PooledContextHandle pooled;
    // ggml counts a graph's nodes in an int.
    if (nodes > INT32_MAX - 8192 || !pooled.init(wan_vae_context_bytes(nodes))) return fail(m.ctx);
    ggml_context* ctx = pooled.get();
    // The limit above keeps nodes + 4096 within an int. The same figure goes to WanVaeBuild, so
    // the builder and the graph agree on the room there is.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size_t(nodes + 4096), false);
    WanBind bind(ctx);
    WanVaeBuild b(ctx, bind, wan_vae_gemm_budget(), nodes + 4096);
    ggml_tensor* input = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, dims[0], dims[1], dims[2], dims[3]);
    ggml_set_input(input);
    ggml_tensor* out = nullptr;
    const std::string refused = build_guarded(m, [&] {
        // The download below copies packed floats, so a result that is a permuted or strided view
        // is first made contiguous.
        out = ggml_cont(ctx, build(b, input));
        // Marks the result so that the allocator does not give its memory to another node before
        // it is downloaded.
        ggml_set_output(out);
    });
    if (!refused.empty()) return fail(refused);
    // The caller's buffer is taken to hold expected floats, and the download copies exactly that
    // many. Comparing here also avoids allocating device memory for a graph whose result would be
    // refused.
    if (ggml_nelements(out) != expected) {
        mismatch(out);
        return fail(m.shape);
    }
    ggml_build_forward_expand(graph, out);
    // Cache tensors that out does not depend on would otherwise be missing from the graph. Those
    // already reached through out are not added twice, and empty slots are skipped.
    for (ggml_tensor* t : b.cache)
        if (t) ggml_build_forward_expand(graph, t);

    // Must live until the download is done, as it holds the memory of the graph's tensors.
    WanGraphAllocator alloc;
    if (!alloc.made()) return fail(m.gallocr);
    if (!alloc.allocate(graph)) return fail(m.alloc);
    // Comes after allocation, because the input has no memory to fill before it.
    wan_upload(bind, {{input, host, uint64_t(ggml_nbytes(input))}});
    if (const char* failure = compute(graph)) return fail(failure);
    // The compute step may return while the backend is still working; reading out before this wait
    // could give unfinished values.
    wan_synchronize();
    ggml_backend_tensor_get(out, out_host, 0, size_t(expected) * sizeof(float));
    return succeed();
}

constexpr VaeMessages kDecodeMessages{kDecodeName.name, "WanVaeDecode: bad descriptor.",
                                      "WanVaeDecode: ctx alloc failed.",
                                      "WanVaeDecode: output shape mismatch.", "WanVaeDecode: gallocr alloc failed.",
                                      "WanVaeDecode: graph alloc failed (out of device memory?)."};
constexpr VaeMessages kEncodeMessages{kEncodeName.name, "WanVaeEncode: bad descriptor.",
                                      "WanVaeEncode: ctx alloc failed.",
                                      "WanVaeEncode: output shape mismatch.", "WanVaeEncode: gallocr alloc failed.",
                                      "WanVaeEncode: graph alloc failed (out of device memory?)."};

// Picks one of three ways to run: slices when VX_WAN_VAE_SLICE starts with a positive number, else
// the fast convolution runner when enabled, else the profiled run. Slicing comes first, so it also
// replaces the fast runner.
const char* decode_compute(ggml_cgraph* graph) {
    const std::optional<std::string> slice = env_value("VX_WAN_VAE_SLICE");
    // strtol stops at the first non-digit, so "64,nosync" gives 64 here and the flag is searched
    // for separately. An unset variable or text without a number gives 0, which means no slicing.
    const long v = slice ? std::strtol(slice->c_str(), nullptr, 10) : 0;
    if (v > 0) {
        const bool nosync = slice->find("nosync") != std::string::npos;
        // Caps the value before it is narrowed to int, where a large long would change its value.
        if (!wan_vae_sliced_compute(graph, int(std::min<long>(v, INT32_MAX - 8)), nosync))
            return "WanVaeDecode: sliced graph compute failed.";
    } else if (fast_conv_enabled(false)) {
        if (graph_compute_fast_conv(graph, "wan vae") != GGML_STATUS_SUCCESS)
            return "WanVaeDecode: graph compute failed (MPS conv path).";
    } else if (graph_compute_profiled(active_backend(), graph, "wan vae decode") != GGML_STATUS_SUCCESS) {
        return "WanVaeDecode: graph compute failed.";
    }
    // The report reads the computed nodes: wait for them.
    wan_synchronize();
    wan_vae_trace_report(graph);
    return nullptr;
}

// Encoding has neither slicing nor the trace report; the wait is left to run_vae_call.
const char* encode_compute(ggml_cgraph* graph) {
    const bool ok = fast_conv_enabled(false) ? graph_compute_fast_conv(graph, "wan vae") == GGML_STATUS_SUCCESS
                                             : wan_compute(graph);
    return ok ? nullptr : "WanVaeEncode: graph compute failed.";
}

int decode(const VXGgmlWanVaeDecodeDesc* d) {
    // Order matters: null is ruled out first, then the size field must equal this build's struct,
    // so a caller with another layout is turned away before the other fields are read.
    if (!d || d->size != int32_t(sizeof(VXGgmlWanVaeDecodeDesc)) || !d->latent || !d->out) return fail(kDecodeMessages.bad);
    int64_t elems = 0;
    // A post_conv with kt other than 1 is refused here, before the backend is touched.
    if (!video_elements(d->W, d->H, d->C, d->T, &elems) || d->post_conv.kt != 1) return fail(kDecodeMessages.bad);
    if (!ensure_backend()) return 0;
    // The area is scaled by 256 for variant 2 and by 64 otherwise, and each of the T frames counts
    // as a chunk. With the default GEMM budget, 160 x 160 at variant 2 and T = 2 gives 17 * 2 *
    // 4096 = 139264 nodes.
    const int64_t nodes = wan_vae_node_budget(d->W, d->H, d->variant == 2 ? 256 : 64, d->T);
    return run_vae_call(
        kDecodeMessages, {d->W, d->H, d->C, d->T}, nodes, d->latent, d->expected_elements, d->out,
        [&](WanVaeBuild& b, ggml_tensor* latent) { return wan_vae_decode(b, *d, latent); }, [](ggml_tensor*) {},
        decode_compute);
}

// Same order of checks as decode, without the convolution test.
int encode(const VXGgmlWanVaeEncodeDesc* d) {
    if (!d || d->size != int32_t(sizeof(VXGgmlWanVaeEncodeDesc)) || !d->video || !d->out) return fail(kEncodeMessages.bad);
    int64_t elems = 0;
    if (!video_elements(d->W, d->H, d->C, d->T, &elems)) return fail(kEncodeMessages.bad);
    if (!ensure_backend()) return 0;
    // The area factors are smaller than for decode, 4 and 1, and the chunk count comes from
    // wan_vae_encode_chunk_count instead of T itself.
    const int64_t nodes = wan_vae_node_budget(d->W, d->H, d->variant == 2 ? 4 : 1, wan_vae_encode_chunk_count(d->T));
    return run_vae_call(
        kEncodeMessages, {d->W, d->H, d->C, d->T}, nodes, d->video, d->expected_elements, d->out,
        [&](WanVaeBuild& b, ggml_tensor* video) { return wan_vae_encode(b, *d, video); },
        [&](ggml_tensor* out) {
            // Runs before the fixed shape message is set, and gives the real extents, which that
            // message lacks.
            std::fprintf(stderr, "[wan] vae encode: got [%lld, %lld, %lld, %lld] = %lld, expected %lld\n",
                         (long long)out->ne[0], (long long)out->ne[1], (long long)out->ne[2], (long long)out->ne[3],
                         (long long)ggml_nelements(out), (long long)d->expected_elements);
        },
        encode_compute);
}

}  // namespace

}  // namespace vxg::wan

extern "C" {

// A null desc is allowed and ends in the bad descriptor message. The latent and out buffers belong
// to the caller and must stay valid for the call; run_vae_call fills out in its last step, after
// every check has passed.
VXG_API int VXGgml_WanVaeDecode(const VXGgmlWanVaeDecodeDesc* desc) {
    return vxg::guarded_entry(vxg::wan::kDecodeName, 0, [&] { return vxg::wan::decode(desc); });
}

VXG_API int VXGgml_WanVaeEncode(const VXGgmlWanVaeEncodeDesc* desc) {
    return vxg::guarded_entry(vxg::wan::kEncodeName, 0, [&] { return vxg::wan::encode(desc); });
}

}

// The exported decode and encode of the causal 3-D VAE: one graph per call, built,
// allocated, computed and freed within the call.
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
    if (__builtin_mul_overflow(e, H, &e) || __builtin_mul_overflow(e, C, &e) || __builtin_mul_overflow(e, T, &e))
        return false;
    if (e > INT64_MAX / 4) return false;
    *n = e;
    return true;
}

// Everything one call builds, freed at scope exit in reverse order.
struct VaeCall {
    CachePinScope pins;
    PooledContextHandle ctx;
    ggml_cgraph* graph = nullptr;
};

enum class BuildResult { kOk, kRefused, kNoRoom };

template <class F>
BuildResult build_guarded(F&& f) {
    try {
        f();
    } catch (const WanBuildRefused&) {
        return BuildResult::kRefused;
    } catch (const WanBuildNoRoom&) {
        return BuildResult::kNoRoom;
    }
    return BuildResult::kOk;
}

void expand(ggml_cgraph* graph, ggml_tensor* out, const WanVaeBuild& b) {
    ggml_build_forward_expand(graph, out);
    for (ggml_tensor* t : b.cache)
        if (t) ggml_build_forward_expand(graph, t);
}

int decode(const VXGgmlWanVaeDecodeDesc* d) {
    const std::string bad = "WanVaeDecode: bad descriptor.";
    if (!d || d->size != int32_t(sizeof(VXGgmlWanVaeDecodeDesc)) || !d->latent || !d->out) return fail(bad);
    int64_t latent_elems = 0;
    if (!video_elements(d->W, d->H, d->C, d->T, &latent_elems) || d->post_conv.kt != 1) return fail(bad);
    if (!ensure_backend()) return 0;

    VaeCall call;
    const int64_t f = d->variant == 2 ? 256 : 64;
    const int64_t nodes = wan_vae_node_budget(d->W, d->H, f, d->T);
    if (!call.ctx.init(wan_vae_context_bytes(nodes))) return fail("WanVaeDecode: ctx alloc failed.");
    ggml_context* ctx = call.ctx.get();
    call.graph = ggml_new_graph_custom(ctx, size_t(nodes + 4096), false);
    WanBind bind(ctx);
    WanVaeBuild b(ctx, bind, wan_vae_gemm_budget(), nodes + 4096);
    ggml_tensor* latent = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d->W, d->H, d->C, d->T);
    ggml_set_input(latent);
    ggml_tensor* out = nullptr;
    const BuildResult built = build_guarded([&] {
        out = ggml_cont(ctx, wan_vae_decode(b, *d, latent));
        ggml_set_output(out);
    });
    if (built == BuildResult::kRefused) return fail(bad);
    if (built == BuildResult::kNoRoom) return fail("WanVaeDecode: ctx alloc failed.");
    if (ggml_nelements(out) != d->expected_elements) return fail("WanVaeDecode: output shape mismatch.");
    expand(call.graph, out, b);

    WanGraphAllocator alloc;
    if (!alloc.made()) return fail("WanVaeDecode: gallocr alloc failed.");
    if (!alloc.allocate(call.graph)) return fail("WanVaeDecode: graph alloc failed (out of device memory?).");
    wan_upload(bind, {{latent, d->latent, uint64_t(latent_elems) * 4u}});

    const std::optional<std::string> slice = env_value("VX_WAN_VAE_SLICE");
    const long v = slice ? std::strtol(slice->c_str(), nullptr, 10) : 0;
    if (v > 0) {
        const bool nosync = slice->find("nosync") != std::string::npos;
        if (!wan_vae_sliced_compute(call.graph, int(std::min<long>(v, INT32_MAX - 8)), nosync))
            return fail("WanVaeDecode: sliced graph compute failed.");
    } else if (fast_conv_enabled(false)) {
        if (graph_compute_fast_conv(call.graph, "wan vae") != GGML_STATUS_SUCCESS)
            return fail("WanVaeDecode: graph compute failed (MPS conv path).");
    } else if (graph_compute_profiled(active_backend(), call.graph, "wan vae decode") != GGML_STATUS_SUCCESS) {
        return fail("WanVaeDecode: graph compute failed.");
    }
    wan_synchronize();
    wan_vae_trace_report(call.graph);
    ggml_backend_tensor_get(out, d->out, 0, size_t(d->expected_elements) * sizeof(float));
    return succeed();
}

int encode(const VXGgmlWanVaeEncodeDesc* d) {
    const std::string bad = "WanVaeEncode: bad descriptor.";
    if (!d || d->size != int32_t(sizeof(VXGgmlWanVaeEncodeDesc)) || !d->video || !d->out) return fail(bad);
    int64_t video_elems = 0;
    if (!video_elements(d->W, d->H, d->C, d->T, &video_elems)) return fail(bad);
    if (!ensure_backend()) return 0;

    VaeCall call;
    const int64_t f = d->variant == 2 ? 4 : 1;
    const int64_t nodes = wan_vae_node_budget(d->W, d->H, f, wan_vae_encode_chunk_count(d->T));
    if (!call.ctx.init(wan_vae_context_bytes(nodes))) return fail("WanVaeEncode: ctx alloc failed.");
    ggml_context* ctx = call.ctx.get();
    call.graph = ggml_new_graph_custom(ctx, size_t(nodes + 4096), false);
    WanBind bind(ctx);
    WanVaeBuild b(ctx, bind, wan_vae_gemm_budget(), nodes + 4096);
    ggml_tensor* video = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, d->W, d->H, d->C, d->T);
    ggml_set_input(video);
    ggml_tensor* out = nullptr;
    const BuildResult built = build_guarded([&] {
        out = ggml_cont(ctx, wan_vae_encode(b, *d, video));
        ggml_set_output(out);
    });
    if (built == BuildResult::kRefused) return fail(bad);
    if (built == BuildResult::kNoRoom) return fail("WanVaeEncode: ctx alloc failed.");
    if (ggml_nelements(out) != d->expected_elements) {
        std::fprintf(stderr, "[wan] vae encode: got [%lld, %lld, %lld, %lld] = %lld, expected %lld\n",
                     (long long)out->ne[0], (long long)out->ne[1], (long long)out->ne[2], (long long)out->ne[3],
                     (long long)ggml_nelements(out), (long long)d->expected_elements);
        return fail("WanVaeEncode: output shape mismatch.");
    }
    expand(call.graph, out, b);

    WanGraphAllocator alloc;
    if (!alloc.made()) return fail("WanVaeEncode: gallocr alloc failed.");
    if (!alloc.allocate(call.graph)) return fail("WanVaeEncode: graph alloc failed (out of device memory?).");
    wan_upload(bind, {{video, d->video, uint64_t(video_elems) * 4u}});
    const bool ok = fast_conv_enabled(false) ? graph_compute_fast_conv(call.graph, "wan vae") == GGML_STATUS_SUCCESS
                                             : wan_compute(call.graph);
    if (!ok) return fail("WanVaeEncode: graph compute failed.");
    wan_synchronize();
    ggml_backend_tensor_get(out, d->out, 0, size_t(d->expected_elements) * sizeof(float));
    return succeed();
}

}  // namespace

}  // namespace vxg::wan

extern "C" {

VXG_API int VXGgml_WanVaeDecode(const VXGgmlWanVaeDecodeDesc* desc) {
    return vxg::guarded_entry(vxg::wan::kDecodeName, 0, [&] { return vxg::wan::decode(desc); });
}

VXG_API int VXGgml_WanVaeEncode(const VXGgmlWanVaeEncodeDesc* desc) {
    return vxg::guarded_entry(vxg::wan::kEncodeName, 0, [&] { return vxg::wan::encode(desc); });
}

}

// VXGgml_WanVaeDecode of a small clip (3 latent frames of 4 x 4 to 9 frames of 32 x 32)
// against the same decoder as one ggml graph built, allocated and uploaded once, whose
// per-run work is its compute alone; the two alternate, one table row.
// Usage: graphops_bench_wan_vae_decode [backend type: 2 CPU (default), 1 Metal] [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/support/paired_timing.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "media/wan/wan_bind.h"
#include "media/wan/wan_vae_blocks.h"
#include "media/wan/wan_vae_graphs.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "testing/wan_vae_fixtures.h"

int main(int argc, char** argv) {
    const int type = argc > 1 ? std::atoi(argv[1]) : 2;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (!vxg::ensure_backend(type)) {
        std::fprintf(stderr, "no backend of type %d: %s\n", type, VXGgml_GetLastError());
        return 1;
    }
    vxg_test::wan_fix::TinyDecoder model(1, 3);

    // The bare graph.
    using namespace vxg::wan;
    const int64_t nodes = wan_vae_node_budget(4, 4, 64, 3);
    ggml_init_params params{wan_vae_context_bytes(nodes), nullptr, true};
    vxg::ContextHandle ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), size_t(nodes + 4096), false);
    WanBind bind(ctx.get());
    WanVaeBuild b(ctx.get(), bind, wan_vae_gemm_budget());
    ggml_tensor* latent = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 4, 4, 4, 3);
    ggml_set_input(latent);
    ggml_tensor* out = ggml_cont(ctx.get(), wan_vae_decode(b, model.d, latent));
    ggml_build_forward_expand(graph, out);
    WanGraphAllocator alloc;
    if (!alloc.allocate(graph)) {
        std::fprintf(stderr, "bare graph allocation failed\n");
        return 1;
    }
    wan_upload(bind, {{latent, model.latent.data(), model.latent.size() * sizeof(float)}});

    const vxg_bench::PairedTiming t = vxg_bench::time_pairs(
        pairs, [&] { return VXGgml_WanVaeDecode(&model.d) != 0; },
        [&] {
            if (!wan_compute(graph)) return false;
            wan_synchronize();
            return true;
        });
    vxg_bench::print_row("Wan VAE decode, 3x4x4 latent to 9x32x32", type, t,
                         "bare = the same decoder as one graph built once");
    return t.ok ? 0 : 1;
}

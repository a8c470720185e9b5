// The exported transformer forward: the kept graph on CUDA devices when it answers,
// else one graph built, allocated, computed and freed within the call.
#include <cstring>
#include <string>

#include "graphops/wan_dit.h"
#include "media/wan/wan_bind.h"
#include "media/wan/wan_dit_graph.h"
#include "media/wan/wan_dit_persist.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"

namespace vxg::wan {

namespace {

constexpr EntryName kName{UnknownErrorForm::kEntrySuffix, "WanDitForward"};

// The name is compared by its first four letters only, so a backend called CUDA0 qualifies as
// well. With capture switched off or no active backend, the call builds its own graph.
bool persistent_route_applies() {
    if (!wan_dit_settings().capture) return false;
    ggml_backend_t backend = active_backend();
    return backend && std::strncmp(ggml_backend_name(backend), "CUDA", 4) == 0;
}

int forward(const VXGgmlWanDitDesc* d) {
    if (const std::string p = wan_dit_desc_problem(d); !p.empty()) return fail("WanDitForward: " + p);
    if (!ensure_backend()) return 0;
    CachePinScope pins;
    if (persistent_route_applies()) {
        int rc = 0;
        // True means the kept graph answered and rc is the final result, whatever its value; false
        // falls through to a per-call build.
        if (wan_dit_run_persistent(*d, &rc)) return rc;
    }
    PooledContextHandle ctx;
    if (!ctx.init(wan_dit_context_bytes(*d))) return fail("WanDitForward: ctx alloc failed.");
    WanDitGraph g;
    if (!wan_dit_build_graph(ctx.get(), *d, g))
        return fail("WanDitForward: " + (g.problem.empty() ? std::string("graph build failed.") : g.problem));
    // The own allocator serves only when the reuse allocator refuses the graph. It is declared at
    // this level because its buffer must outlive the read of g.out below.
    WanGraphAllocator own;
    if (!alloc_graph_reuse_gallocr(g.graph) && !(own.made() && own.allocate(g.graph)))
        return fail(
            "WanDitForward: lifetime-packed graph buffer allocation failed. Reduce video frames/resolution or free "
            "device memory.");
    // Uploads must follow allocation, since tensors without a buffer are skipped.
    wan_upload(g.uploads, {});
    wan_dit_upload_inputs(g, *d);
    if (!wan_compute(g.graph)) return fail("WanDitForward: graph compute failed.");
    wan_synchronize();
    wan_dit_trace_taps(g);
    // The output tensor sets the size: d->out must hold 4 bytes for each of head.ne1 * tokens
    // values.
    ggml_backend_tensor_get(g.out, d->out, 0, ggml_nbytes(g.out));
    return succeed();
}

}  // namespace

}  // namespace vxg::wan

extern "C" VXG_API int VXGgml_WanDitForward(const VXGgmlWanDitDesc* desc) {
    return vxg::guarded_entry(vxg::wan::kName, 0, [&] { return vxg::wan::forward(desc); });
}

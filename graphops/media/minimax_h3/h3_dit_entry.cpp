// The diffusion-transformer step of the MiniMax H3 generator.
#include "graphops/minimax_h3.h"

#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_dit_graph.h"
#include "media/minimax_h3/h3_dit_plan.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

extern "C" int VXGgml_MiniMaxH3DitForward(const VXGgmlMiniMaxH3DitDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3DitForward"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::dit_descriptor_set(desc)) return vxg::fail("MiniMaxH3DitForward: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        vxg_h3::DitPlan plan;
        // Planning comes before any context exists, and its message is passed on as it stands,
        // without the entry name that call.fail() would put in front.
        const std::string problem = vxg_h3::plan_dit(*desc, plan);
        if (!problem.empty()) return vxg::fail(problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        // Asked before building, since every tensor takes room in the context and ggml asserts
        // when that runs out.
        if (!call.fits(plan.node_budget)) return call.fail(": ctx alloc failed.");
        vxg_h3::build_dit_graph(call, *desc, plan);
        return call.run(plan.node_budget);
    });
}

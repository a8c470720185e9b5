/*
 * Tries the epsilon check on one small graph per case, built but never computed.
 */
#include "runtime/graph/norm_guard.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/core/handles.h"

namespace {

TEST(NormGuard, RefusesGraphsWithANormEpsilonGgmlWouldAbortOn) {
    struct Case {
        int op;  // 0 layer norm, 1 RMS norm, 2 L2 norm
        float eps;
        bool valid;
    };
    // Negative zero passes because -0.0 >= 0 holds, and infinity passes too; only values below
    // zero and NaN are refused.
    const Case cases[] = {{0, 1e-5f, true}, {1, 0.0f, true}, {2, 1e-12f, true}, {0, -1e-7f, false},
                          {1, -1.0f, false}, {2, NAN, false}, {1, -0.0f, true}, {1, INFINITY, true}};
    for (const Case& c : cases) {
        // Leaves room for eight tensor headers and one default-size graph. The last field is
        // no_alloc: tensors get no data memory, and none is needed since only op parameters are
        // read.
        ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        vxg::ContextHandle ctx(ggml_init(p));
        ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
        ggml_tensor* n = c.op == 0   ? ggml_norm(ctx.get(), x, c.eps)
                         : c.op == 1 ? ggml_rms_norm(ctx.get(), x, c.eps)
                                     : ggml_l2_norm(ctx.get(), x, c.eps);
        // Another node after it: the check looks at every node, not the last.
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, ggml_scale(ctx.get(), n, 2.0f));
        EXPECT_EQ(vxg::graph_norm_epsilons_valid(g), c.valid) << c.op << " " << c.eps;
    }
    EXPECT_TRUE(vxg::graph_norm_epsilons_valid(nullptr));
}

}  // namespace

/*
 * Decides whether a fused tensor-parallel call can split its experts, and into what share for each
 * rank.
 */
#include "runners/gptoss/gptoss_expert_shards.h"

#include <string>

#include "runtime/core/entry.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gptoss {

int refuse_host_experts(const VXGgmlGptOssLayerDesc* layers, int n_layers, const char* label) {
    for (int i = 0; i < n_layers; ++i)
        if (layers[i].host_moe)
            return vxg::fail(std::string(label) + ": MoE CPU offload is not supported under fused tensor parallelism.");
    return 1;
}

int shard_experts(const VXGgmlGptOssLayerDesc& first, int tp_degree, const char* label, int64_t& local,
                  bool& remap) {
    const int global = vxg::g_tp_global_degree.load();
    const int d = global >= 1 ? global : tp_degree;
    const int e = first.n_experts;
    // Without experts, local and remap keep the caller's values. 32 experts over degree 4 give
    // local = 8 and remap = true; 30 fail on the remainder.
    if (e >= 1) {
        local = e / d;
        if (e % d != 0 || local < first.n_experts_used)
            return vxg::fail(std::string(label) +
                             ": expert count is not shardable across the tensor-parallel ranks.");
        remap = d > 1;
    }
    return 1;
}

}  // namespace vxg_gptoss

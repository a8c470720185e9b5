#pragma once
// How a fused tensor-parallel GPT-OSS call splits the experts across the ranks; host
// experts cannot be split, so such layers refuse the mode.

#include <cstdint>

#include "graphops/gptoss.h"

namespace vxg_gptoss {

// 0 with the failure set ("<label>: ...") when a layer keeps its experts on the host.
int refuse_host_experts(const VXGgmlGptOssLayerDesc* layers, int n_layers, const char* label);

// With experts: the experts each rank owns (local) and whether a rank owns only some
// (remap), over the global degree when one is set, else tp_degree; 0 with the failure
// set when they do not divide evenly or leave a rank fewer than a token uses.
int shard_experts(const VXGgmlGptOssLayerDesc& first, int tp_degree, const char* label, int64_t& local,
                  bool& remap);

}  // namespace vxg_gptoss

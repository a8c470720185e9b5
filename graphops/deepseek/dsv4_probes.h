#pragma once
// What the first compute device offers: the fused hyper-connection operators and flash
// attention, asked of the backend with throw-away graph nodes after loading.

#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// Sets hc_native and flash_attn (VX_DSV4_FA=0 skips the latter) and prints both.
void dsv4_probe_kernels(dsv4_model& m);

}  // namespace vxg_dsv4

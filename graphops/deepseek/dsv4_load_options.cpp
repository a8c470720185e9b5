#include "deepseek/dsv4_load_options.h"

namespace vxg_dsv4 {

void apply_load_options(dsv4_model& m, const dsv4_load_options& options) { m.fused_ops = options.fused_ops; }

}  // namespace vxg_dsv4

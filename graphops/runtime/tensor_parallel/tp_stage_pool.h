#pragma once
// Worker threads that run one per-rank transfer job at a time (rank 0 on the caller).

#include <functional>

namespace vxg {

void tp_stage_pool_run(int n, const std::function<void(int)>& f);

}  // namespace vxg

#pragma once
// The V4.1 routed-expert tensor-parallel executor. Its ranks, strips and workers come
// with the executor itself; until then it owns nothing.

namespace vxg_dsv41_tp {

class executor {};

}  // namespace vxg_dsv41_tp

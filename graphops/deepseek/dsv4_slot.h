#pragma once
// One sequence slot of a DeepSeek model. Its caches, rings and state come with the
// slot operations; until then a slot owns nothing.

namespace vxg_dsv4 {

struct dsv4_slot {};

}  // namespace vxg_dsv4

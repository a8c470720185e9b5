#pragma once
// Prefix key/value caches: per caller key and rank, every layer's keys and values of the
// prefix tokens, captured once and read by later steps. Callers hold qwen_lock().

#include "media/qwen_image/qwen_image21_state.h"

namespace vxg_qi21 {

// The type in which attention reads keys and values on the active backend now.
ggml_type attention_kv_type();

// The matching cache of the descriptor's key on the active rank, else a new one (which
// may be declined); a stale one of that key and rank is dropped first.
PrefixCache* prefix_cache_for(const VXGQi21Desc& d);

// Turns a cache into a declined one: its graphs go, its storage is freed.
void decline_prefix_cache(PrefixCache* c);

}  // namespace vxg_qi21

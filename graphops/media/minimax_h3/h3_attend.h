#pragma once
// How h3_attend will build an attention, so that an entry can budget its graph and refuse
// what cannot be built before any tensor exists.

#include <cstdint>

#include "ggml-backend.h"

namespace vxg_h3 {

// Graph nodes one h3_attend over tokens queries and keys of heads heads adds beyond the
// one query piece that an entry's per-layer budget holds: 0 on the flash path (as
// h3_attend chooses it on backend), else those of the explicit path's query pieces; -1
// when one query row of the explicit path's scores is past int64 bytes.
int64_t attend_extra_nodes(ggml_backend_t backend, int64_t head_dim, int64_t heads, int64_t tokens, bool use_flash);

}  // namespace vxg_h3

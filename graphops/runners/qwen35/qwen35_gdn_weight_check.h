#pragma once
// Flat weight arguments of the gated-delta-net layer entries and their shape check.

#include <cstdint>

#include "ggml.h"

namespace vxg_q35gdn {

struct WeightArg {
    const void* data;
    int type;
    int64_t ne0, ne1;  // inputs per row, rows
    uint64_t bytes;
};

// A known ggml type whose rows of ne0 values fill exactly bytes for ne1 rows.
inline bool weight_matches(const WeightArg& w, int64_t ne0, int64_t ne1) {
    if (w.type < 0 || w.type >= GGML_TYPE_COUNT || w.ne0 != ne0 || w.ne1 != ne1 || ne0 < 1 || ne1 < 1) return false;
    const ggml_type t = ggml_type(w.type);
    const int64_t block = ggml_blck_size(t);
    if (block <= 0 || ggml_type_size(t) == 0 || ne0 % block != 0) return false;
    const uint64_t row = ggml_row_size(t, ne0);
    return row != 0 && w.bytes / row == uint64_t(ne1) && w.bytes % row == 0;
}

}  // namespace vxg_q35gdn

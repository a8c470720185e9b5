#pragma once
// How many rotary frequency factors a graph takes from the caller: ggml's rope reads the
// first n_rot/2 of them, so one tensor as long as the widest factored layer's pairs
// serves every such layer, whatever larger count the caller names.

#include <algorithm>

namespace vxg {

// The widest of pairs(l) over n layers: pairs(l) is layer l's rotary pair count when it
// rotates with the factors, else 0. 0 when no layer reads them.
template <class Pairs>
int rope_factor_pairs(int n_layers, Pairs pairs) {
    int widest = 0;
    for (int l = 0; l < n_layers; ++l) widest = std::max(widest, pairs(l));
    return widest;
}

// Of count factors given, those the layers read.
template <class Pairs>
int rope_factors_read(int count, int n_layers, Pairs pairs) {
    return std::min(count, rope_factor_pairs(n_layers, pairs));
}

}  // namespace vxg

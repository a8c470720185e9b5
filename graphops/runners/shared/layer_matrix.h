#pragma once
// Caller weights as the whole-model entry points pass them: per-layer arrays of pointers,
// ggml types, ne0, ne1 and byte sizes, or the same five values for one matrix.

#include <cstdint>

#include "runners/shared/layer_call.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

// A per-layer matrix: pointers, ggml types, ne0, ne1 and byte sizes, one entry per layer.
struct LayerMatrix {
    const void* const* ptr;
    const int* type;
    const int64_t* ne0;
    const int64_t* ne1;
    const uint64_t* bytes;
    // Whether bytes holds the signed counts of an entry that takes them so: a negative one
    // then stays negative and is refused, where an unsigned count past INT64_MAX saturates.
    bool signed_counts = false;

    // Whether layer l has this matrix (the pointer array and its entry given).
    bool has(int l) const { return ptr && ptr[l]; }
    // Whether the shape arrays a present matrix needs are all given.
    bool shapes() const { return type && ne0 && ne1 && bytes; }
    LayerWeight at(int l) const {
        const int64_t n = signed_counts ? static_cast<int64_t>(bytes[l]) : caller_bytes(bytes[l]);
        return {ptr[l], type[l], ne0[l], ne1[l], n};
    }
};

// A byte count an entry takes signed, as a matrix's unsigned count: a negative one holds
// nothing and is refused as too short (where all ones, read unsigned, would saturate).
inline uint64_t signed_bytes(int64_t n) { return n < 0 ? 0 : uint64_t(n); }

// A model-wide matrix.
struct ModelMatrix {
    const void* ptr;
    int type;
    int64_t ne0, ne1;
    uint64_t bytes;

    LayerWeight weight() const {
        return {ptr, type, ne0, ne1, caller_bytes(bytes)};
    }
};

}  // namespace vxg

#pragma once
// Keys of the Mamba2 graph tables: everything a kept graph was built for, down to the
// stride and span of each bound view, since an entry moves exactly its build's bytes.

#include <cstdint>
#include <cstring>

#include "runners/mamba2/mamba2_args.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg_mamba2 {

// The fields after the leading one (rows or state key), in hashing order.
struct Mamba2ShapeFields {
    int32_t width = 0;
    Mamba2Dims dims;
    uint8_t has_bias = 0, has_d = 0, has_norm = 0;
    uint64_t projected_address = 0;  // zero-copy only, else 0
    uint64_t hidden_address = 0;
    int32_t projected_stride = 0;
    int64_t projected_span = 0;
    int32_t hidden_stride = 0;
    int64_t hidden_span = 0;
    float eps = 0.0f;

    bool operator==(const Mamba2ShapeFields& o) const;
    // h x 1,315,423,911 + field for every field in order, wrapping.
    uint64_t fold_into(uint64_t h) const;
};

// projected and hidden_out as bound_view gives them; addresses 0 unless wrapped.
Mamba2ShapeFields mamba2_shape_fields(const vxg::TensorView2DDesc& projected, const vxg::TensorView2DDesc& hidden_out,
                                      bool projected_zero_copy, bool hidden_zero_copy, const Mamba2Dims& dims,
                                      bool has_bias, bool has_d, bool has_norm, float eps);

struct Mamba2PrefillCacheKey {
    int32_t rows = 0;
    Mamba2ShapeFields f;
    bool operator==(const Mamba2PrefillCacheKey& o) const { return rows == o.rows && f == o.f; }
};

struct Mamba2DecodeCacheKey {
    uint64_t state_key = 0;
    Mamba2ShapeFields f;
    bool operator==(const Mamba2DecodeCacheKey& o) const { return state_key == o.state_key && f == o.f; }
};

struct Mamba2PrefillCacheKeyHash {
    size_t operator()(const Mamba2PrefillCacheKey& k) const;
};
struct Mamba2DecodeCacheKeyHash {
    size_t operator()(const Mamba2DecodeCacheKey& k) const;
};

}  // namespace vxg_mamba2

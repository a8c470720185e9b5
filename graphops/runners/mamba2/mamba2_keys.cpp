/*
 * Turns what a kept Mamba2 graph was built for into keys that can be compared and hashed.
 * mamba2_shape_fields gathers the settings of one call, and the comparison and fold_into both walk
 * them. The two hashers differ only in the seed they pass in: the row count for prefill, the state
 * key for decode. A new field has to reach the comparison, or two different graphs would answer to
 * one key.
 */
#include "runners/mamba2/mamba2_keys.h"

namespace vxg_mamba2 {

namespace {
constexpr uint64_t kMul = 1315423911ull;

// Unsigned arithmetic wraps, so overflow is well defined. The order of fields counts: from 0, the
// fields 1 then 2 give kMul + 2, while 2 then 1 give 2 * kMul + 1.
uint64_t mix(uint64_t h, uint64_t field) { return h * kMul + field; }
// Negative values are sign-extended to 64 bits, so -1 hashes as 2^64 - 1 from a 32-bit field and a
// 64-bit one alike.
uint64_t sext(int64_t v) { return static_cast<uint64_t>(v); }
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}
}  // namespace

// eps compares by its bits, as it hashes: a NaN still finds its entry, and -0 and 0
// never pass for one key with two hashes.
bool Mamba2ShapeFields::operator==(const Mamba2ShapeFields& o) const {
    const Mamba2Dims& a = dims;
    const Mamba2Dims& b = o.dims;
    return width == o.width && a.d_inner == b.d_inner && a.d_state == b.d_state && a.n_head == b.n_head &&
           a.head_dim == b.head_dim && a.n_group == b.n_group && a.d_conv == b.d_conv && has_bias == o.has_bias &&
           has_d == o.has_d && has_norm == o.has_norm && projected_address == o.projected_address &&
           hidden_address == o.hidden_address && projected_stride == o.projected_stride &&
           projected_span == o.projected_span && hidden_stride == o.hidden_stride && hidden_span == o.hidden_span &&
           bits(eps) == bits(o.eps);
}

uint64_t Mamba2ShapeFields::fold_into(uint64_t h) const {
    for (int32_t v : {width, dims.d_inner, dims.d_state, dims.n_head, dims.head_dim, dims.n_group, dims.d_conv})
        h = mix(h, sext(v));
    for (uint8_t flag : {has_bias, has_d, has_norm}) h = mix(h, flag);
    h = mix(h, projected_address);
    h = mix(h, hidden_address);
    h = mix(h, sext(projected_stride));
    h = mix(h, sext(projected_span));
    h = mix(h, sext(hidden_stride));
    h = mix(h, sext(hidden_span));
    return mix(h, bits(eps));
}

Mamba2ShapeFields mamba2_shape_fields(const vxg::TensorView2DDesc& projected, const vxg::TensorView2DDesc& hidden_out,
                                      bool projected_zero_copy, bool hidden_zero_copy, const Mamba2Dims& dims,
                                      bool has_bias, bool has_d, bool has_norm, float eps) {
    Mamba2ShapeFields f;
    f.width = static_cast<int32_t>(dims.width());
    f.dims = dims;
    f.has_bias = has_bias, f.has_d = has_d, f.has_norm = has_norm;
    // An address enters the key only when the graph is bound to that very memory; views that are
    // copied share one graph wherever the caller's buffer lies.
    f.projected_address = projected_zero_copy ? reinterpret_cast<uint64_t>(projected.data) : 0;
    f.hidden_address = hidden_zero_copy ? reinterpret_cast<uint64_t>(hidden_out.data) : 0;
    f.projected_stride = projected.row_stride;
    f.projected_span = projected.raw_bytes;
    f.hidden_stride = hidden_out.row_stride;
    f.hidden_span = hidden_out.raw_bytes;
    f.eps = eps;
    return f;
}

size_t Mamba2PrefillCacheKeyHash::operator()(const Mamba2PrefillCacheKey& k) const {
    return static_cast<size_t>(k.f.fold_into(sext(k.rows)));
}

size_t Mamba2DecodeCacheKeyHash::operator()(const Mamba2DecodeCacheKey& k) const {
    return static_cast<size_t>(k.f.fold_into(k.state_key));
}

}  // namespace vxg_mamba2

/*
 * Refuses a text-encoder trunk whose geometry, norms, weights or prompt length do not fit
 * together. te_trunk_error returns the first failure as a string literal, so the caller has
 * nothing to free. It goes from the head geometry to the Q/K norms, the prompt length and then
 * each layer's projections, whose expected sizes are derived from the geometry already checked.
 */
#include "media/qwen_image/qwen_te_check.h"

#include "runtime/memory/span_math.h"
#include "runtime/memory/weight_types.h"

namespace vxg {

namespace {

enum class WeightFit { kFits, kMissing, kType, kShape, kBytes, kTokens };

const char* const kTooManyTokens = "QwenTeTrunk: T is too large.";

WeightFit fit(const VXGgmlQwenTeWeight& w, int64_t in, int64_t out, int64_t tokens) {
    if (!w.data) return WeightFit::kMissing;
    if (!weight_type_for_product(w.type)) return WeightFit::kType;
    if (w.in != in || w.out != out || in < 1 || out < 1) return WeightFit::kShape;
    const int64_t row = checked_row_size(w.type, w.in);
    // Neither product is used afterwards; the calls are there to refuse sizes whose element or
    // byte count overflows.
    int64_t values = 0, bytes = 0;
    if (row <= 0 || !checked_product({in, out}, values) || !checked_product({row, out}, bytes))
        return WeightFit::kShape;
    // The byte count must be exactly out rows. For F32 with in = 4 a row is 16 bytes, so out = 3
    // takes 48: 50 leaves a remainder and 64 gives 4 rows.
    if (w.bytes % uint64_t(row) != 0 || w.bytes / uint64_t(row) != uint64_t(w.out)) return WeightFit::kBytes;
    // The projection's result [out, T].
    if (!tensor_extents_fit({out, tokens}, 4)) return WeightFit::kTokens;
    return WeightFit::kFits;
}

const char* message(WeightFit f) {
    switch (f) {
        case WeightFit::kFits: return nullptr;
        case WeightFit::kMissing: return "QwenTeTrunk: every layer needs its weights and norms.";
        case WeightFit::kType: return "QwenTeTrunk: unsupported weight type.";
        case WeightFit::kShape: return "QwenTeTrunk: projection sizes do not fit the head geometry.";
        case WeightFit::kBytes: return "QwenTeTrunk: weight bytes differ from the tensor size.";
        case WeightFit::kTokens: return kTooManyTokens;
    }
    return nullptr;
}

const char* layer_error(const VXGgmlQwenTeLayer& l, int64_t hidden, int64_t q_out, int64_t kv_out, int64_t tokens) {
    if (!l.attn_norm || !l.mlp_norm) return message(WeightFit::kMissing);
    // The MLP width is whatever the gate produces; up and down have to agree with it.
    const int64_t ffn = l.gate.out;
    const struct {
        const VXGgmlQwenTeWeight& w;
        int64_t in, out;
    } projections[] = {{l.q, hidden, q_out},  {l.k, hidden, kv_out},  {l.v, hidden, kv_out}, {l.o, q_out, hidden},
                       {l.gate, hidden, ffn}, {l.up, hidden, ffn},    {l.down, ffn, hidden}};
    for (const auto& p : projections)
        if (const char* e = message(fit(p.w, p.in, p.out, tokens))) return e;
    return nullptr;
}

}  // namespace

bool te_geometry_ok(int64_t hidden, int64_t heads, int64_t kv_heads, int64_t head_dim) {
    // Both counts are known to be at least 1 before the remainder is taken, so it cannot divide by
    // zero.
    if (heads < 1 || kv_heads < 1 || heads % kv_heads != 0) return false;
    if (head_dim < 2 || head_dim % 2 != 0) return false;
    return hidden == head_dim * heads;
}

const char* te_trunk_error(const VXGgmlQwenTeTrunkDesc& d) {
    if (!te_geometry_ok(d.hidden, d.heads, d.kv_heads, d.head_dim)) return "QwenTeTrunk: bad head geometry.";
    for (int32_t i = 0; i < d.layer_count; ++i)
        if (!d.layers[i].q_norm || !d.layers[i].k_norm) return "QwenTeTrunk: every layer needs its Q/K head norms.";
    // The scores and the causal mask hold T x T values per head; hidden x T values are
    // uploaded from the caller's arrays.
    if (!tensor_extents_fit({d.T, d.T, d.heads}, 4) || !tensor_extents_fit({d.hidden, d.T}, 4)) return kTooManyTokens;
    // With 8 heads, 2 kv heads and head_dim 64, Q gives 512 values per token while K and V give
    // 128 each.
    const int64_t q_out = int64_t(d.heads) * d.head_dim, kv_out = int64_t(d.kv_heads) * d.head_dim;
    for (int32_t i = 0; i < d.layer_count; ++i)
        if (const char* e = layer_error(d.layers[i], d.hidden, q_out, kv_out, d.T)) return e;
    return nullptr;
}

}  // namespace vxg

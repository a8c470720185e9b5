/*
 * Decides whether layer descriptions and an LM head have consistent shapes and byte counts, and
 * answers with a message or an empty string. The layer check goes in passes over the whole array:
 * a shared cache type, then geometry, then weight sizes. A bad geometry in a late layer is
 * therefore reported before a wrong byte count in an early one. Layer weights and the LM head
 * share one size computation, which yields -1 for anything it cannot size.
 */
#include "runners/gptoss/gptoss_layer_check.h"

#include "runtime/memory/span_math.h"
#include "runtime/memory/weight_types.h"

namespace vxg_gptoss {

namespace {

// ggml's bytes of a weight of ne1 x count rows of ne0 values, or -1 when the type or
// shape is not one ggml can hold.
int64_t weight_bytes(int type, int64_t ne0, int64_t ne1, int64_t count) {
    if (!vxg::weight_type_for_product(type) || ne1 < 1 || count < 1) return -1;
    const int64_t row = vxg::checked_row_size(type, ne0);
    // Dividing the limit by row and count tests the product without overflowing. The checks above
    // keep both divisors at 1 or more.
    if (row < 1 || ne1 > INT64_MAX / row / count) return -1;
    return row * ne1 * count;
}

bool weight_ok(const void* data, const void* f16_copy, bool f16_copies, int type, int64_t ne0, int64_t ne1,
               int64_t bytes, int64_t count) {
    if (!data) return false;
    const bool copy = f16_copies && f16_copy;
    // -1 is "no such weight": a caller's -1 must not match it.
    const int64_t need = weight_bytes(copy ? 1 : type, ne0, ne1, count);
    // The byte count describes the original weight, so it is not compared when the copy, sized as
    // type 1 (ggml's F16), stands in. The copy's shape must still be valid.
    return need > 0 && (copy || need == bytes);
}

bool geometry_ok(const VXGgmlGptOssLayerDesc& l, int hidden) {
    // n_kv_heads is tested before the remainder, which would otherwise divide by zero.
    if (l.n_heads < 1 || l.n_kv_heads < 1 || l.head_dim < 1 || l.n_heads % l.n_kv_heads != 0) return false;
    if (l.cache_rows < 1 || l.rope_dims < 2 || l.rope_dims > l.head_dim || l.rope_dims % 2 != 0) return false;
    if (l.n_experts < 1 || l.n_experts_used < 1 || l.n_experts_used > l.n_experts) return false;
    if (!(l.rms_eps >= 0.0f)) return false;  // also NaN: ggml's norm would abort
    if (!l.attn_norm || !l.ffn_norm || !l.router || !l.k_cache || !l.v_cache) return false;
    ProjectionWidths w;
    if (!projection_widths(l.n_heads, l.n_kv_heads, l.head_dim, w)) return false;
    const int64_t q = w.q, kv = w.kv;
    // A fused weight yields query, key and value together: 64 heads, 8 key/value heads and
    // head_dim 64 need 4096 + 2 * 512 = 5120 outputs.
    if (l.wq_ne0 != hidden || l.wq_ne1 != (l.separate_qkv ? q : w.fused)) return false;
    if (l.separate_qkv && (l.wk_ne0 != hidden || l.wk_ne1 != kv || l.wv_ne0 != hidden || l.wv_ne1 != kv))
        return false;
    if (l.wo_ne0 != q || l.wo_ne1 != hidden) return false;
    // Gate and up map the model width to a shared inner width, and down maps it back. A
    // non-positive inner width is caught later, by the size check.
    return l.gate_ne0 == hidden && l.up_ne0 == hidden && l.up_ne1 == l.gate_ne1 && l.down_ne0 == l.gate_ne1 &&
           l.down_ne1 == hidden;
}

bool weights_ok(const VXGgmlGptOssLayerDesc& l, const LayerCheckArgs& a) {
    const bool f = a.f16_copies;
    if (!weight_ok(l.wq, l.wq_f16, f, l.wq_type, l.wq_ne0, l.wq_ne1, l.wq_bytes, 1)) return false;
    if (!weight_ok(l.wo, l.wo_f16, f, l.wo_type, l.wo_ne0, l.wo_ne1, l.wo_bytes, 1)) return false;
    if (l.separate_qkv && (!weight_ok(l.wk, l.wk_f16, f, l.wk_type, l.wk_ne0, l.wk_ne1, l.wk_bytes, 1) ||
                           !weight_ok(l.wv, l.wv_f16, f, l.wv_type, l.wv_ne0, l.wv_ne1, l.wv_bytes, 1)))
        return false;
    const int64_t x = a.local_experts > 0 ? a.local_experts : l.n_experts;
    // A host layer hands the host all of the layer's experts.
    const int64_t n = l.host_moe ? l.n_experts : x;
    // For a host layer the F16 copies are ignored, so the original weights must match their byte
    // counts.
    const bool fh = f && !l.host_moe;
    return weight_ok(l.gate_exps, l.gate_f16, fh, l.gate_type, l.gate_ne0, l.gate_ne1, l.gate_bytes, n) &&
           weight_ok(l.up_exps, l.up_f16, fh, l.up_type, l.up_ne0, l.up_ne1, l.up_bytes, n) &&
           weight_ok(l.down_exps, l.down_f16, fh, l.down_type, l.down_ne0, l.down_ne1, l.down_bytes, n);
}

}  // namespace

bool projection_widths(int n_heads, int n_kv_heads, int head_dim, ProjectionWidths& out) {
    vxg::SpanSum fused;
    // Widening to int64 before doubling avoids int32 overflow. For positive inputs the other two
    // widths are parts of this sum, so they fit whenever it does.
    fused.add_product(n_heads, head_dim).add_product(2 * int64_t(n_kv_heads), head_dim);
    if (fused.overflowed()) return false;
    out = {int64_t(n_heads) * head_dim, int64_t(n_kv_heads) * head_dim, fused.value()};
    return true;
}

// With n_layers 0 the loops never read the array, and a positive hidden width gives an empty
// result.
std::string layer_refusal(const VXGgmlGptOssLayerDesc* layers, int n_layers, const LayerCheckArgs& args,
                          const char* prefix) {
    const std::string p(prefix);
    if (args.hidden < 1) return p + ": invalid arguments.";
    for (int i = 0; i < n_layers; ++i)
        if (layers[i].kv_type != layers[0].kv_type) return p + ": all layers must share one KV cache type.";
    for (int i = 0; i < n_layers; ++i)
        if (!geometry_ok(layers[i], args.hidden)) return p + ": invalid layer geometry.";
    for (int i = 0; i < n_layers; ++i)
        if (!weights_ok(layers[i], args)) return p + ": weight byte counts do not match their shapes.";
    return {};
}

std::string lm_head_refusal(int hidden, int vocab, int type, int64_t ne0, int64_t ne1, int64_t bytes,
                            const char* prefix) {
    const int64_t need = weight_bytes(type, ne0, ne1, 1);
    // need < 1 must be tested separately, or a byte count of -1 would equal the -1 of an unusable
    // weight.
    if (ne0 != hidden || ne1 != vocab || need < 1 || need != bytes)
        return std::string(prefix) + ": the LM head does not match the model width and vocabulary.";
    return {};
}

}  // namespace vxg_gptoss

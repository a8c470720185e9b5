/*
 * Decides whether a segment of routed experts can be computed by the decode path, and collects the
 * dot kernels, converters and row sizes for it. Checks run from the switch and plain shape tests
 * to types, block sizes, byte totals and finally the expert ids; later ones divide by extents and
 * use type traits that earlier ones have vetted, so their order matters. The kernels are complete
 * only when the result is true, since a refusal can leave some row sizes already written.
 */
#include "runtime/host_moe/host_moe_decode_accept.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/core/env_settings.h"
#include "runtime/memory/weight_types.h"

namespace vxg {

namespace {
constexpr int64_t kMaxExtent = 2147483583;  // leaves room for a 64-row block past the end
constexpr int64_t kBlockRows = 64;

// The switch is looked up at the first call and kept for the life of the process.
bool decode_enabled() {
    static const bool on = env_switch_default_on("VX_HOST_MOE_DECODE");
    return on;
}

// Has the converter signature, so F32 operands go through the same kind of pointer as quantized
// ones.
void copy_f32(const float* x, void* y, int64_t k) { std::memcpy(y, x, size_t(k) * sizeof(float)); }

ggml_from_float_t to_dot_type(const ggml_type_traits_cpu* t) {
    if (t->vec_dot_type == GGML_TYPE_F32) return copy_f32;
    return ggml_get_type_traits_cpu(t->vec_dot_type)->from_float;
}

// Rows must be whole blocks in both the weight type and the type it is multiplied with. With
// blocks of 32, 4096 passes and 4100 is refused, as 4 elements are left over.
bool multiple_of_blocks(int64_t n, int type, const ggml_type_traits_cpu* t) {
    return n % ggml_blck_size(ggml_type(type)) == 0 && n % ggml_blck_size(t->vec_dot_type) == 0;
}

// bytes == experts x rows x the row size of cols elements, without overflow.
bool total_bytes_match(const HostMoeExpertWeights& w, int64_t experts, int64_t rows, int64_t cols, size_t& row) {
    row = size_t(checked_row_size(int(w.type), cols));
    if (row == 0) return false;
    const uint64_t per_expert = uint64_t(row) * uint64_t(rows);
    // Dividing back exposes a product that wrapped around. Rows and experts must be positive here.
    // Eight F32 columns make a row of 32 bytes, so 4 rows and 3 experts require exactly 384.
    if (per_expert / uint64_t(rows) != uint64_t(row)) return false;
    if (per_expert > std::numeric_limits<uint64_t>::max() / uint64_t(experts)) return false;
    return w.bytes == per_expert * uint64_t(experts);
}

// Tests a * b against the limit without forming the product; b must be positive.
bool fits_int32(int64_t a, int64_t b) { return a <= std::numeric_limits<int32_t>::max() / b; }
}  // namespace

const ggml_type_traits_cpu* dot_traits(int type) {
    // The range test comes first because the type is then used to look up ggml's table.
    if (type < 0 || type > int(GGML_TYPE_Q2_0) || !weight_type_for_product(type)) return nullptr;
    const ggml_type_traits_cpu* t = ggml_get_type_traits_cpu(ggml_type(type));
    if (!t->vec_dot) return nullptr;
    // Guarantees that to_dot_type finds a converter for any accepted type.
    if (t->vec_dot_type != GGML_TYPE_F32 && !ggml_get_type_traits_cpu(t->vec_dot_type)->from_float) return nullptr;
    return t;
}

bool host_moe_decode_accepts(const HostMoeSegment& s, const float* input, const int* ids, const float* weights,
                             const float* out, DecodeKernels& k) {
    if (!decode_enabled()) return false;
    if (s.rows < 1 || s.rows > kDecodeMaxRows || s.activation != 0 || !s.up.data || s.gate_bias || s.up_bias ||
        s.down_bias || s.top_k < 1 || s.top_k > kDecodeMaxTopK || s.experts <= 0 || !s.gate.data || !s.down.data ||
        !input || !ids || !weights || !out)
        return false;
    const int64_t hidden = s.hidden, width = s.expert_width;
    // Gate and up take hidden to width and down goes back, hence its swapped extents.
    if (hidden != s.gate.ne0 || hidden != s.up.ne0 || hidden != s.down.ne1) return false;
    if (width != s.gate.ne1 || width != s.up.ne1 || width != s.down.ne0) return false;

    const ggml_type_traits_cpu* g = dot_traits(int(s.gate.type));
    const ggml_type_traits_cpu* u = dot_traits(int(s.up.type));
    const ggml_type_traits_cpu* d = dot_traits(int(s.down.type));
    if (!g || !u || !d || hidden <= 0 || width < 1) return false;
    if (!multiple_of_blocks(hidden, int(s.gate.type), g) || !multiple_of_blocks(hidden, int(s.up.type), u) ||
        !multiple_of_blocks(width, int(s.down.type), d))
        return false;
    if (hidden > kMaxExtent || width > kMaxExtent) return false;

    if (!total_bytes_match(s.gate, s.experts, width, hidden, k.gate_row) ||
        !total_bytes_match(s.up, s.experts, width, hidden, k.up_row) ||
        !total_bytes_match(s.down, s.experts, hidden, width, k.down_row))
        return false;

    const int64_t pairs = int64_t(s.rows) * s.top_k;
    // Block counts round up: a width of 100 gives 2 blocks, a hidden size of 4096 gives 64.
    const int64_t e_blocks = (width + kBlockRows - 1) / kBlockRows;
    const int64_t f_blocks = (hidden + kBlockRows - 1) / kBlockRows;
    if (!fits_int32(2 * pairs, e_blocks) || !fits_int32(pairs, f_blocks)) return false;

    for (int64_t i = 0; i < pairs; ++i)
        if (ids[i] < 0 || ids[i] >= s.experts) return false;

    k.gate_dot = g->vec_dot;
    k.up_dot = u->vec_dot;
    k.down_dot = d->vec_dot;
    k.to_gate_dot = to_dot_type(g);
    // Null when gate and up share a dot type: both read the same input row, so one conversion
    // serves both.
    k.to_up_dot = u->vec_dot_type == g->vec_dot_type ? nullptr : to_dot_type(u);
    k.to_down_dot = to_dot_type(d);
    k.gate_in_row = ggml_row_size(g->vec_dot_type, hidden);
    k.up_in_row = ggml_row_size(u->vec_dot_type, hidden);
    k.act_row = ggml_row_size(d->vec_dot_type, width);
    return true;
}

}  // namespace vxg

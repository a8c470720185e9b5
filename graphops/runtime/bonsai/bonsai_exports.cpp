// The exported Bonsai codec and registration functions.
#include <cstring>
#include <limits>

#include "ggml-quants.h"
#include "ggml.h"
#include "graphops/bonsai.h"
#include "runtime/bonsai/bonsai_formats.h"
#include "runtime/bonsai/bonsai_registry.h"
#include "runtime/core/entry.h"
#include "runtime/memory/weight_types.h"

namespace {

constexpr int kLastGgmlType = GGML_TYPE_Q2_0;

// The unsigned comparison also rejects negative types, since -1 becomes the largest unsigned
// value. It must come before the ggml lookups by type. Removed types inside the range still pass
// and are caught by their block size.
bool ggml_type_served(int type) { return unsigned(type) <= unsigned(kLastGgmlType); }

}  // namespace

extern "C" {

int64_t VXGgml_RowSize(int type, int64_t count) {
    if (vxg_bonsai_quant_type(type)) return vxg_bonsai_row_size(type, count);
    return vxg::checked_row_size(type, count);
}

// Returns 0 on success, -1 for bad arguments and -2 for a type with no conversion. Null pointers
// are refused even for a zero count, while a zero count succeeds for any type, known or not.
int VXGgml_DequantizeToF32(int type, const void* src, int64_t count, float* dst) {
    if (count < 0 || !src || !dst) return -1;
    if (count == 0) return 0;
    if (vxg_bonsai_quant_type(type)) return vxg_bonsai_dequantize(type, src, count, dst);
    if (!ggml_type_served(type)) return -2;
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    // Testing the block size first keeps a removed type, whose size is 0, from causing a division
    // by zero.
    if (block < 1 || count % block != 0) return -1;
    // ggml has no to_float for F32, so the values are copied as they are.
    if (t == GGML_TYPE_F32) {
        // Beyond this the byte count would wrap.
        if (count > std::numeric_limits<int64_t>::max() / 4) return -1;
        std::memcpy(dst, src, size_t(count) * 4);
        return 0;
    }
    if (const ggml_to_float_t to_float = ggml_get_type_traits(t)->to_float) {
        to_float(src, dst, count);
        return 0;
    }
    if (t == GGML_TYPE_Q8_K) {
        dequantize_row_q8_K(static_cast<const block_q8_K*>(src), dst, count);
        return 0;
    }
    // Types in range without a float conversion, such as I32, end here.
    return -2;
}

int VXGgml_TranscodeBonsaiToQ2_0(int type, const void* src, int64_t count, void* dst) {
    return vxg_bonsai_transcode_q2_0(type, src, count, dst);
}

// Returns 1 once bonsai_register_weight has run to its end.
int VXGgml_BonsaiRegisterWeight(const void* weight, int width, const float* signs, int hadamard_block, int direction,
                                int lane_width, int lanes_per_group, int groups) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kEntrySuffix, "VXGgml_BonsaiRegisterWeight"}, 0, [&] {
        vxg::bonsai_register_weight(weight, width, signs, hadamard_block, direction, lane_width, lanes_per_group, groups);
        return 1;
    });
}

void VXGgml_BonsaiUnregisterWeight(const void* weight) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kEntrySuffix, "VXGgml_BonsaiUnregisterWeight"},
                            [&] { vxg::bonsai_unregister_weight(weight); });
}

}  // extern "C"

/*
 * Decides whether a weight's type and shape can be used, with row sizes taken from ggml's type
 * tables.
 */
#include "runtime/memory/weight_types.h"

#include <limits>

#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {
// The unsigned cast turns negative types into large values, so they fail before ggml looks them
// up.
bool known_type(int type) { return unsigned(type) <= unsigned(GGML_TYPE_Q2_0) && ggml_blck_size(ggml_type(type)) >= 1; }
}  // namespace

int64_t checked_row_size(int type, int64_t count) {
    if (!known_type(type) || count < 1) return 0;
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    if (count % block != 0) return 0;
    const int64_t size = int64_t(ggml_type_size(t));
    // Dividing first avoids overflow in the product below. For Q4_0, 64 elements are 2 blocks of
    // 18 bytes, giving 36.
    if (count / block > std::numeric_limits<int64_t>::max() / size) return 0;
    return count / block * size;
}

bool weight_fits_bytes(int type, int64_t ne0, int64_t ne1, int64_t bytes) {
    const int64_t row = checked_row_size(type, ne0);
    // Testing row first prevents division by zero.
    return row > 0 && ne1 >= 1 && ne1 <= bytes / row && tensor_extents_fit({ne0, ne1}, 1);
}

bool weight_type_for_product(int type) {
    return known_type(type) && ggml_get_type_traits_cpu(ggml_type(type))->vec_dot != nullptr;
}

bool weight_type_for_rows(int type) {
    return known_type(type) && (type == GGML_TYPE_F32 || ggml_get_type_traits(ggml_type(type))->to_float != nullptr);
}

}  // namespace vxg

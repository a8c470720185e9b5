/*
 * Measures caller records, checks them and decides which memory layouts ggml can view in place.
 * Byte spans are summed with SpanSum, so an overflow turns into a requirement that no declared
 * span meets. desc_problem finds the first broken rule, and validate_desc turns it into the
 * last-error message. The layout predicates and stride_order test extents and signs themselves but
 * leave data and raw_bytes alone, so a full check pairs one of them with desc_problem.
 */
#include "runtime/memory/tensor_desc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/core/last_error.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {
constexpr int64_t kF = 4;  // sizeof(float)

const char* const kNull = "Null pointer passed for ";
const char* const kShape = "Invalid tensor shape passed for ";
const char* const kNegStride = "Negative tensor strides are not supported for ";
const char* const kRawSize = "Invalid raw byte size passed for ";
const char* const kSpan = "Raw byte span is too small for ";

const char* raw_bytes_problem(int64_t raw_bytes, int64_t required) {
    if (raw_bytes < 1 || raw_bytes % kF != 0) return kRawSize;
    // An overflowed requirement reads INT64_MAX, which is odd, so a span that is a multiple of 4
    // falls below it and is refused.
    if (raw_bytes < required) return kSpan;
    return nullptr;
}

template <class D>
bool report(const D& d, const char* name) {
    const char* p = desc_problem(d);
    if (!p) return true;
    set_last_error(std::string(p) + (name ? name : "") + ".");
    return false;
}

// extent_so_far must fit under the next stride: the outer dimension's rows may not overlap.
bool fits_outer(int64_t n, int64_t stride, int64_t extent) { return n == 1 || stride >= extent; }
}  // namespace

TensorView3DDesc as_3d(const TensorView2DDesc& d) {
    return {d.data, 1, d.rows, d.cols, 0, d.row_stride, d.col_stride, d.raw_bytes};
}

int64_t required_raw_bytes(const TensorView2DDesc& d) { return required_raw_bytes(as_3d(d)); }

// Offset of the last element in floats, turned into bytes, plus that element. 3 rows of 4 with
// strides 5 and 1 need (2 * 5 + 3 * 1) * 4 + 4 = 56 bytes, not 60: the gap after the last row is
// not required. Extents must be at least 1.
int64_t required_raw_bytes(const TensorView3DDesc& d) {
    return SpanSum()
        .add_product(int64_t{d.dim0} - 1, d.stride0)
        .add_product(int64_t{d.dim1} - 1, d.stride1)
        .add_product(int64_t{d.dim2} - 1, d.stride2)
        .multiply(kF)
        .add(kF)
        .value();
}

int64_t required_raw_bytes(const TensorView4DDesc& d) {
    // Byte strides are multiples of 4 once validated, so this equals the element form.
    return SpanSum()
        .add_product(d.ne0, kF)
        .add_product(int64_t{d.ne1} - 1, d.nb1 / kF * kF)
        .add_product(int64_t{d.ne2} - 1, d.nb2 / kF * kF)
        .add_product(int64_t{d.ne3} - 1, d.nb3 / kF * kF)
        .value();
}

int64_t logical_bytes(const TensorView2DDesc& d) { return logical_bytes(as_3d(d)); }
int64_t logical_bytes(const TensorView3DDesc& d) {
    return SpanSum().add(kF).multiply(d.dim0).multiply(d.dim1).multiply(d.dim2).value();
}
int64_t logical_bytes(const TensorView4DDesc& d) {
    return SpanSum().add(kF).multiply(d.ne0).multiply(d.ne1).multiply(d.ne2).multiply(d.ne3).value();
}
int64_t logical_bytes(const ContiguousTensorDesc& d) { return SpanSum().add(kF).multiply(d.count).value(); }

int64_t logical_row_bytes(const TensorView2DDesc& d) { return int64_t{d.cols} * kF; }

int64_t raw_row_bytes(const TensorView2DDesc& d) {
    return SpanSum().add_product(int64_t{d.cols} - 1, d.col_stride).multiply(kF).add(kF).value();
}

TensorView2DDesc slice_rows_2d(const TensorView2DDesc& d, int first_row, int n_rows) {
    TensorView2DDesc s = d;
    // Comparing with rows - n_rows avoids the overflow that first_row + n_rows could hit. A
    // refused slice gets zero rows, which desc_problem rejects: of 10 rows, 3 from row 8 fail as 8
    // > 7.
    if (first_row < 0 || n_rows < 1 || d.rows < 1 || first_row > d.rows - n_rows) {
        s.rows = 0;
        s.raw_bytes = 0;
        return s;
    }
    s.data = d.data ? d.data + int64_t{first_row} * d.row_stride : nullptr;
    s.rows = n_rows;
    s.raw_bytes = required_raw_bytes(s);
    return s;
}

int limit_rows_for_cuda_copy(int rows, const TensorView2DDesc& d) {
    if (rows <= 0) return 0;
    const int64_t row = std::max(raw_row_bytes(d), logical_row_bytes(d));
    constexpr int64_t kMaxCopy = 2147483647;
    if (row < 4 || row > 2147483644) return 0;
    // Two such rows make 2^31 bytes, one past kMaxCopy. Shorter rows divide: 4096 bytes allow
    // 2147483647 / 4096 = 524287 of them.
    if (row >= (int64_t{1} << 30)) return 1;
    return static_cast<int>(std::min<int64_t>(rows, kMaxCopy / row));
}

const char* desc_problem(const TensorView2DDesc& d) {
    // Shape and signs are tested before the span because required_raw_bytes expects extents of 1
    // or more and strides of 0 or more. A stride of 0 passes here; the layout tests deal with it.
    if (!d.data) return kNull;
    if (d.rows < 1 || d.cols < 1) return kShape;
    if (d.row_stride < 0 || d.col_stride < 0) return kNegStride;
    return raw_bytes_problem(d.raw_bytes, required_raw_bytes(d));
}

const char* desc_problem(const TensorView3DDesc& d) {
    if (!d.data) return kNull;
    if (d.dim0 < 1 || d.dim1 < 1 || d.dim2 < 1) return kShape;
    if (d.stride0 < 0 || d.stride1 < 0 || d.stride2 < 0) return kNegStride;
    return raw_bytes_problem(d.raw_bytes, required_raw_bytes(d));
}

const char* desc_problem(const TensorView4DDesc& d) {
    if (!d.data) return kNull;
    if (d.ne0 < 1 || d.ne1 < 1 || d.ne2 < 1 || d.ne3 < 1) return kShape;
    if (d.nb1 < 1 || d.nb2 < 1 || d.nb3 < 1) return "Invalid tensor strides passed for ";
    if (d.nb1 % kF || d.nb2 % kF || d.nb3 % kF)
        return "Tensor byte strides must be multiples of sizeof(float) for ";
    return raw_bytes_problem(d.raw_bytes, required_raw_bytes(d));
}

const char* desc_problem(const ContiguousTensorDesc& d) {
    if (!d.data) return kNull;
    // A count whose byte size overflows cannot describe real memory.
    if (d.count < 1 || d.count > std::numeric_limits<int64_t>::max() / kF) return "Invalid element count passed for ";
    if (d.element_type != kElementF32 && d.element_type != kElementI32)
        return "Unsupported contiguous tensor element type passed for ";
    return nullptr;
}

bool validate_desc(const TensorView2DDesc& d, const char* name) { return report(d, name); }
bool validate_desc(const TensorView3DDesc& d, const char* name) { return report(d, name); }
bool validate_desc(const TensorView4DDesc& d, const char* name) { return report(d, name); }
bool validate_desc(const ContiguousTensorDesc& d, const char* name) { return report(d, name); }

// Expects a record that validate_desc accepts, since neither the pointer nor the count is tested
// here.
bool read_i32_values(std::vector<int32_t>& out, const ContiguousTensorDesc& d, const char* name) {
    if (d.element_type != kElementF32 && d.element_type != kElementI32) {
        set_last_error(std::string("Unsupported element type for ") + (name ? name : "") + ".");
        return false;
    }
    out.resize(static_cast<size_t>(d.count));
    if (d.element_type == kElementI32) {
        std::memcpy(out.data(), d.data, out.size() * sizeof(int32_t));
        return true;
    }
    const float* f = static_cast<const float*>(d.data);
    for (size_t i = 0; i < out.size(); ++i) {
        // Out-of-range casts are undefined; caller floats saturate instead.
        const float v = f[i];
        // NaN fails both comparisons and would reach the cast, so it is caught first. 2^31 is the
        // first float above INT32_MAX, and -2147483904 the first one below -2^31, which itself
        // still casts exactly.
        if (std::isnan(v)) out[i] = 0;
        else if (v >= 2147483648.0f) out[i] = std::numeric_limits<int32_t>::max();
        else if (v <= -2147483904.0f) out[i] = std::numeric_limits<int32_t>::min();
        else out[i] = static_cast<int32_t>(v);
    }
    return true;
}

bool can_map_standard_view(const TensorView2DDesc& d) {
    if (d.rows < 1 || d.cols < 1 || d.row_stride < 0 || d.col_stride < 0) return false;
    return d.col_stride == 1 && fits_outer(d.rows, d.row_stride, d.cols);
}

bool can_map_standard_view(const TensorView3DDesc& d) {
    if (d.dim0 < 1 || d.dim1 < 1 || d.dim2 < 1 || d.stride0 < 0 || d.stride1 < 0 || d.stride2 < 0) return false;
    if (d.stride2 != 1) return false;
    // extent counts dim1 full strides, trailing gap included: 3 rows of 4 with stride1 5 give 15,
    // so stride0 14 is refused although the last element sits at offset 13. stride_order accepts
    // that record.
    int64_t extent = d.dim2;
    if (d.dim1 != 1) {
        if (d.stride1 < d.dim2) return false;
        extent = int64_t{d.dim1} * d.stride1;
    }
    return fits_outer(d.dim0, d.stride0, extent);
}

bool can_map_standard_view(const TensorView4DDesc& d) {
    if (d.ne0 < 1 || d.ne1 < 1 || d.ne2 < 1 || d.ne3 < 1 || d.nb1 < 0 || d.nb2 < 0 || d.nb3 < 0) return false;
    int64_t extent = d.ne0;
    const int64_t ne[3] = {d.ne1, d.ne2, d.ne3};
    const int64_t nb[3] = {d.nb1 / kF, d.nb2 / kF, d.nb3 / kF};
    for (int i = 0; i < 2; ++i) {
        if (ne[i] == 1) continue;
        if (nb[i] < extent) return false;
        if (__builtin_mul_overflow(ne[i], nb[i], &extent)) return false;
    }
    return fits_outer(ne[2], nb[2], extent);
}

StrideOrder stride_order(const TensorView3DDesc& d) {
    StrideOrder o;
    const int64_t ne[3] = {d.dim2, d.dim1, d.dim0}, st[3] = {d.stride2, d.stride1, d.stride0};
    for (int i = 0; i < 3; ++i) o.ne[i] = ne[i], o.st[i] = st[i];
    if (d.dim0 < 1 || d.dim1 < 1 || d.dim2 < 1 || d.stride0 < 0 || d.stride1 < 0 || d.stride2 < 0) return o;
    if (can_map_standard_view(d)) {
        o.apart = true;
        return o;
    }
    // True when a belongs strictly behind b: single dimensions go last, others by rising stride.
    // Extents {4, 3, 1, 1} with strides 3 and 1 for the first two sort to mem {1, 0, 2, 3}.
    auto after = [&](int a, int b) {
        const bool sa = o.ne[a] == 1, sb = o.ne[b] == 1;
        return sa != sb ? sa : !sa && o.st[a] > o.st[b];
    };
    // Insertion sort of four: stable, so equal strides and single dimensions keep ggml order.
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && after(o.mem[j - 1], o.mem[j]); --j) std::swap(o.mem[j - 1], o.mem[j]);
    // ggml steps ne0 by one element in these views, so a wider innermost stride needs a dimension
    // of extent 1 in front: mem {0, 1, 2, 3} becomes {3, 0, 1, 2}.
    if (o.ne[o.mem[0]] > 1 && o.st[o.mem[0]] != 1) {
        // The padding dimension (always single) goes first.
        const int* pad = std::find(o.mem, o.mem + 4, 3);
        std::rotate(o.mem, const_cast<int*>(pad), const_cast<int*>(pad) + 1);
    }
    int64_t extent = 0;  // elements from the first to one past the last so far
    for (int j = 0; j < 4; ++j) {
        const int a = o.mem[j];
        if (o.ne[a] == 1) continue;
        int64_t span = 0;
        // Each stride must clear what the dimensions inside it cover. Extent 3 at stride 1 covers
        // 3, so the next needs at least 3; extent 4 at stride 3 then covers 9 + 3 = 12. The floor
        // of 1 refuses a zero stride on a dimension that is stepped.
        if (o.st[a] < std::max<int64_t>(extent, 1) || __builtin_mul_overflow(o.ne[a] - 1, o.st[a], &span)) return o;
        extent = span + std::max<int64_t>(extent, 1);
    }
    o.apart = true;
    return o;
}

StrideOrder stride_order(const TensorView2DDesc& d) { return stride_order(as_3d(d)); }

bool can_map_m2_direct(const TensorView2DDesc& d) {
    if (d.rows < 1 || d.cols < 1 || d.row_stride < 0 || d.col_stride < 0) return false;
    // col_stride is tested even for a single column, whereas the standard test lets a single row
    // have any stride.
    return d.row_stride == 1 && d.col_stride >= d.rows;
}

bool can_map_m2_direct(const TensorView3DDesc& d) {
    if (d.dim0 < 1 || d.dim1 < 1 || d.dim2 < 1 || d.stride0 < 0 || d.stride1 < 0 || d.stride2 < 0) return false;
    if (d.stride1 != 1 || d.stride2 < d.dim1) return false;
    // A single column covers dim1 floats, whatever stride2 is; otherwise the gap after the last
    // column counts too.
    const int64_t extent = d.dim2 == 1 ? int64_t{d.dim1} : int64_t{d.stride2} * d.dim2;
    return fits_outer(d.dim0, d.stride0, extent);
}

}  // namespace vxg

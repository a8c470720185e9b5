// Argument checks, masks and key/value uploads shared by the prefill-attention paths.
#include <limits>

#include "ggml-backend.h"
#include "runtime/attention/prefill_attention.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {

// Checks the sizes and positions of a prefill call, builds its causal mask and copies key and
// value heads to the device. The checks need to run first, because the mask and upload code
// multiply the same sizes with no overflow test. The mask and uploads accept a row count larger
// than seq_kv, which lets padded and exact graphs share them.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16NegInf = 0xFC00;

bool bytes_fit(int64_t a, int64_t b, int64_t c, int64_t element_bytes) {
    SpanSum s;
    s.add(1).multiply(a).multiply(b).multiply(c).multiply(element_bytes);
    return !s.overflowed() && uint64_t(s.value()) <= uint64_t(std::numeric_limits<size_t>::max());
}

}  // namespace

int64_t prefill_padded_kv_rows(int64_t seq_kv) {
    int64_t p = 64;
    while (p < seq_kv) p *= 2;
    return p;
}

bool prefill_dimensions_valid(const PrefillAttnArgs& a) {
    if (a.n_heads < 1 || a.n_kv_heads < 1 || a.head_dim < 1 || a.seq_q < 1 || a.seq_kv < 1) return false;
    if (a.host_kv_rows < a.seq_kv || a.n_heads % a.n_kv_heads != 0) return false;
    const int64_t kv_bytes = a.kv_f16 ? 2 : 4;
    // The last product is the score tensor, which no caller buffer matches but the explicit graphs
    // store.
    return bytes_fit(a.n_heads, a.seq_q, a.head_dim, 4) && bytes_fit(a.n_kv_heads, a.host_kv_rows, a.head_dim, kv_bytes) &&
           bytes_fit(a.n_heads, a.seq_q, a.seq_kv, 4);
}

// Rows past seq_kv do not exist in the caller's cache; the cached graph pads them with
// zeros, which the causal rule would show to such query rows.
bool prefill_positions_valid(const PrefillAttnArgs& a) {
    // Offset 5 with 4 queries needs 9 key rows, so 8 are refused. The sum is taken in 64 bits to
    // avoid overflow.
    return int64_t(a.pos_offset) + int64_t(a.seq_q) <= int64_t(a.seq_kv);
}

void fill_prefill_mask(std::vector<uint16_t>& mask, const PrefillAttnArgs& a, int64_t cols) {
    mask.resize(size_t(a.seq_q) * size_t(cols));
    for (int64_t r = 0; r < a.seq_q; ++r) {
        const int64_t p = int64_t(a.pos_offset) + r;
        uint16_t* row = mask.data() + r * cols;
        for (int64_t j = 0; j < cols; ++j) {
            // With window 4 and p = 10, keys 7 to 10 are visible. Padding columns start at seq_kv,
            // beyond any valid p, so they are hidden.
            const bool visible = j <= p && (a.window <= 0 || j > p - a.window);
            row[j] = visible ? kF16Zero : kF16NegInf;
        }
    }
}

void upload_kv_heads(ggml_tensor* t, const void* host, const PrefillAttnArgs& a, int64_t dev_rows) {
    const size_t row_bytes = size_t(a.head_dim) * (a.kv_f16 ? 2 : 4);
    const char* src = static_cast<const char*>(host);
    if (a.host_kv_rows == a.seq_kv && dev_rows == a.seq_kv) {
        ggml_backend_tensor_set(t, src, 0, size_t(a.n_kv_heads) * size_t(a.seq_kv) * row_bytes);
        return;
    }
    // With 40 host rows and 64 device rows per head, head 1 is read from row 40 and written at row
    // 64.
    for (int64_t g = 0; g < a.n_kv_heads; ++g)
        ggml_backend_tensor_set(t, src + size_t(g) * size_t(a.host_kv_rows) * row_bytes,
                                size_t(g) * size_t(dev_rows) * row_bytes, size_t(a.seq_kv) * row_bytes);
}

std::vector<uint16_t>& prefill_mask_scratch() {
    thread_local std::vector<uint16_t> g_prefill_mask_scratch;
    return g_prefill_mask_scratch;
}

}  // namespace vxg

// The Mamba2 mixer over a block of rows: the graph of its shape is found in the prefill
// table or built, the inputs uploaded, the SSM state brought back and the convolution
// state advanced on the host.
#include <algorithm>
#include <cstring>

#include "graphops/mamba2.h"
#include "runners/mamba2/mamba2_args.h"
#include "runners/mamba2/mamba2_decode_table.h"
#include "runners/mamba2/mamba2_entry.h"
#include "runners/mamba2/mamba2_prefill_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"

namespace vxg_mamba2 {

namespace {

constexpr const char* kLabel = "NemotronMamba2Prefill";

// The last d_conv - 1 xBC rows of the old state followed by the new rows, oldest first.
void advance_conv_state(float* state, const vxg::TensorView2DDesc& p, const Mamba2Dims& d) {
    // k is the number of kept rows; the caller sees to it that d_conv is at least 2, so k is at
    // least 1.
    const int64_t k = d.d_conv - 1, conv_ch = d.conv_ch(), rows = p.rows;
    const size_t row_bytes = size_t(conv_ch) * sizeof(float);
    auto xbc = [&](int64_t r, float* dst) {
        // Strides count floats. The first d_inner columns of a projected row are passed over; the
        // conv_ch values after them are the xBC part.
        const float* src = p.data + r * p.row_stride + int64_t{d.d_inner} * p.col_stride;
        for (int64_t c = 0; c < conv_ch; ++c) dst[c] = src[c * p.col_stride];
    };
    // With k = 3 and 2 new rows, old row 2 moves to slot 0 and the new rows fill slots 1 and 2.
    // The move has to come first, since the new rows overwrite its source, and it is a memmove
    // because the two ranges can overlap.
    if (rows < k) {
        std::memmove(state, state + rows * conv_ch, size_t(k - rows) * row_bytes);
        for (int64_t r = 0; r < rows; ++r) xbc(r, state + (k - rows + r) * conv_ch);
    } else {
        // Enough new rows replace the whole state: of 10 rows with k = 3, rows 7, 8 and 9 stay.
        for (int64_t j = 0; j < k; ++j) xbc(rows - k + j, state + j * conv_ch);
    }
}

// Returns 0 at the first step that fails. Both host states are written only after a successful
// compute, so a failure up to that point leaves them as they were.
int prefill(const Mamba2LayerArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    if (!validate_mamba2_prefill_args(a)) return 0;
    const Mamba2CallViews v = mamba2_call_views(*a.projected, *a.hidden_out, a.w, a.dims, a.eps);
    const Mamba2PrefillCacheKey key{v.hidden_out.rows, v.fields};

    Mamba2PrefillCache& cache = mamba2_prefill_cache();
    std::shared_ptr<Mamba2Entry> entry;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        entry = cache.find_locked(key);
    }
    // The build runs outside the table lock so that other shapes are not held up. Two calls may
    // therefore build the same key at once; the later insert is refused and its entry serves that
    // one call.
    if (!entry) {
        entry = build_mamba2_entry(v.request(a.dims, a.eps, false, kLabel));
        if (!entry) return 0;
        const uint64_t budget = mamba2_prefill_budget();
        // An entry larger than the whole budget would empty the table and still not fit, so it is
        // used once and freed with this call.
        if (entry->size <= budget) {
            std::lock_guard<std::mutex> lock(cache.mutex);
            if (cache.insert_locked(key, entry, budget)) ensure_mamba2_prefill_cache_cleanup_registered();
        }
    }

    // The entry's tensors hold one call's data at a time, so the lock spans upload, compute and
    // download.
    std::lock_guard<std::mutex> lock(entry->mutex);
    upload_mamba2_rows(*entry, v.projected, v.hidden_out);
    upload_mamba2_states(*entry, a.conv_state, a.ssm_state);
    // The key says nothing of which weights were used, so layers of one shape share an entry and
    // each call has to send its own.
    upload_mamba2_weights(*entry, a.w);
    if (!compute_mamba2_entry(*entry, kLabel)) return 0;
    download_mamba2_outputs(*entry, v.hidden_out.data, nullptr, a.ssm_state);
    // Comes after the upload, which needs the old state.
    if (a.conv_state && a.dims.d_conv >= 2) advance_conv_state(a.conv_state, v.projected, a.dims);
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_mamba2

extern "C" {

int VXGgml_NemotronMamba2PrefillF32(const VXGgmlTensorView2DDesc* projected, const VXGgmlTensorView2DDesc* hidden_out,
                                    float* conv_state, int conv_state_len, float* ssm_state, int ssm_state_len,
                                    const float* conv_weight, const float* conv_bias, float eps, const float* dt_bias,
                                    const float* A, const float* D, const float* norm_weight, int d_inner, int d_state,
                                    int n_head, int head_dim, int n_group, int d_conv) {
    using namespace vxg_mamba2;
    // The braces fill the struct by position, and neighbours such as dt_bias, A and D share a
    // type, so a swapped pair would still compile.
    const Mamba2LayerArgs a{projected,
                        hidden_out,
                        conv_state,
                        conv_state_len,
                        ssm_state,
                        ssm_state_len,
                        {conv_weight, conv_bias, dt_bias, A, D, norm_weight},
                        eps,
                        {d_inner, d_state, n_head, head_dim, n_group, d_conv}};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "NemotronMamba2Prefill."}, 0,
                              [&] { return prefill(a); });
}

}  // extern "C"

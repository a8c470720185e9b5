// The Mamba2 mixer for one token with its states resident on the device per state key:
// weights go up once per entry, states only when asked or when none is resident yet.
#include "graphops/mamba2.h"
#include "runners/mamba2/mamba2_args.h"
#include "runners/mamba2/mamba2_decode_table.h"
#include "runners/mamba2/mamba2_entry.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_mamba2 {

namespace {

// Runs one Mamba2 step on a cached graph whose states live in device tensors, behind C entry
// points that decode, read back and clear. A decode checks its arguments, finds or builds the
// entry for its key, then under that entry's mutex uploads what is needed, computes, stamps the
// entry and delivers the result. A read picks the matching entry with the highest stamp and copies
// its states to the host. The table locks only inside its own methods; the entry's mutex covers
// the work on its tensors.
constexpr const char* kLabel = "NemotronMamba2Decode";

struct DecodeArgs {
    uint64_t state_key;
    bool upload_state, download_state;
    Mamba2LayerArgs layer;
};

int decode(const DecodeArgs& d) {
    const Mamba2LayerArgs& a = d.layer;
    if (d.state_key == 0) return vxg::fail("NemotronMamba2Decode: state key must be non-zero.");
    if (!vxg::ensure_backend()) return 0;
    if (!validate_mamba2_prefill_args(a)) return 0;
    // The graph appends a single new row to the convolution state, so a longer input cannot
    // advance it correctly.
    if (a.hidden_out->rows != 1) return vxg::fail("NemotronMamba2Decode: decode requires exactly one token.");
    const Mamba2CallViews v = mamba2_call_views(*a.projected, *a.hidden_out, a.w, a.dims, a.eps);
    // The shape fields sit beside the state key, so one state key used with two shapes or two eps
    // values gets two entries, each with its own states.
    const Mamba2DecodeCacheKey key{d.state_key, v.fields};

    Mamba2DecodeTable& table = mamba2_decode_table();
    std::shared_ptr<Mamba2Entry> entry = table.find(key);
    // The build runs outside the table's lock, so two threads may both miss and both build. The
    // table keeps the first; the other thread drops its fresh entry and goes on with the shared
    // one.
    if (!entry) {
        auto fresh = build_mamba2_entry(v.request(a.dims, a.eps, true, kLabel));
        if (!fresh) return 0;
        entry = table.insert_or_existing(key, fresh);
    }

    // Keeps two calls from writing the same tensors mid-step. Declared after the shared_ptr, so
    // the mutex is unlocked before the reference that keeps it alive goes.
    std::lock_guard<std::mutex> lock(entry->mutex);
    upload_mamba2_rows(*entry, v.projected, v.hidden_out);
    // The flag is set only after the uploads return: a refused upload throws, and the next call
    // tries again. Other weights passed later under this key have no effect until the entry is
    // cleared.
    if (!entry->weights_uploaded) {
        upload_mamba2_weights(*entry, a.w);
        entry->weights_uploaded = true;
    }
    // An entry's first step reads the host states even when upload_state is false, so they must
    // hold the starting state then.
    if (d.upload_state || !entry->state_resident) {
        upload_mamba2_states(*entry, a.conv_state, a.ssm_state);
        entry->state_resident = true;
    }
    if (!compute_mamba2_entry(*entry, kLabel)) return 0;
    // Only a successful step takes a new stamp, which makes this entry the one read_state prefers
    // for its key.
    entry->stamp = table.next_stamp();
    // Without download_state only the hidden row is delivered, and the caller's state arrays keep
    // their old values.
    if (d.download_state)
        download_mamba2_outputs(*entry, v.hidden_out.data, a.conv_state, a.ssm_state);
    else
        vxg::finalize_compute(entry->hidden_zero_copy, entry->hidden_out.base, v.hidden_out.data,
                              size_t(entry->hidden_bytes));
    return vxg::succeed();
}

int read_state(uint64_t state_key, float* conv_out, int conv_count, float* ssm_out, int ssm_count) {
    // A null conv_out is accepted only with a count of 0, as for d_conv 1, where no convolution
    // state exists.
    if (conv_count < 0 || state_key == 0 || !ssm_out || ssm_count < 1 || (!conv_out && conv_count != 0))
        return vxg::fail("NemotronMamba2DecodeReadState: invalid arguments.");
    std::shared_ptr<Mamba2Entry> entry = mamba2_decode_table().newest_resident(
        state_key, int64_t{conv_count} * int64_t(sizeof(float)), int64_t{ssm_count} * int64_t(sizeof(float)));
    if (!entry) {
        // Finding no match is an ordinary answer, so -1 comes with an empty last error.
        vxg::clear_last_error();
        return -1;
    }
    std::lock_guard<std::mutex> lock(entry->mutex);
    vxg::synchronize_checked(vxg::active_backend());
    if (conv_count > 0) ggml_backend_tensor_get(entry->conv_state, conv_out, 0, size_t(entry->conv_state_bytes));
    ggml_backend_tensor_get(entry->ssm_state, ssm_out, 0, size_t(entry->ssm_state_bytes));
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_mamba2

extern "C" {

int VXGgml_NemotronMamba2DecodeF32(uint64_t state_key, const VXGgmlTensorView2DDesc* projected,
                                   const VXGgmlTensorView2DDesc* hidden_out, float* conv_state, int conv_state_len,
                                   float* ssm_state, int ssm_state_len, int upload_state, float eps,
                                   int download_state, const float* conv_weight, const float* conv_bias,
                                   const float* dt_bias, const float* A, const float* D, const float* norm_weight,
                                   int d_inner, int d_state, int n_head, int head_dim, int n_group, int d_conv) {
    using namespace vxg_mamba2;
    // Filled by position: both states are a float pointer and an int, so swapping the pairs would
    // still compile.
    const DecodeArgs a{state_key,
                       upload_state != 0,
                       download_state != 0,
                       {projected,
                        hidden_out,
                        conv_state,
                        conv_state_len,
                        ssm_state,
                        ssm_state_len,
                        {conv_weight, conv_bias, dt_bias, A, D, norm_weight},
                        eps,
                        {d_inner, d_state, n_head, head_dim, n_group, d_conv}}};
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "NemotronMamba2Decode."}, 0,
                              [&] { return decode(a); });
}

int VXGgml_NemotronMamba2DecodeReadState(uint64_t state_key, float* conv_out, int conv_count, float* ssm_out,
                                         int ssm_count) {
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "NemotronMamba2DecodeReadState."}, 0,
        [&] { return vxg_mamba2::read_state(state_key, conv_out, conv_count, ssm_out, ssm_count); });
}

// A state key below 2^32 has 0 as its upper half, and 0 means everything, so such a key cannot be
// cleared by itself.
void VXGgml_NemotronMamba2DecodeClear(uint64_t value) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "NemotronMamba2DecodeClear."}, [&] {
        vxg::host_read_barrier();
        vxg_mamba2::mamba2_decode_table().clear(value);
    });
}

}  // extern "C"

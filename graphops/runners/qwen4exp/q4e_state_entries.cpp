// Entry points over the resident device states: marking one stale, and reading a
// sequence's index cache back to the host.
#include <stdexcept>

#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/memory/buffer_placement.h"

using namespace vxg;
using namespace vxg::q4e;

// Reaches device states through the host address they are keyed by. Invalidating clears the valid
// flag on every rank that knows the address but keeps the entry, and the cache copy then refuses
// that entry. A null holder is ignored.
extern "C" void VXGgml_Qwen4ExpInvalidateSeqState(const void* holder) {
    guarded_void_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp: invalidate failed"}, [&] {
        if (!holder) return;
        for_each_rank([&](int) {
            auto& states = q4e_dev().states;
            auto it = states.find(holder);
            if (it != states.end()) it->second.valid = false;
        });
    });
}

// Returns 1 once dst is filled. bytes must equal the size of the entry exactly; a partial read is
// refused.
extern "C" int VXGgml_Qwen4ExpCopyQsaCache(const void* index_cache, void* dst, int64_t bytes, int device) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp QSA: cache copy failed"}, 0, [&]() -> int {
        vxg_q4earena::on_external_touch(index_cache);
        if (!index_cache || !dst || bytes <= 0) return fail("qwen4exp QSA: invalid cache copy");
        // The lookup and the backend query below take no device, so the scope has to last until
        // the read is done.
        ActiveRankScope rank(q4e_resolve_device(device));
        Q4eSeqStateEntry* e = q4e_seq_state_find(index_cache);
        if (!e || !e->valid || e->bytes != static_cast<size_t>(bytes))
            return fail("qwen4exp QSA: missing or mismatched cache copy source");
        // The context holds tensor metadata only. The I8 tensor is laid over the start of the
        // existing buffer, so one element is one byte and nothing is allocated on the device.
        ContextHandle ctx(ggml_init({ggml_tensor_overhead() + 64, nullptr, true}));
        ggml_tensor* t = ctx ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, bytes) : nullptr;
        if (!t || !place_tensor(e->buffer, t, ggml_backend_buffer_get_base(e->buffer)))
            return fail("qwen4exp QSA: cache copy binding failed");
        // Work still queued on the backend may be writing the cache, so it has to finish before
        // the read.
        if (ggml_backend_t backend = active_backend()) synchronize_checked(backend);
        ggml_backend_tensor_get(t, dst, 0, static_cast<size_t>(bytes));
        return 1;
    });
}

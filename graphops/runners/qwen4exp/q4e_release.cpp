// Release of resident sequence states and the drop of graphs that may hold stale state.
#include "runners/qwen4exp/q4e_release.h"

#include <cstdint>

#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runners/qwen4exp/q4e_devs.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

using namespace vxg;
using namespace vxg::q4e;

namespace vxg::q4e {

namespace {

constexpr uintptr_t kAttnRecordBytes = sizeof(VXGgmlQwen4ExpAttnArgs);
constexpr uintptr_t kGdnRecordBytes = sizeof(VXGgmlQwen4ExpGdnArgs);
static_assert(kAttnRecordBytes == 192 && kGdnRecordBytes == 216, "record layout drift");

// Whether record is one of the first 128 records of the array at base.
bool in_array(const void* record, const void* base, uintptr_t stride) {
    if (!record || !base) return false;
    const uintptr_t r = reinterpret_cast<uintptr_t>(record), b = reinterpret_cast<uintptr_t>(base);
    return r >= b && r - b < kQ4eSlots * stride && (r - b) % stride == 0;
}

void free_entry(Q4eSeqStateEntry& e) {
    if (e.buffer) ggml_backend_buffer_free(e.buffer);
    e.buffer = nullptr;
}

}  // namespace

void q4e_drop_holder_graphs(const void* attn, const void* gdn, const void* ple) {
    for_each_rank([&](int) {
        Q4eDev& dev = q4e_dev();
        for (Qwen4ExpFfnCache& s : dev.slots[kQ4eAttn])
            if (s.valid && in_array(s.record, attn, kAttnRecordBytes)) s.reset_graph();
        for (Qwen4ExpFfnCache& s : dev.slots[kQ4eGdn])
            if (s.valid && in_array(s.record, gdn, kGdnRecordBytes)) s.reset_graph();
        for (Qwen4ExpFfnCache& s : dev.slots[kQ4eSpan])
            if (s.valid && ((attn && s.span_attn == attn) || (gdn && s.span_gdn == gdn) || (ple && s.span_ple == ple)))
                s.reset_graph();
    });
}

}  // namespace vxg::q4e

// Every rank's map is visited, also ranks above the current device count: a state kept
// there before the ranks were set up again is still allocated.
extern "C" void VXGgml_Qwen4ExpReleaseSeqState(const void* const* holders, int count) {
    guarded_void_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp: release failed"}, [&] {
        if (count < 1 || !holders) return;
        for (int i = 0; i < count; ++i) vxg_q4earena::on_drop(holders[i]);
        bool erased = false;
        for (int r = 0; r < kMaxRanks; ++r) {
            auto& states = g_q4e_devs[r].states;
            for (int i = 0; i < count; ++i) {
                auto it = states.find(holders[i]);
                if (it == states.end()) continue;
                free_entry(it->second);
                states.erase(it);
                erased = true;
            }
        }
        // Kept graphs point into the freed buffers.
        if (erased) VXGgml_Qwen4ExpResetFfnCache();
    });
}

extern "C" void VXGgml_Qwen4ExpReleaseAllSeqState(void) {
    guarded_void_entry(EntryName{UnknownErrorForm::kSentence, "qwen4exp: release failed"}, [] {
        vxg_q4earena::on_drop_all();
        for (int r = 0; r < kMaxRanks; ++r) {
            for (auto& [holder, e] : g_q4e_devs[r].states) free_entry(e);
            g_q4e_devs[r].states.clear();
        }
        VXGgml_Qwen4ExpResetFfnCache();
    });
}

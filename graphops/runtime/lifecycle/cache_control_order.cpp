/*
 * Runs fixed lists of family resets, one list for each occasion on which cached state must go.
 * Each reset passes through step, which first notes its name if a test has set g_trace. Shutdown
 * uses two lists, one before the cached buffers are freed and one after, with the backends still
 * alive during both. Invalidating a host pointer also uses two: a narrow one that runs each time
 * and a wide one for pointers that were really cached. The order within a list is part of its
 * contract and is compared name by name in the tests.
 */
#include "runtime/lifecycle/cache_control_order.h"

#include "graphops/dflash.h"
#include "graphops/fused_blocks.h"
#include "graphops/gemma4.h"
#include "graphops/gemma4_batched.h"
#include "graphops/gemma4_moe.h"
#include "graphops/gptoss.h"
#include "graphops/layer_attention.h"
#include "graphops/mps_conv.h"
#include "graphops/qwen35.h"
#include "graphops/qwen35_arena.h"
#include "graphops/qwen35_gdn.h"
#include "graphops/qwen35_verify.h"
#include "graphops/qwen4exp_arena.h"
#include "graphops/qwen_image21.h"
#include "graphops/tarn_sable.h"
#include "graphops/wan_dit.h"
#include "runners/qwen35/qwen35_arena_hooks.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runtime/bonsai/bonsai_registry.h"
#include "runtime/host_moe/host_moe_expert_cache.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "runtime/attention/paged_attention.h"
#include "runtime/attention/prefill_attention.h"
#include "runtime/tensor_parallel/tp_comm.h"

namespace vxg {

namespace {
// Borrowed from the test, not owned, and read without a lock. Null means no recording; the pointer
// must be set back to null before the list it names is used no more.
std::vector<std::string>* g_trace = nullptr;

template <class F>
void step(const char* name, F&& reset) {
    // The name is recorded before the reset runs, so if a reset throws, the last name in the trace
    // is the one that failed. The name is a plain string, so it has to be changed by hand together
    // with the call.
    if (g_trace) g_trace->push_back(name);
    reset();
}
}  // namespace

void trace_cache_control_for_tests(std::vector<std::string>* trace) { g_trace = trace; }

// Runs before the ranks' buffers are freed, so graphs built over those buffers are dropped while
// the buffers still exist. The backend survives this list, so the resets here must leave the
// families able to build their graphs again on the same backend.
void reset_families_on_clear_host_buffer_cache() {
    step("host_moe_expert_cache_release", [] { host_moe_expert_cache_release(); });
    step("VXGgml_QwenImage21ResetForwardCache", [] { VXGgml_QwenImage21ResetForwardCache(); });
    step("VXGgml_QwenImage21ReleasePrefixCaches", [] { VXGgml_QwenImage21ReleasePrefixCaches(); });
    step("VXGgml_GptOssResetBatchedDecodeCache", [] { VXGgml_GptOssResetBatchedDecodeCache(); });
    step("VXGgml_Qwen35ArenaResetBatchedDecodeCache", [] { VXGgml_Qwen35ArenaResetBatchedDecodeCache(); });
    step("VXGgml_Qwen4ExpArenaResetBatchedDecodeCache", [] { VXGgml_Qwen4ExpArenaResetBatchedDecodeCache(); });
    step("VXGgml_WanResetForwardCache", [] { VXGgml_WanResetForwardCache(); });
    step("VXGgml_Qwen35ResetDecodeCache", [] { VXGgml_Qwen35ResetDecodeCache(); });
    step("VXGgml_DFlashResetCaches", [] { VXGgml_DFlashResetCaches(); });
    step("VXGgml_TarnSableResetDecodeCache", [] { VXGgml_TarnSableResetDecodeCache(); });
    step("VXGgml_Gemma4ResetDecodeCache", [] { VXGgml_Gemma4ResetDecodeCache(); });
    step("VXGgml_Gemma4ResetBatchedDecodeCache", [] { VXGgml_Gemma4ResetBatchedDecodeCache(); });
    step("VXGgml_Gemma4ResetMoEBatchedDecodeCache", [] { VXGgml_Gemma4ResetMoEBatchedDecodeCache(); });
    step("VXGgml_Gemma4MoEResetDecodeCache", [] { VXGgml_Gemma4MoEResetDecodeCache(); });
    step("VXGgml_GptOssResetDecodeCache", [] { VXGgml_GptOssResetDecodeCache(); });
    // Shutdown calls VXGgml_Qwen35ResetVerifyCache at this point instead. Swapping one for the
    // other would change what a plain cache clear leaves in place.
    step("VXGgml_Qwen35ReleaseVerifyGraphsPreserveState", [] { VXGgml_Qwen35ReleaseVerifyGraphsPreserveState(); });
    step("VXGgml_Qwen35ReleaseAttentionTpGraphs", [] { VXGgml_Qwen35ReleaseAttentionTpGraphs(); });
    step("VXGgml_Qwen35GdnDropTpGraphs", [] { VXGgml_Qwen35GdnDropTpGraphs(); });
}

// Runs once the ranks have been synchronized and before redirect keys and cached buffers are
// dropped. State that needs those buffers while it is being torn down belongs here and not in
// reset_families_on_shutdown.
void reset_families_before_shutdown_clears_caches() {
    step("VXGgml_QwenImage21ResetForwardCache", [] { VXGgml_QwenImage21ResetForwardCache(); });
    step("VXGgml_QwenImage21ReleasePrefixCaches", [] { VXGgml_QwenImage21ReleasePrefixCaches(); });
    step("tp_comm_free", [] { tp_comm_free(); });
    // The second shutdown list does not repeat this reset, nor the two image-model ones above, so
    // removing them here would let their state outlive the backend.
    step("VXGgml_Qwen35ResetDecodeCache", [] { VXGgml_Qwen35ResetDecodeCache(); });
    step("VXGgml_Qwen35ReleaseVerifyTpGraphs", [] { VXGgml_Qwen35ReleaseVerifyTpGraphs(); });
}

// By now the cached buffers, the reuse compute buffer and the reuse allocator are gone, but the
// backends are not yet retired. A reset added here may still free backend objects, but must not
// read a cached host buffer.
void reset_families_on_shutdown() {
    step("VXGgml_Gemma4ReleaseVerifyTpGraphs", [] { VXGgml_Gemma4ReleaseVerifyTpGraphs(); });
    step("VXGgml_Qwen35ReleaseAttentionTpGraphs", [] { VXGgml_Qwen35ReleaseAttentionTpGraphs(); });
    step("VXGgml_Qwen35GdnDropTpGraphs", [] { VXGgml_Qwen35GdnDropTpGraphs(); });
    step("VXGgml_ReleaseFusedFfnTpGraphs", [] { VXGgml_ReleaseFusedFfnTpGraphs(); });
    step("VXGgml_ReleaseFusedMatmulAddTpGraphs", [] { VXGgml_ReleaseFusedMatmulAddTpGraphs(); });
    step("VXGgml_Gemma4MoEReleaseVerifyTpGraphs", [] { VXGgml_Gemma4MoEReleaseVerifyTpGraphs(); });
    step("VXGgml_Gemma4MoEResetDecodeCache", [] { VXGgml_Gemma4MoEResetDecodeCache(); });
    step("VXGgml_Gemma4ResetDecodeCache", [] { VXGgml_Gemma4ResetDecodeCache(); });
    step("VXGgml_Gemma4ResetBatchedDecodeCache", [] { VXGgml_Gemma4ResetBatchedDecodeCache(); });
    step("VXGgml_Gemma4ResetMoEBatchedDecodeCache", [] { VXGgml_Gemma4ResetMoEBatchedDecodeCache(); });
    // The full reset, in contrast to the variant used when the host cache is cleared, because the
    // backend itself is about to go.
    step("VXGgml_Qwen35ResetVerifyCache", [] { VXGgml_Qwen35ResetVerifyCache(); });
    step("VXGgml_GptOssResetDecodeCache", [] { VXGgml_GptOssResetDecodeCache(); });
    step("VXGgml_GptOssResetBatchedDecodeCache", [] { VXGgml_GptOssResetBatchedDecodeCache(); });
    step("VXGgml_Qwen35ArenaResetBatchedDecodeCache", [] { VXGgml_Qwen35ArenaResetBatchedDecodeCache(); });
    step("VXGgml_Qwen4ExpArenaResetBatchedDecodeCache", [] { VXGgml_Qwen4ExpArenaResetBatchedDecodeCache(); });
    // Every key/value window goes.
    step("VXGgml_GptOssInvalidateKvCache", [] { VXGgml_GptOssInvalidateKvCache(nullptr, nullptr); });
    step("VXGgml_TarnSableResetDecodeCache", [] { VXGgml_TarnSableResetDecodeCache(); });
    step("VXGgml_DFlashResetCaches", [] { VXGgml_DFlashResetCaches(); });
    step("VXGgml_WanResetForwardCache", [] { VXGgml_WanResetForwardCache(); });
    step("vxg_mps_conv2d_release", [] { vxg_mps_conv2d_release(); });
    // This step and the three after it appear in no other list: what they hold stays through cache
    // clears and invalidations and goes with the backend.
    step("free_prefill_attn_sessions", [] { free_prefill_attn_sessions(); });
    step("free_paged_attn_thread_state", [] { free_paged_attn_thread_state(); });
    step("moe_ffn_host_release", [] { moe_ffn_host_release(); });
    step("bonsai_clear_backend", [] { bonsai_clear_backend(); });
}

// Short because VXGgml_ReleaseReuseComputeBuffers frees the rest itself. Its direct call to
// vxg_mps_conv2d_release does not pass through step, so a trace shows a single name here.
void reset_families_on_release_reuse() {
    step("VXGgml_QwenImage21ResetForwardCache", [] { VXGgml_QwenImage21ResetForwardCache(); });
}

// Runs after the ranks have dropped their entries and the redirect key is forgotten. These hooks
// take the address, so they can limit themselves to what was built over it.
void notify_families_host_invalidated(const void* host) {
    // A null host makes this the same call as the one in shutdown, with both arguments null, which
    // drops all windows.
    step("VXGgml_GptOssInvalidateKvCache", [&] { VXGgml_GptOssInvalidateKvCache(host, nullptr); });
    step("vxg_q35arena::on_drop", [&] { vxg_q35arena::on_drop(host); });
    step("vxg_q4earena::on_drop", [&] { vxg_q4earena::on_drop(host); });
    step("host_moe_expert_cache_on_drop", [&] { host_moe_expert_cache_on_drop(host); });
}

// Follows notify_families_host_invalidated when a rank held the pointer. A decode graph may still
// refer to the released buffer, and apart from the verify reset these calls take no address, so
// the families drop their whole decode caches.
void reset_families_on_host_dropped(const void* host) {
    step("VXGgml_Gemma4ResetDecodeCache", [] { VXGgml_Gemma4ResetDecodeCache(); });
    step("VXGgml_Gemma4ResetBatchedDecodeCache", [] { VXGgml_Gemma4ResetBatchedDecodeCache(); });
    step("VXGgml_Gemma4ResetMoEBatchedDecodeCache", [] { VXGgml_Gemma4ResetMoEBatchedDecodeCache(); });
    step("VXGgml_Gemma4MoEResetDecodeCache", [] { VXGgml_Gemma4MoEResetDecodeCache(); });
    step("VXGgml_GptOssResetDecodeCache", [] { VXGgml_GptOssResetDecodeCache(); });
    step("VXGgml_GptOssResetBatchedDecodeCache", [] { VXGgml_GptOssResetBatchedDecodeCache(); });
    step("VXGgml_Qwen35ArenaResetBatchedDecodeCache", [] { VXGgml_Qwen35ArenaResetBatchedDecodeCache(); });
    step("VXGgml_Qwen4ExpArenaResetBatchedDecodeCache", [] { VXGgml_Qwen4ExpArenaResetBatchedDecodeCache(); });
    step("VXGgml_Qwen35ResetDecodeCache", [] { VXGgml_Qwen35ResetDecodeCache(); });
    // The one step here that uses the address, so the verify cache can be handled for this pointer
    // alone.
    step("VXGgml_Qwen35ResetVerifyCacheForHostPointer", [&] { VXGgml_Qwen35ResetVerifyCacheForHostPointer(host); });
    step("VXGgml_TarnSableResetDecodeCache", [] { VXGgml_TarnSableResetDecodeCache(); });
}

}  // namespace vxg

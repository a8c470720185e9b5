/*
 * Runs a routed-expert feed-forward layer over a batch of tokens and picks the hardware route that
 * computes it. Two C entry points and one internal function pack their long argument lists into
 * one MoEFFNGraphParams, and moe_ffn_prefill_graph_impl checks that record, builds a ggml graph
 * from it and hands both to a route. Experts that are not on the host go to the device route; host
 * experts either stream to the device or compute on the CPU. The C entries do their work inside
 * guarded_entry, while the internal function calls straight through.
 */
#include <algorithm>
#include <cstdint>

#include "graphops/host_moe.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/host_moe/host_experts_cpu_route.h"
#include "runtime/moe/moe_ffn_device_route.h"
#include "runtime/moe/moe_ffn_graph.h"
#include "runtime/moe/moe_ffn_prefill.h"
#include "runtime/moe/moe_ffn_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
// Lower bound for the graph context: a graph estimated at 1 MiB still gets 4 MiB, one estimated at
// 6 MiB gets 6.
constexpr uint64_t kContextBytes = 4ull * 1024 * 1024;
// Default post-norm epsilon, which the residual entry replaces with its caller's value.
constexpr float kStandaloneEps = 1e-6f;

// Stores the data pointer as given, without copying, so the expert memory must stay valid until
// the graph has run.
MoEExpertMatrix matrix(void* data, int type, int64_t ne0, int64_t ne1, int64_t bytes) {
    return MoEExpertMatrix{data, int32_t(type), ne0, ne1, bytes};
}

// Fills the fields common to every form. What it leaves alone keeps the record's defaults: no
// residual stream, no post-norm weight, experts not on the host, streaming not allowed. A null out
// is how the residual entry asks for residual mode.
MoEFFNGraphParams standalone(const float* input, float* out, int n_tokens, int hidden, int expert_width,
                             int n_expert, int n_used, const int* ids, const float* weights) {
    MoEFFNGraphParams p;
    p.input = input;
    p.hidden_out = out;
    p.n_tokens = n_tokens;
    p.hidden = hidden;
    p.expert_width = expert_width;
    p.n_expert = n_expert;
    p.n_used = n_used;
    p.expert_ids = ids;
    p.expert_weights = weights;
    p.post_norm_eps = kStandaloneEps;
    return p;
}

// The expert matrices, biases and activation, shared by every form of the entry.
void set_experts(MoEFFNGraphParams& p, MoEExpertMatrix gate, MoEExpertMatrix up, MoEExpertMatrix down,
                 const float* gate_bias, const float* up_bias, const float* down_bias, int activation, float alpha,
                 float limit) {
    p.gate = gate;
    p.up = up;
    p.down = down;
    p.gate_bias = gate_bias;
    p.up_bias = up_bias;
    p.down_bias = down_bias;
    p.activation = activation;
    p.alpha = alpha;
    p.limit = limit;
}

// A device count of zero also passes as a single device.
bool single_device() { return g_device_count.load() < 2; }
}  // namespace

// The order matters: the backend must exist and the parameters must pass their check before any
// context memory is acquired or a graph node is built from them.
int moe_ffn_prefill_graph_impl(const MoEFFNGraphParams& p) {
    if (!ensure_backend()) return 0;
    if (const char* message = moe_ffn_check_params(p)) return fail(message);

    // res owns the context memory in which the graph and its tensors live, so it has to stay in
    // scope until the chosen route has returned.
    GraphResources res;
    if (!res.pooled.init(std::max(kContextBytes, moe_ffn_context_bytes(p)))) return fail("MoE prefill: failed to acquire ggml context.");
    ggml_context* ctx = res.pooled.get();
    // The binding goes through the build and then to whichever route runs, so the graph and its
    // binding must come from the same build call.
    MoECpuGraphBinding binding;
    ggml_cgraph* graph = nullptr;
    if (const char* message = build_moe_ffn_graph(ctx, p, binding, graph)) return fail(message);

    if (!p.experts_on_host) return moe_ffn_execute_on_device(res, graph, p, binding, false);
    // Host experts stream only for large batches. With a threshold of 128, a batch of 127 tokens
    // runs on the CPU and one of 128 streams. The test for at least 1 is what makes 0 mean never;
    // without it every batch would reach a threshold of 0.
    const int threshold = moe_offload_stream_batch_threshold();
    if (p.device_stream_allowed && threshold >= 1 && p.n_tokens >= threshold && active_backend())
        return moe_ffn_execute_on_device(res, graph, p, binding, true);
    return moe_ffn_execute_on_cpu(ctx, graph, p, binding);
}

// Differs from the C entries in two ways: the experts are always taken as host-resident, and the
// caller decides about streaming instead of the device count.
int moe_ffn_host_experts(const float* input, float* out, int n_tokens, int hidden, int expert_width, int n_expert,
                         int n_used, const int* expert_ids, const float* expert_weights, void* gate_data,
                         int gate_type, long long gate_ne0, long long gate_ne1, long long gate_bytes, void* up_data,
                         int up_type, long long up_ne0, long long up_ne1, long long up_bytes, void* down_data,
                         int down_type, long long down_ne0, long long down_ne1, long long down_bytes,
                         const float* gate_bias, const float* up_bias, const float* down_bias, int activation,
                         float alpha, float limit, bool allow_device_stream) {
    MoEFFNGraphParams p =
        standalone(input, out, n_tokens, hidden, expert_width, n_expert, n_used, expert_ids, expert_weights);
    set_experts(p, matrix(gate_data, gate_type, gate_ne0, gate_ne1, gate_bytes),
                matrix(up_data, up_type, up_ne0, up_ne1, up_bytes),
                matrix(down_data, down_type, down_ne0, down_ne1, down_bytes), gate_bias, up_bias, down_bias,
                activation, alpha, limit);
    p.experts_on_host = true;
    p.device_stream_allowed = allow_device_stream;
    return moe_ffn_prefill_graph_impl(p);
}

}  // namespace vxg

using vxg::EntryName;
using vxg::UnknownErrorForm;

// Standalone form: the result goes to hidden_out and the residual fields stay null. Any nonzero
// experts_on_host counts as true.
extern "C" int VXGgml_MoEFFNPrefillSwiGLUQuantF32(
    const float* input, float* hidden_out, int n_tokens, int hidden, int expert_width, int n_expert, int n_used,
    const int* expert_ids, const float* expert_weights, void* gate_data, int gate_type, int64_t gate_ne0,
    int64_t gate_ne1, int64_t gate_bytes, void* up_data, int up_type, int64_t up_ne0, int64_t up_ne1,
    int64_t up_bytes, void* down_data, int down_type, int64_t down_ne0, int64_t down_ne1, int64_t down_bytes,
    const float* gate_bias, const float* up_bias, const float* down_bias, int activation, float alpha, float limit,
    int experts_on_host) {
    static constexpr EntryName kEntry{UnknownErrorForm::kSentence, "Unknown error in MoE FFN prefill."};
    return vxg::guarded_entry(kEntry, 0, [&] {
        vxg::MoEFFNGraphParams p = vxg::standalone(input, hidden_out, n_tokens, hidden, expert_width, n_expert,
                                                   n_used, expert_ids, expert_weights);
        vxg::set_experts(p, vxg::matrix(gate_data, gate_type, gate_ne0, gate_ne1, gate_bytes),
                         vxg::matrix(up_data, up_type, up_ne0, up_ne1, up_bytes),
                         vxg::matrix(down_data, down_type, down_ne0, down_ne1, down_bytes), gate_bias, up_bias,
                         down_bias, activation, alpha, limit);
        p.experts_on_host = experts_on_host != 0;
        // Streaming is permitted only with fewer than two devices; with more, host experts compute
        // on the CPU whatever the batch size.
        p.device_stream_allowed = vxg::single_device();
        return vxg::moe_ffn_prefill_graph_impl(p);
    });
}

// Residual form of the same layer. The activation code is passed through unchanged, so the
// caller's value decides, not the entry's name. The tail of the argument list is ordered
// differently from the standalone entry: experts_on_host comes first, then post_norm_eps, alpha
// and limit.
extern "C" int VXGgml_Gemma4MoEGEGLUResidualF32(
    const float* input, float* residual_in_out, const float* post_norm_w, int n_tokens, int hidden, int expert_width,
    int n_expert, int n_used, const int* expert_ids, const float* expert_weights, void* gate_data, int gate_type,
    int64_t gate_ne0, int64_t gate_ne1, int64_t gate_bytes, void* up_data, int up_type, int64_t up_ne0,
    int64_t up_ne1, int64_t up_bytes, void* down_data, int down_type, int64_t down_ne0, int64_t down_ne1,
    int64_t down_bytes, const float* gate_bias, const float* up_bias, const float* down_bias, int activation,
    int experts_on_host, float post_norm_eps, float alpha, float limit) {
    static constexpr EntryName kEntry{UnknownErrorForm::kSentence,
                                      "Unknown error in Gemma 4 MoE GEGLU residual kernel."};
    return vxg::guarded_entry(kEntry, 0, [&] {
        vxg::MoEFFNGraphParams p = vxg::standalone(input, nullptr, n_tokens, hidden, expert_width, n_expert, n_used,
                                                   expert_ids, expert_weights);
        // The output passed above is null, so this pointer is the only destination. The epsilon
        // assignment must follow standalone(), which has already written the default.
        p.residual_in_out = residual_in_out;
        p.post_norm_w = post_norm_w;
        p.post_norm_eps = post_norm_eps;
        vxg::set_experts(p, vxg::matrix(gate_data, gate_type, gate_ne0, gate_ne1, gate_bytes),
                         vxg::matrix(up_data, up_type, up_ne0, up_ne1, up_bytes),
                         vxg::matrix(down_data, down_type, down_ne0, down_ne1, down_bytes), gate_bias, up_bias,
                         down_bias, activation, alpha, limit);
        p.experts_on_host = experts_on_host != 0;
        p.device_stream_allowed = vxg::single_device();
        return vxg::moe_ffn_prefill_graph_impl(p);
    });
}

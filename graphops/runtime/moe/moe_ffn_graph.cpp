/*
 * Checks a caller's mixture-of-experts record and turns it into a ggml graph: project each token
 * through its picked experts, activate, project down, weight by routing and sum. The checks must
 * pass first, because the builder and the later uploads trust the shapes, byte sizes and ids. The
 * context size and the graph capacity come from the same node count, so they must change together.
 * The builder fills a binding with the tensors that a route later allocates and loads. Failures
 * come back as a sentence, success as null.
 */
#include "runtime/moe/moe_ffn_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/memory/weight_types.h"

namespace vxg {

// Needs both pointers; with only one of them set the record counts as standalone and must supply
// hidden_out.
bool moe_ffn_residual_mode(const MoEFFNGraphParams& p) { return p.residual_in_out && p.post_norm_w; }

bool moe_ffn_separate_up(const MoEFFNGraphParams& p) { return p.up.data && p.activation != 3; }

namespace {
constexpr int64_t kGraphNodes = 1024;
// Tensors of the graph besides the expert sum's view and add per used expert.
constexpr int64_t kFixedTensors = 64;

// Each used expert adds a view and an add, so the fixed 1024 nodes suffice up to 480 used experts;
// 600 need 2 * 600 + 64 = 1264.
int64_t graph_nodes(const MoEFFNGraphParams& p) { return std::max(kGraphNodes, 2 * int64_t(p.n_used) + kFixedTensors); }

// The matrix's type can be multiplied and its bytes cover n_expert matrices of rows x ne0.
bool matrix_fits(const MoEExpertMatrix& m, int64_t n_expert) {
    if (!weight_type_for_product(m.type)) return false;
    // A row size of zero marks a width that cannot be used with this type and is rejected.
    const int64_t row = checked_row_size(m.type, m.ne0);
    if (row == 0 || m.ne1 < 1) return false;
    const int64_t limit = std::numeric_limits<int64_t>::max();
    // Divides before multiplying so that the products cannot overflow int64. n_expert must already
    // be known to be at least 1.
    if (row > limit / m.ne1 || row * m.ne1 > limit / n_expert) return false;
    // Extra bytes are accepted. F32 with ne0 16, ne1 8 and 4 experts needs 64 * 8 * 4 = 2048.
    return m.bytes >= row * m.ne1 * n_expert;
}

bool ids_in_range(const int32_t* ids, int64_t count, int32_t n_expert) {
    for (int64_t i = 0; i < count; ++i)
        if (ids[i] < 0 || ids[i] >= n_expert) return false;
    return true;
}

ggml_tensor* new_io(ggml_tensor* t) {
    // Inputs that must keep their own memory for the whole compute.
    if (t) {
        // The input flag gets the tensor memory up front, and the output flag stops the graph
        // allocator from reusing that memory for later nodes.
        ggml_set_input(t);
        ggml_set_output(t);
    }
    return t;
}

// Adds to each product the bias row of the expert that made it, picked by the same ids. Without a
// bias it returns t unchanged, so a null t also passes through and the caller has to test the
// result.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* t, ggml_tensor* bias, ggml_tensor* ids) {
    return bias ? ggml_add_id(ctx, t, bias, ids) : t;
}
}  // namespace

// Stops at the first failure, so the order decides which message a caller sees. Null pointers and
// counts come before the matrix checks, which divide by n_expert, and before the id scan, which
// reads tokens times used entries. The activation number is not range-checked here; the builder
// rejects an unknown one.
const char* moe_ffn_check_params(const MoEFFNGraphParams& p) {
    const bool residual = moe_ffn_residual_mode(p);
    if (!p.hidden_out && !residual)
        return "MoE prefill: caller must supply either hidden_out (standalone) or both residual_in_out and "
               "post_norm_w (residual mode).";
    if (p.hidden_out && residual) return "MoE prefill: residual_in_out and hidden_out are mutually exclusive output modes.";
    if (!p.input || !p.expert_ids || !p.expert_weights) return "MoE prefill: null host pointer for input/ids/weights.";
    if (p.n_tokens < 1 || p.hidden < 1 || p.expert_width < 1 || p.n_expert < 1 || p.n_used < 1)
        return "MoE prefill: invalid shape parameter (must all be > 0).";
    if (p.n_used > p.n_expert) return "MoE prefill: n_used cannot exceed num_experts.";
    if (residual && !(std::isfinite(p.post_norm_eps) && p.post_norm_eps > 0.0f))
        return "MoE prefill: post_norm_eps must be a finite positive value.";
    // Without an up matrix the gate holds both projections stacked, so width 32 needs 64 rows.
    // ReLU-squared has a single projection and keeps 32.
    const int64_t gate_rows = (!p.up.data && p.activation != 3) ? 2ll * p.expert_width : p.expert_width;
    if (!p.gate.data || p.gate.ne0 != p.hidden || p.gate.ne1 != gate_rows || p.gate.bytes < 1 ||
        !matrix_fits(p.gate, p.n_expert))
        return "MoE prefill: gate weight pointer/shape mismatch.";
    if (p.activation == 3 && p.up.data)
        return "MoE prefill: ReLU-squared activation expects up_data to be null; pass the up projection as gate_data.";
    if (moe_ffn_separate_up(p) && (p.up.ne0 != p.gate.ne0 || p.up.ne1 != p.expert_width || p.up.bytes < 1 ||
                                   !matrix_fits(p.up, p.n_expert)))
        return "MoE prefill: up weight pointer/shape mismatch.";
    // The gate's ne0 was matched to hidden above, so this also ties the down matrix's rows to
    // hidden.
    if (!p.down.data || p.down.ne0 != p.expert_width || p.down.ne1 != p.gate.ne0 || p.down.bytes < 1 ||
        !matrix_fits(p.down, p.n_expert))
        return "MoE prefill: down weight pointer/shape mismatch.";
    if (!ids_in_range(p.expert_ids, int64_t(p.n_tokens) * p.n_used, p.n_expert))
        return "MoE prefill: expert id out of range.";
    return nullptr;
}

ggml_tensor* build_expert_aggregation(ggml_context* ctx, ggml_tensor* z, int64_t hidden, int64_t n_used,
                                      int64_t n_tokens) {
    if (!z) return nullptr;
    ggml_tensor* sum = nullptr;
    for (int64_t j = 0; j < n_used; ++j) {
        // Slice j takes one expert position across all tokens: it starts j rows in and steps a
        // whole token at a time. With hidden 16 in F32 and 3 used experts, slice 1 starts at byte
        // 64 and steps 192.
        ggml_tensor* v = ggml_view_2d(ctx, z, hidden, n_tokens, z->nb[2], size_t(j) * z->nb[1]);
        if (!v) return nullptr;
        // The first slice is the running sum itself, so a single used expert needs no add node.
        sum = sum ? ggml_add(ctx, sum, v) : v;
        if (!sum) return nullptr;
    }
    return sum;
}

uint64_t moe_ffn_context_bytes(const MoEFFNGraphParams& p) {
    // Room for tensor headers and the graph structure only; the context holds no tensor data.
    const int64_t nodes = graph_nodes(p);
    return uint64_t(nodes) * ggml_tensor_overhead() + ggml_graph_overhead_custom(size_t(nodes), false);
}

const char* build_moe_ffn_graph(ggml_context* ctx, const MoEFFNGraphParams& p, MoECpuGraphBinding& b,
                                ggml_cgraph*& graph) {
    graph = nullptr;
    const bool residual = moe_ffn_residual_mode(p);
    const bool separate_up = moe_ffn_separate_up(p);
    const int64_t hidden = p.hidden, width = p.expert_width, n_expert = p.n_expert;
    const int64_t n_used = p.n_used, n_tokens = p.n_tokens;

    // Clears leftovers from earlier use, so an optional tensor that is not created stays null and
    // its upload is skipped.
    b = MoECpuGraphBinding{};
    b.gate_ne1 = p.gate.ne1;
    b.activation_bytes = uint64_t(n_tokens) * uint64_t(hidden) * sizeof(float);
    b.host_output = residual ? p.residual_in_out : p.hidden_out;

    b.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, n_tokens);
    b.output = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, n_tokens);
    if (residual) b.post_norm = new_io(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden));
    b.gate = ggml_new_tensor_3d(ctx, ggml_type(p.gate.type), hidden, p.gate.ne1, n_expert);
    if (separate_up) b.up = ggml_new_tensor_3d(ctx, ggml_type(p.up.type), p.up.ne0, p.up.ne1, n_expert);
    b.down = ggml_new_tensor_3d(ctx, ggml_type(p.down.type), width, hidden, n_expert);
    b.ids = new_io(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_used, n_tokens));
    // The leading dimension of 1 lets the multiply below spread one routing weight over all hidden
    // values of an expert's output.
    b.routing = new_io(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n_used, n_tokens));
    if (p.gate_bias) b.gate_bias = new_io(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.gate.ne1, n_expert));
    if (p.up_bias && separate_up) b.up_bias = new_io(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, n_expert));
    if (p.down_bias) b.down_bias = new_io(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, n_expert));
    if (!b.input || !b.output || !b.gate || !b.down || !b.ids || !b.routing || (separate_up && !b.up))
        return "MoE prefill: failed to create ggml tensors.";
    ggml_set_input(b.input);
    // In residual mode the output tensor arrives with data that the final add reads, so it is an
    // input as well.
    if (residual) ggml_set_input(b.output);

    // One column per token, which the indexed product pairs with each of that token's experts,
    // giving [rows, n_used, n_tokens].
    ggml_tensor* xr = ggml_reshape_3d(ctx, b.input, hidden, 1, n_tokens);
    if (!xr) return "MoE prefill: failed to reshape input.";

    ggml_tensor* t = nullptr;
    ggml_tensor* u = nullptr;
    if (p.activation == 3) {
        t = ggml_mul_mat_id(ctx, b.gate, xr, b.ids);
        if (!t) return "MoE prefill: ggml_mul_mat_id(up) failed.";
        t = add_bias(ctx, t, b.gate_bias, b.ids);
        if (!t) return "MoE prefill: ggml_add_id(up_bias) failed.";
    } else if (separate_up) {
        t = ggml_mul_mat_id(ctx, b.gate, xr, b.ids);
        u = ggml_mul_mat_id(ctx, b.up, xr, b.ids);
        if (!t || !u) return "MoE prefill: failed to build gate/up projections.";
        t = add_bias(ctx, t, b.gate_bias, b.ids);
        u = add_bias(ctx, u, b.up_bias, b.ids);
    } else {
        ggml_tensor* gu = ggml_mul_mat_id(ctx, b.gate, xr, b.ids);
        if (!gu) return "MoE prefill: ggml_mul_mat_id(gate_up) failed.";
        gu = add_bias(ctx, gu, b.gate_bias, b.ids);
        if (!gu) return "MoE prefill: ggml_add_id(gate_up_bias) failed.";
        t = ggml_view_3d(ctx, gu, width, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0);
        // The second half of each fused row: width 32 in F32 puts it 128 bytes in. Both views keep
        // the full row stride, so no data is copied.
        u = ggml_view_3d(ctx, gu, width, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], size_t(width) * gu->nb[0]);
    }
    // Also catches a failed bias add in the separate branch, which does not test its results
    // itself.
    if (!t || (!u && p.activation != 3)) return "MoE prefill: failed to build gate/up projections.";

    ggml_tensor* a = nullptr;
    switch (p.activation) {
        case 0: a = ggml_swiglu_split(ctx, t, u); break;
        case 1: a = ggml_swiglu_oai(ctx, t, u, p.alpha, p.limit); break;
        case 2: a = ggml_geglu_split(ctx, t, u); break;
        case 3: {
            ggml_tensor* r = ggml_relu(ctx, t);
            if (!r) return "MoE prefill: ReLU activation node creation failed.";
            a = ggml_sqr(ctx, r);
            break;
        }
        default: return "MoE prefill: unknown activation_type.";
    }
    if (!a) return "MoE prefill: activation node creation failed.";

    // Reuses the same ids, so each expert's activations meet that expert's own down matrix.
    ggml_tensor* d = ggml_mul_mat_id(ctx, b.down, a, b.ids);
    if (!d) return "MoE prefill: ggml_mul_mat_id(down) failed.";
    d = add_bias(ctx, d, b.down_bias, b.ids);
    if (!d) return "MoE prefill: ggml_add_id(down_bias) failed.";
    ggml_tensor* z = ggml_mul(ctx, d, b.routing);
    if (!z) return "MoE prefill: routing weight multiply failed.";
    ggml_tensor* s = build_expert_aggregation(ctx, z, hidden, n_used, n_tokens);
    if (!s) return "MoE prefill: expert aggregation failed.";

    ggml_tensor* value = s;
    // The summed experts are normalized and scaled first, and only then added to the residual; the
    // residual itself is not normalized.
    if (residual) {
        ggml_tensor* n = ggml_rms_norm(ctx, s, p.post_norm_eps);
        if (!n) return "MoE prefill: post-norm RMSNorm node creation failed.";
        n = ggml_mul(ctx, n, b.post_norm);
        if (!n) return "MoE prefill: post-norm weight multiply failed.";
        value = ggml_add(ctx, b.output, n);
        if (!value) return "MoE prefill: residual add failed.";
    }
    // Writes the result into the bound output tensor, which a route may have placed directly on
    // the caller's memory.
    ggml_tensor* out = ggml_cpy(ctx, value, b.output);
    if (!out) return "MoE prefill: output copy node creation failed.";
    ggml_set_output(out);

    graph = ggml_new_graph_custom(ctx, size_t(graph_nodes(p)), false);
    if (!graph) return "MoE prefill: failed to create graph.";
    // Collects every node the output copy depends on, so a tensor not reachable from it is not
    // computed.
    ggml_build_forward_expand(graph, out);
    return nullptr;
}

}  // namespace vxg

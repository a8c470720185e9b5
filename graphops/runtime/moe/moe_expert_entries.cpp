// Experts the caller has chosen, applied to every row and summed with one routing weight
// each: squared-ReLU experts, SwiGLU experts, and SwiGLU experts added to the residual
// with an optional shared expert. Each expert's matrices are separate caller pointers.
#include <string>
#include <vector>

#include "graphops/fused_blocks.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_framework.h"

namespace vxg {

namespace {

// What differs between the three entry points: the limit on experts, the context size that goes
// with it, and the wording of errors. Raising max_experts means more graph nodes, so context_bytes
// and the number in the count message must be reconsidered with it.
struct MoEWords {
    int max_experts;
    uint64_t context_bytes;
    const char* prefix;  // "MoE", "MoE SwiGLU", "MoE SwiGLU residual"
    const char* count;
};

const MoEWords kReluWords{16, 4u << 20, "MoE", "MoE: num_experts must be 1..16"};
const MoEWords kSwiGLUWords{32, 8u << 20, "MoE SwiGLU", "MoE SwiGLU: num_experts must be 1..32"};
const MoEWords kResidualWords{32, 12u << 20, "MoE SwiGLU residual", "MoE SwiGLU residual: num_experts must be 1..32"};

// The string is returned by value, so a c_str() taken directly from it lives only until the end of
// that statement. Texts needed across several calls are kept in named strings in run_experts.
std::string said(const MoEWords& w, const char* what) { return std::string(w.prefix) + ": " + what; }

// One matrix kind of every expert: per-expert pointers (or one shared pointer) and the
// type, dims and byte size they all share.
struct ExpertKind {
    void* const* pointers = nullptr;
    QuantizedWeightDesc shape;

    // A null pointer array falls back to shape.data. The shared expert relies on this; for the
    // routed experts the entries leave shape.data null, so a missing array is reported as a null
    // weight pointer rather than dereferenced.
    QuantizedWeightDesc of(int e) const {
        QuantizedWeightDesc d = shape;
        d.data = pointers ? pointers[e] : shape.data;
        return d;
    }
};

// When gated is false the gate kind stays empty, and both the checks and the binding skip it.
struct ExpertSet {
    int count = 0;
    bool gated = true;  // SwiGLU experts (gate, up, down); else squared-ReLU ones (up, down)
    ExpertKind gate, up, down;
};

// Gathers the arguments of one call so that all three entries can run through run_experts. It
// borrows the caller's pointers and owns none of the matrices.
struct MoECall {
    const MoEWords* words;
    const TensorView2DDesc* out;  // result, or the residual when residual
    const TensorView2DDesc* input;
    bool residual = false;
    ExpertSet experts;
    const float* routing = nullptr;
    bool has_shared = false;
    ExpertSet shared;  // count 1, single pointers in shape.data
    float shared_scale = 0.0f;
};

// Pointers, descriptors and shapes, so that no caller record reaches a ggml assertion:
// gate and up map the input's features onto the expert width, down the width onto the
// output's features.
const char* experts_problem(const ExpertSet& s, int64_t in_cols, int64_t out_cols) {
    const ExpertKind* kinds[] = {&s.gate, &s.up, &s.down};
    for (const ExpertKind* k : kinds) {
        // An ungated set has no gate pointers, so checking this kind would reject every
        // squared-ReLU call.
        if (k == &s.gate && !s.gated) continue;
        for (int e = 0; e < s.count; ++e)
            if (!k->of(e).data) return "null expert weight pointer";
        // The experts of one kind share type, dimensions and size, so checking expert 0's
        // descriptor covers them all; only the data pointers differ and need the loop above.
        const QuantizedWeightDesc d = k->of(0);
        if (!weight_desc_set(d) || !weight_desc_usable(d)) return "invalid expert weight descriptor";
    }
    // ggml_mul_mat needs ne0 of the weight to equal the input's feature count and yields ne1
    // features. With 8 input features, width 32 and 8 output features, gate and up must be 8 x 32
    // and down 32 x 8.
    const int64_t width = s.up.shape.ne1;
    if (s.up.shape.ne0 != in_cols || s.down.shape.ne0 != width || s.down.shape.ne1 != out_cols ||
        (s.gated && (s.gate.shape.ne0 != in_cols || s.gate.shape.ne1 != width)))
        return "expert weight shapes do not match the views";
    return nullptr;
}

// Adds the nodes of one expert to the graph without computing anything. Gated experts give
// down(silu(gate x) * up x), the others down(relu(up x)^2). Null means a node could not be
// created, and callers must check for it.
ggml_tensor* expert_output(ggml_context* ctx, const ExpertSet& s, const std::vector<BoundWeight>& w, int e,
                           ggml_tensor* x) {
    // The weights lie flat in the order bind_experts pushes them, k per expert. Gated expert 2 has
    // its gate at 6, up at 7 and down at 8; ungated, up is at 4 and down at 5.
    const size_t k = s.gated ? 3 : 2;
    const BoundWeight& up = w[k * size_t(e) + (k - 2)];
    const BoundWeight& down = w[k * size_t(e) + (k - 1)];
    ggml_tensor* u = ggml_mul_mat(ctx, up.tensor, x);
    ggml_tensor* a = nullptr;
    if (s.gated) {
        ggml_tensor* g = ggml_mul_mat(ctx, w[k * size_t(e)].tensor, x);
        a = g && u ? ggml_mul(ctx, ggml_silu(ctx, g), u) : nullptr;
    } else {
        a = u ? ggml_sqr(ctx, ggml_relu(ctx, u)) : nullptr;
    }
    return a ? ggml_mul_mat(ctx, down.tensor, a) : nullptr;
}

// expert_output finds matrices by position, so the push order here (gate if gated, up, down) must
// change together with its indexing.
void bind_experts(FusedCall& call, const ExpertSet& s, std::vector<BoundWeight>& out, const char* message) {
    for (int e = 0; e < s.count; ++e) {
        if (s.gated) out.push_back(call.bind_weight(s.gate.of(e), message));
        out.push_back(call.bind_weight(s.up.of(e), message));
        out.push_back(call.bind_weight(s.down.of(e), message));
    }
}

// The common path of all three entries: check everything, bind the views and weights, build the
// weighted sum, allocate, upload, compute and finish. The order matters, because weights may be
// bound only after their shapes pass, and uploads need the allocated buffer.
int run_experts(const MoECall& c) {
    const MoEWords& w = *c.words;
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(c.out, c.residual ? "residual" : "result") || !validate_desc_ptr(c.input, "input")) return 0;
    // Subtracting 1 as unsigned checks both ends at once. With a limit of 16, a count of 16 gives
    // 15 and passes, 17 gives 16 and fails, and 0 wraps to 4294967295 and fails. It must come
    // before the loops over the experts, which trust count.
    if (unsigned(c.experts.count) - 1u > unsigned(w.max_experts) - 1u) return fail(w.count);
    // Only the pointer can be checked; the caller must supply at least num_experts floats behind
    // it.
    if (!c.routing) return fail(said(w, "null routing weights"));
    if (c.out->rows != c.input->rows) return fail(said(w, "result and input row counts differ"));
    if (const char* p = experts_problem(c.experts, c.input->cols, c.out->cols)) return fail(said(w, p));
    if (c.has_shared)
        if (const char* p = experts_problem(c.shared, c.input->cols, c.out->cols))
            return fail(said(w, (std::string("shared expert: ") + p).c_str()));

    call.make_context(w.context_bytes, said(w, "context init failed").c_str());
    BoundOperand o, x;
    // The output's layout counts here only in the residual form, where the graph reads the output
    // as an operand besides writing it.
    const bool mappable = can_map_standard_view(*c.input) && (!c.residual || can_map_standard_view(*c.out));
    call.bind_views({{c.out, &o}}, {{c.input, &x}}, mappable);
    const std::string tensors = said(w, "tensor alloc failed");
    std::vector<BoundWeight> weights, shared;
    bind_experts(call, c.experts, weights, tensors.c_str());
    if (c.has_shared) bind_experts(call, c.shared, shared, tensors.c_str());
    if (!o || !x) return fail(tensors);

    ggml_context* ctx = call.ctx();
    ggml_tensor* acc = nullptr;
    // The first scaled expert starts the sum, so no zero tensor is needed. A null node leaves acc
    // null, which ends the loop and is reported once after it.
    for (int e = 0; e < c.experts.count && (e == 0 || acc); ++e) {
        ggml_tensor* y = expert_output(ctx, c.experts, weights, e, x.view());
        // The routing weight becomes a constant of the scale node, read while the graph is built.
        // That is why the routing array is never uploaded, and why one weight applies to all rows.
        // Outputs of 2 and 4 with weights 0.25 and 0.75 sum to 0.5 + 3 = 3.5.
        y = y ? ggml_scale(ctx, y, c.routing[e]) : nullptr;
        acc = !y ? nullptr : e == 0 ? y : ggml_add(ctx, acc, y);
    }
    // The shared expert uses the same input but its own scale, and is added once, independent of
    // the routing weights.
    if (acc && c.has_shared) {
        ggml_tensor* sh = expert_output(ctx, c.shared, shared, 0, x.view());
        acc = sh ? ggml_add(ctx, acc, ggml_scale(ctx, sh, c.shared_scale)) : nullptr;
    }
    // The residual view is both an operand here and the destination of the output copy below. The
    // copy depends on this sum, so the old values are read before they are overwritten.
    if (acc && c.residual) acc = ggml_add(ctx, acc, o.view());
    const std::string graph_failed = said(w, "graph build failed");
    if (!acc) return fail(graph_failed);
    ggml_cgraph* graph = call.output_graph(acc, o.view(), graph_failed.c_str(), graph_failed.c_str());
    call.alloc_buffer(said(w, "buffer alloc failed").c_str());

    // A residual is real input, so its contents must be uploaded in full. A plain result is
    // overwritten by the graph, so the lighter call is enough there.
    if (c.residual)
        call.upload(o);
    else
        call.upload_written_span(o, logical_bytes(*c.out));
    call.upload(x);
    // Weights were only bound earlier; their data goes up now that the buffer exists.
    for (const BoundWeight& b : weights) call.upload_weight(b, w.prefix);
    for (const BoundWeight& b : shared) call.upload_weight(b, w.prefix);
    const std::string compute_failed = said(w, "graph compute failed");
    call.compute(graph, compute_failed.c_str());
    return call.finish(o, c.out->data);
}

}  // namespace

}  // namespace vxg

using vxg::caller_weight;

extern "C" {

// Squared-ReLU form, with at most 16 experts and no gate. up and down are arrays of num_experts
// pointers, while the type, dimensions and byte count given for each apply to all of its matrices.
int VXGgml_MoEExpertsForwardF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* input,
                                int num_experts, void** up, void** down, int up_type, int64_t up_ne0, int64_t up_ne1,
                                uint64_t up_bytes, int down_type, int64_t down_ne0, int64_t down_ne1,
                                uint64_t down_bytes, const float* routing_weights) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown MoE experts forward failure."}, 0, [&] {
        MoECall c{&kReluWords, result, input};
        c.experts.count = num_experts;
        // The default is gated, so without this line the empty gate would fail the checks as a
        // null weight pointer.
        c.experts.gated = false;
        c.experts.up = {up, caller_weight(nullptr, up_type, up_ne0, up_ne1, up_bytes)};
        c.experts.down = {down, caller_weight(nullptr, down_type, down_ne0, down_ne1, down_bytes)};
        c.routing = routing_weights;
        return run_experts(c);
    });
}

// SwiGLU form, with at most 32 experts. The result is overwritten with the weighted sum; nothing
// of its earlier values enters it.
int VXGgml_MoEExpertsSwiGLUForwardF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* input,
                                      int num_experts, void** gate, void** up, void** down, int gate_type,
                                      int64_t gate_ne0, int64_t gate_ne1, uint64_t gate_bytes, int up_type,
                                      int64_t up_ne0, int64_t up_ne1, uint64_t up_bytes, int down_type,
                                      int64_t down_ne0, int64_t down_ne1, uint64_t down_bytes,
                                      const float* routing_weights) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown MoE SwiGLU experts forward failure."}, 0,
                         [&] {
                             MoECall c{&kSwiGLUWords, result, input};
                             c.experts.count = num_experts;
                             c.experts.gate = {gate, caller_weight(nullptr, gate_type, gate_ne0, gate_ne1, gate_bytes)};
                             c.experts.up = {up, caller_weight(nullptr, up_type, up_ne0, up_ne1, up_bytes)};
                             c.experts.down = {down, caller_weight(nullptr, down_type, down_ne0, down_ne1, down_bytes)};
                             c.routing = routing_weights;
                             return run_experts(c);
                         });
}

// Updates the residual in place: residual += sum of routing[e] * expert e, plus shared_scale *
// shared expert when there is one. Since the expert sum is added to it, down must map back to the
// residual's column count.
int VXGgml_MoEExpertsSwiGLUResidualF32(
    const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input, int num_experts, void** gate,
    void** up, void** down, int gate_type, int64_t gate_ne0, int64_t gate_ne1, uint64_t gate_bytes, int up_type,
    int64_t up_ne0, int64_t up_ne1, uint64_t up_bytes, int down_type, int64_t down_ne0, int64_t down_ne1,
    uint64_t down_bytes, const float* routing_weights, int has_shared, const void* shared_gate, const void* shared_up,
    const void* shared_down, int shared_gate_type, int64_t shared_gate_ne0, int64_t shared_gate_ne1,
    uint64_t shared_gate_bytes, int shared_up_type, int64_t shared_up_ne0, int64_t shared_up_ne1,
    uint64_t shared_up_bytes, int shared_down_type, int64_t shared_down_ne0, int64_t shared_down_ne1,
    uint64_t shared_down_bytes, float shared_scale) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown MoE SwiGLU residual forward failure."}, 0, [&] {
        MoECall c{&kResidualWords, residual, input};
        c.residual = true;
        c.experts.count = num_experts;
        c.experts.gate = {gate, caller_weight(nullptr, gate_type, gate_ne0, gate_ne1, gate_bytes)};
        c.experts.up = {up, caller_weight(nullptr, up_type, up_ne0, up_ne1, up_bytes)};
        c.experts.down = {down, caller_weight(nullptr, down_type, down_ne0, down_ne1, down_bytes)};
        c.routing = routing_weights;
        // A set flag with any of the three pointers null runs without the shared expert instead of
        // failing. Once all three are present, a wrong shape or descriptor does fail, with "shared
        // expert: " in the message.
        c.has_shared = has_shared != 0 && shared_gate && shared_up && shared_down;
        // The shared set is filled in regardless of has_shared, as run_experts looks at it only
        // when that flag is true. Its pointer arrays stay null, so of(0) returns the single matrix
        // stored in shape.
        c.shared.count = 1;
        c.shared.gate.shape = caller_weight(shared_gate, shared_gate_type, shared_gate_ne0, shared_gate_ne1,
                                            shared_gate_bytes);
        c.shared.up.shape = caller_weight(shared_up, shared_up_type, shared_up_ne0, shared_up_ne1, shared_up_bytes);
        c.shared.down.shape =
            caller_weight(shared_down, shared_down_type, shared_down_ne0, shared_down_ne1, shared_down_bytes);
        c.shared_scale = shared_scale;
        return run_experts(c);
    });
}

}  // extern "C"

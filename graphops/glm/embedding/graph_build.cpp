/*
 * Describes and allocates the compute graph for one batch geometry: embeddings, n_layer
 * transformer blocks, then pooling down to c vectors. Inputs are created and recorded in the graph
 * struct, but no values are written to them here. Tokens stay one flat run of a * b slots, and
 * rows reappear for attention and for mean pooling of equal rows. The closing order matters: the
 * node list is final before it is checked, and it is allocated before the CPU plan is made.
 */
#include <stdexcept>
#include <string>

#include "glm/embedding/encoder_graph.h"
#include "runtime/graph/graph_reorder.h"

namespace vxg_embeddings {
namespace {

// 31 and 32 give 32, 33 gives 64.
int32_t round_up_32(int32_t n) { return (n + 31) / 32 * 32; }

// The input flag makes ggml's allocator place the tensor at the start of the graph, where no other
// input shares its address.
ggml_tensor* input(ggml_context* ctx, ggml_tensor* t) {
    ggml_set_input(t);
    return t;
}

// Concatenates along the token dimension, neighbours first, until one tensor remains.
ggml_tensor* join_pairwise(ggml_context* ctx, std::vector<ggml_tensor*> parts) {
    // Five parts become three, then two, then one, in their original order. Joining in pairs
    // copies a part about log2(count) times, while appending one by one would copy the first part
    // at each join. The list must not be empty, since front() is read at the end.
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
        if (parts.size() % 2) next.push_back(parts.back());
        parts = std::move(next);
    }
    return parts.front();
}

}  // namespace

ggml_tensor* encoder::norm(ggml_context* gctx, ggml_tensor* x, const std::string& name) const {
    // ggml_norm works along dimension 0, so each token is normalised over its own n_embd values;
    // the learned scale and shift then broadcast over the tokens.
    x = ggml_norm(gctx, x, eps);
    x = ggml_mul(gctx, x, weight(name + ".weight", n_embd, 1));
    return ggml_add(gctx, x, weight(name + ".bias", n_embd, 1));
}

ggml_tensor* encoder::linear(ggml_context* gctx, ggml_tensor* x, const std::string& name) const {
    // The -1 arguments skip the size checks because this helper serves matrices of several shapes,
    // which validate compares with the hyperparameters at load.
    ggml_tensor* y = ggml_mul_mat(gctx, weight(name + ".weight", -1, -1), x);
    if (ggml_tensor* bias = find(name + ".bias")) y = ggml_add(gctx, y, bias);
    return y;
}

// Here a is the slots per row, b the rows and c the output vectors. With padded empty, attention
// runs over whole rows; otherwise the sequences lie end to end, sequence s taking padded[s] slots,
// and each is attended separately. The graph points at the encoder's weights, so it must not
// outlive the encoder. A failed require throws, and the deleter of g then frees what was made so
// far.
std::unique_ptr<encoder::graph, void (*)(encoder::graph*)> encoder::build(int a, int b, int c, bool ragged,
                                                                          const std::vector<int>& padded) const {
    std::unique_ptr<graph, void (*)(graph*)> g(new graph(), &free_graph);
    g->row_length = a;
    g->row_count = b;
    g->outputs = c;
    g->ragged = ragged;
    g->padded = padded;

    // The metadata context has a fixed size, so this has to be an upper bound on the nodes. Three
    // separate sequences and 12 layers give (3 * 24 + 100) * 12 + 256 = 2320.
    const size_t nodes = (padded.size() * 24 + 100) * size_t(n_layer) + 256;
    ggml_init_params params = {ggml_graph_overhead_custom(nodes, false) + nodes * ggml_tensor_overhead() + 4096,
                               nullptr, true};
    g->ctx = ggml_init(params);
    require(g->ctx != nullptr, "cannot allocate graph metadata");
    ggml_context* ctx = g->ctx;
    g->cgraph = ggml_new_graph_custom(ctx, nodes, false);

    const int64_t slots = int64_t(a) * b;
    g->token_ids = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, slots));
    g->positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, slots));
    // Rows of equal length need no mask off the CPU. On the CPU slots are padded to token_padding,
    // so even equal rows can end in slots that must be masked out.
    if (padded.empty() && (ragged || on_cpu()))
        g->batch_mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a, round_up_32(a), 1, b));
    for (int p : padded) g->sequence_masks.push_back(input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, p, round_up_32(p))));

    ggml_tensor* x = ggml_get_rows(ctx, weight("token_embd.weight", n_embd, -1), g->token_ids);
    if (ggml_tensor* types = find("token_types.weight")) {
        // The view starts at byte 0 and is n_embd long, so every token receives row 0, by
        // broadcasting.
        ggml_tensor* first = ggml_view_1d(ctx, types, n_embd, 0);
        if (first->type != GGML_TYPE_F32) first = ggml_cast(ctx, first, GGML_TYPE_F32);
        x = ggml_add(ctx, x, first);
    }
    // The position table is used only without nomic; with it, the same positions input drives the
    // rotation of q and k.
    if (!nomic) x = ggml_add(ctx, ggml_get_rows(ctx, weight("position_embd.weight", n_embd, -1), g->positions), x);
    x = norm(ctx, x, "token_embd_norm");

    if (pooling == 2 || pooling == 3) g->selection = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c));

    const int64_t H = n_head, h = n_embd / n_head;
    for (int32_t i = 0; i < n_layer; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        ggml_tensor *q, *k, *v;
        if (find(p + "attn_qkv.weight")) {
            ggml_tensor* t = linear(ctx, x, p + "attn_qkv");
            const size_t row = t->nb[1];
            // A fused output row holds q, k and v side by side, so three views split it without
            // copying. With n_embd 384, k starts at byte 1536 and v at 3072, while the stride from
            // token to token stays the whole fused row.
            q = ggml_view_4d(ctx, t, h, H, a, b, h * 4, row, a * row, 0);
            k = ggml_view_4d(ctx, t, h, H, a, b, h * 4, row, a * row, size_t(n_embd) * 4);
            v = ggml_view_4d(ctx, t, h, H, a, b, h * 4, row, a * row, size_t(n_embd) * 8);
        } else {
            q = ggml_reshape_4d(ctx, linear(ctx, x, p + "attn_q"), h, H, a, b);
            k = ggml_reshape_4d(ctx, linear(ctx, x, p + "attn_k"), h, H, a, b);
            v = ggml_reshape_4d(ctx, linear(ctx, x, p + "attn_v"), h, H, a, b);
        }
        if (nomic) {
            // ggml rotates by one position per token of dimension 2, so the rows are
            // seen as one run of a * b tokens and folded back afterwards.
            auto rotate = [&](ggml_tensor* t) {
                // Consecutive rows lie a * nb[2] bytes apart both in the fused views and in the
                // reshaped tensors, so flat token a is the first token of row 1 in either case.
                ggml_tensor* flat = ggml_view_3d(ctx, t, h, H, slots, t->nb[1], t->nb[2], 0);
                ggml_tensor* r = ggml_rope_ext(ctx, flat, g->positions, nullptr, int(h), GGML_ROPE_TYPE_NEOX, 0,
                                               1000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
                return ggml_reshape_4d(ctx, r, h, H, a, b);
            };
            q = rotate(q);
            k = rotate(k);
        }

        ggml_tensor* att;
        if (padded.empty()) {
            att = attention(ctx, q, k, v, g->batch_mask, a, b);
        } else {
            std::vector<ggml_tensor*> parts;
            int64_t base = 0;
            // The base offset counts slots: padded lengths 16 and 32 start at slots 0 and 16. The
            // pieces are joined in the same order, so the result lines up with x for the residual
            // add.
            for (size_t s = 0; s < padded.size(); ++s) {
                auto span = [&](ggml_tensor* t) {
                    return ggml_view_4d(ctx, t, h, H, padded[s], 1, t->nb[1], t->nb[2], t->nb[3], base * t->nb[2]);
                };
                parts.push_back(attention(ctx, span(q), span(k), span(v), g->sequence_masks[s], padded[s], 1));
                base += padded[s];
            }
            att = join_pairwise(ctx, std::move(parts));
        }
        // Pooling 2 and 3 need just the selected tokens, so the rest of the last layer runs on c
        // rows instead of all slots. The residual x must be gathered with the same indices, or the
        // add below would pair different tokens.
        if (i == n_layer - 1 && g->selection) {
            att = ggml_get_rows(ctx, att, g->selection);
            x = ggml_get_rows(ctx, x, g->selection);
        }
        ggml_tensor* y = norm(ctx, ggml_add(ctx, linear(ctx, att, p + "attn_output"), x), p + "attn_output_norm");
        ggml_tensor* f = nomic ? ggml_mul(ctx, ggml_gelu(ctx, linear(ctx, y, p + "ffn_gate")), linear(ctx, y, p + "ffn_up"))
                               : ggml_gelu(ctx, linear(ctx, y, p + "ffn_up"));
        x = norm(ctx, ggml_add(ctx, linear(ctx, f, p + "ffn_down"), y), p + "layer_output_norm");
    }

    if (pooling == 1) {
        // ggml_mul_mat needs equal first dimensions, so the ragged form, with one weight row per
        // output over a slots, requires b = 1. The other form pools each row by itself and
        // requires c = b for the final reshape.
        if (ragged) {
            g->pooling_weights = input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, c));
        } else {
            g->pooling_weights = input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, 1, b));
            x = ggml_reshape_3d(ctx, x, n_embd, a, b);
        }
        // The product sums over dimension 0, so slots are moved there; ggml_cont is needed because
        // ggml_mul_mat does not accept a transposed first operand.
        ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));
        g->output = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, xt, g->pooling_weights), n_embd, c);
    } else {
        g->output = x;
    }
    ggml_set_output(g->output);
    ggml_build_forward_expand(g->cgraph, g->output);

    if (on_metal()) {
        // Metal may reorder nodes and ask for tensors to outlive their last reader; the
        // markers that keep them are allocated below with the rest of the graph.
        try {
            vxg_optimize_graph_with_alloc_dependencies(backend, ctx, g->cgraph);
        } catch (const std::runtime_error&) {
            require(false, "Metal optimizer requested an unsupported allocation dependency");
        }
    }
    // Checked after the Metal step so that the test covers the node list that will really run, and
    // an unsupported operation is reported by name before allocation.
    for (int n = 0; n < ggml_graph_n_nodes(g->cgraph); ++n) {
        ggml_tensor* node = ggml_graph_node(g->cgraph, n);
        require(ggml_backend_supports_op(backend, node), std::string("backend does not support ") + ggml_op_name(node->op));
    }

    g->allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    require(g->allocator != nullptr && ggml_gallocr_alloc_graph(g->allocator, g->cgraph),
            "cannot allocate inference graph");
    if (on_cpu()) {
        // The graph's destructor frees the plan through cpu_backend, so the two are set together.
        g->cpu_backend = backend;
        g->cpu_plan = ggml_backend_graph_plan_create(backend, g->cgraph);
        require(g->cpu_plan != nullptr, "cannot allocate CPU inference plan");
    }
    return g;
}

}  // namespace vxg_embeddings

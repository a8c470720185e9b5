/*
 * Assembles the graph that decodes one token and binds its tensors to caller memory. The build
 * first creates the tensors of all layers, then chains attention and feed-forward block layer by
 * layer, and only then expands the nodes into a graph in an order that suits the host segments.
 * Binding comes after a successful build and relies on the tensors left in MoeDecodeGraph.
 */
#include "runners/gemma4/gemma4_moe_decode_graph.h"

#include <string>

#include "runners/gemma4/gemma4_resident_binder.h"
#include "runtime/core/entry.h"

namespace vxg_gemma4 {

namespace {
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}  // namespace

int build_moe_decode_graph(ggml_context* ctx, const MoeDesc* records, const MoeModelView& view,
                           const std::vector<LayerGeometry>& geo, const WindowPlan& plan, const MoeDecodeBuild& b,
                           MoeDecodeGraph& m) {
    const Gemma4DecodeArgs& a = view.args();
    G4DecodeGraph& g = m.g;
    create_g4_token_inputs(ctx, a, g);
    const size_t n = size_t(a.n_layers);
    g.layers.assign(n, G4LayerTensors{});
    m.blocks.assign(n, MoeBlockTensors{});
    for (size_t l = 0; l < n; ++l) {
        G4LayerTensors& t = g.layers[l];
        create_g4_layer(ctx, a, geo[l], int(l), t);
        MoeBlockTensors& bt = m.blocks[l];
        create_moe_block(ctx, records[l], a.n_embd, b.experts[l].device, false, bt);
        // The dense branch's tensors were already made by create_g4_layer, so the block borrows
        // them. That is why with_dense is false both here and when binding.
        bt.ffn_norm = t.ffn_norm;
        bt.gate_up = t.gate_up;
        bt.down = t.down;
        bt.post_norm_1 = t.post_ffn;
    }
    const std::string view_failure = std::string(b.label) + ": failed to build KV cache views.";
    std::vector<size_t> first_segment(n, 0);
    ggml_tensor* h = g.x;
    for (size_t l = 0; l < n; ++l) {
        h = build_g4_attention(ctx, a, geo, plan, b.mode, int(l), h, g, {b.label, view_failure.c_str()});
        if (!h) return 0;
        first_segment[l] = m.segments.size();
        const MoeExperts& e = b.experts[l];
        // Clamping is off and cuts are on, but cuts take effect only in plan mode, where boundary
        // is not null.
        const MoeBlockCall call{&records[l], a.n_embd, a.eps, int(l), e.cpu, e.reference, false, true,
                                b.mode.plan_mode ? &g.boundary : nullptr, &g.cuts, &m.segments, nullptr};
        h = moe_ffn_block(ctx, m.blocks[l], h, call);
    }
    ggml_tensor* copy = build_g4_output(ctx, a, h, g);

    g.graph = ggml_new_graph_custom(ctx, b.nodes, false);
    size_t next = 0;
    for (size_t l = 0; l < n; ++l) {
        const G4LayerTensors& t = g.layers[l];
        if (t.k_write) {
            // ggml adds nodes in the order they are expanded, so each layer's cache writes go in
            // ahead of its host segment's inputs.
            ggml_build_forward_expand(g.graph, t.k_write);
            ggml_build_forward_expand(g.graph, t.v_write);
        }
        // Segments were appended in layer order, so one index walking forward meets each of them
        // once.
        for (; next < m.segments.size() && m.segments[next].layer == int(l); ++next) {
            const vxg::HostMoeSegment& s = m.segments[next];
            // Nothing in the graph consumes these tensors, so without expansion they would be
            // missing. Adding them before the next layer keeps them ahead of the nodes that read
            // this segment's output.
            ggml_build_forward_expand(g.graph, s.input);
            ggml_build_forward_expand(g.graph, s.ids);
            ggml_build_forward_expand(g.graph, s.weights);
            if (s.reference) ggml_build_forward_expand(g.graph, s.reference);
        }
    }
    ggml_build_forward_expand(g.graph, copy);
    // The segment ends divide the node list into parts: two layers with host experts give two
    // segments and three ends.
    return vxg::host_moe_build_segment_ends(g.graph, m.segments, m.ends, b.label) ? 1 : 0;
}

void bind_moe_decode_graph(vxg::HostBindContext& bc, const MoeDesc* records, const MoeModelView& view,
                           MoeDecodeGraph& m) {
    const Gemma4DecodeArgs& a = view.args();
    bind_g4_decode_graph(bc, a, m.g);
    const MoeBind bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
        if (t) vxg::bind_host_tensor_resident(bc, t, host, bytes, true, kWeights);
    };
    for (int l = 0; l < a.n_layers; ++l) bind_moe_block(bind, records[l], a.n_embd, false, m.blocks[size_t(l)]);
    if (m.g.freqs)
        vxg::bind_host_tensor_resident(bc, m.g.freqs, a.rope_freqs, ggml_nbytes(m.g.freqs), true, kWeights);
}

}  // namespace vxg_gemma4

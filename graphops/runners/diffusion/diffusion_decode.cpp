// The block step of a diffusion language model: one layer, or every layer in one graph
// with an optional output head. Graphs are built on every call; only the masks are kept.
#include <numeric>
#include <string>
#include <vector>

#include "graphops/diffusion.h"
#include "runners/diffusion/diffusion_check.h"
#include "runners/diffusion/diffusion_layer_graph.h"
#include "runners/diffusion/diffusion_lm_head_graph.h"
#include "runners/shared/host_tensor_binder_cached.h"
#include "runners/shared/layer_call.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_diffusion {

namespace {

// The whole context size for a single layer, and the lower bound for a model.
constexpr uint64_t kContextBytes = 33554432;
constexpr size_t kLayerNodes = 4096;
// Graph capacity grows linearly: 3 layers get 200 * 3 + 512 = 1112 nodes.
constexpr size_t kNodesPerLayer = 200;
constexpr size_t kModelExtraNodes = 512;
// Tensors one layer makes, with room: the context grows with the layer count.
constexpr uint64_t kTensorsPerLayer = 160;
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
constexpr const char* kLayerLabel = "Diffusion decode layer";
constexpr const char* kModelLabel = "Diffusion model decode";

std::string msg(const char* label, const char* tail) { return std::string(label) + ": " + tail; }

// What both entries make and run around their layers.
struct BlockCall {
    // Only the pointer is kept, so the label must outlive the call; both entries pass constants.
    explicit BlockCall(const char* l) : label(l) {}

    const char* label;
    vxg::LayerCall call;
    // Filled while layers are built, through the pointer layer_build hands out. Empty means the
    // graph runs in one piece.
    std::vector<vxg::HostMoeSegment> segments;
    // Filled from the finished graph and the segments, and read only when the graph is run in
    // segments.
    std::vector<int> ends;
    std::vector<DecodeMask> masks;  // bound and uploaded after the cache's lock is gone
    ggml_tensor* x = nullptr;
    ggml_tensor* positions = nullptr;
    // Stays null when no layer reads factors.
    ggml_tensor* freqs = nullptr;

    // Call this after inputs(), because positions and freqs are copied as they stand at that
    // moment. The result points at this object's segments and masks, so it must not outlive the
    // BlockCall.
    LayerBuild layer_build(const BlockShape& s, float eps, int layer) {
        return {call.ctx(), &call.bc, s, positions, freqs, eps, layer, &segments, &masks};
    }

    // Inputs of the block rows and positions, and the factors (count values) when given.
    void inputs(const BlockShape& s, const float* factors, int count) {
        // Only the tensors are made here; their values are set in run(), once the graph has been
        // allocated.
        x = call.input(GGML_TYPE_F32, s.n_embd, s.n_tokens);
        positions = call.input(GGML_TYPE_I32, s.n_tokens);
        if (!factors) return;
        freqs = ggml_new_tensor_1d(call.ctx(), GGML_TYPE_F32, count);
        vxg::bind_host_tensor_cached(call.bc, freqs, factors, size_t(count) * sizeof(float), kWeights);
    }

    // Uploads, sets the inputs and runs graph; false with the last error set.
    bool run(ggml_cgraph* graph, const BlockShape& s, const float* hidden) {
        // The graph must already be allocated and its segment ends built. The input values are
        // written after the uploads and before execution, so a failed upload returns without
        // running anything. The caller's hidden rows are only read here.
        vxg::host_read_barrier();
        if (!vxg::perform_host_uploads(call.bc)) return vxg::fail(msg(label, "failed to allocate backend buffer."));
        ggml_backend_tensor_set(x, hidden, 0, ggml_nbytes(x));
        // Positions continue after the prefix: n_past = 10 with 5 rows gives 10 to 14. The check
        // on the block's end keeps this sequence within int32_t.
        std::vector<int32_t> pos(size_t(s.n_tokens));
        std::iota(pos.begin(), pos.end(), s.n_past);
        ggml_backend_tensor_set(positions, pos.data(), 0, ggml_nbytes(positions));
        if (segments.empty()) return call.compute(graph, msg(label, "graph execution failed.").c_str());
        return vxg::host_moe_execute_segments(graph, segments, ends, label, nullptr);
    }
};

// Runs one layer and writes the result over the rows it was given. The order is fixed: check the
// record, make the inputs, build the layer, expand the graph, find the segment ends, allocate,
// run, download. Returns that come before the download leave the caller's hidden rows as they
// were.
int decode_layer(const VXGgmlDiffusionLayerDesc* d) {
    if (!vxg::ensure_backend()) return 0;
    if (!d) return vxg::fail(msg(kLayerLabel, "null descriptor."));
    // The size is compared before other fields are used, since a caller with a different struct
    // layout would put them at other offsets.
    if (d->size != kLayerDescBytes)
        return vxg::fail(msg(kLayerLabel, "descriptor size mismatch (C#/native struct layout drift)."));
    if (!d->hidden) return vxg::fail(msg(kLayerLabel, "the hidden rows are missing."));
    // Both the pointer and a positive count are needed; otherwise the layer is treated as having
    // no factors.
    const bool own_freqs = d->rope_freqs && d->n_rope_freqs >= 1;
    const std::string refusal =
        layers_refusal(d, 1, {kLayerLabel, d->n_embd, d->n_tokens, d->n_past}, own_freqs ? d : nullptr);
    if (!refusal.empty()) return vxg::fail(refusal);

    BlockCall b{kLayerLabel};
    if (!b.call.init(kContextBytes)) return vxg::fail(msg(kLayerLabel, "failed to acquire ggml context."));
    const BlockShape s = block_shape(d->n_embd, d->n_tokens, d->n_past);
    // This is 0 for a sliding layer even if its record has factors, so no factor tensor is made
    // for it.
    const int n_freqs = freqs_read(d, 1, own_freqs ? d : nullptr);
    b.inputs(s, n_freqs > 0 ? d->rope_freqs : nullptr, n_freqs);
    ggml_tensor* y = build_diffusion_layer(*d, b.x, b.layer_build(s, d->eps, 0));
    if (!y) return vxg::fail(msg(kLayerLabel, "flash_attn unsupported for this head_dim/backend."));
    // The result gets its own F32 tensor of the input's shape. Marking it as an output keeps the
    // graph allocator from reusing its memory before the download.
    ggml_tensor* out = ggml_cpy(b.call.ctx(), y, ggml_new_tensor_2d(b.call.ctx(), GGML_TYPE_F32, s.n_embd, s.n_tokens));
    ggml_set_output(out);
    ggml_cgraph* graph = expand_diffusion_graph(b.call.ctx(), kLayerNodes, b.segments, out);
    if (!vxg::host_moe_build_segment_ends(graph, b.segments, b.ends, kLayerLabel)) return 0;
    if (!b.call.allocate_reusing(graph, false)) return vxg::fail(msg(kLayerLabel, "failed to allocate backend buffer."));
    if (!b.run(graph, s, d->hidden)) return 0;
    b.call.download(out, d->hidden);
    return vxg::succeed();
}

// Borrowed pointers and sizes of one model call; nothing here is owned. The output weight appears
// twice, as output for binding and inside head for the shape check, and both must be the same
// pointer.
struct ModelArgs {
    const VXGgmlDiffusionLayerDesc* layers;
    int n_layers;
    float* hidden;
    int n_embd, n_tokens, n_past;
    const float* output_norm;
    const void* output;
    float final_softcap;
    vxg::LayerWeight head;
    float* logits;
    int n_vocab;
};

// Chains every layer in one graph, each taking the previous layer's result, then ends in either
// the head or a copy of the rows. The checks all finish before the context is made.
int model_decode(const ModelArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    if (!a.layers || a.n_layers < 1 || !a.hidden) return vxg::fail(msg(kModelLabel, "invalid arguments."));
    // Every record's size is checked before shared_freqs walks the array, because a wrong size
    // would also misplace the records that follow.
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layers[l].size != kLayerDescBytes) return vxg::fail(msg(kModelLabel, "descriptor size mismatch."));
    const VXGgmlDiffusionLayerDesc* freqs = shared_freqs(a.layers, a.n_layers);
    std::string refusal = layers_refusal(a.layers, a.n_layers, {kModelLabel, a.n_embd, a.n_tokens, a.n_past}, freqs);
    // All four parts are needed for a head. If one is missing the call is not refused: it takes
    // the path that returns hidden rows.
    const bool with_head = a.output_norm && a.output && a.logits && a.n_vocab > 0;
    if (refusal.empty() && with_head) refusal = head_refusal({kModelLabel, a.n_embd, a.n_tokens, a.n_vocab, a.head});
    if (!refusal.empty()) return vxg::fail(refusal);

    BlockCall b{kModelLabel};
    // The context needs room for tensor headers and the graph itself. Three layers count 160 * 3 +
    // 64 = 544 tensors; the larger of this estimate and the fixed size is used.
    const uint64_t tensors = kTensorsPerLayer * uint64_t(a.n_layers) + 64;
    const size_t nodes = kNodesPerLayer * size_t(a.n_layers) + kModelExtraNodes;
    const uint64_t bytes = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false);
    if (!b.call.init(bytes > kContextBytes ? bytes : kContextBytes))
        return vxg::fail(msg(kModelLabel, "failed to acquire ggml context."));
    const BlockShape s = block_shape(a.n_embd, a.n_tokens, a.n_past);
    // Factors no layer reads would be a tensor outside the graph, left without memory.
    const int n_freqs = freqs_read(a.layers, a.n_layers, freqs);
    b.inputs(s, n_freqs > 0 ? freqs->rope_freqs : nullptr, n_freqs);
    // One epsilon serves all layers and the head's norm; values in later records are not used.
    const float eps = a.layers[0].eps;
    ggml_tensor* cur = b.x;
    for (int l = 0; l < a.n_layers; ++l) {
        // A null result ends the call before anything has run, so cur is never passed on as null.
        cur = build_diffusion_layer(a.layers[l], cur, b.layer_build(s, eps, l));
        if (!cur) return vxg::fail(msg(kModelLabel, "flash_attn unsupported for this head_dim/backend."));
    }
    ggml_context* ctx = b.call.ctx();
    ggml_tensor* out;
    if (with_head) {
        ggml_tensor* norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.n_embd);
        // The weight keeps its full row count even when fewer logits are wanted; n_vocab goes to
        // build_lm_head separately.
        ggml_tensor* w = ggml_new_tensor_2d(ctx, ggml_type(a.head.type), a.head.ne0, a.head.ne1);
        vxg::bind_host_tensor_cached(b.call.bc, norm, a.output_norm, size_t(s.n_embd) * sizeof(float), kWeights);
        vxg::bind_host_tensor_cached(b.call.bc, w, a.output, size_t(a.head.bytes), kWeights);
        out = build_lm_head(ctx, cur, {norm, w, eps, a.final_softcap, a.n_vocab});
    } else {
        out = ggml_cpy(ctx, cur, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.n_embd, s.n_tokens));
        ggml_set_output(out);
    }
    ggml_cgraph* graph = expand_diffusion_graph(ctx, nodes, b.segments, out);
    if (!vxg::host_moe_build_segment_ends(graph, b.segments, b.ends, kModelLabel)) return 0;
    if (!b.call.allocate_reusing(graph, true)) return vxg::fail(msg(kModelLabel, "graph allocation failed."));
    if (!b.run(graph, s, a.hidden)) return 0;
    // With a head only the logits are written and the caller's hidden rows stay unchanged. Without
    // one the rows are overwritten in place.
    if (with_head) {
        b.call.download(out, a.logits);
        vxg::host_read_barrier();
    } else {
        b.call.download(out, a.hidden);
    }
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_diffusion

// Returns 1 on success and 0 on refusal; the 0 given to guarded_entry is the same failure value.
extern "C" int VXGgml_DiffusionDecodeLayer(const VXGgmlDiffusionLayerDesc* layer) {
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in diffusion decode layer."}, 0,
        [&] { return vxg_diffusion::decode_layer(layer); });
}

extern "C" int VXGgml_DiffusionModelDecode(const VXGgmlDiffusionLayerDesc* layers, int n_layers, float* hidden,
                                           int n_embd, int n_tokens, int n_past, const float* output_norm,
                                           const void* output, float final_softcap, int output_type,
                                           int64_t output_ne0, int64_t output_ne1, int64_t output_bytes,
                                           float* logits, int n_vocab) {
    // The values are matched to ModelArgs by position. Several neighbours are plain ints, so
    // reordering fields there without changing this list would compile and swap their meanings.
    const vxg_diffusion::ModelArgs a{layers,      n_layers, hidden,        n_embd,
                                     n_tokens,    n_past,   output_norm,   output,
                                     final_softcap, {output, output_type, output_ne0, output_ne1, output_bytes},
                                     logits,      n_vocab};
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in diffusion model decode."}, 0,
        [&] { return vxg_diffusion::model_decode(a); });
}

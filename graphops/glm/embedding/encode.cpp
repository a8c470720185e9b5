/*
 * Turns a batch of token sequences into one unit-length vector per sequence. The batch is checked
 * and given a geometry, then, under a mutex, a graph of that geometry is reused or built. Inputs
 * are laid out in host vectors sized from the graph and uploaded together, so a bad token id
 * throws before any tensor is written. The graph's output is then copied to the caller and scaled
 * in place.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "glm/embedding/batch_geometry.h"
#include "glm/embedding/encoder_graph.h"

namespace vxg_embeddings {
namespace {

constexpr int kMaxSequences = 1024;
// Applied twice: to the real tokens, then to the slots left after padding.
constexpr int64_t kMaxTokens = 65536;

// The offsets in base are left out: encode reads them from the new geometry, so a kept graph can
// serve sequences placed elsewhere.
bool same_geometry(const encoder::graph& g, const batch_geometry& b) {
    return g.row_length == b.row_length && g.row_count == b.row_count && g.outputs == b.outputs &&
           g.ragged == b.ragged && g.padded == b.padded;
}

// Host copies of the graph's inputs, filled before anything is uploaded.
struct host_inputs {
    std::vector<int32_t> ids, positions, selection;
    std::vector<float> weights;
    std::vector<ggml_fp16_t> batch_mask;
    std::vector<std::vector<ggml_fp16_t>> sequence_masks;
};

// Everything starts at minus infinity, which softmax turns into zero weight, so a position that is
// never opened stays invisible.
std::vector<ggml_fp16_t> blocked(const ggml_tensor* mask) {
    return std::vector<ggml_fp16_t>(static_cast<size_t>(ggml_nelements(mask)),
                                    ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
}

// Sets columns [0, length) of every row of one mask slab to 0.
void open_columns(ggml_fp16_t* slab, int64_t row_width, int64_t rows, int64_t length) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < length; ++j) slab[r * row_width + j] = zero;
}

// A null tensor is an input this geometry lacks. Otherwise data must hold ggml_nbytes(t) bytes.
void upload(ggml_tensor* t, const void* data) {
    if (t) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Scales each row to unit length; the rows before a failing one are already scaled.
void normalise(float* out, int rows, int width) {
    for (int s = 0; s < rows; ++s) {
        float* row = out + int64_t(s) * width;
        // Squares of finite floats neither overflow nor vanish in double, so the sum is zero just
        // when the whole row is.
        double sum = 0.0;
        for (int j = 0; j < width; ++j) {
            require(std::isfinite(row[j]), "nonfinite output");
            sum = std::fma(double(row[j]), double(row[j]), sum);
        }
        require(sum > 0.0, "zero output vector");
        const double inv = 1.0 / std::sqrt(sum);
        for (int j = 0; j < width; ++j) row[j] = static_cast<float>(double(row[j]) * inv);
    }
}

}  // namespace

void encoder::encode(const int32_t* tokens, const int32_t* lengths, int n_seqs, float* out, int out_len) {
    require(n_seqs >= 1 && n_seqs <= kMaxSequences && tokens && lengths && out &&
                int64_t(n_seqs) * n_embd <= out_len,
            "invalid batch or output buffer");
    int64_t total = 0;
    for (int s = 0; s < n_seqs; ++s) {
        // A minimum of 1 keeps 1 / L finite and o + L - 1 inside the sequence.
        require(lengths[s] >= 1 && lengths[s] <= n_ctx, "sequence exceeds model context");
        total += lengths[s];
    }
    require(total <= kMaxTokens, "microbatch exceeds 65536 tokens");
    const batch_geometry geo = choose_geometry(lengths, n_seqs, on_cpu(), token_padding, n_ctx);
    require(int64_t(geo.row_length) * geo.row_count <= kMaxTokens, "microbatch exceeds 65536 padded tokens");

    // Held to the end, because calls share the cached graph, its input tensors and the backend.
    std::lock_guard<std::mutex> lock(encode_mutex);
    if (!cached || !same_geometry(*cached, geo)) {
        // Dropped first, so a build that throws leaves no graph behind instead of one with the
        // wrong geometry.
        cached.reset();
        cached = build(geo.row_length, geo.row_count, geo.outputs, geo.ragged, geo.padded);
    }
    graph& g = *cached;
    const int64_t a = g.row_length;

    host_inputs in;
    const size_t slots = static_cast<size_t>(a * g.row_count);
    // Padding slots keep id 0, a valid row for the embedding lookup.
    in.ids.assign(slots, 0);
    in.positions.assign(slots, 0);
    if (g.selection) in.selection.assign(static_cast<size_t>(n_seqs), 0);
    if (g.pooling_weights) in.weights.assign(static_cast<size_t>(ggml_nelements(g.pooling_weights)), 0.0f);
    if (g.batch_mask) in.batch_mask = blocked(g.batch_mask);
    for (ggml_tensor* m : g.sequence_masks) in.sequence_masks.push_back(blocked(m));

    const int32_t* seq_tokens = tokens;
    for (int s = 0; s < n_seqs; ++s) {
        const int64_t L = lengths[s];
        const int64_t o = geo.base[s];
        for (int64_t j = 0; j < L; ++j) {
            const int32_t id = seq_tokens[j];
            // Runs after the graph may have been replaced, but before out is written.
            require(id >= 0 && id < n_vocab, "token id is outside model vocabulary");
            in.ids[o + j] = id;
            in.positions[o + j] = static_cast<int32_t>(j);
            // Weights of 1 / L sum to one, giving the mean. In a ragged batch each sequence has
            // its own row over all slots: with a = 8, s = 1, o = 3, L = 5, its first token sets
            // index 11 to 0.2.
            if (pooling == 1) in.weights[g.ragged ? s * a + o + j : s * a + j] = 1.0f / float(L);
        }
        seq_tokens += L;
        if (pooling == 2) in.selection[s] = static_cast<int32_t>(o);
        if (pooling == 3) in.selection[s] = static_cast<int32_t>(o + L - 1);
        if (!g.sequence_masks.empty()) {
            const ggml_tensor* m = g.sequence_masks[s];
            open_columns(in.sequence_masks[s].data(), m->ne[0], m->ne[1], L);
        } else if (g.batch_mask && g.ragged) {
            // Opens a square on the diagonal, so tokens see just their own sequence: o = 3, L = 5
            // opens rows and columns 3 to 7.
            const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
            for (int64_t r = o; r < o + L; ++r)
                for (int64_t j = o; j < o + L; ++j) in.batch_mask[r * a + j] = zero;
        } else if (g.batch_mask) {
            // Rows may outnumber tokens through padding, so the slab stride comes from the mask
            // itself.
            const int64_t rows = g.batch_mask->ne[1];
            open_columns(in.batch_mask.data() + s * rows * a, a, rows, L);
        }
    }
    if (g.batch_mask && g.ragged) {
        // Mask rows past the last token belong to no query; one open column keeps their
        // softmax defined.
        for (int64_t r = total; r < g.batch_mask->ne[1]; ++r) in.batch_mask[r * a] = ggml_fp32_to_fp16(0.0f);
    }

    upload(g.token_ids, in.ids.data());
    upload(g.positions, in.positions.data());
    upload(g.batch_mask, in.batch_mask.data());
    upload(g.selection, in.selection.data());
    upload(g.pooling_weights, in.weights.data());
    for (size_t s = 0; s < g.sequence_masks.size(); ++s) upload(g.sequence_masks[s], in.sequence_masks[s].data());

    const ggml_status status = g.cpu_plan ? ggml_backend_graph_plan_compute(backend, g.cpu_plan)
                                          : ggml_backend_graph_compute(backend, g.cgraph);
    // Throws with out untouched and the graph still cached for the next call.
    require(status == GGML_STATUS_SUCCESS, "graph computation failed");
    ggml_backend_tensor_get(g.output, out, 0, size_t(n_seqs) * n_embd * sizeof(float));
    normalise(out, n_seqs, n_embd);
}

}  // namespace vxg_embeddings

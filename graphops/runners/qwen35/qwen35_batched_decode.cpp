// One decode step for several Qwen 3.5 sequences through one transient graph: the caller
// assigns every token's key/value row in the shared caches and every sequence's rows to
// read, so sequences of one model can share cache buffers.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "graphops/qwen35.h"
#include "runners/qwen35/qwen35_batched_graph.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runners/qwen35/qwen35_decode_check.h"
#include "runners/shared/layer_call.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/vram_log.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg_q35 {

namespace {

constexpr const char* kLabel = "Qwen3.5 batched decode";
// The smallest metadata context to ask for (32 MiB); run() asks for more when the graph's own
// estimate is larger.
constexpr uint64_t kContextBytes = 33554432;

int refuse(const char* what) { return vxg::fail(std::string(kLabel) + ": " + what); }

// Kind 0 marks an attention layer; the other kinds are handled as delta-net layers. check() uses
// this to skip the rope and cache-row tests, which matter to attention alone.
bool has_attention(const Q35DecodeArgs& a) {
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layer(l).kind == 0) return true;
    return false;
}

// Every row the graph writes or gathers lies in the caches (ggml asserts otherwise).
bool rows_inside(const Q35BatchedArgs& b) {
    // With 48 rows, 0 to 47 pass and 48 is refused. Window entries past a sequence's window_lens
    // are tested too: the graph gathers the full window and the mask only hides the tail, so
    // padding must also name a real row.
    const int64_t rows = b.d.kv_rows;
    for (int s = 0; s < b.n_seqs; ++s)
        if (b.kv_dest_rows[s] < 0 || b.kv_dest_rows[s] >= rows) return false;
    // The product is taken in 64 bits, since n_seqs times n_window may not fit an int.
    for (int64_t i = 0; i < int64_t(b.n_seqs) * b.n_window; ++i)
        if (b.window_rows[i] < 0 || b.window_rows[i] >= rows) return false;
    return true;
}

// Returns 1 when the graph can be built. The order matters: pointers and counts come first because
// the later steps read through them, and each record's size is compared before its other fields
// are relied on.
int check(const Q35BatchedArgs& b) {
    const Q35DecodeArgs& a = b.d;
    if (!a.layers || a.n_layers < 1 || !a.hidden || b.n_seqs < 1 || !b.positions || !b.kv_dest_rows ||
        !b.window_rows || !b.window_lens || b.n_window < 1)
        return refuse("invalid arguments.");
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layer(l).struct_size != int32_t(sizeof(VXGgmlQwen35LayerDesc))) return refuse("descriptor size mismatch.");
    if (a.head_k_dim != a.head_v_dim) return refuse("head_k_dim != head_v_dim unsupported.");
    const std::string shape = q35_decode_shape_refusal(a, kLabel);
    if (!shape.empty()) return vxg::fail(shape);
    // The delta-net geometry is tested only if such a layer exists, so a model of attention layers
    // alone may pass unusable delta-net sizes.
    for (int l = 0; l < a.n_layers; ++l)
        if (a.layer(l).kind != 0 && !q35_delta_sizes_fit(a, b.n_seqs))
            return refuse("the delta-net geometry (d_conv, heads, head widths) is not usable.");
    // Without attention the rope mode and row values go unread, so their contents are not tested;
    // the pointers must still be non-null.
    if (!has_attention(a)) return 1;
    if (a.rope_mode != 0 && a.rope_mode != GGML_ROPE_TYPE_NEOX) return refuse("invalid arguments.");
    if (!rows_inside(b)) return refuse("a key/value row lies outside the caches.");
    return 1;
}

// The first queued upload whose tensor got no memory, formatted; empty when all have.
std::string unplaced_upload(const vxg::HostBindContext& bc) {
    for (size_t i = 0; i < bc.uploads.size(); ++i) {
        const vxg::HostUpload& u = bc.uploads[i];
        // A tensor gets memory only if the graph reaches it. Finding a gap here turns it into an
        // error message before any upload writes to a tensor without storage.
        if (u.tensor->buffer && u.tensor->data) continue;
        char text[224];
        std::snprintf(text, sizeof text,
                      "Qwen3.5 batched decode: upload #%zu (tensor '%s', %zu bytes) was never allocated - it is in "
                      "the context but not in the graph.",
                      i, u.tensor->name, u.bytes);
        return text;
    }
    return {};
}

// Runs the step in a fixed order: refuse, build, bind, allocate, upload, compute, copy back.
// Values can be set only after allocation, and the caller's hidden and state outputs are written
// only once the compute has succeeded.
int run(const Q35BatchedArgs& b) {
    if (!vxg::ensure_backend()) return 0;
    const Q35DecodeArgs& d = b.d;
    if (!d.layers || d.n_layers < 1 || !d.hidden || b.n_tokens < 1 || b.n_seqs < 1) return refuse("invalid arguments.");
    // From here n_seqs stands for both counts; hidden holds one row per sequence.
    if (b.n_tokens != b.n_seqs) return refuse("V1 requires one token per sequence (n_tokens==n_seqs).");
    // Held until the function returns, so the uploads, the compute and the copies back form one
    // unit against other holders of this mutex.
    std::lock_guard<std::recursive_mutex> lock(q35_decode_mutex());
    if (!check(b)) return 0;
    const Q35DecodeArgs& a = b.d;
    const int n = b.n_seqs;

    vxg::LayerCall call;
    // Room for every node's metadata however many sequences come.
    const size_t graph_size = q35_batched_graph_size(b);
    // Counts two tensors' metadata per graph slot, on top of the graph object itself.
    const uint64_t need = ggml_graph_overhead_custom(graph_size, false) + 2 * graph_size * ggml_tensor_overhead();
    if (!call.init(need > kContextBytes ? need : kContextBytes)) return refuse("failed to acquire ggml context.");
    Q35BatchedGraph g;
    build_q35_batched_graph(call.ctx(), b, g);
    bind_q35_decode_graph(call.bc, a, g.w, false);

    if (!call.allocate_reusing(g.graph, true)) return refuse("failed to allocate backend buffer.");
    if (call.g.buffer) vxg::vram_log("q35-batched-decode-ctx", int64_t(ggml_backend_buffer_get_size(call.g.buffer.get())));
    const std::string unplaced = unplaced_upload(call.bc);
    if (!unplaced.empty()) return vxg::fail(unplaced);

    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(call.bc)) return refuse("failed to allocate backend buffer.");
    // The same hidden buffer is input and output: it is copied in here and overwritten by the
    // download after the compute.
    ggml_backend_tensor_set(g.x, a.hidden, 0, ggml_nbytes(g.x));
    // Positions and destination rows feed attention layers alone: a call of delta-net
    // layers only leaves them out of the graph, with no memory.
    if (g.pos->buffer) ggml_backend_tensor_set(g.pos, b.positions, 0, ggml_nbytes(g.pos));
    if (g.dest->buffer) ggml_backend_tensor_set(g.dest, b.kv_dest_rows, 0, ggml_nbytes(g.dest));
    std::vector<uint16_t> mask;
    for (int s = 0; s < n; ++s) {
        if (!g.rows[size_t(s)]->buffer) continue;  // nothing visible: the sequence reads no rows
        // Sequence s owns entries s * n_window onward: with a window of 11, sequence 2 starts at
        // entry 22.
        ggml_backend_tensor_set(g.rows[size_t(s)], b.window_rows + int64_t(s) * b.n_window, 0,
                                ggml_nbytes(g.rows[size_t(s)]));
        // One vector serves every sequence in turn, as its contents are copied into the tensor
        // before the next fill.
        fill_q35_batched_mask(mask, b.n_window, b.window_lens[s]);
        ggml_backend_tensor_set(g.masks[size_t(s)], mask.data(), 0, ggml_nbytes(g.masks[size_t(s)]));
    }

    if (!call.compute(g.graph, "Qwen3.5 batched decode: graph execution failed.")) return 0;
    for (int l = 0; l < a.n_layers; ++l) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        const Q35LayerTensors& t = g.w.layers[size_t(l)];
        // Attention layers have no recurrent state. For the others the tensors hold all sequences
        // side by side, so each output buffer needs room for n_seqs states; a null output pointer
        // skips that copy.
        if (!t.conv_state) continue;
        if (d.conv_state_out) ggml_backend_tensor_get(t.conv_state, d.conv_state_out, 0, ggml_nbytes(t.conv_state));
        if (d.ssm_state_out) ggml_backend_tensor_get(t.ssm_state, d.ssm_state_out, 0, ggml_nbytes(t.ssm_state));
    }
    call.download(g.out, a.hidden);
    vxg::host_read_barrier();
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_q35

// Packs the flat argument list into Q35BatchedArgs and leaves every test to run(). The argument
// before norm_topk is accepted and ignored.
extern "C" int VXGgml_Qwen35ModelDecodeBatched(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, float* hidden, int n_embd, int n_tokens, int n_seqs,
    const int32_t* positions, const int64_t* kv_dest_rows, const int32_t* window_rows, const int32_t* window_lens,
    int n_window, int kv_rows, int n_heads, int n_kv_heads, int head_dim, int n_rot, int rope_mode, int kv_type,
    int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps, float freq_base,
    float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int /*reserved*/, int norm_topk,
    float expert_weights_scale) {
    vxg_q35::Q35BatchedArgs b;
    vxg_q35::Q35DecodeArgs& a = b.d;
    a.layers = layers;
    a.n_layers = n_layers;
    a.hidden = hidden;
    a.n_embd = n_embd;
    // The values go by position, and kv_rows follows head_dim here although it precedes n_heads in
    // the parameter list. Swapping two integers would still compile.
    a.set_shape({n_heads, n_kv_heads, head_dim, kv_rows, n_rot, rope_mode, kv_type, d_conv, head_k_dim, head_v_dim,
                 n_k_heads, n_v_heads, eps, freq_base, freq_scale, n_expert, n_expert_used, n_ff_exp, norm_topk,
                 expert_weights_scale});
    b.n_tokens = n_tokens;
    b.n_seqs = n_seqs;
    b.positions = positions;
    b.kv_dest_rows = kv_dest_rows;
    b.window_rows = window_rows;
    b.window_lens = window_lens;
    b.n_window = n_window;
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 batched decode."}, 0,
        [&] { return vxg_q35::run(b); });
}

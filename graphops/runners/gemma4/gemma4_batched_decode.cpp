// Dense Gemma 4 decode of one token for each of several sequences in one graph: shared
// weights and head, a cache set and position per sequence. The graph is kept in the
// process-wide pool only on the CUDA backend type; elsewhere it is built on every call.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "graphops/gemma4_batched.h"
#include "runners/gemma4/gemma4_batched_check.h"
#include "runners/gemma4/gemma4_batched_dense.h"
#include "runners/gemma4/gemma4_batched_graph.h"
#include "runners/gemma4/gemma4_graph_parts.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gemma4 {

namespace {

// Filled by position, so the order must follow the members of G4BatchedMessages.
constexpr G4BatchedMessages kMessages{
    "Gemma4 batched decode",
    "Gemma4 batched decode: failed to build KV window views.",
    "Gemma4 batched decode: shared layer has no donor KV.",
    "Gemma4 batched decode: replay graph compute failed.",
    "Gemma4 batched decode: failed to init persist ctx.",
    "Gemma4 batched decode: failed to create ggml context.",
    "Gemma4 batched decode: failed to allocate persist buffer.",
    "Gemma4 batched decode: failed to allocate backend buffer.",
    "Gemma4 batched decode: graph compute failed.",
};

}  // namespace

// Works out, for each layer and sequence, which cache rows are attended and which row is written.
// It relies on g4_batched_refusal having passed: sources are in range, capacities are at least 1
// (the ring row is a remainder by the capacity) and global positions lie inside their cache.
std::vector<G4BatchedLayerPlan> g4_dense_batched_plan(const G4BatchedArgs& a, bool kept) {
    const Gemma4DecodeArgs& m = a.m;
    std::vector<G4BatchedLayerPlan> plan(size_t(m.n_layers));
    for (int l = 0; l < m.n_layers; ++l) {
        G4BatchedLayerPlan& p = plan[size_t(l)];
        const int src = m.kv_sources[l];
        p.head_dim = m.head_dims[l];
        p.kv_heads = m.n_kv_heads[l];
        p.q_width = int64_t(p.head_dim) * m.n_heads;
        p.kv_width = int64_t(p.head_dim) * p.kv_heads;
        p.source = src;
        p.sharing = src != l;
        p.ring = m.swa_layers[src] != 0;
        for (int s = 0; s < a.n_seqs; ++s) {
            G4SeqWindow w;
            const int pos = a.positions[s];
            // Taken from the source layer, because a sharing layer attends its donor's cache and
            // not one of its own.
            w.capacity = a.kv_rows[a.at(src, s)];
            const int32_t need = pos + 1;
            // A ring never attends more rows than it has. With 8 rows at position 13, need is 14
            // but len is 8, all 8 rows are valid and the row written is 13 % 8 = 5.
            const int32_t len = p.ring ? std::min(w.capacity, need) : need;
            w.window = g4_batched_window(len, w.capacity, p.head_dim, kept);
            // Padding can take the window past the rows filled so far, and valid marks where those
            // end. A kept graph on a global cache of 300 rows has window 256 and valid 256 at
            // position 255; at position 256 the window is 512 capped to 300, with 257 valid.
            w.valid = std::min(need, w.window);
            w.row = p.ring ? pos % w.capacity : pos;
            p.seq.push_back(w);
        }
    }
    return plan;
}

// Supplies the dense feed-forward part of the batched graph as three callbacks that share f:
// create makes the weight tensors, ffn computes with them and bind attaches the host memory.
// create therefore has to run before the other two. The callbacks capture a's model record and f
// by reference, so both must outlive the returned family.
G4BatchedFamily g4_dense_batched_family(const G4BatchedArgs& a, std::vector<G4DenseFfn>& f) {
    const Gemma4DecodeArgs& m = a.m;
    // Clearing every entry matters: a null ple_gate is how bind later recognises a layer without
    // per-layer-input weights.
    f.assign(size_t(m.n_layers), G4DenseFfn{});
    G4BatchedFamily fam;
    // The size grows with both sequences and layers: 2 sequences over 4 layers give (96 + 256) * 4
    // + 2048 = 3456.
    fam.nodes = (48 * size_t(a.n_seqs) + 256) * size_t(m.n_layers) + 2048;
    fam.create = [&m, &f](ggml_context* ctx) {
        for (int l = 0; l < m.n_layers; ++l) {
            G4DenseFfn& t = f[size_t(l)];
            t.norm = g4_vec(ctx, m.n_embd);
            t.gate_up = g4_matrix(ctx, m.ffn_gate_up, l);
            t.down = g4_matrix(ctx, m.ffn_down, l);
            t.post = g4_vec(ctx, m.n_embd);
            if (!m.ple_block(l)) continue;
            t.ple_gate = g4_matrix(ctx, m.ple_gate, l);
            t.ple_proj = g4_matrix(ctx, m.ple_proj, l);
            t.ple_post = g4_vec(ctx, m.n_embd);
        }
    };
    fam.ffn = [&m, &f](ggml_context* ctx, int l, ggml_tensor* x, ggml_tensor* ple) {
        const G4DenseFfn& t = f[size_t(l)];
        // Gate and up projections are fused in one matrix, so half its output rows belong to each:
        // 128 rows give w = 64. The first half goes through GELU and multiplies the second half
        // elementwise.
        const int64_t w = t.gate_up->ne[1] / 2;
        ggml_tensor* gu = ggml_mul_mat(ctx, t.gate_up, g4_normed(ctx, x, t.norm, m.eps));
        ggml_tensor* act = ggml_mul(ctx, ggml_gelu(ctx, g4_rows(ctx, gu, 0, w)), g4_rows(ctx, gu, w, w));
        // The post norm applies to the feed-forward output alone, before the residual x is added.
        // The per-layer input is worked in after that sum.
        x = ggml_add(ctx, g4_normed(ctx, ggml_mul_mat(ctx, t.down, act), t.post, m.eps), x);
        return g4_ple_block_scaled(ctx, m, l, x, ple, t.ple_gate, t.ple_proj, t.ple_post);
    };
    fam.bind = [&m, &f](vxg::HostBindContext& bc) {
        constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
        const size_t vec = size_t(m.n_embd) * sizeof(float);
        for (int l = 0; l < m.n_layers; ++l) {
            const G4DenseFfn& t = f[size_t(l)];
            vxg::bind_host_tensor(bc, t.gate_up, m.ffn_gate_up.ptr[l], size_t(m.ffn_gate_up.bytes[l]), true, kWeights);
            vxg::bind_host_tensor(bc, t.down, m.ffn_down.ptr[l], size_t(m.ffn_down.bytes[l]), true, kWeights);
            vxg::bind_host_tensor(bc, t.norm, m.ffn_norm[l], vec, true, kWeights);
            vxg::bind_host_tensor(bc, t.post, m.ffn_post_norm[l], vec, true, kWeights);
            // Matches the early continue in create: these three tensors do not exist for such a
            // layer, and the caller's arrays for them may be null.
            if (!t.ple_gate) continue;
            vxg::bind_host_tensor(bc, t.ple_gate, m.ple_gate.ptr[l], size_t(m.ple_gate.bytes[l]), true, kWeights);
            vxg::bind_host_tensor(bc, t.ple_proj, m.ple_proj.ptr[l], size_t(m.ple_proj.bytes[l]), true, kWeights);
            vxg::bind_host_tensor(bc, t.ple_post, m.ple_post_norm[l], vec, true, kWeights);
        }
    };
    return fam;
}

namespace {

// The caller's arrays with what the graph reads filled in: every layer's source, and
// per-layer-input gates only where the layer has all three of its weights.
struct DenseCall {
    G4BatchedArgs a;
    // The model record in a is pointed at sources and ple_gate by decode, so these vectors must
    // stay in place and unchanged for as long as a is used.
    std::vector<int> sources;
    std::vector<const void*> ple_gate;
    bool ple_arrays = false;
};

// Completes the caller's arguments, checks them, then plans and runs the graph. The order is
// fixed: the checks read the sources filled in here, and the plan is only valid for arguments that
// passed the checks. Returns 0 when no backend is available.
int decode(DenseCall& c, const int* kv_sources, const void* const* ple_gate) {
    if (!vxg::ensure_backend()) return 0;
    G4BatchedArgs& a = c.a;
    Gemma4DecodeArgs& m = a.m;
    // Token mode needs the embedding table, the tokens and a positive ple_dim. When precomputed
    // inputs are given as well, token mode wins and they are dropped.
    const bool token_mode = m.ple_tok_embd.ptr && a.tokens && m.ple_dim > 0;
    // Only a marker of the mode at this point; g4_sequence_args puts each sequence's own token in
    // its place.
    m.token = token_mode ? 0 : -1;
    m.ple_inputs = !token_mode && a.ple_inputs && m.ple_dim > 0 ? a.ple_inputs : nullptr;
    c.ple_arrays = ple_gate && m.ple_proj.ptr && m.ple_post_norm;
    // With no layers there is nothing to size or read, and the refusal below returns on the layer
    // count before it touches the sources.
    if (m.n_layers >= 1) {
        c.sources.resize(size_t(m.n_layers));
        // Without a kv_sources array every layer is its own source, so no cache is shared.
        for (int l = 0; l < m.n_layers; ++l) c.sources[size_t(l)] = kv_sources ? kv_sources[l] : l;
        m.kv_sources = c.sources.data();
        if (c.ple_arrays) {
            c.ple_gate.assign(size_t(m.n_layers), nullptr);
            // A layer lacking its projection or post norm keeps a null gate even if the caller
            // passed one, so a half-given set does not count as weights.
            for (int l = 0; l < m.n_layers; ++l)
                if (m.ple_proj.ptr[l] && m.ple_post_norm[l]) c.ple_gate[size_t(l)] = ple_gate[l];
            m.ple_gate.ptr = c.ple_gate.data();
        }
    }
    const std::string refusal = g4_batched_refusal(a, c.ple_arrays);
    if (!refusal.empty()) return vxg::fail(refusal);

    // Decides two things together: whether the pool may keep the graph, and whether windows are
    // padded to 256 rows. Padding keeps the shapes equal from step to step, so on a large enough
    // global cache positions 0 to 255 can share one graph.
    const bool kept = vxg::g_backend_type.load() == vxg::kBackendCuda;
    const std::vector<G4BatchedLayerPlan> plan = g4_dense_batched_plan(a, kept);
    // Identifies the call by its cache addresses, all key caches first and then all value caches,
    // each layer-major. Two sequences over 4 layers give 16 entries, the first being the key cache
    // of layer 0 for sequence 0.
    std::vector<const void*> key_list;
    const size_t n = size_t(m.n_layers) * size_t(a.n_seqs);
    key_list.insert(key_list.end(), a.k_caches, a.k_caches + n);
    key_list.insert(key_list.end(), a.v_caches, a.v_caches + n);
    // Declared here so that it outlives the run, whose callbacks write and read it by reference.
    std::vector<G4DenseFfn> ffn;
    return run_g4_batched(a, plan, kept, key_list, g_g4_batched_pool, kMessages, g4_dense_batched_family(a, ffn));
}

}  // namespace

}  // namespace vxg_gemma4

// Packs the flat argument list into one batched call record. Pointers are only stored at this
// stage, not followed, so null arrays do no harm before decode and its checks see them. Returns 1
// on success and 0 on a refusal or failure, with the message left as the last error.
extern "C" int VXGgml_Gemma4ModelDecodeBatched(
    const float* hidden, int n_embd, int n_layers, int n_seqs, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const float* rope_bases,
    const float* layer_scales, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const int64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const int64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const int64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const int64_t* ffn_down_bytes, int n_heads,
    const int* positions, float eps, int /*reserved*/, const float* rope_freqs, int n_rope_freqs, const int* n_rots,
    int kv_type, const void* const* wk, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const int64_t* wk_bytes, const void* const* wv, const int* wv_type, const int64_t* wv_ne0,
    const int64_t* wv_ne1, const int64_t* wv_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, int64_t output_bytes, const float* output_norm,
    float final_softcap, const int* kv_sources, const float* ple_inputs, int ple_dim, const void* const* ple_gate,
    const int* ple_gate_type, const int64_t* ple_gate_ne0, const int64_t* ple_gate_ne1,
    const int64_t* ple_gate_bytes, const void* const* ple_proj, const int* ple_proj_type,
    const int64_t* ple_proj_ne0, const int64_t* ple_proj_ne1, const int64_t* ple_proj_bytes,
    const float* const* ple_post_norm, const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0,
    int64_t ple_tok_embd_ne1, int64_t ple_tok_embd_bytes, const int* tokens, const void* ple_model_proj,
    int ple_model_proj_type, int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, int64_t ple_model_proj_bytes,
    const float* ple_proj_norm) {
    using vxg::LayerMatrix;
    using vxg::ModelMatrix;
    // Byte sizes come signed: a negative one is refused, not read as a huge unsigned count.
    auto u = [](const int64_t* p) { return reinterpret_cast<const uint64_t*>(p); };
    vxg_gemma4::DenseCall c;
    vxg_gemma4::Gemma4DecodeArgs& m = c.a.m;
    // Stays null in the shared record: the batched array goes into c.a.hidden, and
    // g4_sequence_args derives each sequence's row from it.
    m.hidden = nullptr;
    m.n_embd = n_embd;
    m.n_layers = n_layers;
    m.attn_norm = attn_norm;
    // The helper u changes only the pointer type, so a stored -1 would read as 2^64 - 1 if taken
    // as unsigned. The closing true accompanies every byte array passed this way.
    m.wq = LayerMatrix{wq, wq_type, wq_ne0, wq_ne1, u(wq_bytes), true};
    m.attn_q_norm = attn_q_norm;
    m.attn_k_norm = attn_k_norm;
    m.wo = LayerMatrix{wo, wo_type, wo_ne0, wo_ne1, u(wo_bytes), true};
    m.attn_post_norm = attn_post_norm;
    m.ffn_norm = ffn_norm;
    m.ffn_gate_up =
        LayerMatrix{ffn_gate_up, ffn_gate_up_type, ffn_gate_up_ne0, ffn_gate_up_ne1, u(ffn_gate_up_bytes), true};
    m.ffn_down = LayerMatrix{ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, u(ffn_down_bytes), true};
    m.ffn_post_norm = ffn_post_norm;
    m.head_dims = head_dims;
    m.n_kv_heads = n_kv_heads;
    m.swa_layers = swa_layers;
    m.rope_bases = rope_bases;
    m.layer_scales = layer_scales;
    m.n_heads = n_heads;
    m.rope_freqs = rope_freqs;
    m.n_rope_freqs = n_rope_freqs;
    m.n_rots = n_rots;
    m.ple_dim = ple_dim;
    // This gate pointer is provisional: decode replaces it with its own filtered list when all
    // three per-layer-input arrays are given.
    m.ple_gate = LayerMatrix{ple_gate, ple_gate_type, ple_gate_ne0, ple_gate_ne1, u(ple_gate_bytes), true};
    m.ple_proj = LayerMatrix{ple_proj, ple_proj_type, ple_proj_ne0, ple_proj_ne1, u(ple_proj_bytes), true};
    m.ple_post_norm = ple_post_norm;
    m.kv_type = kv_type;
    m.wk = LayerMatrix{wk, wk_type, wk_ne0, wk_ne1, u(wk_bytes), true};
    m.wv = LayerMatrix{wv, wv_type, wv_ne0, wv_ne1, u(wv_bytes), true};
    m.logits = logits;
    m.n_vocab = n_vocab;
    m.output = ModelMatrix{output, output_type, output_ne0, output_ne1, vxg::signed_bytes(output_bytes)};
    m.output_norm = output_norm;
    m.ple_tok_embd = ModelMatrix{ple_tok_embd, ple_tok_embd_type, ple_tok_embd_ne0, ple_tok_embd_ne1,
                                 vxg::signed_bytes(ple_tok_embd_bytes)};
    m.ple_model_proj = ModelMatrix{ple_model_proj, ple_model_proj_type, ple_model_proj_ne0, ple_model_proj_ne1,
                                   vxg::signed_bytes(ple_model_proj_bytes)};
    m.ple_proj_norm = ple_proj_norm;
    m.tp_degree = 1;
    m.eps = eps;
    m.final_softcap = final_softcap;
    // From here on come the values that differ by sequence, kept outside the shared model record.
    c.a.n_seqs = n_seqs;
    c.a.hidden = hidden;
    c.a.positions = positions;
    c.a.k_caches = k_caches;
    c.a.v_caches = v_caches;
    c.a.kv_rows = kv_rows;
    c.a.tokens = tokens;
    c.a.ple_inputs = ple_inputs;
    // The vectors and strings built in decode can throw, and an exception must not cross the C
    // boundary, so the work runs inside the guard with 0 as its failure result. kv_sources and
    // ple_gate go in separately because decode builds its own versions of both.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 batched decode."}, 0,
        [&] { return vxg_gemma4::decode(c, kv_sources, ple_gate); });
}

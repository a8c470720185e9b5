// Gemma 4 mixture-of-experts decode of one token for each of several sequences in one
// graph: the dense batched decode's attention on the layer records, then each layer's
// dense and routed-expert branches on all rows at once. Every sequence attends one
// window as long as the longest; caches are never wrapped. Kept only on the CUDA type.
#include <algorithm>
#include <string>
#include <vector>

#include "graphops/gemma4_batched.h"
#include "runners/gemma4/gemma4_batched_graph.h"
#include "runners/gemma4/gemma4_moe_block.h"
#include "runners/gemma4/gemma4_moe_check.h"
#include "runners/gemma4/gemma4_moe_view.h"
#include "runners/shared/model_arg_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"

namespace vxg_gemma4 {

namespace {

// Takes one C call from argument checks to logits: the entry point packs its arguments into a
// MoeBatchedCall, and decode refuses or runs it. The checks come first because the later steps
// index layer 0 and add 1 to positions without testing them again. What passes is turned into a
// per-layer window plan, a set of callbacks that create, bind and apply the feed-forward blocks,
// and a G4BatchedArgs, all handed to run_g4_batched. The plan, callbacks and arguments borrow the
// caller's arrays and decode's locals, so these must stay alive until that call returns.
constexpr const char* kLabel = "Gemma4 MoE batched decode";

// Filled by position, so the order of the strings must follow the members of G4BatchedMessages.
constexpr G4BatchedMessages kMessages{
    "Gemma4 MoE batched decode",
    "Gemma4 MoE batched decode: failed to build KV window views.",
    "Gemma4 MoE batched decode: KV-donor layers unsupported.",
    "Gemma4 MoE batched decode: replay failed.",
    "Gemma4 MoE batched decode: ctx init failed.",
    "Gemma4 MoE batched decode: ctx pool failed.",
    "Gemma4 MoE batched decode: persist alloc failed.",
    "Gemma4 MoE batched decode: buffer alloc failed.",
    "Gemma4 MoE batched decode: graph compute failed.",
};

// Borrowed pointers and plain values, copied from nothing and owned by nobody here. Sequences lie
// back to back: sequence s starts at s * n_embd in hidden and at s * n_vocab in logits.
struct MoeBatchedCall {
    const MoeDesc* layers;
    int n_layers, n_seqs;
    const float* hidden;
    // Layer-major: layer l of sequence s is entry l * n_seqs + s. With 3 sequences, layer 1 of
    // sequence 2 is entry 5.
    void* const* k_caches;
    void* const* v_caches;
    const int* positions;
    float* logits;
    float final_softcap;
    int n_vocab;
    ModelMatrix output;
    const float* output_norm;
};

std::string msg(const char* what) { return std::string(kLabel) + ": " + what; }

// Rows every sequence attends: one more than the furthest position.
int32_t longest(const MoeBatchedCall& c) {
    int32_t need = 1;
    // The + 1 overflows at INT_MAX, so positions must have passed the range check in refusal
    // first. Positions 3 and 7 give 8.
    for (int s = 0; s < c.n_seqs; ++s) need = std::max(need, c.positions[s] + 1);
    return need;
}

// Returns an empty string when the call is accepted, otherwise the first refusal found. The order
// matters: pointers and counts before any record is read, record sizes before other fields,
// positions before longest.
std::string refusal(const MoeBatchedCall& c) {
    if (c.n_layers < 1 || c.n_seqs < 1 || !c.layers || !c.hidden || !c.positions || !c.k_caches || !c.v_caches)
        return msg("invalid arguments.");
    // Every record is read with this layout.
    for (int l = 0; l < c.n_layers; ++l)
        if (c.layers[l].struct_size != kMoeLayerDescBytes) return msg("descriptor size mismatch.");
    if (c.n_vocab < 1 || !c.logits || !c.output.ptr || !c.output_norm) return msg("folded lm_head required.");
    // A negative row would be written before the cache.
    for (int s = 0; s < c.n_seqs; ++s)
        if (uint32_t(c.positions[s]) >= 2147483647u) return msg("invalid sequence position.");
    const int32_t need = longest(c);
    for (int l = 0; l < c.n_layers; ++l) {
        if (c.layers[l].kv_shared) return msg("KV-donor layers unsupported.");
        // The furthest sequence decides for the whole batch. A layer of 8 rows accepts position 7
        // (need 8) and refuses position 8 (need 9), even if the other sequences are short.
        if (c.layers[l].kv_rows < need) return msg("sequence exceeds cache window (wrap unsupported).");
    }
    // Each sequence's records as the single-token decode checks them.
    std::vector<MoeDesc> records(c.layers, c.layers + c.n_layers);
    for (int s = 0; s < c.n_seqs; ++s) {
        for (int l = 0; l < c.n_layers; ++l) {
            // The caches passed per sequence replace those in the copied record, so every cache
            // pointer is checked while the caller's records stay untouched.
            records[size_t(l)].k_cache = c.k_caches[size_t(l) * size_t(c.n_seqs) + size_t(s)];
            records[size_t(l)].v_cache = c.v_caches[size_t(l) * size_t(c.n_seqs) + size_t(s)];
            records[size_t(l)].swa_window = need;  // not read here
        }
        const std::string r = moe_records_refusal(records.data(), c.n_layers,
                                                  {kLabel, c.layers[0].n_embd, need - 1, 1, true, INT32_MAX});
        if (!r.empty()) return r;
    }
    vxg::ModelArgCheck check(kLabel);
    // Each global layer rotates with its own record's factors.
    for (int l = 0; l < c.n_layers; ++l) {
        const MoeDesc& d = c.layers[l];
        // Sliding layers and records without factors pass. With n_rot 16 there are 8 pairs, so 3
        // factors are refused, while 8 or more pass.
        if (!check.require(d.is_swa || !d.rope_freqs || d.n_rope_freqs <= 0 || d.n_rope_freqs >= d.n_rot / 2,
                           "layer " + std::to_string(l) + " has fewer frequency factors than rotary pairs."))
            return check.refusal();
    }
    check.weight("output", -1, c.output.weight(), c.layers[0].n_embd, c.n_vocab);
    return check.refusal();
}

std::vector<G4BatchedLayerPlan> moe_plan(const MoeBatchedCall& c, bool kept) {
    const int32_t need = longest(c);
    std::vector<G4BatchedLayerPlan> plan(size_t(c.n_layers));
    for (int l = 0; l < c.n_layers; ++l) {
        const MoeDesc& d = c.layers[l];
        G4BatchedLayerPlan& p = plan[size_t(l)];
        p.head_dim = d.head_dim;
        p.kv_heads = d.n_kv_heads;
        // The head count comes from layer 0 for every layer; only head_dim varies per layer.
        p.q_width = int64_t(d.head_dim) * c.layers[0].n_heads;
        p.kv_width = int64_t(d.head_dim) * d.n_kv_heads;
        // Each layer reads its own cache, which holds because refusal turned away records with
        // kv_shared set.
        p.source = l;
        p.ring = d.is_swa != 0;
        for (int s = 0; s < c.n_seqs; ++s) {
            G4SeqWindow w;
            w.capacity = d.kv_rows;
            // Nothing in these arguments depends on s, so all sequences of a layer get the same
            // window; only valid and row differ. At positions 10 and 700 need is 701, and valid is
            // 11 for the first sequence and 701 for the second.
            w.window = g4_batched_window(need, d.kv_rows, d.head_dim, kept);
            w.valid = std::min(c.positions[s] + 1, w.window);
            w.row = c.positions[s];
            p.seq.push_back(w);
        }
    }
    return plan;
}

G4BatchedFamily moe_family(const MoeBatchedCall& c, std::vector<MoeBlockTensors>& blocks) {
    // Sized once before the callbacks exist. They hold references to blocks and c, so both must
    // outlive the returned family, and blocks must not be resized meanwhile.
    blocks.assign(size_t(c.n_layers), MoeBlockTensors{});
    const int e = c.layers[0].n_embd;
    const float eps = c.layers[0].eps;
    G4BatchedFamily fam;
    // Node budget growing with layers and sequences: 2 layers and 2 sequences give (96 + 384) * 2
    // + 2048 = 3008.
    fam.nodes = (48 * size_t(c.n_seqs) + 384) * size_t(c.n_layers) + 2048;
    fam.create = [&c, &blocks, e](ggml_context* ctx) {
        for (int l = 0; l < c.n_layers; ++l) create_moe_block(ctx, c.layers[l], e, true, true, blocks[size_t(l)]);
    };
    fam.ffn = [&c, &blocks, e, eps](ggml_context* ctx, int l, ggml_tensor* x, ggml_tensor*) {
        const MoeBlockCall call{&c.layers[l], e,     eps,     l,       false, false, false, false,
                                nullptr,      nullptr, nullptr, nullptr};
        return moe_ffn_block(ctx, blocks[size_t(l)], x, call);
    };
    fam.bind = [&c, &blocks, e](vxg::HostBindContext& bc) {
        const MoeBind bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
            vxg::bind_host_tensor(bc, t, host, bytes, true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        };
        for (int l = 0; l < c.n_layers; ++l) bind_moe_block(bind, c.layers[l], e, true, blocks[size_t(l)]);
    };
    return fam;
}

int decode(const MoeBatchedCall& c) {
    if (!vxg::ensure_backend()) return 0;
    const std::string r = refusal(c);
    if (!r.empty()) return vxg::fail(r);

    const MoeModelView view(c.layers, c.n_layers,
                            {nullptr, c.layers[0].n_embd, 0, c.logits, c.final_softcap, c.n_vocab, c.output,
                             c.output_norm});
    const size_t L = size_t(c.n_layers), S = size_t(c.n_seqs);
    std::vector<int> rows(L * S);
    std::vector<const float*> freqs(L);
    std::vector<int> n_freqs(L);
    for (size_t l = 0; l < L; ++l) {
        const MoeDesc& d = c.layers[l];
        // Repeats the layer's row count for each sequence, in the same layer-major order as the
        // cache pointers.
        std::fill(rows.begin() + long(l * S), rows.begin() + long((l + 1) * S), d.kv_rows);
        freqs[l] = d.n_rope_freqs > 0 ? d.rope_freqs : nullptr;
        n_freqs[l] = d.n_rope_freqs;
    }
    G4BatchedArgs a;
    a.m = view.args();
    a.n_seqs = c.n_seqs;
    a.hidden = c.hidden;
    a.positions = c.positions;
    a.k_caches = c.k_caches;
    a.v_caches = c.v_caches;
    a.kv_rows = rows.data();
    a.layer_freqs = freqs.data();
    a.layer_n_freqs = n_freqs.data();

    // Read after ensure_backend, and the same value goes to both the plan and the run, since the
    // window size depends on it.
    const bool kept = vxg::g_backend_type.load() == vxg::kBackendCuda;
    // The first S entries are layer 0's key caches, one per sequence in batch order.
    const std::vector<const void*> key_list(c.k_caches, c.k_caches + S);
    std::vector<MoeBlockTensors> blocks;
    return run_g4_batched(a, moe_plan(c, kept), kept, key_list, g_g4_moe_batched_pool, kMessages,
                          moe_family(c, blocks));
}

}  // namespace

}  // namespace vxg_gemma4

extern "C" int VXGgml_Gemma4MoEModelDecodeBatched(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, int n_seqs,
                                                  const float* hidden, void* const* k_caches, void* const* v_caches,
                                                  const int* positions, float* logits, float final_softcap,
                                                  int n_vocab, const void* output, int output_type,
                                                  int64_t output_ne0, int64_t output_ne1, int64_t output_bytes,
                                                  const float* output_norm) {
    // A negative byte count ends in the refusal of the output weight rather than passing as a huge
    // size.
    const vxg::ModelMatrix head{output, output_type, output_ne0, output_ne1, vxg::signed_bytes(output_bytes)};
    const vxg_gemma4::MoeBatchedCall c{layers,    n_layers, n_seqs,        hidden,  k_caches, v_caches,
                                       positions, logits,   final_softcap, n_vocab, head,     output_norm};
    // The 0 given here matches what decode returns when no backend is available.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 MoE batched decode."}, 0,
        [&] { return vxg_gemma4::decode(c); });
}

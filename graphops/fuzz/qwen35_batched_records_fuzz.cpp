// The Qwen 3.5 batched decode: a valid step of a tiny model for one to three sequences
// sharing one key/value cache, bent a field at a time together with the counts, rows and
// positions the call passes beside the records. Every buffer is as large as the bent
// counts say: the caches kv_rows rows, the states n_seqs slices, the lists n_seqs entries.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/qwen35_record_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/qwen35.h"
#include "testing/qwen35_model.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;

// A copy of a valid list of had items bent item by item, in a block of now items.
template <class T>
const T* list(Bender& b, const std::vector<T>& valid, int64_t now) {
    const T* bent = b.array(valid.data(), valid.size());
    return b.resized(bent, int64_t(valid.size()), count(now));
}

void run(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Qwen35Model& m = vxg_fuzz::qwen35_model();
    const vxg_test::Qwen35Geometry had = m.geometry();
    vxg_test::Qwen35Geometry g = had;
    vxg_fuzz::bend_qwen35_geometry(b, g, false);

    // A valid step: each sequence at its own position, its rows distinct cache rows (the
    // last its destination), its window a little longer than its history.
    const int S = in.ConsumeIntegralInRange<int>(1, 3), n_window_had = in.ConsumeIntegralInRange<int>(1, 12);
    std::vector<int32_t> positions, window_rows, window_lens;
    std::vector<int64_t> dest;
    int next_row = 0;
    for (int s = 0; s < S; ++s) {
        const int len = in.ConsumeIntegralInRange<int>(1, n_window_had);
        positions.push_back(len - 1);
        for (int i = 0; i < n_window_had; ++i) window_rows.push_back((next_row + std::min(i, len - 1)) % had.kv_rows);
        dest.push_back((next_row + len - 1) % had.kv_rows);
        window_lens.push_back(len);
        next_row += len;
    }
    const int n_seqs = b.value(S), n_tokens = b.value(S), n_window = b.value(n_window_had);
    const int64_t seqs = count(n_seqs);
    // The library walks every window row the call names before anything else: lists past
    // a few million entries are read in full, as the caller's contract says they hold.
    vxg_fuzz::skip_if(vxg_fuzz::product(n_seqs, n_window) > (int64_t(1) << 24));

    std::vector<VXGgmlQwen35LayerDesc> layers = m.records();
    for (VXGgmlQwen35LayerDesc& r : layers) vxg_fuzz::bend_qwen35_layer(b, r, had, g, seqs);
    const int n_layers = std::min(b.value(int(layers.size())), int(layers.size()));
    const int kv_type = b.value(0);

    float* hidden = b.pointer(b.floats(g.n_embd, n_seqs));
    const int32_t* pos = list(b, positions, n_tokens);
    const int64_t* rows = list(b, dest, n_tokens);
    const int32_t* window = list(b, window_rows, vxg_fuzz::product(n_seqs, n_window));
    const int32_t* lens = list(b, window_lens, n_seqs);
    vxg_fuzz::tell("Qwen35ModelDecodeBatched",
                   VXGgml_Qwen35ModelDecodeBatched(
                       layers.data(), n_layers, hidden, g.n_embd, n_tokens, n_seqs, pos, rows, window, lens, n_window,
                       g.kv_rows, g.n_heads, g.n_kv_heads, g.head_dim, g.n_rot, g.rope_mode, kv_type, g.d_conv,
                       g.head_k_dim, g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale,
                       g.n_expert, g.n_expert_used, g.n_ff_exp, b.value(0), g.norm_topk, g.expert_weights_scale));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(data, size, run, [] { VXGgml_Qwen35ResetDecodeCache(); });
}

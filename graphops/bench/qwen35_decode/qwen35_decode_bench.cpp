// Decode time of VXGgml_Qwen35ModelDecode over a random hybrid model (three delta-net
// layers and one attention layer, mixture-of-experts feed-forward blocks with a shared
// expert, Q8_0 matrices), interleaved token by token with the same model as one ggml
// graph built once over a masked window of the whole cache, whose only per-token work is
// its inputs. Also the weight bytes each token reads (the selected experts only) against
// the machine's read bandwidth, the floor of any single-token decode.
// Usage: graphops_bench_qwen35_decode [backend type: 2 CPU (default), 1 Metal] [tokens]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/bench_data.h"
#include "bench/support/decode_run.h"
#include "bench/support/paired_timing.h"
#include "bench/support/qwen35_bench_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops.h"
#include "runners/qwen35/qwen35_decode_graph.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"

namespace {

using vxg_bench::Qwen35BenchModel;
using vxg_q35::Q35DecodeArgs;

constexpr int kEmbd = Qwen35BenchModel::kEmbd, kRows = Qwen35BenchModel::kRows;
constexpr int kExperts = Qwen35BenchModel::kExperts, kVocab = Qwen35BenchModel::kVocab;

std::mt19937 g_rng(1);

int library_decode(const Q35DecodeArgs& a) {
    return VXGgml_Qwen35ModelDecode(
        a.layers, a.n_layers, 0, a.hidden, a.n_embd, a.position, 0, a.n_heads, a.n_kv_heads, a.head_dim, a.kv_rows,
        a.n_rot, a.rope_mode, a.kv_type, a.d_conv, a.head_k_dim, a.head_v_dim, a.n_k_heads, a.n_v_heads, a.eps,
        a.freq_base, a.freq_scale, a.n_expert, a.n_expert_used, a.n_ff_exp, 0, a.norm_topk, a.expert_weights_scale,
        a.logits, a.n_vocab, a.lm_head, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes, a.output_norm,
        0, nullptr);
}

// The same model as one graph over the whole cache (rows past the token masked), built
// and bound once; a token sets the hidden vector, the position, the row and the mask.
class BareDecode {
public:
    BareDecode(const Qwen35BenchModel& m, std::vector<VXGgmlQwen35LayerDesc> records)
        : records_(std::move(records)) {
        std::vector<float> h(kEmbd), logits(kVocab);
        const Q35DecodeArgs a = m.decode_args(records_, h.data(), logits.data(), 0);
        vxg_q35::Q35BuildMode mode;
        mode.backend_type = vxg::kBackendCuda;  // rows written at an index input: one graph for every position
        mode.kept = true;
        mode.window = kRows;
        mode.n_local_experts = kExperts;
        ctx_ = ggml_init({size_t(32) << 20, nullptr, true});
        ok_ = build_q35_decode_graph(ctx_, a, mode, g_) == 1;
        if (!ok_) return;
        vxg::CachePinScope scope;
        vxg::HostBindContext bc;
        vxg_q35::bind_q35_decode_graph(bc, a, g_, false);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, vxg::active_backend());
        ok_ = buffer_ && vxg::perform_host_uploads(bc);
        owned_ = std::move(bc.buffers);
        pins_ = scope.take();
    }
    ~BareDecode() {
        if (buffer_) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        owned_.clear();
        pins_.release();
    }
    bool ok() const { return ok_; }

    bool step(std::vector<float>& hidden, std::vector<float>& logits, int position) {
        const int32_t pos = position;
        const int64_t row = position;
        vxg::fill_flash_attn_mask(mask_, kRows, position + 1);
        ggml_backend_tensor_set(g_.x, hidden.data(), 0, ggml_nbytes(g_.x));
        ggml_backend_tensor_set(g_.pos, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g_.row, &row, 0, sizeof row);
        ggml_backend_tensor_set(g_.mask, mask_.data(), 0, mask_.size() * sizeof(uint16_t));
        if (ggml_backend_graph_compute(vxg::active_backend(), g_.graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(g_.out, logits.data(), 0, ggml_nbytes(g_.out));
        return true;
    }

private:
    std::vector<VXGgmlQwen35LayerDesc> records_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    vxg_q35::Q35DecodeGraph g_;
    std::vector<vxg::BufferHandle> owned_;
    vxg::CachePins pins_;
    std::vector<uint16_t> mask_;
    bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    vxg_bench::DecodeRun run;
    if (!vxg_bench::start_decode_run(argc, argv, 32, kRows / 2 - 2, run)) return 1;
    Qwen35BenchModel m(g_rng);
    const std::vector<VXGgmlQwen35LayerDesc> lib_records = m.sequence();
    BareDecode bare(m, m.sequence());
    if (!bare.ok()) {
        std::fprintf(stderr, "bare graph failed: %s\n", VXGgml_GetLastError());
        return 1;
    }
    const std::vector<float> x = vxg_bench::random_floats(g_rng, kEmbd, 0.0f, 1.0f);
    std::vector<float> h(kEmbd), logits(kVocab);
    const vxg_bench::PairedTiming t = vxg_bench::time_decode_positions(
        run.count, x, h,
        [&](int p) { return library_decode(m.decode_args(lib_records, h.data(), logits.data(), p)) == 1; },
        [&](int p) { return bare.step(h, logits, p); });
    VXGgml_Qwen35ResetDecodeCache();
    if (!vxg_bench::decode_timed(t)) return 1;
    vxg_bench::print_row("Qwen 3.5 model decode (per token)", run.backend_type, t,
                         vxg_bench::bandwidth_note(m.bytes_per_token(), t));
    return 0;
}

// Model layer records through the GPT-OSS model decode: geometry, types and byte counts
// drawn near a valid layer and then bent one field at a time. The memory behind every
// pointer is the fuzzer's own and exactly as large as the record's own fields say (byte
// counts for weights, the declared geometry for norms and caches), so whatever the
// library reads or writes past that is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"

using vxg_fuzz::bend;
using vxg_fuzz::Memory;
using vxg_fuzz::weight_bytes;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Memory mem;
    const int hidden = 32 * in.ConsumeIntegralInRange<int>(1, 2);
    const int n_layers = in.ConsumeIntegralInRange<int>(1, 2);
    const int kv_type = in.PickValueInArray({0, 1});
    std::vector<VXGgmlGptOssLayerDesc> layers(static_cast<size_t>(n_layers));
    for (VXGgmlGptOssLayerDesc& l : layers) {
        std::memset(&l, 0, sizeof(l));
        l.size = bend<int32_t>(in, 504);
        l.hidden = hidden;
        l.head_dim = bend<int32_t>(in, in.PickValueInArray({8, 16}));
        l.n_kv_heads = bend<int32_t>(in, in.ConsumeIntegralInRange<int32_t>(1, 2));
        l.n_heads = bend<int32_t>(in, int32_t(int64_t(l.n_kv_heads) * in.ConsumeIntegralInRange<int32_t>(1, 2)));
        l.cache_rows = bend<int32_t>(in, in.ConsumeIntegralInRange<int32_t>(1, 12));
        l.sliding = in.ConsumeIntegralInRange<int32_t>(0, 1);
        l.window = bend<int32_t>(in, in.ConsumeIntegralInRange<int32_t>(1, 8));
        l.rope_dims = bend<int32_t>(in, l.head_dim);
        l.rope_ctx_orig = bend<int32_t>(in, 4096);
        l.kv_type = bend<int32_t>(in, kv_type);
        l.n_experts = bend<int32_t>(in, in.ConsumeIntegralInRange<int32_t>(1, 4));
        l.n_experts_used = bend<int32_t>(in, in.ConsumeIntegralInRange<int32_t>(1, 2));
        l.separate_qkv = in.ConsumeIntegralInRange<int32_t>(0, 1);
        l.host_moe = in.ConsumeIntegralInRange<int32_t>(0, 3) == 0;
        l.rms_eps = bend<float>(in, 1e-5f);
        l.rope_freq_base = bend<float>(in, 10000.0f);
        l.rope_freq_scale = bend<float>(in, 1.0f);
        l.swiglu_alpha = bend<float>(in, 1.702f);
        l.swiglu_limit = bend<float>(in, 7.0f);

        // The honest sizes from the (maybe bent) fields, kept small enough to add.
        auto small = [](int64_t v) { return v < -(1 << 20) ? -(1 << 20) : v > (1 << 20) ? (1 << 20) : v; };
        const int64_t q = small(l.n_heads) * small(l.head_dim), kv = small(l.n_kv_heads) * small(l.head_dim);
        const int width = 32;
        auto weight = [&](int32_t& type, int64_t& ne0, int64_t& ne1, int64_t& bytes, int64_t want0, int64_t want1,
                          int64_t count) -> const void* {
            type = bend<int32_t>(in, in.PickValueInArray({0, 1, 8}));
            ne0 = bend<int64_t>(in, want0);
            ne1 = bend<int64_t>(in, want1);
            const int64_t honest = vxg_fuzz::product(weight_bytes(type, ne0, ne1), count);
            bytes = bend<int64_t>(in, honest);
            // The memory is what the record says it is, or what its tensor needs of a larger
            // count (no tensor at all: what the record says).
            return honest > 0 ? mem.weight(nullptr, honest, bytes, honest) : mem.weight(nullptr, bytes, bytes, -1);
        };
        l.wq = weight(l.wq_type, l.wq_ne0, l.wq_ne1, l.wq_bytes, hidden, l.separate_qkv ? q : q + 2 * kv, 1);
        if (l.separate_qkv) {
            l.wk = weight(l.wk_type, l.wk_ne0, l.wk_ne1, l.wk_bytes, hidden, kv, 1);
            l.wv = weight(l.wv_type, l.wv_ne0, l.wv_ne1, l.wv_bytes, hidden, kv, 1);
        }
        l.wo = weight(l.wo_type, l.wo_ne0, l.wo_ne1, l.wo_bytes, q, hidden, 1);
        const int64_t experts = l.n_experts > 0 && l.n_experts <= 8 ? l.n_experts : 1;
        l.gate_exps = weight(l.gate_type, l.gate_ne0, l.gate_ne1, l.gate_bytes, hidden, width, experts);
        l.up_exps = weight(l.up_type, l.up_ne0, l.up_ne1, l.up_bytes, hidden, width, experts);
        l.down_exps = weight(l.down_type, l.down_ne0, l.down_ne1, l.down_bytes, width, hidden, experts);
        l.attn_norm = mem.floats(hidden);
        l.ffn_norm = mem.floats(hidden);
        l.router = mem.floats(int64_t(hidden) * experts);
        if (in.ConsumeBool()) l.router_bias = mem.floats(experts);
        if (in.ConsumeBool()) l.sinks = mem.floats(l.n_heads);
        if (in.ConsumeBool()) {
            l.bq = mem.floats(l.separate_qkv ? q : q + 2 * kv);
            l.bo = mem.floats(hidden);
        }
        // Caches of the declared geometry.
        const int64_t cache = vxg_fuzz::kv_bytes(l.cache_rows, l.n_kv_heads, l.head_dim, l.kv_type);
        l.k_cache = mem.block(cache);
        l.v_cache = mem.block(cache);
    }
    // Heads past a tiny model's with weights to match are a model the library computes, at
    // a cost past what a fuzzing input affords.
    for (const VXGgmlGptOssLayerDesc& l : layers) {
        const int64_t head = vxg_fuzz::product(l.head_dim, 4);
        if (vxg_fuzz::computed_past_tiny(l.n_heads, head) || vxg_fuzz::computed_past_tiny(l.n_kv_heads, head)) return 0;
    }
    std::vector<float> h(static_cast<size_t>(hidden), 0.25f);
    const int vocab = in.ConsumeIntegralInRange<int>(0, 16);
    const int head_type = in.PickValueInArray({0, 1, 8});
    const int64_t head_bytes = weight_bytes(head_type, hidden, vocab);
    const void* head = mem.block(head_bytes);
    std::vector<float> logits(size_t(vocab > 0 ? vocab : 1));
    const int position = in.ConsumeIntegralInRange<int>(-1, 14);
    (void)VXGgml_GptOssModelDecode(layers.data(), n_layers, h.data(), hidden, position, vocab > 0 ? logits.data() : nullptr,
                                   vocab, head, head_type, hidden, vocab, head_bytes, mem.floats(hidden));
    (void)VXGgml_GetLastError();
    // The caches and weights are freed now: as a caller must, drop what is keyed by them.
    VXGgml_GptOssInvalidateKvCache(nullptr, nullptr);
    VXGgml_ClearHostBufferCache();
    return 0;
}

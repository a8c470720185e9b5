#include "testing/q4e_arena_kit.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace vxg_test {

Q4eDims q4e_arena_dims() { return q4e_flash_dims(); }

const std::vector<uint8_t>& q4e_arena_kinds() {
    static const std::vector<uint8_t> kinds = {1, 0};
    return kinds;
}

Q4eArenaSeq::Q4eArenaSeq(uint32_t seed, const Q4eDims& d) : m(seed, d), kit(m, q4e_arena_kinds()) {}

int Q4eArenaSeq::prefill(int T, uint32_t seed) {
    std::vector<float> h = q4e_hidden(seed, T, m.d);
    Q4eSpanKit::Call call;
    call.slot = 5;
    call.padded = std::min<int>((pos + T + 255) / 256 * 256, m.d.R);
    const int ok = kit.run(h, T, pos, nullptr, call);
    if (ok == 1) pos += T;
    return ok;
}

std::vector<float> Q4eArenaSeq::span_step(const std::vector<float>& table, int token) {
    const Q4eDims& d = m.d;
    std::vector<float> h;
    for (int s = 0; s < d.n; ++s) h.insert(h.end(), table.begin() + long(token) * d.H, table.begin() + long(token + 1) * d.H);
    Q4eSpanKit::Call call;
    call.slot = 6;
    call.head = true;
    call.padded = std::min<int>((pos + 1 + 255) / 256 * 256, d.R);
    std::vector<float> logits;
    if (kit.run(h, 1, pos, &logits, call) != 1) return {};
    ++pos;
    return logits;
}

std::vector<float> q4e_embedding_table(const Q4eDims& d, uint32_t seed) {
    std::vector<float> t(size_t(d.vocab) * d.H);
    for (size_t i = 0; i < t.size(); ++i) t[i] = 0.5f * std::sin(0.37f * float(i) + 0.11f * float(seed));
    return t;
}

int Q4eArenaCall::run() {
    const int N = int(seqs.size());
    Q4eArenaSeq& w = *seqs.front();
    const Q4eDims& d = w.m.d;
    std::vector<void*> keys, values, convs, deltas;
    std::vector<const void*> attn_records, gdn_records;
    std::vector<int32_t> pos = positions, rope, rows;
    if (pos.empty())
        for (Q4eArenaSeq* s : seqs) pos.push_back(s->pos);
    for (Q4eArenaSeq* s : seqs) {
        keys.push_back(s->m.key_cache);
        values.push_back(s->m.value_cache);
        convs.push_back(s->m.conv_state.data());
        deltas.push_back(s->m.delta_state.data());
        attn_records.push_back(s->kit.attn.data());
        gdn_records.push_back(s->kit.gdn.data());
        rows.push_back(d.R);
    }
    rope = pos;
    const VXGgmlQwen4ExpHeadArgs* h = head ? head : &w.m.head;
    logits.assign(size_t(N) * size_t(h->vocabulary), -1.0f);
    out.assign(size_t(N), -1);
    const int64_t width = embedding_width < 0 ? d.H : embedding_width;
    const uint64_t bytes = embedding_bytes ? embedding_bytes : table->size() * 4;
    return VXGgml_Qwen4ExpArenaDecodeBatched(
        w.kit.ffn.data(), w.kit.gdn.data(), w.kit.attn.data(), h, nullptr, q4e_arena_kinds().data(),
        int(q4e_arena_kinds().size()), -1, N, tokens.data(), pos.data(), rope.data(), rows.data(), keys.data(),
        values.data(), convs.data(), deltas.data(), nullptr, attn_records.data(), gdn_records.data(), nullptr,
        nullptr, nullptr, nullptr, d.H, d.n, d.M, D < 0 ? d.D : D, d.Hq, d.Hkv, d.rot, d.Dk, d.Dv, d.Hk, d.Hv, d.C,
        d.E, d.K, d.F, d.S, 1, table->data(), GGML_TYPE_F32, width, d.vocab, bytes, nullptr, nullptr,
        logits.data(), want_tokens ? out.data() : nullptr, want_logits, device, d.rope_base, d.rope_scale,
        d.attn_scale, d.eps);
}

}  // namespace vxg_test

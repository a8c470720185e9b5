// Damaged sentence-encoder files through the load on the CPU and, when one loads, one
// encode: a file the loader accepts must encode, never end in a ggml assertion, an
// overrun or a leak. The last byte (integers come from the end) picks bert or nomic-bert,
// separate or fused attention, the matrix type and the pooling; the rest bends the kit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "fuzz/gguf_mutation.h"
#include "glm/embedding/encoder.h"
#include "testing/bert_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t pick = in.ConsumeIntegral<uint8_t>();
    vxg_test::BertKitConfig c;
    c.nomic = (pick & 1) != 0;
    c.fused_qkv = (pick & 2) != 0;
    c.matrix_type = (pick & 4) != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
    c.pooling = 1 + (pick >> 3) % 3;
    // Drawing the weights is most of a run's time; each kind is drawn once and copied.
    static std::map<uint8_t, vxg_test::GgufKit> kits;
    const uint8_t kind = uint8_t(pick & 7) | uint8_t(c.pooling << 3);
    auto it = kits.find(kind);
    if (it == kits.end()) it = kits.emplace(kind, vxg_test::make_bert_kit(c)).first;
    vxg_test::GgufKit kit = it->second;
    vxg_fuzz::mutate_kit(in, kit);
    const std::string* path = vxg_fuzz::write_mutated("embedding_model_fuzz", in, kit);
    if (path == nullptr) return 0;
    try {
        auto e = vxg_embeddings::load(path->c_str(), "cpu", 0, 1);
        // Two sequences of unequal lengths: the ragged form, one attention per sequence.
        const int32_t lengths[2] = {2, 1};
        const int32_t tokens[3] = {1 % e->n_vocab, 2 % e->n_vocab, 3 % e->n_vocab};
        const int n = e->n_ctx >= 2 ? 2 : 1;
        const int32_t single[1] = {1};
        std::vector<float> out(size_t(2) * size_t(e->n_embd));
        e->encode(tokens, n == 2 ? lengths : single, n, out.data(), int(out.size()));
    } catch (const std::runtime_error&) {
    }
    return 0;
}

#include "testing/bert_encoder_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "testing/test_backend.h"

namespace vxg_test {

const char* bert_load_backend() { return backend_type() == 1 ? "metal" : "cpu"; }

Sequences bert_sequences(const std::vector<int>& lengths, int vocab, int salt) {
    Sequences s;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<int32_t> ids(static_cast<size_t>(lengths[i]));
        for (int j = 0; j < lengths[i]; ++j) ids[j] = int32_t((7 * j + 5 * int(i) + 3 * salt + 1) % vocab);
        s.push_back(ids);
    }
    return s;
}

BertKitConfig bert_config(bool nomic, ggml_type matrix_type, int pooling, bool fused_qkv) {
    BertKitConfig c;
    c.nomic = nomic;
    c.matrix_type = matrix_type;
    c.pooling = pooling;
    c.fused_qkv = fused_qkv;
    c.n_ctx = 40;
    return c;
}

// Against the double reference, on unit vectors after two layers: F32 matrices round to
// F32 over sums of at most 64 (4e-6 relative) and GELU reads an F16 table (2^-11 of an
// activation), 1e-3 with margin; Q4_0 matrices round each weight to 1/16 of its block's
// range and the activations to Q8_0, 2e-2; GPUs keep K and V in F16 (2^-11 per element,
// summed in F16 over up to 40 rows), 2e-3 more.
double bert_tolerance(const BertKitConfig& c, bool gpu) {
    double t = c.matrix_type == GGML_TYPE_Q4_0 ? 2e-2 : 1e-3;
    if (gpu) t += 2e-3;
    return t;
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

BertModel::BertModel(const BertKitConfig& c, const char* backend, int device) : config(c), kit(make_bert_kit(c)) {
    load(backend, device);
}

BertModel::BertModel(const BertKitConfig& c, GgufKit k, const char* backend, int device)
    : config(c), kit(std::move(k)) {
    load(backend, device);
}

void BertModel::load(const char* backend, int device) {
    const std::string path = dir.file("encoder.gguf");
    if (!kit.write(path)) throw std::runtime_error("cannot write kit");
    encoder = vxg_embeddings::load(path.c_str(), backend, device, 2);
}

void BertModel::run(const Sequences& seqs, std::vector<float>& out) {
    std::vector<int32_t> tokens, lengths;
    for (const auto& s : seqs) {
        tokens.insert(tokens.end(), s.begin(), s.end());
        lengths.push_back(int32_t(s.size()));
    }
    out.assign(seqs.size() * size_t(encoder->n_embd), NAN);  // a vector left unwritten matches nothing
    encoder->encode(tokens.data(), lengths.data(), int(lengths.size()), out.data(), int(out.size()));
}

std::vector<float> BertModel::encode(const Sequences& seqs) {
    std::vector<float> out;
    run(seqs, out);
    return out;
}

std::string BertModel::failure(const Sequences& seqs, std::vector<float>& out) {
    try {
        run(seqs, out);
        return "encoded";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

}  // namespace vxg_test

/*
 * Turns a GGUF file into an encoder with its weights in backend storage. Hyperparameters come
 * first because the later steps size and check tensors by them; the backend follows because the
 * accepted weight types depend on it. Tensors are then entered as descriptions without data, which
 * lets shape, type and file extent be checked before any weight storage is taken. Placement,
 * allocation and reading come last. A failing step throws, and the local owners release whatever
 * was opened.
 */
#include <cmath>

#include "ggml-alloc.h"
#include "glm/embedding/load_steps.h"
#include "runtime/core/gguf_file.h"

namespace vxg_embeddings {
namespace {

// The GGUF reader and its metadata-only context, freed when the load ends either way.
struct gguf_file {
    gguf_context* gguf = nullptr;
    ggml_context* meta = nullptr;
    ~gguf_file() {
        if (gguf) gguf_free(gguf);
        if (meta) ggml_free(meta);
    }
};

void read_hyperparameters(encoder& e, gguf_file& f) {
    const int64_t arch = gguf_find_key(f.gguf, "general.architecture");
    require(arch >= 0 && gguf_get_kv_type(f.gguf, arch) == GGUF_TYPE_STRING, "missing architecture key");
    const std::string name = gguf_get_val_str(f.gguf, arch);
    require(name == "bert" || name == "nomic-bert", "supported encoder architecture is bert or nomic-bert");
    e.nomic = name == "nomic-bert";
    // The architecture name is also the key prefix, so a bert file is read from bert.block_count
    // and so on.
    const std::string p = name + ".";

    e.n_embd = integer(f.gguf, p + "embedding_length");
    e.n_head = integer(f.gguf, p + "attention.head_count");
    e.n_layer = integer(f.gguf, p + "block_count");
    e.n_ff = integer(f.gguf, p + "feed_forward_length");
    e.n_ctx = integer(f.gguf, p + "context_length");
    e.pooling = integer(f.gguf, p + "pooling_type");

    const std::string eps_key = p + "attention.layer_norm_epsilon";
    const int64_t eps = gguf_find_key(f.gguf, eps_key.c_str());
    // The key is optional; without it the struct's default epsilon stays, and the range check
    // below covers both cases.
    if (eps >= 0) {
        require(gguf_get_kv_type(f.gguf, eps) == GGUF_TYPE_FLOAT32, "invalid metadata " + eps_key);
        e.eps = gguf_get_val_f32(f.gguf, eps);
    }

    // Without rows there is no token to look up.
    ggml_tensor* tokens = ggml_get_tensor(f.meta, "token_embd.weight");
    // The vocabulary size is taken from the table's row count, and the upper bound lets it fit the
    // int32_t cast.
    require(tokens != nullptr && tokens->ne[1] >= 1 && tokens->ne[1] < (int64_t(1) << 31),
            "missing or invalid token embeddings");
    e.n_vocab = static_cast<int32_t>(tokens->ne[1]);

    // nomic-bert rotates whole pairs of each head's dimensions.
    const bool ok = e.n_embd >= 1 && e.n_embd <= 16384 && e.n_head >= 1 && e.n_embd % e.n_head == 0 &&
                    e.n_layer >= 1 && e.n_layer <= 128 && e.n_ff >= 1 && e.n_ff <= 65536 && e.n_ctx >= 1 &&
                    e.n_ctx <= 65536 && std::isfinite(e.eps) && e.eps > 0.0f && e.pooling >= 1 && e.pooling <= 3 &&
                    (!e.nomic || e.n_embd / e.n_head % 2 == 0);
    // The chain tests n_head >= 1 before either remainder is taken, so zero heads are refused
    // instead of divided by. For nomic-bert, 768 over 12 heads gives 64, an even width that
    // passes.
    require(ok, "invalid encoder metadata or pooling type");
}

// Sources of a fused tensor are left out because their bytes are loaded through the fused one, and
// names that fuse_attention has already entered keep their entry.
void catalogue(encoder& e, gguf_file& f, const source_lists& fused) {
    std::set<std::string> sources;
    for (const auto& [name, list] : fused) sources.insert(list.begin(), list.end());
    for (int64_t i = 0; i < gguf_get_n_tensors(f.gguf); ++i) {
        const std::string name = gguf_get_tensor_name(f.gguf, i);
        // Classifier heads are never part of the encoder.
        if (name.rfind("cls", 0) == 0 || sources.count(name) || e.tensors.count(name)) continue;
        // ggml_dup_tensor copies type and shape but not the name, which is therefore set again.
        ggml_tensor* t = ggml_dup_tensor(e.ctx, ggml_get_tensor(f.meta, name.c_str()));
        ggml_set_name(t, name.c_str());
        e.tensors.emplace(name, t);
    }
}

}  // namespace

std::unique_ptr<encoder> load(const char* path, const char* backend, int device, int threads) {
    require(path != nullptr && device >= 0, "invalid path or device");
    gguf_file f;
    gguf_init_params params = {true, &f.meta};
    f.gguf = vxg::gguf_init_checked(path, params);
    require(f.gguf != nullptr, "cannot read model GGUF");

    auto e = std::make_unique<encoder>();
    read_hyperparameters(*e, f);
    choose_backend(*e, backend, device, threads);

    const size_t n_tensors = static_cast<size_t>(gguf_get_n_tensors(f.gguf));
    // One header per tensor in the file is enough, since a fused tensor takes the place of its
    // sources.
    ggml_init_params weights = {(n_tensors + 1) * ggml_tensor_overhead() + 4096, nullptr, true};
    e->ctx = ggml_init(weights);
    require(e->ctx != nullptr, "cannot allocate weight metadata");

    const source_lists fused = fuse_attention(*e, f.meta);
    catalogue(*e, f, fused);
    e->validate();

    // ggml's reader does not compare the data a header declares with the file's size.
    check_extents(*e, path, f.gguf, fused);

    std::set<std::string> placed;
    // This must precede the general allocation: ggml_backend_alloc_ctx_tensors passes over tensors
    // that already have storage, so the repacked weights keep their own buffers.
    if (ggml_backend_is_cpu(e->backend)) placed = place_cpu_layouts(*e);

    e->buffer = ggml_backend_alloc_ctx_tensors(e->ctx, e->backend);
    require(e->buffer != nullptr, "cannot allocate model weights");
    ggml_backend_buffer_set_usage(e->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    read_weights(*e, path, f.gguf, fused, placed);
    return e;
}

}  // namespace vxg_embeddings

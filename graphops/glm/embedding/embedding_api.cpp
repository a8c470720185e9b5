/*
 * Wraps the encoder in C functions around an opaque handle: load releases ownership to the caller,
 * encode borrows the handle, and free deletes it.
 */
#include "graphops/embeddings.h"

#include "glm/embedding/encoder.h"
#include "runtime/core/entry.h"

namespace {
constexpr vxg::EntryName kLoad{vxg::UnknownErrorForm::kSentence, "Embedding encoder: unknown error"};
constexpr vxg::EntryName kEncode = kLoad;
}

// On success the last error stays as it was: the front-end may still read an earlier one.
extern "C" void* VXGgml_EmbeddingLoad(const char* path, const char* backend, int device, int threads) {
    return vxg::guarded_entry(kLoad, static_cast<void*>(nullptr), [&]() -> void* {
        return vxg_embeddings::load(path, backend, device, threads).release();
    });
}

// Deleting a null handle does nothing, so the caller may free the result of a refused load.
extern "C" void VXGgml_EmbeddingFree(void* encoder) {
    delete static_cast<vxg_embeddings::encoder*>(encoder);
}

extern "C" int VXGgml_EmbeddingEncode(void* encoder, const int32_t* tokens, const int32_t* lengths, int n_seqs,
                                      float* out, int out_len) {
    // Returns 0 on success and -1 when the guarded body throws.
    return vxg::guarded_entry(kEncode, -1, [&] {
        vxg_embeddings::require(encoder != nullptr, "null encoder");
        static_cast<vxg_embeddings::encoder*>(encoder)->encode(tokens, lengths, n_seqs, out, out_len);
        return 0;
    });
}

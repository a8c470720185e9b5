// Damaged GLM checkpoints through the whole load on the CPU and, when one loads, a
// forward of two tokens: a file the loader accepts must compute, never end in a ggml
// assertion, an overrun or a leak. The last byte (integers come from the end) picks
// glm-dsa or glm5next and one or two tensor-parallel ranks; the rest bends a valid kit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/gguf_mutation.h"
#include "graphops/glm.h"
#include "testing/glm_kit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One host worker: a pool per load of every hardware thread would dominate each run.
    setenv("VX_CPU_MOE_THREADS", "1", 1);
    setenv("VX_GLM_LOAD_THREADS", "1", 1);
    setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
    for (const char* v : {"VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_GRAPH_CACHE", "VX_GLM_NODES_PER_LAYER"}) {
        unsetenv(v);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t pick = in.ConsumeIntegral<uint8_t>();
    const bool g5n = (pick & 1) != 0;
    const int tp = (pick & 2) != 0 ? 2 : 0;
    // Drawing the weights is most of a run's time; each kit is drawn once and copied.
    static const vxg_test::GlmKit dsa(vxg_test::glm_dsa_graph_spec());
    static const vxg_test::GlmKit next(vxg_test::glm5next_graph_spec());
    vxg_test::GlmKit kit = g5n ? next : dsa;
    vxg_fuzz::mutate_kit(in, kit.gguf());
    const std::string* path = vxg_fuzz::write_mutated("glm_model_fuzz", in, kit.gguf());
    if (path == nullptr) return 0;
    // Every pass count computes, but billions of them do not end within a run.
    if (!vxg_fuzz::key_at_most(*path, "glm5next.hyper_connection.sinkhorn_iterations", 4096)) return 0;

    void* model = VXGgml_GlmLoadModel(path->c_str(), 0, 64, 0, 1, 0, "CPU", tp, 1, 0);
    if (model == nullptr) return 0;
    const int n_vocab = VXGgml_GlmVocabSize(model);
    const int tokens[2] = {1 % n_vocab, 2 % n_vocab};
    std::vector<float> logits(static_cast<size_t>(n_vocab));
    VXGgml_GlmForward(model, tokens, 2, logits.data());
    VXGgml_GlmFree(model);
    return 0;
}

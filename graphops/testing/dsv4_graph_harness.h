#pragma once
// Test support: one DeepSeek graph record over a test model (context, graph and
// scheduler made the way graph acquisition makes them), its inputs, allocation, compute
// and read-back, for tests that build pieces of the model graph directly. Also the
// reference helpers those tests share: double loops over kit tensors.

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"
#include "ggml.h"
#include "testing/dsv4_record_builder.h"
#include "testing/gguf_kit.h"
#include "testing/model_weights.h"
#include <memory>
#include <set>

namespace vxg_test {

class Dsv4GraphRun {
public:
    Dsv4GraphRun(vxg_dsv4::dsv4_model& m, int64_t nt);

    vxg_dsv4::graph_build_result& record() { return r_; }
    ggml_context* ctx() const { return r_.ctx; }
    ggml_cgraph* graph() const { return r_.graph; }

    // An input of that type and shape pinned to backend index device; it is part of the
    // graph whether or not anything reads it.
    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1, int device, const char* name);
    // Adds out to the graph and allocates it on the scheduler.
    bool alloc(ggml_tensor* out);
    bool compute();

    static void set_f32(ggml_tensor* t, const std::vector<float>& v);
    static void set_f16(ggml_tensor* t, const std::vector<float>& v);
    static void set_i32(ggml_tensor* t, const std::vector<int32_t>& v);
    static void set_i64(ggml_tensor* t, const std::vector<int64_t>& v);
    // F32 or F16 contents of any tensor with a buffer.
    static std::vector<float> read(const ggml_tensor* t);

private:
    vxg_dsv4::dsv4_model& m_;
    vxg_dsv4::graph_build_result r_;
    std::vector<ggml_tensor*> inputs_;
};

// A record on the test device (or the given devices) with the kit's weights uploaded;
// null when any step fails. fused_ops is set before the weights are made.
std::unique_ptr<Dsv4RecordBuilder> dsv4_uploaded_model(const Dsv4KitConfig& c, const GgufKit& kit, int n_ctx,
                                                       bool fused_ops = false,
                                                       const std::set<int>& host_expert_layers = {},
                                                       const std::vector<ggml_backend_dev_t>& devices = {});

// Sets the ring size for micro-batches of up to 64 tokens and makes a fresh slot active.
bool dsv4_open_test_slot(vxg_dsv4::dsv4_model& m);
// Trimming off: models on the stand-in see little free memory.
void dsv4_no_trim_headroom();

struct Dsv4Step {
    int64_t p0, nt;
};
// n token ids below vocab, (p * 37 + 11) mod vocab at position p.
std::vector<int32_t> dsv4_test_tokens(int64_t n, int vocab);
// Runs the micro-batch steps over tokens through the forward step; the last-token logits
// of every step. False when a step fails.
bool dsv4_run_steps(vxg_dsv4::dsv4_model& m, const std::vector<int32_t>& tokens, const std::vector<Dsv4Step>& steps,
                    std::vector<std::vector<float>>& logits);

// The cached graph record of a step dsv4_run_steps ran (last-token logits, synchronous),
// with the backends its scheduler gave its tensors; null when it is no longer cached.
vxg_dsv4::graph_build_result* dsv4_step_record(vxg_dsv4::dsv4_model& m, const Dsv4Step& step);

// V4.1: the Engram metadata and cache topology of the kit, as loading leaves them: the
// Engram record and source lists, and per layer its cache, indexer and Engram indices.
void dsv41_apply_kit_topology(vxg_dsv4::dsv4_model& m, const GgufKit& kit);

// Host Engram tables: copies of the layers' tables in CPU memory, as loading leaves them
// when the tables stay on the host; the copies live as long as this.
class Dsv4HostTables {
public:
    void take(vxg_dsv4::dsv4_model& m);
    ~Dsv4HostTables();

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// Fills the fused operators' rope tables of every device ([n_rot, n_ctx] (cos, sin)
// pairs per position, raw and compressed frequencies).
void dsv4_fill_rope_tables(vxg_dsv4::dsv4_model& m);

// Double views of kit tensors: out[o] = sum_i W[o, i] x[i] over the tensor's first two
// axes, with `plane` selecting a 3-D tensor's expert.
std::vector<double> kit_matvec(const GgufTensor& w, const std::vector<double>& x, int64_t plane = 0);
std::vector<double> rms_norm_ref(const std::vector<double>& x, double eps, const GgufTensor* weight = nullptr);
// Largest |a - b| over the largest |b|; infinite where either holds a NaN.
double relative_error(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace vxg_test

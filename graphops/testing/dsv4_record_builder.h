#pragma once
// Test support: DeepSeek model records on chosen devices, filled the way a load leaves
// them after each of its resource steps (backends and thread pool, weight and cache
// contexts, file mappings serving host tensors, device buffers with the kit's weights,
// the Engram pool and warmer). Tests use it to reach model-level code before the loader
// exists, and to check that every stage tears down clean.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "deepseek/dsv4_load_options.h"
#include "deepseek/dsv4_model.h"
#include "ggml-backend.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"

namespace vxg_test {

// The compute device of this process's backend type: "CPU" under type 2, the Metal
// stand-in's "MTL0" under type 1 (found through ggml's registry).
ggml_backend_dev_t dsv4_test_device();
// The loader's backend argument for the same device: "CPU" or "MTL".
const char* dsv4_test_backend_name();

class Dsv4RecordBuilder {
public:
    // A record with the configuration's hyper-parameters and n_ctx, compressed-row
    // capacities set, no resources yet.
    Dsv4RecordBuilder(const Dsv4KitConfig& c, int n_ctx, const vxg_dsv4::dsv4_load_options& options = {});
    ~Dsv4RecordBuilder();

    // One compute backend per device (1 to 8), then the auxiliary CPU backend with its
    // own thread pool; fills the scheduler lists. False when a backend cannot be made.
    bool open_backends(const std::vector<ggml_backend_dev_t>& devices, int cpu_threads = 2);
    // Layer l goes to device l * n_dev / n_layer, globals to the first (embedding) and
    // last (head) device, drafter stages to the last; routed experts of host_expert_layers
    // to the auxiliary CPU index. Creates the weight and cache contexts of every index and
    // the descriptions of every kit tensor (rope tables too with fused_ops).
    bool create_weights(const GgufKit& kit, const std::set<int>& host_expert_layers = {});
    // Maps every file read-only, wraps each mapping in a CPU buffer and serves the
    // host-index tensors found in them straight from the mapping.
    bool map_shards(const std::vector<std::string>& paths);
    // Allocates the buffers of every index for the tensors not yet served and uploads
    // their bytes from the kit; cache buffers are cleared.
    bool upload_weights(const GgufKit& kit);
    void start_engram_pool(unsigned threads);
    // A stand-in warmer that runs until the model asks it to stop.
    void start_engram_warmer();

    vxg_dsv4::dsv4_model& model() { return *model_; }
    // Hands the record over (free it with VXGgml_Dsv4Free).
    vxg_dsv4::dsv4_model* release() { return model_.release(); }

private:
    int backend_index_of(const std::string& name) const;

    std::unique_ptr<vxg_dsv4::dsv4_model> model_;
    std::set<int> host_expert_layers_;
};

}  // namespace vxg_test

#pragma once
// What a one-layer entry keeps for one call: the cache pins, the pooled context and its
// buffer, and the caller memory bound to its tensors.

#include <cstdint>

#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/held_graph_resources.h"

namespace vxg {

// A caller weight passed as five arguments.
struct LayerWeight {
    const void* data;
    int type;
    int64_t ne0, ne1, bytes;
};

// Set, of a type ggml multiplies with floats, ne0 x ne1 as expected and within its bytes.
bool layer_weight_fits(const LayerWeight& w, int64_t ne0, int64_t ne1);

class LayerCall {
public:
    // Construct once the rank has a backend.
    LayerCall() = default;

    bool init(uint64_t context_bytes) { return g.pooled.init(context_bytes); }
    ggml_context* ctx() const { return g.pooled.get(); }

    // New tensors bound to caller memory (null data: no tensor).
    ggml_tensor* weight(const LayerWeight& w);
    ggml_tensor* vector(const float* data, int64_t n, bool cacheable, int usage);
    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);

    // The rank's reusable compute buffer (or graph allocator with gallocr), else a new one.
    bool allocate_reusing(ggml_cgraph* graph, bool gallocr);
    // One new buffer for everything unplaced.
    bool allocate_own();

    // Runs graph on the rank's backend: false with failure as the last error, else the
    // caches uploaded into call memory are written back to their hosts.
    bool compute(ggml_cgraph* graph, const char* failure);
    // Downloads out into host; the graph is held while the download may be in flight.
    void download(ggml_tensor* out, void* host);

    // Declared first so it goes last: cached buffers stay until the graph is done with.
    CachePinScope pins;
    GraphResources g;
    HostBindContext bc;
};

}  // namespace vxg

#pragma once
// What Qwen-Image 2.1 keeps between forward calls: retained graphs (two slots per rank),
// prefix key/value caches, and the one recursive lock that guards them.
//
// Destruction is deferred while a forward call runs: the runtime's weight invalidation can
// reach the hook from inside a build, and the graph being built, the graphs already chosen
// for other ranks and the prefix cache passed to the build must outlive that call. What
// is dropped leaves the table or list at once and is freed when the outermost call ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops/qwen_image21.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_qi21 {

enum class Mode : int { kFull = 0, kExtract = 1, kCached = 2 };
const char* mode_name(Mode m);

// One entry of a descriptor's weight identity list (adapter entries keep their rank in `rank`).
struct WeightId {
    const void* data = nullptr;
    int32_t type = 0;
    int32_t rank = 0;
    int64_t in = 0;
    int64_t out = 0;
    uint64_t bytes = 0;
};

std::vector<WeightId> weights(const VXGQi21Desc& d);
bool same_weights(const std::vector<WeightId>& a, const std::vector<WeightId>& b);
std::vector<VXGQi21Segment> segments_of(const VXGQi21Desc& d);
bool same_segments(const std::vector<VXGQi21Segment>& a, const std::vector<VXGQi21Segment>& b);
bool names_pointer(const std::vector<WeightId>& ids, const void* p);
// The shape fields both caches and graphs match on (eps compared as a float).
bool same_shape(const VXGQi21Desc& a, const VXGQi21Desc& b);

// Which descriptor pointer an input is re-uploaded from on every run.
enum Field : int { kImageRows = 0, kTextRows = 1, kTimestep = 2, kRopeCos = 3, kRopeSin = 4, kHead = 5 };

struct InputRef {
    ggml_tensor* tensor = nullptr;
    int field = 0;
    int64_t offset = 0;  // elements
};

struct Binding {
    const void* host = nullptr;
    size_t bytes = 0;
    ggml_backend_buffer_t buffer = nullptr;
};

struct ForwardGraph {
    // The graph's metadata: its context and the memory it lives in.
    vxg::GraphResources meta;
    ggml_gallocr_t gallocr = nullptr;  // null: allocated by the rank's shared reuse allocator
    ggml_cgraph* graph = nullptr;
    std::vector<InputRef> inputs;
    ggml_tensor* output = nullptr;
    ggml_backend_t backend = nullptr;
    VXGQi21Desc desc{};
    std::vector<WeightId> ids;
    std::vector<VXGQi21Segment> segments;
    std::vector<Binding> bindings;
    vxg::CachePins pins;
    bool flash = false;
    bool pad_mask = false;
    Mode mode = Mode::kFull;
    uint64_t cache_id = 0;
    uint64_t stamp = 0;
    uint64_t runs = 0;
    size_t scratch_bytes = 0;
    std::vector<ggml_tensor*> partials;
    vxg::TpRankPlan plan;

    ForwardGraph() = default;
    ForwardGraph(const ForwardGraph&) = delete;
    ForwardGraph& operator=(const ForwardGraph&) = delete;
    ~ForwardGraph();
};

struct PrefixCache {
    const void* key = nullptr;
    uint64_t id = 0;
    int rank = 0;
    ggml_backend_t backend = nullptr;
    ggml_type k_type = GGML_TYPE_F32;
    ggml_type v_type = GGML_TYPE_F32;
    ggml_type attn_type = GGML_TYPE_F32;
    int32_t requested = 0;
    bool filled = false;
    bool declined = false;
    uint64_t bytes = 0;
    vxg::GraphResources meta;  // the tensors' context and its memory
    vxg::BufferHandle buffer;
    std::vector<ggml_tensor*> k, v;
    VXGQi21Desc desc{};
    std::vector<VXGQi21Segment> segments;
    std::vector<WeightId> ids;
    bool flash = false;
    bool pad_mask = false;
    uint64_t stamp = 0;
};

struct State {
    std::unique_ptr<ForwardGraph> slots[vxg::kMaxRanks][2];
    std::vector<std::unique_ptr<PrefixCache>> caches;
    uint64_t graph_stamp = 0;
    uint64_t cache_ids = 0;
    uint64_t cache_stamp = 0;
    int call_depth = 0;
    std::vector<std::unique_ptr<ForwardGraph>> dead_graphs;
    std::vector<std::unique_ptr<PrefixCache>> dead_caches;
};

std::recursive_mutex& qwen_lock();
// Callers hold qwen_lock().
State& state();

// Marks a forward call: drops inside it are freed when the outermost one ends.
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

void retire(std::unique_ptr<ForwardGraph> g);
void clear_rank_slots(int rank);
void reset_all_graphs();
void drop_prefix_cache(PrefixCache* c);
void drop_all_prefix_caches();
bool prefix_cache_live(const PrefixCache* c);

// Readings of the variables, taken at every call.
bool flash_on();
bool pad_mask_on();
bool trace_on();
bool graph_reuse_on();
// Retained graphs are kept on Metal and CUDA with graph reuse on.
bool keeps_graphs();

}  // namespace vxg_qi21

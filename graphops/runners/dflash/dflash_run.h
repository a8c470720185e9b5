#pragma once
// The steps the two DFlash entry points share around their graphs: the context a build
// goes into, allocation, the first run and handing a finished graph to its pool slot.

#include <cstdint>
#include <string>

#include "ggml.h"
#include "runners/dflash/dflash_binder.h"
#include "runners/dflash/dflash_cache.h"
#include "runtime/core/handles.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_dflash {

// One build: in a claimed slot's own metadata context (kept types) or a pooled block.
class DfBuild {
public:
    // prefix: "DFlash inject: " or "DFlash draft: ".
    DfBuild(const char* prefix, DfCache* slot) : prefix_(prefix), slot_(slot) {}
    ~DfBuild();

    // False with the context message as the last error.
    bool init();
    ggml_context* ctx() const;
    bool kept() const { return slot_ != nullptr; }
    int fail(const char* what) const;

    // Places the binder's uploads and the graph's remaining tensors, then uploads them;
    // false with the allocation message as the last error.
    bool allocate(ggml_cgraph* graph);
    // Synchronous run; false with "<prefix>graph execution failed.".
    bool compute(ggml_cgraph* graph);
    // After the outputs are read: the slot takes the graph unless a written cache lives in
    // call memory only (a replay would lose its rows). Returns the slot that keeps it.
    DfCache* keep(ggml_cgraph* graph, const void* a, const void* b, int n);

    DfBinder binder;

private:
    const char* prefix_;
    DfCache* slot_;
    vxg::CachePinScope pins_;
    vxg::PooledContextHandle pooled_;
    vxg::BufferHandle buffer_;
    bool kept_done_ = false;
};

// Whether ctx has room for tensors more tensors and then a graph of nodes: many layers or
// taps outgrow one metadata context, and ggml aborts when it runs out.
bool df_room(ggml_context* ctx, int64_t tensors, int64_t nodes = 0);

// A replay: inputs already set; "<prefix>cached graph execution failed." resets the slot.
bool df_replay(const char* prefix, const char* label, DfCache& slot);

}  // namespace vxg_dflash

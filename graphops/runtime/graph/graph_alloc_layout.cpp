#include "runtime/graph/graph_alloc_layout.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "ggml-impl.h"

namespace vxg {

namespace {

// The allocator places a tensor that has neither memory nor a view source.
bool placed(const ggml_tensor* t) { return t->data == nullptr && t->view_src == nullptr; }

// Positions of a graph's tensors: leaves from 0, nodes after them, tensors outside the
// graph from -2 down in the order they are met; -1 for none. Found through the graph's own
// hash set of the tensors it visited; a graph without one, or a tensor added without it,
// through a map.
class Positions {
public:
    explicit Positions(const ggml_cgraph* g) : set_(g->visited_hash_set), at_(set_.size, kUnset) {
        for (int i = 0; i < g->n_leafs; ++i) put(g->leafs[i], i);
        for (int i = 0; i < g->n_nodes; ++i) put(g->nodes[i], g->n_leafs + i);
    }
    int32_t of(const ggml_tensor* t) {
        if (!t) return -1;
        const size_t h = slot(t);
        if (h != kNoSlot && at_[h] != kUnset) return at_[h];
        const auto [it, added] = other_.emplace(t, outside_);
        if (added) --outside_;
        return it->second;
    }

private:
    static constexpr int32_t kUnset = std::numeric_limits<int32_t>::min();
    static constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();

    size_t slot(const ggml_tensor* t) const {
        if (set_.size == 0) return kNoSlot;
        const size_t h = ggml_hash_find(&set_, t);
        return h != GGML_HASHSET_FULL && ggml_bitset_get(set_.used, h) ? h : kNoSlot;
    }
    void put(const ggml_tensor* t, int32_t p) {
        const size_t h = slot(t);
        if (h != kNoSlot) {
            at_[h] = p;
        } else {
            other_[t] = p;
        }
    }

    ggml_hash_set set_;
    std::vector<int32_t> at_;
    std::unordered_map<const ggml_tensor*, int32_t> other_;
    int32_t outside_ = -2;
};

// The flags the allocator reads: inputs are placed first, outputs never freed.
constexpr int32_t kAllocFlags = GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT;

void add_tensor(std::vector<int32_t>& uses, Positions& pos, const ggml_tensor* t) {
    uses.push_back(int32_t(t->op));
    uses.push_back(t->flags & kAllocFlags);
    uses.push_back(placed(t) ? 1 : 0);
    uses.push_back(pos.of(t->view_src));
}

// ggml computes a node in place over a source only of its own type, extents and strides.
bool same_layout(const ggml_tensor* a, const ggml_tensor* b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    return true;
}

}  // namespace

GraphAllocLayout graph_alloc_layout(const ggml_cgraph* graph, ggml_backend_buffer_type_t buft) {
    GraphAllocLayout l;
    Positions pos(graph);
    l.uses.reserve(2 + size_t(graph->n_leafs) * 4 + size_t(graph->n_nodes) * (4 + 2 * GGML_MAX_SRC));
    l.uses.push_back(graph->n_leafs);
    l.uses.push_back(graph->n_nodes);
    l.leaf_bytes.reserve(size_t(graph->n_leafs));
    for (int i = 0; i < graph->n_leafs; ++i) {
        const ggml_tensor* t = graph->leafs[i];
        add_tensor(l.uses, pos, t);
        l.leaf_bytes.push_back(placed(t) ? ggml_backend_buft_get_alloc_size(buft, const_cast<ggml_tensor*>(t)) : 0);
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor* t = graph->nodes[i];
        add_tensor(l.uses, pos, t);
        for (const ggml_tensor* src : t->src) {
            l.uses.push_back(pos.of(src));
            l.uses.push_back(src && same_layout(t, src) ? 1 : 0);
        }
    }
    return l;
}

bool plan_fits(const GraphAllocLayout& planned, const GraphAllocLayout& now) {
    if (planned.uses != now.uses || planned.leaf_bytes.size() != now.leaf_bytes.size()) return false;
    for (size_t i = 0; i < now.leaf_bytes.size(); ++i)
        if (now.leaf_bytes[i] > planned.leaf_bytes[i]) return false;
    return true;
}

bool alloc_graph_planned(ggml_gallocr_t galloc, ggml_backend_buffer_type_t buft, GraphAllocLayout& planned,
                         ggml_cgraph* graph) {
    // ggml would keep the plan for a graph of the same counts over other uses and misplace
    // its tensors: such a graph is planned afresh.
    GraphAllocLayout layout = graph_alloc_layout(graph, buft);
    if (!plan_fits(planned, layout) && !ggml_gallocr_reserve(galloc, graph)) return false;
    if (!ggml_gallocr_alloc_graph(galloc, graph)) return false;
    planned = std::move(layout);
    return true;
}

}  // namespace vxg

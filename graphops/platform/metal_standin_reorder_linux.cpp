// Graph reorder of the Metal stand-in. Like a GPU backend, it gathers nodes that do not
// depend on each other so they can run concurrently; because they may then run in any
// order, inputs read inside such a group must outlive the whole group, which is what the
// allocation dependencies tell the graph allocator.
#include "platform/metal_standin_internal.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vxg::platform::standin {

namespace {

// Bounds how far a node can move, so the reorder does not stretch tensor lifetimes much.
constexpr size_t kWindow = 32;

bool is_view_op(ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// A node that writes into memory it does not own (in-place ops, copies into a cache) is a
// barrier: nothing moves across it, so reads and writes of that memory keep their order.
bool is_barrier(const ggml_tensor* node) {
    return node->view_src != nullptr && !is_view_op(node->op);
}

template <typename F>
void for_each_input(const ggml_tensor* node, F&& f) {
    for (int s = 0; s < GGML_MAX_SRC; ++s) {
        if (node->src[s] != nullptr) {
            f(node->src[s]);
        }
    }
    if (node->view_src != nullptr) {
        f(node->view_src);
    }
}

// Sorts one window of independent-of-barriers nodes by dependency level (stable), so
// nodes of equal level, which cannot depend on each other, become neighbours.
void sort_window(ggml_tensor** nodes, size_t n, std::vector<uint32_t>& levels) {
    std::unordered_map<const ggml_tensor*, uint32_t> level_of;
    levels.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        uint32_t level = 0;
        for_each_input(nodes[i], [&](const ggml_tensor* in) {
            auto it = level_of.find(in);
            if (it != level_of.end()) {
                level = std::max(level, it->second + 1);
            }
        });
        levels[i] = level;
        level_of[nodes[i]] = level;
    }
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        idx[i] = i;
    }
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return levels[a] < levels[b]; });
    std::vector<ggml_tensor*> sorted(n);
    std::vector<uint32_t> sorted_levels(n);
    for (size_t i = 0; i < n; ++i) {
        sorted[i] = nodes[idx[i]];
        sorted_levels[i] = levels[idx[i]];
    }
    std::copy(sorted.begin(), sorted.end(), nodes);
    levels = std::move(sorted_levels);
}

}  // namespace

ConcurrencyPlan reorder_for_concurrency(ggml_cgraph* graph, ggml_backend_graph_optimize_params* params) {
    ConcurrencyPlan plan;
    if (graph == nullptr) {
        return plan;
    }
    ggml_tensor** nodes = ggml_graph_nodes(graph);
    const size_t n = static_cast<size_t>(ggml_graph_n_nodes(graph));
    plan.nodes.reserve(n);
    plan.group.reserve(n);

    uint32_t next_group = 0;
    std::vector<uint32_t> levels;
    size_t i = 0;
    while (i < n) {
        if (is_barrier(nodes[i])) {
            plan.nodes.push_back(nodes[i]);
            plan.group.push_back(next_group++);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && end - i < kWindow && !is_barrier(nodes[end])) {
            ++end;
        }
        sort_window(nodes + i, end - i, levels);
        for (size_t k = i; k < end; ++k) {
            if (k > i && levels[k - i] != levels[k - i - 1]) {
                ++next_group;
            }
            plan.nodes.push_back(nodes[k]);
            plan.group.push_back(next_group);
        }
        ++next_group;
        i = end;
    }

    if (params != nullptr && params->add_alloc_dep != nullptr) {
        // Inside a group any member may run first; the inputs of all but the last member
        // must stay allocated until the last one has run.
        size_t start = 0;
        while (start < plan.nodes.size()) {
            size_t end = start + 1;
            while (end < plan.nodes.size() && plan.group[end] == plan.group[start]) {
                ++end;
            }
            if (end - start > 1) {
                ggml_tensor* last = nodes[end - 1];
                for (size_t k = start; k + 1 < end; ++k) {
                    for (int s = 0; s < GGML_MAX_SRC; ++s) {
                        if (nodes[k]->src[s] != nullptr) {
                            params->add_alloc_dep(params->user_data, nodes[k]->src[s], last);
                        }
                    }
                }
            }
            start = end;
        }
    }
    return plan;
}

std::vector<ggml_tensor*> apply_concurrent_order(ggml_cgraph* graph, const ConcurrencyPlan& plan) {
    std::vector<ggml_tensor*> original;
    if (graph == nullptr || plan.nodes.empty()) {
        return original;
    }
    ggml_tensor** nodes = ggml_graph_nodes(graph);
    const size_t n = static_cast<size_t>(ggml_graph_n_nodes(graph));

    // Match the plan in order; nodes the caller inserted (allocation markers) stay foreign.
    std::vector<int64_t> group(n, -1);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (k < plan.nodes.size() && nodes[i] == plan.nodes[k]) {
            group[i] = plan.group[k];
            ++k;
        }
    }
    if (k != plan.nodes.size()) {
        return original;
    }

    original.assign(nodes, nodes + n);
    size_t i = 0;
    while (i < n) {
        size_t end = i + 1;
        while (group[i] >= 0 && end < n && group[end] == group[i]) {
            ++end;
        }
        if (end - i > 1) {
            // The plan proved independence; check again in case tensors were rebuilt.
            std::unordered_set<const ggml_tensor*> members(nodes + i, nodes + end);
            bool independent = true;
            for (size_t j = i; j < end && independent; ++j) {
                for_each_input(nodes[j], [&](const ggml_tensor* in) {
                    if (members.count(in) != 0) {
                        independent = false;
                    }
                });
            }
            if (independent) {
                std::reverse(nodes + i, nodes + end);
            }
        }
        i = end;
    }
    return original;
}

}  // namespace vxg::platform::standin

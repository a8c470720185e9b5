/*
 * Adds up node times per operation over successive profiled graphs and prints a ranked table.
 * record files each time under its op name, updates the graph totals and, at the requested
 * interval, calls write_report while still holding the mutex. The figures are cumulative: a report
 * does not reset them.
 */
#include "runtime/graph/node_profile.h"

#include <algorithm>

namespace vxg {

namespace {
constexpr size_t kReportedBuckets = 15;

std::string shape_text(const ggml_tensor* t) {
    char s[96];
    std::snprintf(s, sizeof s, "[%lld,%lld,%lld]", static_cast<long long>(t->ne[0]),
                  static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]));
    return s;
}
}  // namespace

void NodeProfileState::record(const ggml_cgraph* graph, const std::vector<double>& node_us, double elapsed_us,
                              const char* tag, int64_t every, std::FILE* out) {
    // The cast is needed because ggml's accessors take a non-const graph; nothing is modified
    // through it.
    ggml_cgraph* g = const_cast<ggml_cgraph*>(graph);
    const int n = ggml_graph_n_nodes(g);
    std::lock_guard<std::mutex> lock(mutex_);
    // If the timing list is shorter than the graph, the remaining nodes go uncounted.
    for (int i = 0; i < n && i < static_cast<int>(node_us.size()); ++i) {
        const ggml_tensor* node = ggml_graph_node(g, i);
        NodeProfileBucket& b = buckets_[ggml_op_name(node->op)];
        b.total += node_us[i];
        b.count += 1;
        if (node_us[i] > b.worst) {
            b.worst = node_us[i];
            b.worst_shape = shape_text(node);
        }
    }
    total_ += elapsed_us;
    graphs_ += 1;
    // Overwritten, not summed, so the report's header gives the node count of the latest graph.
    nodes_ = n;
    if (every > 0 && graphs_ % every == 0) write_report(tag, out);
}

int64_t NodeProfileState::graphs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return graphs_;
}

// Takes no lock, since record already holds the non-recursive mutex_. It divides by graphs_, which
// record raises above zero beforehand.
void NodeProfileState::write_report(const char* tag, std::FILE* out) const {
    const double per_graph = static_cast<double>(graphs_);
    std::fprintf(out, "[node-profile] %s: %lld graphs x %d nodes, %.3f ms/graph (profiled, includes a synchronize per node)\n",
                 tag ? tag : "graph", static_cast<long long>(graphs_), nodes_, total_ / 1000.0 / per_graph);
    std::vector<std::pair<std::string, NodeProfileBucket>> order(buckets_.begin(), buckets_.end());
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
    if (order.size() > kReportedBuckets) order.resize(kReportedBuckets);
    for (const auto& [name, b] : order) {
        const double share = total_ > 0.0 ? b.total * 100.0 / total_ : 0.0;
        // Nodes per graph is an integer division: 7 nodes over 2 graphs print as 3.
        std::fprintf(out, "    %-18s %8.3f ms/graph  %6.1f%%  %6lld nodes/graph  worst %s\n", name.c_str(),
                     b.total / 1000.0 / per_graph, share, static_cast<long long>(b.count / graphs_),
                     b.worst_shape.c_str());
    }
    std::fflush(out);
}

NodeProfileState& node_profile_state() {
    static NodeProfileState state;
    return state;
}

}  // namespace vxg

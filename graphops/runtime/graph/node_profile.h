#pragma once
// Per-operation timing statistics of node-by-node profiled graphs, kept for the whole
// process and reported to standard error every N profiled graphs.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"

namespace vxg {

struct NodeProfileBucket {
    double total = 0.0;  // microseconds
    int64_t count = 0;
    double worst = 0.0;  // microseconds of the slowest node
    std::string worst_shape;
};

class NodeProfileState {
public:
    // Adds one profiled graph: node_us[i] is the time of graph node i, elapsed_us the
    // whole graph. Writes the report to out when the graph count reaches a multiple of every.
    void record(const ggml_cgraph* graph, const std::vector<double>& node_us, double elapsed_us, const char* tag,
                int64_t every, std::FILE* out);

    int64_t graphs() const;

private:
    void write_report(const char* tag, std::FILE* out) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, NodeProfileBucket> buckets_;
    int64_t graphs_ = 0;
    double total_ = 0.0;
    int32_t nodes_ = 0;
};

// The process's statistics (made on first use, destroyed at exit).
NodeProfileState& node_profile_state();

}  // namespace vxg

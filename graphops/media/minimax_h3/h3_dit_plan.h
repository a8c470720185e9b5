#pragma once
// The checks of a diffusion-transformer descriptor, and what the graph needs of it: the
// row layout of the joint sequence and the stretches that share modulation columns.

#include <cstdint>
#include <string>
#include <vector>

#include "graphops/minimax_h3.h"

namespace vxg_h3 {

// Rows [start, start + rows) of the conditioning video (video) or audio rows.
struct CondPiece {
    bool video;
    int64_t start, rows;
};

// A non-empty segment: rows [start, start + rows) read columns from base.
struct SegmentSpan {
    int64_t start, rows, base;
};

struct DitPlan {
    bool text = false;        // the text stream is built (T rows)
    bool cond_audio = false;  // conditioning audio is read (through the chunk table)
    std::vector<CondPiece> cond;
    std::vector<SegmentSpan> segments;
    size_t node_budget = 0;
};

// The descriptor check of the entry: set, of the right size, required pointers set and
// counts positive.
bool dit_descriptor_set(const VXGgmlMiniMaxH3DitDesc* d);

// Empty when d can run, with plan filled; else the message of the first problem.
std::string plan_dit(const VXGgmlMiniMaxH3DitDesc& d, DitPlan& plan);

}  // namespace vxg_h3

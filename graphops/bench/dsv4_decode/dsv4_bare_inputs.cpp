/*
 * Finds the input tensors that a graph's nodes read and fills them with values those readers can
 * take. collect() walks the nodes once, traces each source back through its views, and classes
 * integer inputs by the operations that consume them. write() then relies on that list and on the
 * row bounds found with it, so collect() must have succeeded first, and must run again for a
 * different graph.
 */
#include "bench/dsv4_decode/dsv4_bare_inputs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "ggml-backend.h"

namespace vxg_bench {

namespace {

ggml_tensor* root_of(ggml_tensor* t) {
    while (t && t->view_src) t = t->view_src;
    return t;
}

bool is_input(const ggml_tensor* t) { return t && (t->flags & GGML_TENSOR_FLAG_INPUT); }

bool is_int(const ggml_tensor* t) { return t->type == GGML_TYPE_I32 || t->type == GGML_TYPE_I64; }

}  // namespace

bool BareInputs::collect(ggml_cgraph* graph, std::string& why) {
    constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
    struct Seen {
        bool position = false, rows = false, other = false;
        int64_t bound = kUnbounded;
        std::string other_op;
    };
    // The map finds an input quickly, but its pointer order can change between runs; order keeps
    // the inputs in the sequence in which the graph first reads them.
    std::map<ggml_tensor*, Seen> seen;
    std::vector<ggml_tensor*> order;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            ggml_tensor* in = root_of(node->src[j]);
            if (!is_input(in)) continue;
            auto [it, fresh] = seen.try_emplace(in);
            if (fresh) order.push_back(in);
            Seen& s = it->second;
            const bool viewing = node->op == GGML_OP_VIEW || node->op == GGML_OP_RESHAPE ||
                                 node->op == GGML_OP_PERMUTE || node->op == GGML_OP_TRANSPOSE;
            if (viewing || !is_int(in)) continue;  // a view's own readers decide
            // Source 1 holds the positions of a rotation and the row ids of GET_ROWS and SET_ROWS.
            // An integer in another slot counts as an unknown use.
            if ((node->op == GGML_OP_ROPE || node->op == GGML_OP_ROPE_BACK) && j == 1) {
                s.position = true;
            } else if (node->op == GGML_OP_GET_ROWS && j == 1) {
                s.rows = true;
                // Several readers may share one input, so the smallest table wins: tables of 64
                // and 4096 rows give a bound of 64.
                s.bound = std::min(s.bound, node->src[0]->ne[1]);
            } else if (node->op == GGML_OP_SET_ROWS && j == 1) {  // src[2] is the destination
                s.rows = true;
                s.bound = std::min(s.bound, node->src[2]->ne[1]);
            } else {
                s.other = true;
                s.other_op = ggml_op_desc(node);
            }
        }
    }
    inputs_.clear();
    for (ggml_tensor* t : order) {
        const Seen& s = seen[t];
        if (!is_int(t)) {
            inputs_.push_back({t, Use::Float, 0});
            continue;
        }
        // Mixed use is refused because a position may exceed the row bound. An input seen only
        // through view operations has no known reader either.
        if (s.other || (s.position && s.rows) || (!s.position && !s.rows)) {
            why = std::string("input ") + ggml_get_name(t) + " has a reader of unknown range (" +
                  (s.other ? s.other_op : "none") + ")";
            return false;
        }
        inputs_.push_back({t, s.position ? Use::Position : Use::Rows, s.bound});
    }
    return true;
}

std::string BareInputs::names() const {
    std::string out;
    for (const Input& in : inputs_) out += (out.empty() ? "" : ", ") + std::string(ggml_get_name(in.t));
    return out;
}

void BareInputs::write(int64_t pos) {
    for (const Input& in : inputs_) {
        const int64_t n = ggml_nelements(in.t);
        bytes_.assign(ggml_nbytes(in.t), 0);
        if (in.use != Use::Float)
            for (int64_t i = 0; i < n; ++i) {
                // Positions repeat pos for each element. Row ids count up and wrap: pos 50 with
                // bound 16 gives 2, 3, 4 and so on, returning to 0 after 15.
                const int64_t v = in.use == Use::Position ? pos : (pos + i) % in.bound;
                if (in.t->type == GGML_TYPE_I32) {
                    const int32_t w = int32_t(v);
                    std::memcpy(bytes_.data() + size_t(i) * sizeof w, &w, sizeof w);
                } else {
                    std::memcpy(bytes_.data() + size_t(i) * sizeof v, &v, sizeof v);
                }
            }
        ggml_backend_tensor_set(in.t, bytes_.data(), 0, bytes_.size());
    }
}

}  // namespace vxg_bench

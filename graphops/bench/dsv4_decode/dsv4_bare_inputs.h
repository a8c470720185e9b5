#pragma once
// The bare side's inputs of a built DeepSeek decode graph: every input tensor the graph
// reads, found from the graph itself, with values its readers accept: positions for the
// rotations, row ids inside the rows of the tensor they index, zeros (all visible) for
// masks and other float inputs.

#include <string>
#include <vector>

#include "ggml.h"

namespace vxg_bench {

class BareInputs {
public:
    // False (with why) when an integer input has a reader whose range is not known here:
    // writing it anyway could index out of range.
    bool collect(ggml_cgraph* graph, std::string& why);
    // Writes every input for a token at position pos.
    void write(int64_t pos);
    size_t count() const { return inputs_.size(); }
    // The inputs' names, comma separated.
    std::string names() const;

private:
    enum class Use { Position, Rows, Float };
    struct Input {
        ggml_tensor* t;
        Use use;
        int64_t bound;  // Rows: values stay below it
    };
    std::vector<Input> inputs_;
    std::vector<char> bytes_;
};

}  // namespace vxg_bench

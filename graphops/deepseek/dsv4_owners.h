#pragma once
// The parts of a DeepSeek model that own resources of their own (slots, cached graphs,
// the V4.1 expert tensor-parallel executor, the vision attachment). The model holds them
// through these owners, whose destruction is defined beside each type, so the model
// record does not depend on their definitions.

#include <memory>

namespace vxg_dsv4 {
struct dsv4_slot;
struct graph_build_result;
struct dsv41_vision_attachment;
}  // namespace vxg_dsv4

namespace vxg_dsv41_tp {
class executor;
}  // namespace vxg_dsv41_tp

namespace vxg_dsv4 {

struct owner_delete {
    void operator()(dsv4_slot* p) const noexcept;
    void operator()(graph_build_result* p) const noexcept;
    void operator()(vxg_dsv41_tp::executor* p) const noexcept;
    void operator()(dsv41_vision_attachment* p) const noexcept;
};

template <class T>
using owner = std::unique_ptr<T, owner_delete>;

}  // namespace vxg_dsv4

/*
 * Defines the deleters where the owned types are complete, as `delete` needs to run their
 * destructors.
 */
#include "deepseek/dsv4_owners.h"

#include "deepseek/dsv4_slot.h"
#include "deepseek/graph_build_result.h"
#include "deepseek/tp_executor.h"
#include "deepseek/vision_attachment.h"

namespace vxg_dsv4 {

void owner_delete::operator()(dsv4_slot* p) const noexcept { delete p; }
void owner_delete::operator()(graph_build_result* p) const noexcept { delete p; }
void owner_delete::operator()(vxg_dsv41_tp::executor* p) const noexcept { delete p; }
void owner_delete::operator()(dsv41_vision_attachment* p) const noexcept { delete p; }

dsv41_vision_attachment::~dsv41_vision_attachment() {
    for (size_t i = 0; i < contexts.size(); ++i) {
        // Unused devices have null entries. Buffers go before the contexts whose tensors point
        // into them.
        if (buffers[i]) ggml_backend_buffer_free(buffers[i]);
        buffers[i] = nullptr;
        if (contexts[i]) ggml_free(contexts[i]);
        contexts[i] = nullptr;
    }
    // These tensors lived in the freed contexts, so the pointers are already dangling.
    router_bias.clear();
    encoder.reset();
}

}  // namespace vxg_dsv4

// The four operator-parameter setters live in ggml. The shared library re-exports them
// for engines that build their own graphs; referencing them here keeps the linker from
// dropping them when nothing else in the library calls them.
#include "ggml.h"

namespace vxg {
namespace {

struct SetterEntry {
    const char* name;
    const void* fn;
};

[[gnu::used]] const SetterEntry kExportedSetters[] = {
    {"ggml_prec_set_acc", reinterpret_cast<const void*>(&ggml_prec_set_acc)},
    {"ggml_prec_set_src", reinterpret_cast<const void*>(&ggml_prec_set_src)},
    {"ggml_rope_set_offset", reinterpret_cast<const void*>(&ggml_rope_set_offset)},
    {"ggml_flash_attn_ext_set_n_kv_max", reinterpret_cast<const void*>(&ggml_flash_attn_ext_set_n_kv_max)},
};

}  // namespace
}  // namespace vxg

// The shared library re-exports the lightning indexer's builder and CPU kernel, both
// ggml's, for engines that build their own graphs; referencing them here keeps the
// linker from dropping them.
#include "ggml-cpu/ops.h"
#include "ggml.h"

namespace vxg_dsv4 {
namespace {

struct ExportEntry {
    const char* name;
    const void* fn;
};

[[gnu::used]] const ExportEntry kExportedOps[] = {
    {"ggml_lightning_indexer", reinterpret_cast<const void*>(&ggml_lightning_indexer)},
    {"ggml_compute_forward_lightning_indexer", reinterpret_cast<const void*>(&ggml_compute_forward_lightning_indexer)},
};

}  // namespace
}  // namespace vxg_dsv4

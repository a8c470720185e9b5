#pragma once
// The DeepSeek V4 loader opens its files through the shared GGUF reader.

#include "runtime/core/gguf_file.h"

namespace vxg_dsv4 {

using vxg::gguf_file;

}  // namespace vxg_dsv4

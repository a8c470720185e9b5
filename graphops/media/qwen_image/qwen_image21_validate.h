#pragma once
// The checks every Qwen-Image 2.1 forward runs on a descriptor before any device work.

#include "graphops/qwen_image21.h"

namespace vxg_qi21 {

// Whether an adapter changes its projection at all.
bool lora_in_use(const VXGQi21Lora& a);

// Returns for a usable descriptor; otherwise throws std::invalid_argument with the
// caller-facing text. Touches no state.
void validate(const VXGQi21Desc* d);

// Throws unless adapter a fits weight w (named name in the message).
void check_lora_fits(const VXGQi21Lora& a, const VXGQi21Weight& w, const char* name);

}  // namespace vxg_qi21

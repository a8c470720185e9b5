#pragma once
// What the model-file fuzz targets share: a valid synthetic file bent the way a damaged or
// hostile one would be, a few steps drawn from the input. Each step retypes or reshapes a
// tensor, drops one, or gives a key another value, type or length; the written file may
// then get a zero dimension, lose its tail or have one byte flipped. Starting from a file
// the engine accepts keeps most inputs past the reader, at the checks of weights and
// hyper-parameters and at the first forward.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "testing/gguf_kit.h"

namespace vxg_fuzz {

// Applies up to max_steps steps to kit.
void mutate_kit(FuzzedDataProvider& in, vxg_test::GgufKit& kit, int max_steps = 4);

// Writes kit to this process's scratch file for tag, then damages the file where the
// writer cannot; the path, or null when nothing could be written.
const std::string* write_mutated(const char* tag, FuzzedDataProvider& in, const vxg_test::GgufKit& kit);

}  // namespace vxg_fuzz

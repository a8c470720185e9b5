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

// Whether the integer key of the file at path, read as the engines read it (as int32),
// stays at most most; true when the file or key cannot be read.
// A target skips files whose counts it cannot afford to compute (a count of passes, the
// rows of a cache): the library computes them, but not within a fuzzing run.
bool key_at_most(const std::string& path, const std::string& key, int64_t most);

}  // namespace vxg_fuzz

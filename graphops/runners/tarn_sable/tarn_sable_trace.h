#pragma once
// The forward's layer trace: the inputs of every layer and the final hidden state of a
// few calls summed on standard error, optionally dumped raw into a directory.

#include <vector>

#include "ggml.h"

namespace vxg_tarn_sable {

// Whether a call at n_past (not in plan mode) is traced; the settings are read once.
bool tqs_trace_wanted(int n_past, bool plan_mode);

// Downloads each copy (rows x width floats), prints its line and writes its dump.
void tqs_trace_report(const std::vector<ggml_tensor*>& copies, int n_past, int rows, int width);

}  // namespace vxg_tarn_sable

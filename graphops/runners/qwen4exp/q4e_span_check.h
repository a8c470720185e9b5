#pragma once
// The token span's checks of its geometry, records and block-selection index before any
// graph is built. Each returns the message (without the span's prefix), empty when sound.

#include <string>

#include "runners/qwen4exp/q4e_span.h"

namespace vxg::q4e {

// sliced: the feed-forward matrices may hold a rank's rows only (the builder checks them).
std::string q4e_span_geometry_error(const Q4eSpanCall& c, bool has_attn, bool ple_applies, bool sliced);
// The position history and every indexed layer's record.
std::string q4e_span_qsa_error(const Q4eSpanCall& c);

}  // namespace vxg::q4e

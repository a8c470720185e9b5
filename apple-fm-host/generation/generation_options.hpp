#pragma once

#include "platform/generation_schema.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

// The sampling fields of a request as generation options. Throws HostFailure
// "invalid_request" or "unsupported_feature".
fm::GenerationOptions generationOptions(const GenerationRequest& request);

}  // namespace applefm

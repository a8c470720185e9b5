#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/framework.hpp"
#include "wire/wire_records.hpp"

namespace applefm {

class History {
 public:
  // Rebuilds the request's conversation as the session's transcript and the
  // prompt to answer now, enforcing who may speak and how calls and results
  // pair up. Throws HostFailure "invalid_request" or "unsupported_feature",
  // or the framework's error for call arguments that are not JSON.
  static std::pair<fm::Transcript, fm::Prompt> build(const GenerationRequest& request,
                                                     const std::vector<std::shared_ptr<fm::Tool>>& tools);
};

}  // namespace applefm

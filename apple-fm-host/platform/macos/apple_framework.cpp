// macOS builds only: the system framework is the FoundationModels bridge.
#include "platform/macos/foundation_models_bridge.hpp"

namespace fm {

std::unique_ptr<Framework> makeSystemFramework() { return makeFoundationModelsFramework(); }

}  // namespace fm

// Stand-in for systems without the on-device model framework: the model is
// reported unavailable, so the host answers every generation with
// "model_unavailable" while still speaking its whole protocol.
#include <sys/utsname.h>

#include "platform/framework.hpp"

namespace fm {
namespace {

class StandInFramework final : public Framework {
 public:
  std::string operatingSystemVersionString() const override {
    struct utsname name {};
    if (uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release;
  }

  // None of the framework's version gates apply here.
  bool isOperatingSystemAtLeast(OperatingSystemVersion) const override { return false; }

  Availability modelAvailability() const override { return Availability::unavailableOther; }

  std::int64_t modelContextSize() const override { return 4096; }

  GenerationSchema makeGenerationSchema(DynamicGenerationSchema root,
                                        std::vector<DynamicGenerationSchema> dependencies) const override {
    return {std::move(root), std::move(dependencies)};
  }

  std::shared_ptr<LanguageModelSession> makeSession(std::vector<std::shared_ptr<Tool>>, Transcript) override {
    throw GenerationError(GenerationError::Kind::assetsUnavailable);
  }
};

}  // namespace

std::unique_ptr<Framework> makeSystemFramework() { return std::make_unique<StandInFramework>(); }

}  // namespace fm

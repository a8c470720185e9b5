// Stand-in installer, linked only when the install module is not part of the build: every
// verify and install is answered with failure.
#include "core/helper_interfaces.h"

namespace Quillmoor::Agent::Host::Hosting {

namespace {

class UnavailableHostInstaller final : public IHostInstaller {
public:
    int Verify(const std::string&, const std::string&, std::ostream&) override { return 1; }
    int Install(const HostInstall&) override { return 1; }
};

}  // namespace

std::shared_ptr<IHostInstaller> CreateHostInstaller() {
    return std::make_shared<UnavailableHostInstaller>();
}

}  // namespace Quillmoor::Agent::Host::Hosting

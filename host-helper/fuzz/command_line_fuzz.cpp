// The helper's command line: arguments split at NUL bytes, matched against the command
// shapes with a platform record whose operations only record that they were reached.
// askpass and agent-parent reach sockets and programs of their own, so they are skipped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper/program.h"
#include "helper/utf8.h"

namespace H = Quillmoor::Agent::Host;

namespace {

struct InertTerminal final : H::Hosting::ITerminalAttach {
    int AttachAndExec(const std::string&, const std::string&, const std::vector<std::string>&) override { return 127; }
};
struct InertRelauncher final : H::Hosting::IRelauncher {
    int WaitThenLaunch(std::int32_t, bool, const std::string&, const std::vector<std::string>&) override { return 127; }
};
struct InertInstaller final : H::Hosting::IHostInstaller {
    int Verify(const std::string&, const std::string&, std::ostream&) override { return 1; }
    int Install(const H::Hosting::HostInstall& install) {
        // Whatever was matched as an install has a positive parent.
        if (install.ParentPid <= 0) __builtin_trap();
        return 1;
    }
};

H::Hosting::HelperPlatform inert_platform() {
    return {std::make_shared<InertTerminal>(), std::make_shared<InertRelauncher>(), std::make_shared<InertInstaller>(),
            std::make_shared<H::Hosting::UnsupportedShellDialog>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back(char(data[i]));
        }
    }
    for (const std::string& a : args) {
        size_t pos = 0;
        while (pos < a.size()) {
            const size_t before = pos;
            const char32_t c = H::Helper::Utf8::Next(a, pos);
            if (pos <= before || pos > a.size() || c > 0x10FFFF) __builtin_trap();
        }
        if (auto pid = H::Helper::Program::ProcessId(a); pid && *pid <= 0) __builtin_trap();
        if (auto index = H::Helper::Program::DefaultIndex(a, 3); index && (*index < 0 || *index >= 3)) __builtin_trap();
        if (H::Helper::Utf8::CutToUtf16Units(a, 7).size() > 7 * 3) __builtin_trap();
    }
    if (!args.empty() && (args[0] == "askpass" || args[0] == "agent-parent")) return 0;
    const int status = H::Helper::Program::Main(args, inert_platform);
    if (status < 0 || status > 127) __builtin_trap();
    return 0;
}

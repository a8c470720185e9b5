// The helper's entry point: matches the command line against the command shapes and hands the
// command to its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helper_interfaces.h"

namespace Quillmoor::Agent::Host::Helper {

struct Program {
    static constexpr const char* UsageLine =
        "usage: Quillmoor.Agent.Host.Helper terminal <tty> <program> [args...] | relaunch <pid> "
        "open <application> | relaunch <pid> exec <executable> [args...] | verify <candidate> "
        "<installed> | install <pid> <destination> <staging> <build> <upgrade id> <status "
        "directory> <restore point> | dialog <default index> <title> <message> <label> [<label> "
        "[<label>]] | askpass <socket> <challenge> | agent-parent <socket> <absolute program> "
        "[args...]";

    // The command line without the program name; returns the exit status.
    static int Main(const std::vector<std::string>& args);
    // Main with the platform record given (askpass and agent-parent do not use it).
    static int Main(const std::vector<std::string>& args,
                    Hosting::HelperPlatform (*create_platform)());

    // A positive signed 32-bit decimal made of digits only.
    static std::optional<std::int32_t> ProcessId(std::string_view text);
    // A digits-only decimal below count.
    static std::optional<int> DefaultIndex(std::string_view text, std::size_t count);
    // The usage line on standard error; 2.
    static int Usage();
};

}  // namespace Quillmoor::Agent::Host::Helper

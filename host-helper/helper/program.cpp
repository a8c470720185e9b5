/*
 * Turns the argument list into one handler call and passes the handler's exit status back, or
 * prints the usage line and returns 2. The two password commands are matched first and return
 * before a platform record is created; the commands after them share one record. Main narrows the
 * argument count step by step, so the order of its tests is what makes the later args[...] reads
 * valid. Process ids are parsed before a handler is called, so a malformed one ends in the usage
 * line.
 */
#include "helper/program.h"

#include <cstdio>
#include <iostream>

#include "helper/password_commands.h"
#include "platform/hosting_platform.h"

namespace Quillmoor::Agent::Host::Helper {

namespace {

// Digits only: no sign, no white space, no separators. Nothing on overflow of 32 bits.
std::optional<std::int64_t> DigitsOnly(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
        // 2147483647 passes, 2147483648 is refused at its last digit.
        if (value > INT32_MAX) return std::nullopt;
    }
    return value;
}

std::vector<std::string> From(const std::vector<std::string>& args, std::size_t first) {
    if (first >= args.size()) return {};
    return {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()};
}

}  // namespace

std::optional<std::int32_t> Program::ProcessId(std::string_view text) {
    const auto value = DigitsOnly(text);
    // Signs were already refused as non-digits, so this catches zero, also when written as 000.
    if (!value || *value <= 0) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<int> Program::DefaultIndex(std::string_view text, std::size_t count) {
    const auto value = DigitsOnly(text);
    if (!value || static_cast<std::uint64_t>(*value) >= count) return std::nullopt;
    return static_cast<int>(*value);
}

int Program::Usage() {
    std::fputs(UsageLine, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 2;
}

int Program::Main(const std::vector<std::string>& args) {
    return Main(args, &Hosting::HostingPlatform::CreateHelperPlatform);
}

int Program::Main(const std::vector<std::string>& args,
                  Hosting::HelperPlatform (*create_platform)()) {
    const std::size_t n = args.size();
    if (n == 3 && args[0] == "askpass") return Askpass::Run(args[1], args[2]);
    if (n >= 3 && args[0] == "agent-parent") return AgentParent::Run(args[1], args[2], From(args, 3));

    const Hosting::HelperPlatform platform = create_platform();
    if (n < 3) return Usage();
    const std::string& command = args[0];

    if (command == "terminal") return platform.Terminal->AttachAndExec(args[1], args[2], From(args, 3));

    // Only verify takes exactly three arguments here. Past this block n is at least 4, which makes
    // args[3] readable and keeps n - 4 from wrapping around.
    if (n == 3) {
        if (command != "verify") return Usage();
        const int status = platform.Installer->Verify(args[1], args[2], std::cout);
        std::cout.flush();
        return status;
    }

    if (command == "relaunch") {
        if (n == 4 && args[2] == "open") {
            const auto pid = ProcessId(args[1]);
            if (!pid) return Usage();
            return platform.Relauncher->WaitThenLaunch(*pid, false, args[3], {});
        }
        if (args[2] == "exec") {
            const auto pid = ProcessId(args[1]);
            if (!pid) return Usage();
            return platform.Relauncher->WaitThenLaunch(*pid, true, args[3], From(args, 4));
        }
        return Usage();
    }

    if (n == 8 && command == "install") {
        const auto pid = ProcessId(args[1]);
        if (!pid) return Usage();
        const auto upgrade = Hosting::Guid::Parse(args[5]);
        if (!upgrade) return Usage();
        return platform.Installer->Install(
            Hosting::HostInstall{*pid, args[2], args[3], args[4], *upgrade, args[6], args[7]});
    }

    if (command == "dialog") {
        // Command, index, title and message take four places and the rest are labels: with n = 6
        // there are two, so the default index may be 0 or 1.
        const std::size_t labels = n - 4;
        if (labels < 1 || labels > 3 || !DefaultIndex(args[1], labels)) return Usage();
        return Hosting::UnsupportedHelperMode::Report();
    }

    return Usage();
}

}  // namespace Quillmoor::Agent::Host::Helper

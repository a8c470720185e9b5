// What the bundle checks read from the tools: the property-list converter's JSON, the
// signature checker's verdict and display text (first input byte: exit status, the rest:
// the tool's output), and on Linux the converter's own property-list reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/mac_app_bundle.h"
#include "install/platform/bundle_tools.h"

namespace MacOS = Quillmoor::Agent::Host::AppIdentity::MacOS;

namespace {

// The property list lives in one file of this process, rewritten for every input.
const std::string& plist_path() {
    static const std::string path = [] {
        char name[] = "/tmp/bundle_tools_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int exit_code = data[0] % 3;
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
    const MacOS::MacToolRunner run = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
        return MacOS::MacToolResult{exit_code, output, output};
    };
    try {
        (void)MacOS::MacAppBundle::ReadIdentityAsync("/Applications/Fuzz.app", run);
    } catch (const std::exception&) {
    }
    try {
        (void)MacOS::MacAppBundle::VerifyAsync("/Applications/Fuzz.app", run);
    } catch (const std::exception&) {
    }
    try {
        (void)MacOS::MacAppBundle::ReadCodeSignatureAsync("/Applications/Fuzz.app", run);
    } catch (const std::exception&) {
    }
#ifndef __APPLE__
    if (FILE* f = std::fopen(plist_path().c_str(), "wb")) {
        std::fwrite(output.data(), 1, output.size(), f);
        std::fclose(f);
        const MacOS::MacToolResult r =
            MacOS::Platform::PlistToJsonStandIn({"-convert", "json", "-o", "-", plist_path()});
        if (r.ExitCode != 0 && r.ExitCode != 1) __builtin_trap();
        // What the converter writes is read back as strict JSON.
        if (r.ExitCode == 0 && !nlohmann::json::accept(r.Output)) __builtin_trap();
    }
#endif
    return 0;
}

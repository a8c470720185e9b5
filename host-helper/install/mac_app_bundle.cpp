/*
 * Turns the exit status and text of plutil and codesign into records. The three readers share one
 * course: they check the runner, pass the path through ToolOperand, run the tool in the bundle's
 * parent directory and interpret the result. Identity is read from JSON on standard output,
 * signature facts from standard error. RunProcessAsync has the runner's signature and starts a
 * real child process. No state is kept between calls.
 */
#include "install/mac_app_bundle.h"

#include <sys/stat.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "install/install_errors.h"
#include "install/paths.h"
#include "platform/child_process.h"
#include "install/unicode_text.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS {

using Hosting::TrimWhiteSpace;

namespace {

void RequireRunner(const MacToolRunner& run) {
    if (!run) throw std::invalid_argument("run");
}

// The type is tested before the conversion because get<std::string>() throws on a number or null;
// such a value counts as absent.
std::optional<std::string> StringMember(const nlohmann::json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The text after the last newline is a line too: "a\nb" gives two lines, "a\n" gives "a" and an
// empty one, and empty text gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

}  // namespace

std::string MacAppBundle::InfoPlist(const std::string& bundle) {
    return Hosting::JoinPath(bundle, "Contents/Info.plist");
}

std::string MacAppBundle::Folder(const std::string& path) { return Hosting::ParentDirectory(path); }

std::optional<std::string> MacAppBundle::Value(std::string_view line, std::string_view prefix) {
    // substr cuts the count to what is there, so a line shorter than the prefix simply compares
    // unequal, and the next substr starts within the line.
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    return TrimWhiteSpace(line.substr(prefix.size()));
}

MacBundleIdentity MacAppBundle::ReadIdentityAsync(const std::string& bundle,
                                                  const MacToolRunner& run) {
    RequireRunner(run);
    const MacToolResult result =
        run(kPlutilPath, {"-convert", "json", "-o", "-", Infrastructure::ToolOperand(InfoPlist(bundle))},
            Folder(bundle));
    // The status is tested before parsing, so a failed conversion is reported with the tool's own
    // error text and not as a JSON syntax error.
    if (result.ExitCode != 0) {
        throw Host::InvalidDataError("Info.plist could not be read: " + result.Errors);
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(result.Output);
    } catch (const nlohmann::json::exception& error) {
        throw Host::InvalidDataError(std::string("Info.plist could not be read: ") + error.what());
    }
    // find() on a JSON array returns end(), so without this test a list would be reported as a
    // missing identifier.
    if (!root.is_object()) throw Host::InvalidDataError("Info.plist is not a dictionary");
    std::optional<std::string> identifier = StringMember(root, "CFBundleIdentifier");
    if (!identifier) throw Host::InvalidDataError("Info.plist has no CFBundleIdentifier");
    return MacBundleIdentity{*identifier, StringMember(root, "CFBundleShortVersionString"),
                             StringMember(root, "CFBundleVersion"),
                             StringMember(root, "CFBundleExecutable")};
}

MacSignatureVerdict MacAppBundle::VerifyAsync(const std::string& bundle, const MacToolRunner& run) {
    RequireRunner(run);
    const MacToolResult result =
        run(kCodesignPath, {"--verify", "--deep", "--strict", Infrastructure::ToolOperand(bundle)},
            Folder(bundle));
    if (result.ExitCode == 0) return {MacSignatureState::Valid, std::nullopt};
    // Only this case-sensitive phrase separates unsigned from invalid, and it is looked for only
    // after a non-zero exit status.
    const MacSignatureState state = result.Errors.find("not signed at all") != std::string::npos
                                        ? MacSignatureState::Unsigned
                                        : MacSignatureState::Invalid;
    std::optional<std::string> detail;
    if (!result.Errors.empty()) detail = result.Errors;
    return {state, detail};
}

MacCodeSignature MacAppBundle::ReadCodeSignatureAsync(const std::string& bundle,
                                                      const MacToolRunner& run) {
    RequireRunner(run);
    // The tool writes its report on standard error, whatever its exit status.
    const MacToolResult result = run(kCodesignPath, {"--display", "--verbose=4", Infrastructure::ToolOperand(bundle)},
                                     Folder(bundle));
    MacCodeSignature signature;
    // Where a key repeats, the last CDHash and TeamIdentifier win, while the authorities are all
    // kept in report order.
    for (const std::string& line : Lines(result.Errors)) {
        if (auto value = Value(line, "CDHash=")) {
            signature.CdHash = *value;
        } else if (auto team = Value(line, "TeamIdentifier=")) {
            // "not set" also clears a team taken from an earlier line.
            signature.TeamId = *team == "not set" ? std::nullopt : team;
        } else if (auto authority = Value(line, "Authority=")) {
            signature.Authorities.push_back(*authority);
        }
    }
    return signature;
}

MacToolResult MacAppBundle::RunProcessAsync(const std::string& tool,
                                            const std::vector<std::string>& arguments,
                                            const std::string& working_directory) {
    struct stat info {};
    // stat follows symbolic links, so a link to a tool passes. A directory is refused here, before
    // a child is started.
    if (stat(tool.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        throw Host::FileNotFoundError(tool + " does not exist.");
    }
    Infrastructure::ChildOptions options;
    options.WorkingDirectory = working_directory;
    const Infrastructure::ChildOutput child = Infrastructure::RunChild(tool, arguments, options);
    // Trimming drops the newline that usually ends a tool's report, so the error text can be
    // appended to a message.
    return {child.ExitCode, TrimWhiteSpace(child.Output), TrimWhiteSpace(child.Errors)};
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS

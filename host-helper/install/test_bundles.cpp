/*
 * Builds throwaway application bundles on disk and fakes the signature tool for tests. MakeBundle
 * writes a real Info.plist through WriteFile, usually below a TempDir, and the runner from
 * FakeTools answers signature queries from its table while other tools go to the default runner,
 * which works on those files. A bundle therefore needs both its files and a table entry to count
 * as signed.
 */
#include "install/test_bundles.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "install/bundle_check.h"
#include "install/mac_app_bundle.h"

namespace Quillmoor::Agent::Host::Testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hosthelper-install-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

PlistValues AppPlist(const std::string& build) {
    PlistValues values;
    values.identifier = Hosting::kExpectedApplicationIdentifier;
    values.build = build;
    return values;
}

void WriteFile(const std::string& path, const std::string& text) {
    // Opening a stream creates no directories, so the parents must exist first; an existing file
    // is overwritten.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void MakeBundle(const std::string& bundle, const PlistValues& values, const std::string& content) {
    std::string entries;
    const auto add = [&](const char* key, const std::optional<std::string>& value) {
        // Values go in unescaped, so a caller must write & and < as entities.
        if (value) entries += "  <key>" + std::string(key) + "</key><string>" + *value + "</string>\n";
    };
    add("CFBundleIdentifier", values.identifier);
    add("CFBundleShortVersionString", values.version);
    add("CFBundleVersion", values.build);
    add("CFBundleExecutable", values.executable);
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n" +
                  entries + values.extra_xml + "</dict>\n</plist>\n");
    WriteFile(bundle + "/Contents/MacOS/content", content);
}

MacToolRunner FakeTools::Runner() {
    // Captures this, so the FakeTools must outlive the runner; table changes made later still
    // apply. Arguments must not be empty, as the first and last are read.
    return [this](const std::string& tool, const std::vector<std::string>& arguments,
                  const std::string& working_directory) -> MacToolResult {
        const std::string& target = arguments.back();
        calls.push_back(tool + " " + arguments.front() + " " + target);
        if (tool != AppIdentity::MacOS::kCodesignPath) {
            return Hosting::MacOsBundleCheck::DefaultRunner()(tool, arguments, working_directory);
        }
        const auto found = signatures.find(target);
        // The path is checked as well, so a bundle deleted during a test is reported missing
        // although its entry remains.
        if (found == signatures.end() || !fs::exists(target)) {
            return {1, "", target + ": No such file or directory"};
        }
        const FakeSignature& signature = found->second;
        if (arguments.front() == "--verify") {
            return signature.valid ? MacToolResult{0, "", ""}
                                   : MacToolResult{1, "", signature.verify_errors};
        }
        std::string report = "Executable=" + target + "/Contents/MacOS/app\nCDHash=abc\n";
        report += "TeamIdentifier=" + signature.team.value_or("not set");
        // The report goes into the error text, where codesign writes its display output.
        return {0, "", report};
    };
}

}  // namespace Quillmoor::Agent::Host::Testing

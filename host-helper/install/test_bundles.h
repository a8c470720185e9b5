#pragma once

// Fake application bundles on disk and a tool runner that answers for the signature tool.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/bundle_records.h"

namespace Quillmoor::Agent::Host::Testing {

using AppIdentity::MacOS::MacToolResult;
using AppIdentity::MacOS::MacToolRunner;

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Info.plist values; an absent one is left out of the property list.
struct PlistValues {
    std::optional<std::string> identifier;
    std::optional<std::string> version = "1.0";
    std::optional<std::string> build = "10";
    std::optional<std::string> executable = "Quillmoor.Agent.Host.Desktop";
    std::string extra_xml;  // raw entries added to the dictionary
};

PlistValues AppPlist(const std::string& build);

// Writes <bundle>/Contents/Info.plist (XML) and a marker file naming the bundle's content.
void MakeBundle(const std::string& bundle, const PlistValues& values, const std::string& content = "");
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// What the signature tool reports for one bundle.
struct FakeSignature {
    bool valid = true;
    std::optional<std::string> team = "TEAM123456";
    std::string verify_errors;  // standard error of a failing verification
};

// Answers codesign from a table keyed by bundle path (unknown bundles are reported missing,
// like the real tool does) and hands the property-list tool to the default runner, so the
// real Info.plist files are read. Records every call.
class FakeTools {
public:
    std::map<std::string, FakeSignature> signatures;
    std::vector<std::string> calls;  // "tool first-argument bundle-or-path"

    MacToolRunner Runner();
};

}  // namespace Quillmoor::Agent::Host::Testing

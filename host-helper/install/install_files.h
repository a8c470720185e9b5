#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/guid.h"
#include "install/iso_time.h"

// The status directory an install shares with the front-end: the file names, the two JSON
// records the helper writes, and the plain-text files.
namespace Quillmoor::Agent::Host::Hosting {

struct HostSwapRecord {
    Guid UpgradeId;
    UtcTime SwappedAt;
    bool operator==(const HostSwapRecord&) const = default;
};

struct HostRollbackRecord {
    Guid UpgradeId;
    std::optional<std::string> Build;
    std::optional<std::string> Reason;
    std::optional<std::string> LogPath;
    UtcTime SwappedAt;
    UtcTime RolledBackAt;
    bool Shown = false;
    bool operator==(const HostRollbackRecord&) const = default;
};

// The records' JSON: one compact object, camel-case member names in field order, the
// writer's default escaping. Reading takes every member by name and raises
// InvalidDataError when one is missing or of the wrong type.
struct HostInstallJson {
    static std::string Serialize(const HostSwapRecord& record);
    static std::string Serialize(const HostRollbackRecord& record);
    static HostSwapRecord ParseSwap(std::string_view json);
    static HostRollbackRecord ParseRollback(std::string_view json);
};

struct HostInstallFiles {
    // <directory>/<kind>-<id><extension>; std::invalid_argument("directory") for a blank directory.
    static std::string Named(const std::string& directory, const std::string& kind, const Guid& id,
                             const std::string& extension);
    // <parent of the status directory>/logs/agent-qm-<local yyyyMMdd>.log
    static std::string ApplicationLog(const std::string& status_directory, const LocalTime& local);
    static void WriteSwap(const std::string& status_directory, const HostSwapRecord& record);
    static void WriteRollback(const std::string& status_directory, const HostRollbackRecord& record);
    // The UTF-8 text without a line end; no text writes an empty file.
    static void WriteText(const std::string& path, const std::optional<std::string>& text);
    // The file's text trimmed at both ends; nothing when there is no regular file (a symbolic
    // link does not count), it cannot be read or it is larger than MaxTextSize.
    static std::optional<std::string> ReadText(const std::string& path);
    static constexpr std::size_t MaxTextSize = 64 * 1024;
    // Replaces the file atomically: <path>.tmp written and flushed to the device, then
    // renamed over <path>. Raises an I/O error on any failure; <path> is then untouched.
    static void Write(const std::string& path, std::string_view bytes);
    // Deletes the tree at `path` without following any symbolic link: a link is removed, never
    // what it points at. Raises an I/O error when something cannot be removed.
    static void RemoveTree(const std::string& path);
};

}  // namespace Quillmoor::Agent::Host::Hosting

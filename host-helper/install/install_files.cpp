/*
 * Reads, writes and removes the files through which an install leaves its state: JSON records of
 * swaps and rollbacks, short status texts, and whole bundle trees. Records are serialised by hand
 * and parsed strictly, with any missing or mistyped member raised as invalid data. All writing
 * goes through one routine that fills a locked temporary file, flushes it and renames it over the
 * target, so readers meet the old or the new content in full. Reading and removal avoid following
 * links at the final name.
 */
#include "install/install_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/helper_errors.h"
#include "install/json_text.h"
#include "install/paths.h"
#include "install/unicode_text.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

std::string OptionalString(const std::optional<std::string>& text) {
    // An absent value becomes JSON null, which keeps it apart from an empty string.
    return text ? JsonString(*text) : "null";
}

// Date-times are written as they are: the escaping of text values would turn the offset's
// "+" into an escape.
std::string Time(UtcTime time) { return "\"" + FormatUtc(time, Fraction::TrimmedZeros) + "\""; }

nlohmann::json ParseObject(std::string_view json) {
    try {
        nlohmann::json root = nlohmann::json::parse(json);
        if (!root.is_object()) throw InvalidDataError("The record is not a JSON object.");
        return root;
    } catch (const nlohmann::json::exception& error) {
        // The library's parse errors are turned into the helper's own type, because callers that
        // use IsInvalidDataError would not recognise them.
        throw InvalidDataError(error.what());
    }
}

const nlohmann::json& Member(const nlohmann::json& root, const char* name) {
    const auto found = root.find(name);
    if (found == root.end()) throw InvalidDataError(std::string("The record has no ") + name + ".");
    return *found;
}

std::string StringMember(const nlohmann::json& root, const char* name) {
    const nlohmann::json& value = Member(root, name);
    if (!value.is_string()) throw InvalidDataError(std::string("The record's ") + name + " is not a string.");
    return value.get<std::string>();
}

std::optional<std::string> NullableStringMember(const nlohmann::json& root, const char* name) {
    // The member may be null but must be present; Member raises when it is missing altogether.
    if (Member(root, name).is_null()) return std::nullopt;
    return StringMember(root, name);
}

Guid GuidMember(const nlohmann::json& root, const char* name) {
    const std::string text = StringMember(root, name);
    const std::optional<Guid> id = Guid::Parse(text);
    if (!id) throw InvalidDataError(std::string("The record's ") + name + " is not a GUID.");
    return *id;
}

UtcTime TimeMember(const nlohmann::json& root, const char* name) {
    const std::optional<UtcTime> time = ParseIsoTime(StringMember(root, name));
    if (!time) throw InvalidDataError(std::string("The record's ") + name + " is not a date-time.");
    return *time;
}

// Takes the error number as a value, so a caller that must clean up first can save errno and pass
// it on.
[[noreturn]] void RaiseIo(const std::string& what, const std::string& path, int error) {
    throw IoError("Cannot " + what + " " + path + ": " + std::strerror(error) + ".");
}

// Owns a descriptor and closes it on every way out, exceptions included. A negative number stands
// for a failed open and is never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        // Gives up ownership, so the destructor will not close the same number a second time.
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

std::string HostInstallJson::Serialize(const HostSwapRecord& record) {
    return "{\"upgradeId\":" + JsonString(record.UpgradeId.ToString()) +
           ",\"swappedAt\":" + Time(record.SwappedAt) + "}";
}

std::string HostInstallJson::Serialize(const HostRollbackRecord& record) {
    return "{\"upgradeId\":" + JsonString(record.UpgradeId.ToString()) +
           ",\"build\":" + OptionalString(record.Build) + ",\"reason\":" + OptionalString(record.Reason) +
           ",\"logPath\":" + OptionalString(record.LogPath) + ",\"swappedAt\":" + Time(record.SwappedAt) +
           ",\"rolledBackAt\":" + Time(record.RolledBackAt) +
           ",\"shown\":" + (record.Shown ? "true" : "false") + "}";
}

HostSwapRecord HostInstallJson::ParseSwap(std::string_view json) {
    const nlohmann::json root = ParseObject(json);
    return {GuidMember(root, "upgradeId"), TimeMember(root, "swappedAt")};
}

HostRollbackRecord HostInstallJson::ParseRollback(std::string_view json) {
    const nlohmann::json root = ParseObject(json);
    const nlohmann::json& shown = Member(root, "shown");
    // Checked by hand so that a wrong type gets the same kind of message as the other members
    // instead of the library's exception.
    if (!shown.is_boolean()) throw InvalidDataError("The record's shown is not true or false.");
    return {GuidMember(root, "upgradeId"),          NullableStringMember(root, "build"),
            NullableStringMember(root, "reason"),   NullableStringMember(root, "logPath"),
            TimeMember(root, "swappedAt"),          TimeMember(root, "rolledBackAt"),
            shown.get<bool>()};
}

std::string HostInstallFiles::Named(const std::string& directory, const std::string& kind,
                                    const Guid& id, const std::string& extension) {
    // A blank directory is a caller's mistake, not a failure of the disk, and the exception chosen
    // is neither an I/O nor an invalid-data error. Otherwise the result is the kind, a dash, the
    // id and the extension, as in swap-<id>.json.
    if (TrimWhiteSpace(directory).empty()) throw std::invalid_argument("directory");
    return JoinPath(directory, kind + "-" + id.ToString() + extension);
}

std::string HostInstallFiles::ApplicationLog(const std::string& status_directory, const LocalTime& local) {
    // The logs directory is a sibling of the status directory: for support/updates the log lies in
    // support/logs.
    return JoinPath(JoinPath(ParentDirectory(status_directory), "logs"),
                    "agent-qm-" + LocalDateDigits(local) + ".log");
}

void HostInstallFiles::WriteSwap(const std::string& status_directory, const HostSwapRecord& record) {
    Write(Named(status_directory, "swap", record.UpgradeId, ".json"), HostInstallJson::Serialize(record));
}

void HostInstallFiles::WriteRollback(const std::string& status_directory,
                                     const HostRollbackRecord& record) {
    Write(Named(status_directory, "rollback", record.UpgradeId, ".json"),
          HostInstallJson::Serialize(record));
}

void HostInstallFiles::WriteText(const std::string& path, const std::optional<std::string>& text) {
    // No text still produces a file, an empty one, so its existence can serve as the signal.
    Write(path, text.value_or(""));
}

std::optional<std::string> HostInstallFiles::ReadText(const std::string& path) {
    // O_NONBLOCK: a FIFO planted under the name must not stall the watch in open().
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) return std::nullopt;
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer concerns the very file that will be
    // read. Directories, FIFOs and devices are reported like a missing file.
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Turns an oversized file away before any of it is read.
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > MaxTextSize) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(file.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > MaxTextSize) return std::nullopt;  // grew while being read
    }
    return TrimWhiteSpace(DecodeTextFile(bytes));
}

namespace {

// Empties the directory open as `directory` (which this call closes), entry by entry
// relative to it, so that no path is resolved again through a link.
void RemoveContents(int directory, const std::string& shown) {
    DIR* listing = fdopendir(directory);
    if (listing == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds, so here it must still be
        // closed. The error is saved first because close may change errno.
        const int error = errno;
        close(directory);
        RaiseIo("list", shown, error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(listing, closedir);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared in each round because the calls below may have set it.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) RaiseIo("list", shown, errno);
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = shown + "/" + name;
        // Opens the entry only if it is a real directory, and thereby finds its type and gets hold
        // of it in one step. Anything else, a link to a directory included, fails with ENOTDIR or
        // ELOOP and is unlinked itself, leaving the link's target untouched.
        const int sub = openat(dirfd(listing), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            RemoveContents(sub, child);
            // The recursive call has emptied the directory and closed its descriptor; a directory
            // can be removed only when empty.
            if (unlinkat(dirfd(listing), name.c_str(), AT_REMOVEDIR) != 0) RaiseIo("remove", child, errno);
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(dirfd(listing), name.c_str(), 0) != 0) RaiseIo("remove", child, errno);
        } else {
            RaiseIo("open", child, errno);
        }
    }
}

}  // namespace

void HostInstallFiles::RemoveTree(const std::string& path) {
    const int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        // A path that does not exist already has the wanted result, so removing it twice is no
        // error.
        if (errno == ENOENT) return;
        if (errno != ENOTDIR && errno != ELOOP) RaiseIo("open", path, errno);
        // The path is a plain file or a link rather than a directory, so the entry itself goes.
        if (unlink(path.c_str()) != 0) RaiseIo("remove", path, errno);
        return;
    }
    RemoveContents(top, path);
    if (rmdir(path.c_str()) != 0) RaiseIo("remove", path, errno);
}

void HostInstallFiles::Write(const std::string& path, std::string_view bytes) {
    const std::string parent = ParentDirectory(path);
    if (!parent.empty()) std::filesystem::create_directories(parent);
    // Lies in the same directory as the target, which keeps the final rename within one file
    // system.
    const std::string temporary = path + ".tmp";
    // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
    Descriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0) RaiseIo("create", temporary, errno);
    // Another writer of the same temporary file would mix its bytes into ours; it is
    // truncated only once it is ours alone.
    if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) RaiseIo("lock", temporary, errno);
    if (ftruncate(file.Get(), 0) != 0) RaiseIo("truncate", temporary, errno);
    // write() may take only part of the bytes, so the loop continues from where it stopped.
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t n = write(file.Get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseIo("write", temporary, errno);
        written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (fsync(file.Get()) != 0) RaiseIo("flush", temporary, errno);
    // Closed by hand because the destructor would ignore a late write error reported by close.
    if (close(file.Release()) != 0) RaiseIo("close", temporary, errno);
    // Replaces an existing target in one step. Any failure before this line leaves the old file as
    // it was.
    if (rename(temporary.c_str(), path.c_str()) != 0) RaiseIo("replace", path, errno);
}

}  // namespace Quillmoor::Agent::Host::Hosting

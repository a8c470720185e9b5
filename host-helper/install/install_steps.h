#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "install/iso_time.h"

// What the install watch needs from the platform, so that it can run without knowing it.
namespace Quillmoor::Agent::Host::Hosting {

// How an exchange of two directory entries ended. An exchange whose names changed places
// but whose parent directories could not be flushed is not the same as no exchange: the
// bundles did move.
enum class ExchangeResult { NotExchanged, Exchanged, ExchangedNotFlushed };

class IHostInstallSteps {
public:
    virtual ~IHostInstallSteps() = default;
    // Returns once the process no longer exists; no time limit.
    virtual void WaitForExit(std::int32_t pid) = 0;
    // Nothing when the staged bundle may replace the installed one and carries the expected
    // build; otherwise the reason.
    virtual std::optional<std::string> VerifyStaged(const std::string& staging,
                                                    const std::string& destination,
                                                    const std::string& build) = 0;
    virtual bool IsHostRunning(const std::string& destination) = 0;
    virtual ExchangeResult Exchange(const std::string& a, const std::string& b) = 0;
    virtual bool OpenApplication(const std::string& application) = 0;
    // True when the restore point passes the bundle check; otherwise one line into the log.
    virtual bool VerifyRestorePoint(const std::string& restore_point, std::ostream& log) = 0;
    // Kills the hosts running from the bundle and waits a bounded time for them to go.
    virtual void StopHosts(const std::string& destination) = 0;
};

// The time source of an install.
class IInstallClock {
public:
    virtual ~IInstallClock() = default;
    virtual UtcTime UtcNow() = 0;
    virtual LocalTime LocalNow() = 0;
};

class SystemInstallClock final : public IInstallClock {
public:
    UtcTime UtcNow() override;
    LocalTime LocalNow() override;
};

using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// Blocks the calling thread.
void ThreadSleep(std::chrono::milliseconds duration);

}  // namespace Quillmoor::Agent::Host::Hosting

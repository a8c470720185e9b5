/*
 * Supplies the real clock and sleep for installs; local time is the UTC reading paired with its
 * offset in minutes.
 */
#include "install/install_steps.h"

#include <ctime>
#include <thread>

namespace Quillmoor::Agent::Host::Hosting {

UtcTime SystemInstallClock::UtcNow() {
    return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
}

LocalTime SystemInstallClock::LocalNow() {
    // Read once, so time and offset describe the same instant.
    const UtcTime now = UtcNow();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is in seconds east of UTC: 7200 becomes 120.
    return {now, std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(local.tm_gmtoff))};
}

void ThreadSleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace Quillmoor::Agent::Host::Hosting

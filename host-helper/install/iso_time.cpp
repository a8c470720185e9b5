#include "install/iso_time.h"

#include <cstdio>

namespace Quillmoor::Agent::Host::Hosting {
namespace {

std::string Digits(int64_t value, int width) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    return buffer;
}

std::string DateDigits(UtcTime time, const char* separator) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    return Digits(static_cast<int>(date.year()), 4) + separator +
           Digits(static_cast<unsigned>(date.month()), 2) + separator +
           Digits(static_cast<unsigned>(date.day()), 2);
}

}  // namespace

std::string LocalDateDigits(const LocalTime& local) {
    return DateDigits(local.utc + local.offset, "");
}

std::string FormatUtc(UtcTime time, Fraction fraction) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const Ticks in_day = time - day;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(in_day);
    const std::chrono::hh_mm_ss<std::chrono::seconds> clock{seconds};
    std::string text = DateDigits(time, "-") + "T" + Digits(clock.hours().count(), 2) + ":" +
                       Digits(clock.minutes().count(), 2) + ":" +
                       Digits(clock.seconds().count(), 2);
    std::string digits = Digits((in_day - seconds).count(), 7);
    if (fraction == Fraction::TrimmedZeros) {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    if (!digits.empty()) text += "." + digits;
    return text + "+00:00";
}

}  // namespace Quillmoor::Agent::Host::Hosting

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Date-times of the install records: 100-ns ticks since the Unix epoch in UTC, and the
// local offset where the local calendar date matters.
namespace Quillmoor::Agent::Host::Hosting {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using UtcTime = std::chrono::time_point<std::chrono::system_clock, Ticks>;

// A local date-time: the UTC instant and the offset of local time from UTC at it.
struct LocalTime {
    UtcTime utc;
    std::chrono::minutes offset{0};
};

// The calendar date of the local time as eight digits yyyyMMdd.
std::string LocalDateDigits(const LocalTime& local);

enum class Fraction {
    SevenDigits,   // always ".fffffff", the log's form
    TrimmedZeros,  // trailing zeros removed, "." left out for a whole second, the records' form
};

// ISO 8601 extended form of a UTC time with the offset "+00:00".
std::string FormatUtc(UtcTime time, Fraction fraction);

// Reads the ISO 8601 extended form with a fraction of up to seven digits and an offset
// ("Z" or "+hh:mm" / "-hh:mm"); nothing for any other text.
std::optional<UtcTime> ParseIsoTime(std::string_view text);

}  // namespace Quillmoor::Agent::Host::Hosting

/*
 * Converts between time points and ISO 8601 text with a resolution of seven fraction digits.
 * FormatUtc writes UTC with "+00:00", while ParseIsoTime also accepts "Z" and other offsets and
 * returns the matching UTC time. Both split a value into date, seconds and ticks, where one second
 * has 10,000,000 ticks.
 */
#include "install/iso_time.h"

#include <cstdio>

namespace Quillmoor::Agent::Host::Hosting {
namespace {

std::string Digits(int64_t value, int width) {
    char buffer[24];
    // The width is a minimum: shorter numbers get leading zeros, longer ones are not cut.
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    return buffer;
}

std::string DateDigits(UtcTime time, const char* separator) {
    // floor rounds towards the past, so times before 1970 also fall on the right day.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    return Digits(static_cast<int>(date.year()), 4) + separator +
           Digits(static_cast<unsigned>(date.month()), 2) + separator +
           Digits(static_cast<unsigned>(date.day()), 2);
}

}  // namespace

std::string LocalDateDigits(const LocalTime& local) {
    // The offset is added before the date is taken: 23:30 UTC with 60 minutes gives the next day.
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
    // A quarter of a second is 2500000 ticks, written ".2500000" or, trimmed, ".25". A whole
    // second trims to nothing, and then the point is left out as well.
    std::string digits = Digits((in_day - seconds).count(), 7);
    if (fraction == Fraction::TrimmedZeros) {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
    }
    if (!digits.empty()) text += "." + digits;
    return text + "+00:00";
}

std::optional<UtcTime> ParseIsoTime(std::string_view text) {
    size_t at = 0;
    // Takes exactly width digits and moves the position only when all of them are there.
    const auto number = [&](size_t width) -> std::optional<int> {
        if (at + width > text.size()) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < width; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += width;
        return value;
    };
    // Consumes the character only on a match, so a caller can try one alternative after another.
    const auto literal = [&](char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    const auto year = number(4);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = number(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = number(2);
    if (!day || !literal('T')) return std::nullopt;
    const auto hour = number(2);
    if (!hour || !literal(':')) return std::nullopt;
    const auto minute = number(2);
    if (!minute || !literal(':')) return std::nullopt;
    const auto second = number(2);
    if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    int64_t ticks = 0;
    if (literal('.')) {
        int digits = 0;
        // Stops after seven digits; an eighth is left over and makes the offset check below refuse
        // the text.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 7) {
            ticks = ticks * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to ticks: ".25" gives 25, and five more zeros make 2500000.
        for (; digits < 7; ++digits) ticks *= 10;
    }
    std::chrono::minutes offset{0};
    if (!literal('Z')) {
        // The sign is noted before literal moves past it. A text with neither "Z" nor an offset is
        // refused.
        const bool negative = at < text.size() && text[at] == '-';
        if (!literal('+') && !literal('-')) return std::nullopt;
        const auto offset_hours = number(2);
        if (!offset_hours || !literal(':')) return std::nullopt;
        const auto offset_minutes = number(2);
        if (!offset_minutes || *offset_hours > 14 || *offset_minutes > 59) return std::nullopt;
        offset = std::chrono::minutes(*offset_hours * 60 + *offset_minutes);
        if (negative) offset = -offset;
    }
    if (at != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses days the calendar does not have, such as 30 February.
    if (!date.ok()) return std::nullopt;
    const UtcTime local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                          std::chrono::minutes(*minute) + std::chrono::seconds(*second) + Ticks(ticks);
    // Local time is ahead of UTC by the offset, so 14:07:40+01:00 becomes 13:07:40 UTC.
    return local - offset;
}

}  // namespace Quillmoor::Agent::Host::Hosting

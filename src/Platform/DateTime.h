#pragma once
// Date and time with a UTC offset, in 100-nanosecond ticks since 0001-01-01.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
// Ticks of 1601-01-01 (FILETIME epoch) and of 1970-01-01.
constexpr int64_t kFileTimeEpochTicks = 504911232000000000;
constexpr int64_t kUnixEpochTicks = 621355968000000000;

// A clock reading (ticks of the local clock at that offset) and the offset.
// The default value is 0001-01-01T00:00:00+00:00.
class DateTimeOffset {
public:
    constexpr DateTimeOffset() = default;
    // clockTicks: ticks of the wall-clock time at the offset. ArgumentException
    // when the time, its instant or the offset (beyond 14 hours) is out of range.
    static DateTimeOffset FromClock(int64_t clockTicks, int offsetMinutes);
    static DateTimeOffset FromUtcTicks(int64_t utcTicks, int offsetMinutes = 0);
    static DateTimeOffset UtcNow();
    // The local time with the local UTC offset.
    static DateTimeOffset Now();

    int64_t ClockTicks() const noexcept { return clockTicks_; }
    int64_t UtcTicks() const noexcept { return clockTicks_ - static_cast<int64_t>(offsetMinutes_) * kTicksPerMinute; }
    int OffsetMinutes() const noexcept { return offsetMinutes_; }
    DateTimeOffset ToUtc() const { return FromUtcTicks(UtcTicks(), 0); }
    DateTimeOffset AddTicks(int64_t ticks) const { return FromClock(clockTicks_ + ticks, offsetMinutes_); }

    // Status and job files: 2026-01-31T08:05:09.1234567+00:00 with trailing
    // fraction zeros removed (no point when the fraction is zero).
    std::string ToRoundTripTrimmed() const;
    // Log entries: exactly seven fraction digits.
    std::string ToRoundTripSevenDigits() const;

    // ISO 8601 date and time as the JSON readers accept it: "yyyy-MM-dd",
    // optionally "Thh:mm[:ss[.f{1,16}]]" and "Z" or "+hh[:mm]"/"-hh[:mm]"; digits
    // past the seventh of the fraction are dropped. Without an offset the local
    // offset of that time applies (the standard offset for a reading that occurs
    // twice or never). None for anything else.
    static std::optional<DateTimeOffset> TryParseIso8601(std::string_view text);

    // Comparison as instants: two readings of the same moment at different
    // offsets are equal.
    bool SameInstant(const DateTimeOffset& other) const noexcept { return UtcTicks() == other.UtcTicks(); }
    friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) noexcept { return a.SameInstant(b); }
    friend std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
        return a.UtcTicks() <=> b.UtcTicks();
    }

private:
    int64_t clockTicks_ = 0;
    int offsetMinutes_ = 0;
};

// UTC ticks since 0001-01-01 of a Win32 FILETIME value (100 ns since 1601).
constexpr int64_t UtcTicksFromFileTime(uint64_t fileTime) noexcept {
    return static_cast<int64_t>(fileTime) + kFileTimeEpochTicks;
}

}  // namespace halvern::platform

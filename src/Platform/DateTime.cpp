#include "Platform/DateTime.h"

#include "Platform/Errors.h"

#include <windows.h>

namespace halvern::platform {
namespace {

constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// 9999-12-31T23:59:59.9999999
constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;
constexpr int kMaxOffsetMinutes = 14 * 60;

bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 0001-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int year, int month, int day) noexcept {
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = y / 400;  // y >= 0 for years 1..9999
    const int yoe = y - era * 400;
    const int mp = (month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 306 days separate 0000-03-01 (the era origin) from 0001-01-01.
    return static_cast<int64_t>(era) * 146097 + doe - 306;
}

struct CivilTime {
    int year, month, day, hour, minute, second;
    int64_t fraction;  // ticks within the second
};

CivilTime CivilFromTicks(int64_t ticks) noexcept {
    const int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    const int64_t z = days + 306;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    CivilTime t{};
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    t.minute = static_cast<int>(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    t.second = static_cast<int>(rest / kTicksPerSecond);
    t.fraction = rest % kTicksPerSecond;
    return t;
}

bool IsValid(int64_t clockTicks, int offsetMinutes) noexcept {
    if (clockTicks < 0 || clockTicks > kMaxTicks) return false;
    if (offsetMinutes < -kMaxOffsetMinutes || offsetMinutes > kMaxOffsetMinutes) return false;
    const int64_t utc = clockTicks - static_cast<int64_t>(offsetMinutes) * kTicksPerMinute;
    return utc >= 0 && utc <= kMaxTicks;
}

void AppendDigits(std::string& out, int64_t value, int width) {
    char buffer[20];
    for (int i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, static_cast<size_t>(width));
}

std::string Format(const DateTimeOffset& value, bool trimFraction) {
    const CivilTime t = CivilFromTicks(value.ClockTicks());
    std::string out;
    out.reserve(33);
    AppendDigits(out, t.year, 4);
    out += '-';
    AppendDigits(out, t.month, 2);
    out += '-';
    AppendDigits(out, t.day, 2);
    out += 'T';
    AppendDigits(out, t.hour, 2);
    out += ':';
    AppendDigits(out, t.minute, 2);
    out += ':';
    AppendDigits(out, t.second, 2);
    if (!trimFraction || t.fraction != 0) {
        std::string digits;
        AppendDigits(digits, t.fraction, 7);
        if (trimFraction) digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    const int offset = value.OffsetMinutes();
    out += offset < 0 ? '-' : '+';
    const int magnitude = offset < 0 ? -offset : offset;
    AppendDigits(out, magnitude / 60, 2);
    out += ':';
    AppendDigits(out, magnitude % 60, 2);
    return out;
}

bool ToSystemTime(int64_t ticks, SYSTEMTIME& out) noexcept {
    if (ticks < kFileTimeEpochTicks) return false;
    const uint64_t value = static_cast<uint64_t>(ticks - kFileTimeEpochTicks);
    FILETIME ft{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
    return FileTimeToSystemTime(&ft, &out) != FALSE;
}

bool FromSystemTime(const SYSTEMTIME& st, int64_t& ticks) noexcept {
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) +
            kFileTimeEpochTicks;
    return true;
}

int RoundToMinutes(int64_t ticks) noexcept {
    const int64_t half = kTicksPerMinute / 2;
    return static_cast<int>(ticks >= 0 ? (ticks + half) / kTicksPerMinute : -((-ticks + half) / kTicksPerMinute));
}

// The offset of standard time, for instants the time-zone rules cannot express.
int StandardOffsetMinutes() noexcept {
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return 0;
    return -static_cast<int>(tzi.Bias + tzi.StandardBias);
}

// The time-zone rules of the year, so that changed daylight rules apply to
// past and future years too.
bool ZoneForYear(WORD year, TIME_ZONE_INFORMATION& zone) noexcept {
    if (GetTimeZoneInformationForYear(year, nullptr, &zone)) return true;
    return GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
}

// The local offset at a UTC instant.
int LocalOffsetAtUtc(int64_t utcTicks) noexcept {
    SYSTEMTIME utc{}, local{};
    int64_t utcTruncated = 0, localTicks = 0;
    TIME_ZONE_INFORMATION zone{};
    if (!ToSystemTime(utcTicks, utc) || !FromSystemTime(utc, utcTruncated) || !ZoneForYear(utc.wYear, zone) ||
        !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !FromSystemTime(local, localTicks)) {
        return StandardOffsetMinutes();
    }
    return RoundToMinutes(localTicks - utcTruncated);
}

// The local offset that applies to a wall-clock reading of the local zone. A
// reading that occurs twice (clocks set back) or never (clocks set forward)
// takes the standard offset.
int LocalOffsetAtClock(int64_t clockTicks) noexcept {
    SYSTEMTIME local{};
    TIME_ZONE_INFORMATION zone{};
    if (!ToSystemTime(clockTicks, local) || !ZoneForYear(local.wYear, zone)) return StandardOffsetMinutes();
    const int standard = -static_cast<int>(zone.Bias + zone.StandardBias);
    const int daylight = -static_cast<int>(zone.Bias + zone.DaylightBias);
    const auto consistent = [clockTicks](int offset) {
        return LocalOffsetAtUtc(clockTicks - static_cast<int64_t>(offset) * kTicksPerMinute) == offset;
    };
    if (consistent(standard)) return standard;
    if (consistent(daylight)) return daylight;
    return standard;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool TwoDigits(std::string_view text, size_t at, int& value) noexcept {
    if (at + 2 > text.size() || !IsDigit(text[at]) || !IsDigit(text[at + 1])) return false;
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

// "+hh" or "+hh:mm" after the sign.
bool ParseOffset(std::string_view rest, int& hours, int& minutes) noexcept {
    if (rest.size() == 2) return TwoDigits(rest, 0, hours);
    return rest.size() == 5 && TwoDigits(rest, 0, hours) && rest[2] == ':' && TwoDigits(rest, 3, minutes);
}

}  // namespace

DateTimeOffset DateTimeOffset::FromClock(int64_t clockTicks, int offsetMinutes) {
    if (!IsValid(clockTicks, offsetMinutes)) throw ArgumentException("The date and time or its offset is out of range.");
    DateTimeOffset value;
    value.clockTicks_ = clockTicks;
    value.offsetMinutes_ = offsetMinutes;
    return value;
}

DateTimeOffset DateTimeOffset::FromUtcTicks(int64_t utcTicks, int offsetMinutes) {
    if (utcTicks < 0 || utcTicks > kMaxTicks) throw ArgumentException("The date and time is out of range.");
    return FromClock(utcTicks + static_cast<int64_t>(offsetMinutes) * kTicksPerMinute, offsetMinutes);
}

DateTimeOffset DateTimeOffset::UtcNow() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return FromUtcTicks(UtcTicksFromFileTime((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

DateTimeOffset DateTimeOffset::Now() {
    const int64_t utc = UtcNow().UtcTicks();
    return FromUtcTicks(utc, LocalOffsetAtUtc(utc));
}

std::string DateTimeOffset::ToRoundTripTrimmed() const { return Format(*this, true); }

std::string DateTimeOffset::ToRoundTripSevenDigits() const { return Format(*this, false); }

std::optional<DateTimeOffset> DateTimeOffset::TryParseIso8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t fraction = 0;
    char offsetSign = 0;  // 0: none, 'Z', '+' or '-'
    int offsetHours = 0, offsetMinutes = 0;

    if (text.size() < 10) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (!IsDigit(text[static_cast<size_t>(i)])) return std::nullopt;
        year = year * 10 + (text[static_cast<size_t>(i)] - '0');
    }
    if (text[4] != '-' || !TwoDigits(text, 5, month) || text[7] != '-' || !TwoDigits(text, 8, day)) {
        return std::nullopt;
    }

    // After the time fields: the end, or a zone designator.
    auto zone = [&](size_t at) -> bool {
        if (at == text.size()) return true;
        const char c = text[at];
        if (c == 'Z') {
            offsetSign = 'Z';
            return at + 1 == text.size();
        }
        if (c == '+' || c == '-') {
            offsetSign = c;
            return ParseOffset(text.substr(at + 1), offsetHours, offsetMinutes);
        }
        return false;
    };

    if (text.size() > 10) {
        if (text.size() < 16 || text[10] != 'T' || !TwoDigits(text, 11, hour) || text[13] != ':' ||
            !TwoDigits(text, 14, minute)) {
            return std::nullopt;
        }
        size_t at = 16;
        if (at < text.size() && text[at] == ':') {
            if (!TwoDigits(text, at + 1, second)) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                ++at;
                // Up to 16 fraction digits are read; only the first seven count.
                const size_t start = at;
                int kept = 0;
                while (at < text.size() && at - start < 16 && IsDigit(text[at])) {
                    if (kept < 7) {
                        fraction = fraction * 10 + (text[at] - '0');
                        ++kept;
                    }
                    ++at;
                }
                if (at == start) return std::nullopt;
                for (; kept < 7; ++kept) fraction *= 10;
            }
        }
        if (!zone(at)) return std::nullopt;
    }

    if (year == 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (offsetHours > 14 || offsetMinutes > 59 || (offsetHours == 14 && offsetMinutes != 0)) return std::nullopt;

    const int64_t clock = DaysFromCivil(year, month, day) * kTicksPerDay +
                          (static_cast<int64_t>(hour) * 3600 + minute * 60 + second) * kTicksPerSecond + fraction;
    int offset = 0;
    if (offsetSign == 0) {
        offset = LocalOffsetAtClock(clock);
    } else if (offsetSign != 'Z') {
        offset = offsetHours * 60 + offsetMinutes;
        if (offsetSign == '-') offset = -offset;
    }
    if (!IsValid(clock, offset)) return std::nullopt;
    return FromClock(clock, offset);
}

}  // namespace halvern::platform

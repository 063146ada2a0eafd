#pragma once
// TDateTime: a double of days since 30 December 1899; the whole part is the day,
// the fraction the time of day. Before that day the whole part is negative and the
// fraction still counts forward from midnight (-1.25 is 29 December 1899, 06:00).
// It carries no time zone: the conversions to std::chrono give the same wall clock.
#include <chrono>
#include <cmath>
#include <cstdint>

using TDateTime = double;

struct TDateTimeParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

namespace datetime_detail {
constexpr int64_t kMsPerDay = 86400000;
inline std::chrono::sys_days Epoch() { return std::chrono::sys_days{std::chrono::year{1899} / 12 / 30}; }
} // namespace datetime_detail

// False when the parts do not make a date of years 1 to 9999 and a time of day.
inline bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& out)
{
    using namespace std::chrono;
    if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
        p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
        return false;
    const year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)},
                             day{static_cast<unsigned>(p.day < 1 ? 0 : p.day)}};
    if (p.day < 1 || !ymd.ok()) return false;
    const double days = static_cast<double>((sys_days{ymd} - datetime_detail::Epoch()).count());
    const double time =
        (((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond) / datetime_detail::kMsPerDay;
    out = days < 0 ? days - time : days + time;
    return true;
}

// The parts of a value rounded to the millisecond; false when it lies outside
// years 1 to 9999 or is not a number.
inline bool TryDecodeDateTime(TDateTime v, TDateTimeParts& p)
{
    using namespace std::chrono;
    if (!std::isfinite(v) || std::fabs(v) > 3.0e6) return false;
    const int64_t totalMs = std::llround(v * datetime_detail::kMsPerDay);
    const int64_t dayCount = totalMs / datetime_detail::kMsPerDay; // toward zero, as the format wants
    int64_t ms = (totalMs < 0 ? -totalMs : totalMs) % datetime_detail::kMsPerDay;
    const year_month_day ymd{datetime_detail::Epoch() + days{dayCount}};
    const int y = static_cast<int>(ymd.year());
    if (y < 1 || y > 9999) return false;
    p.year = y;
    p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    p.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.second = static_cast<int>(ms % 60);
    ms /= 60;
    p.minute = static_cast<int>(ms % 60);
    p.hour = static_cast<int>(ms / 60);
    return true;
}

// The same wall-clock time as a std::chrono time point (milliseconds).
inline std::chrono::sys_time<std::chrono::milliseconds> DateTimeToTimePoint(TDateTime v)
{
    using namespace std::chrono;
    const int64_t totalMs = std::llround(v * datetime_detail::kMsPerDay);
    const int64_t dayCount = totalMs / datetime_detail::kMsPerDay;
    const int64_t ms = (totalMs < 0 ? -totalMs : totalMs) % datetime_detail::kMsPerDay;
    return sys_time<milliseconds>{datetime_detail::Epoch() + days{dayCount}} + milliseconds{ms};
}

inline TDateTime TimePointToDateTime(std::chrono::sys_time<std::chrono::milliseconds> t)
{
    using namespace std::chrono;
    const sys_days day = floor<days>(t);
    const double dayCount = static_cast<double>((day - datetime_detail::Epoch()).count());
    const double time = static_cast<double>((t - day).count()) / datetime_detail::kMsPerDay;
    return dayCount < 0 ? dayCount - time : dayCount + time;
}

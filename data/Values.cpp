/*
 * Maps calendar dates to day counts around 1970-01-01 and back, and tests a date by running it
 * through both conversions.
 */
#include "data/Values.h"

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t DaysFromCivil(const Date& date)
{
    // Years start in March here, so January and February count towards the year before and the
    // leap day falls last.
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (date.month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date CivilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return Date{year, month, day};
}

bool IsValidDate(const Date& date)
{
    if (date.month < 1 || date.month > 12 || date.day < 1) return false;
    // An impossible day comes back as another date: 2023-02-30 returns as 2023-03-02, which
    // differs, so it is refused.
    return CivilFromDays(DaysFromCivil(date)) == date;
}

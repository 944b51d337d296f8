#pragma once
#include <cstdint>
#include <string>

/// A calendar date without time of day (proleptic Gregorian).
struct Date {
    int year = 0;
    int month = 0;  ///< 1..12
    int day = 0;    ///< 1..31
    friend bool operator==(const Date&, const Date&) = default;
};

/// A local date and time of day, as read from a clock.
struct LocalDateTime {
    Date date;
    int secondsOfDay = 0;  ///< 0..86399
};

/// Days since 1970-01-01 (negative before).
std::int64_t DaysFromCivil(const Date& date);
Date CivilFromDays(std::int64_t days);
bool IsValidDate(const Date& date);

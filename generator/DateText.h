#pragma once
#include <array>
#include <string>

#include "data/Values.h"

/// A short date pattern in Qt's notation (d, dd, M, MM, MMM, MMMM, yy, yyyy, quoted literals),
/// as the user's regional settings give it, with the month names that MMM and MMMM need
/// (Windows-1251 bytes). The windows and the command line fill it from the system locale.
struct DateFormat {
    std::string pattern = "dd.MM.yyyy";
    std::array<std::string, 12> shortMonthNames{};
    std::array<std::string, 12> longMonthNames{};
};

std::string FormatDate(const Date& date, const DateFormat& format);

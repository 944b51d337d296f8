#pragma once
#include <array>
#include <string>

#include "data/Values.h"

/// A short date pattern in Qt's notation (d, dd, M, MM, MMM, MMMM, yy, yyyy, quoted literals),
/// as the user's regional settings give it, with the month names that MMM and MMMM need
/// (Windows-1251 bytes). The windows and the command line fill it from the system locale.
struct DateFormat {
    std::string pattern = "dd.MM.yyyy";
    std::array<std::string, 12> shortMonthNames{};  ///< January first
    std::array<std::string, 12> longMonthNames{};
    std::array<std::string, 7> shortDayNames{};  ///< Monday first, for ddd
    std::array<std::string, 7> longDayNames{};   ///< for dddd
};

/// The date by the pattern, as QDate::toString would write it: a run of one letter is read
/// greedily as its longest form (dddd, ddd, dd, d; the same for M; yyyy, yy), a lone y and every
/// other byte is copied, text between single quotes is copied without them, and two single
/// quotes give one. Names missing from the format give nothing.
std::string FormatDate(const Date& date, const DateFormat& format);

#pragma once
#include <string_view>

#include "generator/DateText.h"

struct AppPaths;

/// The short date format of the user's regional settings (Qt's system locale, which follows
/// LC_ALL, LC_TIME and LANG), with its month and day names in Windows-1251.
DateFormat SystemDateFormat();

/// The optional date format of the pages in Velmora.ini, for every desk alike: section
/// [DATES], key DATE_FORMAT, a pattern such as dd.MM.yyyy (FormatDate's notation).
inline constexpr std::string_view kSectionDates = "DATES";
inline constexpr std::string_view kDateFormatKey = "DATE_FORMAT";

/// The date format of the generated pages: the pattern of DATE_FORMAT in AppPath +
/// "Velmora.ini" when the key is there with a value, with the Russian month and day names,
/// so that desks with different regional settings (or a job from cron) write the same pages;
/// otherwise SystemDateFormat(). Throws FileError when the settings file cannot be read.
DateFormat PageDateFormat(const AppPaths& paths);

#pragma once
#include "generator/DateText.h"

/// The short date format of the user's regional settings (Qt's system locale, which follows
/// LC_ALL, LC_TIME and LANG), with its month and day names in Windows-1251.
DateFormat SystemDateFormat();

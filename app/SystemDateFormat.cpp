#include "app/SystemDateFormat.h"

#include <QLocale>

#include "data/Cp1251.h"
#include "settings/AppPaths.h"
#include "settings/GeneratorSettings.h"
#include "settings/IniFile.h"

namespace {

std::string ToCp1251(const QString& text)
{
    // A letter the code page lacks becomes a substitute byte; names and patterns of the
    // locales this program meets are all within it.
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToCp1251Substituted(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

/// The month and day names of the locale; the pattern is left to the caller.
DateFormat NamesOf(const QLocale& locale)
{
    DateFormat format;
    for (int month = 1; month <= 12; ++month) {
        format.shortMonthNames[static_cast<std::size_t>(month - 1)] =
            ToCp1251(locale.monthName(month, QLocale::ShortFormat));
        format.longMonthNames[static_cast<std::size_t>(month - 1)] =
            ToCp1251(locale.monthName(month, QLocale::LongFormat));
    }
    for (int day = 1; day <= 7; ++day) {
        format.shortDayNames[static_cast<std::size_t>(day - 1)] = ToCp1251(locale.dayName(day, QLocale::ShortFormat));
        format.longDayNames[static_cast<std::size_t>(day - 1)] = ToCp1251(locale.dayName(day, QLocale::LongFormat));
    }
    return format;
}

}  // namespace

DateFormat SystemDateFormat()
{
    const QLocale locale = QLocale::system();
    DateFormat format = NamesOf(locale);
    format.pattern = ToCp1251(locale.dateFormat(QLocale::ShortFormat));
    return format;
}

DateFormat PageDateFormat(const AppPaths& paths)
{
    std::string pattern;
    {
        TIniFile ini(paths.File(kSettingsFileName));
        pattern = ini.ReadString(std::string(kSectionDates), std::string(kDateFormatKey), std::string());
    }
    if (pattern.empty()) return SystemDateFormat();
    DateFormat format = NamesOf(QLocale(QLocale::Russian, QLocale::Russia));
    format.pattern = pattern;  // Windows-1251 bytes, as the file holds them
    return format;
}

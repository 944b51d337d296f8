#include "app/SystemDateFormat.h"

#include <QLocale>
#include <QStringEncoder>

namespace {

std::string ToCp1251(const QString& text)
{
    // A letter the code page lacks becomes a substitute byte; names and patterns of the
    // locales this program meets are all within it.
    QStringEncoder encoder("windows-1251");
    const QByteArray bytes = encoder(text);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

DateFormat SystemDateFormat()
{
    const QLocale locale = QLocale::system();
    DateFormat format;
    format.pattern = ToCp1251(locale.dateFormat(QLocale::ShortFormat));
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

/*
 * Writes a date as text by a pattern of d, M and y fields, quoted literals and plain characters.
 * FormatDate goes through the pattern once from left to right, taking a quoted part or a run of
 * one repeated character at a time, and gets its day and month names from the DateFormat.
 */
#include "generator/DateText.h"

#include <string_view>

namespace {

// The sign is not counted in the width: -5 with width 4 gives -0005.
void AppendNumber(std::string& out, int value, int width)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
}

/// 0 for Monday ... 6 for Sunday.
int WeekdayIndex(const Date& date)
{
    const std::int64_t days = DaysFromCivil(date);  // 1970-01-01 was a Thursday
    // Day 0 gives 3, Thursday. Adding 7 keeps days before 1970 positive: day -1 gives (-1 + 7 + 3)
    // % 7 = 2, Wednesday.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

const std::string& Name(const std::array<std::string, 12>& names, int month)
{
    static const std::string kNone;
    // A month outside 1 to 12 gives an empty name instead of an index outside the array.
    return month >= 1 && month <= 12 ? names[static_cast<std::size_t>(month - 1)] : kNone;
}

}  // namespace

std::string FormatDate(const Date& date, const DateFormat& format)
{
    const std::string_view pattern = format.pattern;
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            // A quoted literal runs to the next lone quote (or to the end); '' inside gives '.
            ++i;
            // An unclosed literal takes the rest of the pattern.
            while (i < pattern.size()) {
                if (pattern[i] == '\'') {
                    if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += pattern[i++];
            }
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        std::size_t used = run;
        switch (c) {
            case 'd':
                // At most four letters form one field; the rest is read as a new run, so ddddd is
                // dddd followed by d.
                used = run > 4 ? 4 : run;
                if (used <= 2)
                    AppendNumber(out, date.day, static_cast<int>(used));
                else if (IsValidDate(date)) {
                    // An invalid date has no weekday and adds nothing here. The name arrays must
                    // begin with Monday to match WeekdayIndex.
                    const auto& names = used == 3 ? format.shortDayNames : format.longDayNames;
                    out += names[static_cast<std::size_t>(WeekdayIndex(date))];
                }
                break;
            case 'M':
                used = run > 4 ? 4 : run;
                if (used <= 2)
                    AppendNumber(out, date.month, static_cast<int>(used));
                else
                    out += Name(used == 3 ? format.shortMonthNames : format.longMonthNames, date.month);
                break;
            case 'y':
                if (run >= 4) {
                    used = 4;
                    AppendNumber(out, date.year, 4);
                }
                else if (run >= 2) {
                    used = 2;
                    // The second modulo keeps negative years in 0 to 99: 2005 gives 05 and -5
                    // gives 95.
                    AppendNumber(out, ((date.year % 100) + 100) % 100, 2);
                }
                else {
                    // A single y is no field and is copied as it stands.
                    used = 1;
                    out += c;
                }
                break;
            default:
                out.append(pattern.substr(i, run));
                break;
        }
        i += used;
    }
    return out;
}

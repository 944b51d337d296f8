/*
 * Pins down the byte rules of placeholder substitution and the pattern rules of date formatting.
 * Two tests run a table of cases through one loop, with SCOPED_TRACE naming the failing row; the
 * others check one sequence of calls on shared strings. ReplacePlaceholder edits its argument in
 * place, so what one call leaves is what the next one scans. Cyrillic text is spelled as
 * Windows-1251 bytes, which keeps the expectations independent of the source file's encoding.
 */
#include "generator/Placeholders.h"

#include <gtest/gtest.h>

#include "generator/DateText.h"

using namespace std::string_literals;

TEST(ReplacePlaceholder, ByTheScanningRules)
{
    // The texts are std::string because some hold zero bytes: the s suffix keeps the full length,
    // where a plain literal would be cut at the first zero.
    struct Case {
        const char* name;
        std::string text, placeholder, value, expected;
    };
    // In "%A%A%" the match takes bytes 0 to 2 and the scan goes on at "A%", which gives "xA%". In
    // "%%NAME%%" the match fails at 0 and succeeds at 1, so one percent sign is left on each side.
    const Case cases[] = {
        {"every occurrence", "%A%-%A%", "%A%", "x", "x-x"},
        {"small letters in the text", "Hi %name%!", "%NAME%", "Ann", "Hi Ann!"},
        {"small letters in the placeholder", "%PIC_BIG%|%Pic_Big%", "%pic_big%", "p.jpg", "p.jpg|p.jpg"},
        {"Cyrillic case is kept", "%\xE8\xEC\xFF%", "%\xC8\xCC\xDF%", "x", "%\xE8\xEC\xFF%"},
        {"Cyrillic placeholder matches itself", "<%\xC8\xCC\xDF%>", "%\xC8\xCC\xDF%", "x", "<x>"},
        {"only a-z fold: ` is not @", "%`%", "%@%", "x", "%`%"},
        {"only a-z fold: { is not [", "%{%", "%[%", "x", "%{%"},
        {"digits and _ must match exactly", "%PAGE_ID%%PAGE-ID%", "%page_id%", "7", "7%PAGE-ID%"},
        {"doubled percent signs", "%%NAME%%", "%NAME%", "Ann", "%Ann%"},
        {"a match right after a failed one", "%%A%", "%A%", "x", "%x"},
        {"occurrences never overlap", "%A%A%", "%A%", "x", "xA%"},
        {"the value is never scanned", "%A%", "%A%", "[%A%]", "[%A%]"},
        {"value and the bytes after it are not joined", "%NAME%AGE%", "%NAME%", "x%", "x%AGE%"},
        {"empty value removes", "a%A%b%a%c", "%A%", "", "abc"},
        {"a placeholder cut by the end stays", "ab%NAM", "%NAME%", "x", "ab%NAM"},
        {"empty placeholder leaves the text", "a\0b"s, "", "x", "a\0b"s},
        {"empty text", "", "%A%", "x", ""},
        {"zero byte in the text ends it", "a%A%\0%A%b"s, "%A%", "x", "ax"},
        {"zero byte ends the text even without a match", "ab\0cd"s, "%A%", "x", "ab"},
        {"zero byte in the value ends the text", "a%A%b%A%c", "%A%", "v\0w"s, "av"},
        {"high bytes pass through", "\xC0%A%\xFF", "%A%", "-", "\xC0-\xFF"},
        {"placeholder longer than the text", "%A", "%ABC%", "x", "%A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        ReplacePlaceholder(text, c.placeholder, c.value);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(ReplacePlaceholder, LaterPlaceholderCompletedByAValue)
{
    // A field text ending in "%" before "AGE%" of the template forms the AGE placeholder,
    // which a later substitution of the same text replaces.
    std::string text = "%NAME%AGE% / %E_MAIL%";
    // This leaves "50%AGE% / %E_MAIL%", so the next call finds "%AGE%". The order matters: with
    // AGE first, the shared percent sign would go with it and "%NAME31" would no longer match.
    ReplacePlaceholder(text, "%NAME%", "50%");
    ReplacePlaceholder(text, "%AGE%", "31");
    EXPECT_EQ(text, "5031 / %E_MAIL%");
}

TEST(ReplacePlaceholder, LargeTextsKeepEveryByte)
{
    std::string text;
    std::string expected;
    // Each round adds 7 bytes, 700,000 in all. Two rounds in three hold the near miss "%LIN"
    // followed by a carriage return, which must survive untouched.
    for (int i = 0; i < 100000; ++i) {
        text += i % 3 == 0 ? "%link%\xE0" : "x%LIN\r\n";
        expected += i % 3 == 0 ? "p1.htm\xE0" : "x%LIN\r\n";
    }
    ReplacePlaceholder(text, "%LINK%", "p1.htm");
    EXPECT_EQ(text, expected);
}

TEST(ReplacePlaceholderFrom, SameAsAWholeScanWhenNothingStartsEarlier)
{
    std::string whole = "%A% head %A% tail %A%";
    std::string part = whole;
    ReplacePlaceholder(whole, "%A%", "<v>");
    // Nothing starts in the first three bytes once they are replaced; scanning from 3 is the same.
    ReplacePlaceholderFrom(part, "%A%", "<v>", 0);
    EXPECT_EQ(part, whole);
    std::string again = "<v> head %a%";
    // The result is the offset where "%a%" began: 3 bytes of "<v>" plus 6 of " head ". With no
    // occurrence left, the same call returns npos.
    EXPECT_EQ(ReplacePlaceholderFrom(again, "%A%", "z", 3), 9u);
    EXPECT_EQ(again, "<v> head z");
    EXPECT_EQ(ReplacePlaceholderFrom(again, "%A%", "z", 3), std::string::npos);
}

TEST(EqualsIgnoringAsciiCase, LettersAToZOnly)
{
    EXPECT_TRUE(EqualsIgnoringAsciiCase("page_EXT", "PAGE_ext"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("\xE0", "\xC0"));
    // 0x40 and 0x60 differ only in the bit that separates small from capital letters, so folding
    // without a range check would wrongly make them equal.
    EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase("ab", "abc"));
}

TEST(FormatDate, QtPatternLetters)
{
    // Only the names the cases use are filled in. Months count from January at 0 and days from
    // Monday at 0, so March is index 2 and Sunday is 6.
    DateFormat names;
    names.shortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    names.longMonthNames[2] = "\xEC\xE0\xF0\xF2\xE0";  // марта
    names.shortDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    names.longDayNames[0] = "Monday";
    struct Case {
        std::string pattern;
        Date date;
        std::string expected;
    };
    // A run of letters is consumed longest form first: "ddddd" is "dddd" plus "d", giving
    // "Monday5", and "yyy" is "yy" plus a literal "y". Two quotes make one quote, inside or
    // outside quoted text, and an unclosed quote runs to the end.
    const Case cases[] = {
        {"dd.MM.yyyy", {1990, 3, 5}, "05.03.1990"},
        {"d.M.yy", {1990, 3, 5}, "5.3.90"},
        {"M/d/yy", {1990, 3, 5}, "3/5/90"},
        {"MM/dd/yyyy", {2001, 12, 25}, "12/25/2001"},
        {"yyyy-MM-dd", {2001, 12, 25}, "2001-12-25"},
        {"d MMM yyyy", {1990, 3, 5}, "5 Mar 1990"},
        {"d MMMM yyyy", {1990, 3, 5}, "5 \xEC\xE0\xF0\xF2\xE0 1990"},
        {"ddd, d", {1990, 3, 5}, "Mon, 5"},
        {"dddd", {1990, 3, 5}, "Monday"},
        {"ddddd", {1990, 3, 5}, "Monday5"},
        {"ddd", {1990, 3, 11}, "Sun"},
        {"yy", {2005, 1, 1}, "05"},
        {"yyyy", {5, 1, 1}, "0005"},
        {"yyy", {1990, 3, 5}, "90y"},
        {"y", {1990, 3, 5}, "y"},
        {"yyyyy", {1990, 3, 5}, "1990y"},
        {"dd 'de' MMM", {1990, 3, 5}, "05 de Mar"},
        {"'d''M' d", {1990, 3, 5}, "d'M 5"},
        {"d''M", {1990, 3, 5}, "5'3"},
        {"'open d", {1990, 3, 5}, "open d"},
        {"dd/MM/yyyy \xE3.", {1990, 3, 5}, "05/03/1990 \xE3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        DateFormat format = names;
        format.pattern = c.pattern;
        EXPECT_EQ(FormatDate(c.date, format), c.expected);
    }
}

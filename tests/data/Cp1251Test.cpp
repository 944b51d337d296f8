/*
 * Checks upper-casing and conversion to and from UTF-8 for Windows-1251 text, mostly by going
 * through all 256 byte values. Expected capitals come from a table built here, independent of the
 * tested code. The conversion has a strict form, which fails and names the first character it
 * can't map, and a substituting form, which puts 0x1A in its place; both run on the same cases.
 */
#include "data/Cp1251.h"

#include <gtest/gtest.h>

#include <map>

TEST(UpperCase1251, EveryLowerCaseLetterOfTheCodePageAndNothingElse)
{
    // Maps each small letter to its capital. Latin letters and 0xE0 to 0xFF lie 0x20 above theirs,
    // so 0xE0 goes to 0xC0; the remaining letters follow no common distance and are listed one by
    // one.
    std::map<unsigned char, unsigned char> capitals;
    for (int b = 'a'; b <= 'z'; ++b) capitals[static_cast<unsigned char>(b)] = static_cast<unsigned char>(b - 0x20);
    for (int b = 0xE0; b <= 0xFF; ++b)
        capitals[static_cast<unsigned char>(b)] = static_cast<unsigned char>(b - 0x20);  // а..я
    const std::pair<unsigned char, unsigned char> others[] = {
        {0xB8, 0xA8},  // ё Ё
        {0x90, 0x80},  // ђ Ђ
        {0x83, 0x81},  // ѓ Ѓ
        {0x9A, 0x8A},  // љ Љ
        {0x9C, 0x8C},  // њ Њ
        {0x9D, 0x8D},  // ќ Ќ
        {0x9E, 0x8E},  // ћ Ћ
        {0x9F, 0x8F},  // џ Џ
        {0xA2, 0xA1},  // ў Ў
        {0xBC, 0xA3},  // ј Ј
        {0xB4, 0xA5},  // ґ Ґ
        {0xBA, 0xAA},  // є Є
        {0xBF, 0xAF},  // ї Ї
        {0xB3, 0xB2},  // і І
        {0xBE, 0xBD},  // ѕ Ѕ
    };
    for (const auto& [lower, upper] : others) capitals[lower] = upper;

    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const auto found = capitals.find(byte);
        // A byte without an entry must come back unchanged, which covers digits, signs and letters
        // that are capitals already.
        const unsigned char expected = found == capitals.end() ? byte : found->second;
        EXPECT_EQ(static_cast<unsigned char>(UpperCase1251(std::string(1, static_cast<char>(byte)))[0]), expected)
            << "byte 0x" << std::hex << b << " (" << Cp1251ToUtf8(std::string(1, static_cast<char>(byte))) << ")";
    }
}

TEST(UpperCase1251, WholeNamesKeepTheirLength)
{
    EXPECT_EQ(UpperCase1251("gallery1.htm"), "GALLERY1.HTM");
    EXPECT_EQ(UpperCase1251("\xF4\xEE\xF2\xEE_\xB8\xEB\xEA\xE0.jpg"),
              "\xD4\xCE\xD2\xCE_\xA8\xCB\xCA\xC0.JPG");  // фото_ёлка.jpg
    // The explicit length keeps the zero byte inside the string; a plain literal would end at it.
    EXPECT_EQ(UpperCase1251(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(UpperCase1251(""), "");
}

TEST(Cp1251, EveryByteRoundTripsAndTheUndefinedOneKeepsItsNumber)
{
    // Includes the zero byte and 0x98, which the code page leaves undefined and which maps to
    // U+0098 so that it survives the way back.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string utf8 = Cp1251ToUtf8(all);
    EXPECT_TRUE(IsValidUtf8(utf8));
    std::string back;
    ASSERT_TRUE(Utf8ToCp1251(utf8, &back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(Utf8ToCp1251Substituted(utf8), all);
    EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xC2\x98");                      // U+0098
    EXPECT_EQ(Cp1251ToUtf8("\x88\xB9"), "\xE2\x82\xAC\xE2\x84\x96");  // € №
}

TEST(Cp1251, WhatTheCodePageLacks)
{
    struct Case {
        const char* utf8;
        const char* bad;          // the first character Utf8ToCp1251 names
        const char* substituted;  // what Utf8ToCp1251Substituted makes of it
    };
    // Some literals are split because a hex escape would swallow a following letter such as d or
    // b. A valid character costs one 0x1A whatever its length, so a four-byte emoji gives one,
    // while malformed input costs one per byte: the three bytes of the surrogate give three.
    const Case cases[] = {
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x81",
         "\x1A\x1A"
         "d\x1A"},                                                 // Łódź
        {"\xD0\x90 \xE2\x98\xBA", "\xE2\x98\xBA", "\xC0 \x1A"},    // А ☺
        {"Ok \xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80", "Ok \x1A!"},  // one byte for the whole emoji
        {"a\xFF"
         "b",
         "\xFF",
         "a\x1A"
         "b"},                                     // not UTF-8
        {"\xED\xA0\x80", "\xED", "\x1A\x1A\x1A"},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // A failed strict conversion must leave the output as it was, which the preset text shows.
        std::string out = "untouched", bad;
        EXPECT_FALSE(Utf8ToCp1251(c.utf8, &out, &bad));
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(Utf8ToCp1251Substituted(c.utf8), c.substituted);
    }
}

/*
 * Checks UpperCase1251 twice: over all 256 byte values against a table of capitals built in the
 * test, and over whole names, where length and order must survive.
 */
#include "data/Cp1251.h"

#include <gtest/gtest.h>

#include <map>

TEST(UpperCase1251, EveryLowerCaseLetterOfTheCodePageAndNothingElse)
{
    // Holds just the bytes that change; a byte without an entry is expected back as it was.
    std::map<unsigned char, unsigned char> capitals;
    for (int b = 'a'; b <= 'z'; ++b) capitals[static_cast<unsigned char>(b)] = static_cast<unsigned char>(b - 0x20);
    // The counter is an int because an unsigned char can never exceed 0xFF, so the loop would not
    // end.
    for (int b = 0xE0; b <= 0xFF; ++b)
        capitals[static_cast<unsigned char>(b)] = static_cast<unsigned char>(b - 0x20);  // а..я
    // These letters have no common distance to their capitals: 0xB8 to 0xA8 is 0x10, 0xBC to 0xA3
    // is 0x19, and 0xB3 to 0xB2 is 1. Each pair has to be listed.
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
    // The length is given because a string built from the literal alone would stop at the zero
    // byte, and the b after it would go untested.
    EXPECT_EQ(UpperCase1251(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(UpperCase1251(""), "");
}

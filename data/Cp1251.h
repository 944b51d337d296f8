#pragma once
#include <string>
#include <string_view>

/// Every lower-case letter of Windows-1251 that has a capital there becomes that capital
/// (a-z, а-я, ё and the other Cyrillic lower-case letters of the code page); other bytes stay.
std::string UpperCase1251(std::string_view bytes);

/// Windows-1251 bytes to UTF-8 (byte 0x98, undefined in the code page, becomes U+0098).
std::string Cp1251ToUtf8(std::string_view bytes);

/// UTF-8 to Windows-1251; false (and *bad set to the first offending character, as UTF-8)
/// when a character has no Windows-1251 byte or the input is not valid UTF-8.
bool Utf8ToCp1251(std::string_view utf8, std::string* out, std::string* bad = nullptr);

/// UTF-8 to Windows-1251 where every character the code page lacks (and every malformed
/// sequence) becomes the substitute byte 0x1A.
std::string Utf8ToCp1251Substituted(std::string_view utf8);

/// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

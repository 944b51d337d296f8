/*
 * Converts text between Windows-1251 and UTF-8, raises Windows-1251 letters to capitals and checks
 * UTF-8. One table of the upper 128 bytes serves both directions: it is indexed by byte on the way
 * to UTF-8 and searched by code point on the way back. Decoding goes through a single strict
 * routine, which the validity check shares with both conversions to Windows-1251, so they agree on
 * what is malformed. The functions keep no state between calls.
 */
#include "data/Cp1251.h"

#include <array>
#include <cstdint>

namespace {

// Unicode code points of the bytes 0x80..0xFF of Windows-1251 (0x98 is undefined and kept as U+0098).
constexpr std::array<char16_t, 128> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    }
    else if (c < 0x800) {
        // The lead byte takes the bits above the low six, the next byte the low six: U+0410 gives
        // 0xD0 0x90.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE2 0x82 0xAC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at bytes[i]; returns its length, 0 when malformed.
std::size_t DecodeUtf8(std::string_view bytes, std::size_t i, char32_t* c)
{
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    char32_t value = 0;
    if (b0 < 0x80) {
        *c = b0;
        return 1;
    }
    else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte's marker bits are masked off and the rest starts the value: 0xD0 leaves
        // 0x10, and a following 0x90 makes it (0x10 << 6) | 0x10 = 0x410.
        len = 2;
        value = b0 & 0x1F;
    }
    else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        value = b0 & 0x0F;
    }
    else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        value = b0 & 0x07;
    }
    else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; the check also keeps the loop below
    // inside the view.
    if (i + len > bytes.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and refuses overlong forms: 0xC0 0x80 decodes to 0, below the 0x80
    // that two bytes must reach. Surrogates and values past U+10FFFF are refused as well, and *c
    // is then left unset.
    if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *c = value;
    return len;
}

}  // namespace

// Works byte by byte, so the length never changes. The two main alphabets lie 0x20 above their
// capitals (0xE0 becomes 0xC0); the other letters have no common distance and are mapped in small
// groups.
std::string UpperCase1251(std::string_view bytes)
{
    std::string out(bytes);
    for (char& ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        unsigned char u = b;
        if ((b >= 'a' && b <= 'z') || b >= 0xE0)
            u = b - 0x20;  // a..z, а..я
        else if (b == 0xB8)
            u = 0xA8;  // ё
        else if (b == 0x90)
            u = 0x80;  // ђ
        else if (b == 0x83)
            u = 0x81;  // ѓ
        else if (b >= 0x9A && b <= 0x9F && b != 0x9B)
            u = b - 0x10;  // љ њ ќ ћ џ (0x9B is ›)
        else if (b == 0xA2)
            u = 0xA1;  // ў
        else if (b == 0xBC)
            u = 0xA3;  // ј
        else if (b == 0xB4)
            u = 0xA5;  // ґ
        else if (b == 0xBA)
            u = 0xAA;  // є
        else if (b == 0xBF)
            u = 0xAF;  // ї
        else if (b == 0xB3)
            u = 0xB2;  // і
        else if (b == 0xBE)
            u = 0xBD;  // ѕ
        ch = static_cast<char>(u);
    }
    return out;
}

std::string Cp1251ToUtf8(std::string_view bytes)
{
    std::string out;
    // Two bytes per character suit Cyrillic; signs such as the euro need three, and the string
    // then grows by itself.
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += ch;
        else
            AppendUtf8(out, kHigh[b - 0x80]);
    }
    return out;
}

namespace {

constexpr char kSubstitute = '\x1A';

// The byte of a code point, -1 when the code page has none.
int ByteOf(char32_t c)
{
    if (c < 0x80) return static_cast<int>(c);
    // The position in the table gives the byte: U+0416 stands at index 0x46, so the result is
    // 0xC6.
    for (int k = 0; k < 128; ++k) {
        if (kHigh[static_cast<std::size_t>(k)] == c) return 0x80 + k;
    }
    return -1;
}

// Converts the text; with a substitute, what has no byte becomes it, else the conversion
// stops there and *bad names it.
bool Encode(std::string_view utf8, const char* substitute, std::string* out, std::string* bad)
{
    std::string result;
    result.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        const std::size_t len = DecodeUtf8(utf8, i, &c);
        const int byte = len == 0 ? -1 : ByteOf(c);
        if (byte < 0) {
            if (substitute == nullptr) {
                // A malformed sequence has no known length, so only its first byte is reported.
                // *out is not touched on this path.
                if (bad) *bad = len == 0 ? std::string(1, utf8[i]) : std::string(utf8.substr(i, len));
                return false;
            }
            result += *substitute;
        }
        else {
            result += static_cast<char>(byte);
        }
        // After a malformed lead byte the scan moves on by one byte, so a cut-off 0xE2 0x82 gives
        // two substitutes, while a well-formed character of four bytes gives one.
        i += len == 0 ? 1 : len;
    }
    if (out) *out = std::move(result);
    return true;
}

}  // namespace

bool Utf8ToCp1251(std::string_view utf8, std::string* out, std::string* bad) { return Encode(utf8, nullptr, out, bad); }

std::string Utf8ToCp1251Substituted(std::string_view utf8)
{
    std::string out;
    // With a substitute given, Encode has no failing path, so its result needs no check.
    Encode(utf8, &kSubstitute, &out, nullptr);
    return out;
}

bool IsValidUtf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = DecodeUtf8(bytes, i, &c);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

#include "app/ui/NameOrder.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "data/Cp1251.h"

namespace {

// Upper-case Cyrillic letters of Windows-1251 in alphabetical order, the letters of other
// Cyrillic alphabets placed beside their nearest Russian letter.
constexpr unsigned char kCyrillicOrder[] = {
    0xC0 /*А*/, 0xC1 /*Б*/, 0xC2 /*В*/, 0xC3 /*Г*/, 0xA5 /*Ґ*/, 0x81 /*Ѓ*/, 0xC4 /*Д*/, 0x80 /*Ђ*/,
    0xC5 /*Е*/, 0xA8 /*Ё*/, 0xAA /*Є*/, 0xC6 /*Ж*/, 0xC7 /*З*/, 0xBD /*Ѕ*/, 0xC8 /*И*/, 0xB2 /*І*/,
    0xAF /*Ї*/, 0xC9 /*Й*/, 0xA3 /*Ј*/, 0xCA /*К*/, 0x8D /*Ќ*/, 0xCB /*Л*/, 0x8A /*Љ*/, 0xCC /*М*/,
    0xCD /*Н*/, 0x8C /*Њ*/, 0xCE /*О*/, 0xCF /*П*/, 0xD0 /*Р*/, 0xD1 /*С*/, 0xD2 /*Т*/, 0x8E /*Ћ*/,
    0xD3 /*У*/, 0xA1 /*Ў*/, 0xD4 /*Ф*/, 0xD5 /*Х*/, 0xD6 /*Ц*/, 0xD7 /*Ч*/, 0x8F /*Џ*/, 0xD8 /*Ш*/,
    0xD9 /*Щ*/, 0xDA /*Ъ*/, 0xDB /*Ы*/, 0xDC /*Ь*/, 0xDD /*Э*/, 0xDE /*Ю*/, 0xDF /*Я*/};

struct Weights {
    std::array<std::uint16_t, 256> primary{};
};

Weights BuildWeights()
{
    Weights w;
    for (int b = 0; b < 256; ++b) w.primary[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(b);
    for (int b = 'A'; b <= 'Z'; ++b)
        w.primary[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(0x200 + (b - 'A'));
    std::uint16_t next = 0x300;
    for (unsigned char upper : kCyrillicOrder) w.primary[upper] = next++;
    // Lower-case letters weigh as their capitals.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const auto upper = static_cast<unsigned char>(UpperCase1251(one)[0]);
        if (upper != b) w.primary[static_cast<std::size_t>(b)] = w.primary[upper];
    }
    return w;
}

const Weights& TheWeights()
{
    static const Weights weights = BuildWeights();
    return weights;
}

}  // namespace

int CompareNames1251(std::string_view a, std::string_view b)
{
    const auto& w = TheWeights().primary;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto wa = w[static_cast<unsigned char>(a[i])];
        const auto wb = w[static_cast<unsigned char>(b[i])];
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Same letters: capitals first, so that the order never depends on where a row came from.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool ContainsIgnoringCase1251(std::string_view text, std::string_view upperNeedle)
{
    if (upperNeedle.empty()) return true;
    return UpperCase1251(text).find(upperNeedle) != std::string::npos;
}

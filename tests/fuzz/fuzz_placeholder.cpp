// ReplacePlaceholder over arbitrary texts, placeholders and values, against the scanning rules
// written out step by step; ReplacePlaceholderFrom against the whole scan.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "generator/Placeholders.h"

namespace {

char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

/// The replacement as its rules say, one byte at a time.
std::string Expected(const std::string& text, std::string_view placeholder, std::string_view value)
{
    if (text.empty() || placeholder.empty()) return text;
    std::string folded(placeholder);
    for (char& c : folded) c = Fold(c);
    std::string result;
    std::size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        std::size_t k = 0;
        while (k < folded.size() && i + k < text.size() && Fold(text[i + k]) == folded[k]) ++k;
        if (k == folded.size()) {
            result.append(value);
            i += folded.size();
        }
        else {
            result.push_back(text[i]);
            ++i;
        }
    }
    const std::size_t zero = result.find('\0');
    if (zero != std::string::npos) result.resize(zero);
    return result;
}

/// Where the first occurrence starts, by the same rules; npos for none.
std::size_t FirstOccurrence(const std::string& text, std::string_view placeholder)
{
    for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        std::size_t k = 0;
        while (k < placeholder.size() && i + k < text.size() && Fold(text[i + k]) == Fold(placeholder[k])) ++k;
        if (k == placeholder.size()) return i;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Layout: placeholder length, value length, a start position, the placeholder, the value,
    // and the text. A placeholder is a name between percent signs: it never holds a zero byte.
    InputReader in(data, size);
    const std::size_t placeholderLength = in.Byte() % 24;
    const std::size_t valueLength = in.Byte();
    const std::size_t fromByte = in.Byte();
    std::string placeholder(in.Bytes(placeholderLength));
    placeholder = placeholder.substr(0, placeholder.find('\0'));
    const std::string value(in.Bytes(valueLength));
    const std::string original(in.Rest());

    std::string text = original;
    ReplacePlaceholder(text, placeholder, value);
    const std::string expected = Expected(original, placeholder, value);
    FUZZ_CHECK(text == expected, "text " + Hex(original) + " placeholder " + Hex(placeholder) + " value " + Hex(value) +
                                     ": got " + Hex(text) + ", expected " + Hex(expected));

    // The scan from a later start gives the same text wherever nothing starts or ends earlier.
    if (placeholder.empty() || original.empty()) return 0;
    const std::size_t zero = original.find('\0');
    const std::size_t first = FirstOccurrence(original, placeholder);
    const std::size_t limit = std::min({zero, first, original.size() - 1});
    const std::size_t from = limit == 0 ? 0 : fromByte % (limit + 1);
    std::string partial = original;
    const std::size_t firstValue = ReplacePlaceholderFrom(partial, placeholder, value, from);
    FUZZ_CHECK(partial == expected, "from " + std::to_string(from) + ": got " + Hex(partial));
    FUZZ_CHECK(firstValue == first,
               "first value at " + std::to_string(firstValue) + ", occurrence at " + std::to_string(first));

    bool equal = placeholder.size() == value.size();
    for (std::size_t i = 0; equal && i < value.size(); ++i) equal = Fold(placeholder[i]) == Fold(value[i]);
    FUZZ_CHECK(EqualsIgnoringAsciiCase(placeholder, value) == equal,
               "EqualsIgnoringAsciiCase of " + Hex(placeholder) + " and " + Hex(value));
    return 0;
}

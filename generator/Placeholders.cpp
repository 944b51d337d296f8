#include "generator/Placeholders.h"

#include <cstring>

#include "data/Dataset.h"
#include "generator/DateText.h"

namespace {

/// Characters a lookup caption keeps (the size of its field).
constexpr std::size_t kLookupTextSize = 20;

constexpr char FoldAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}

/// Bytes up to the first zero byte.
std::string_view UpToZero(std::string_view text)
{
    const void* zero = std::memchr(text.data(), 0, text.size());
    return zero == nullptr ? text
                           : text.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
}

/// Position of the first match of the folded placeholder in the text (which holds no zero
/// byte), at or after `from`; npos when there is none.
std::size_t FindFolded(std::string_view text, std::string_view folded, std::size_t from)
{
    const char first = folded.front();
    const char firstLower = first >= 'A' && first <= 'Z' ? static_cast<char>(first + 0x20) : first;
    const std::size_t n = text.size();
    const std::size_t m = folded.size();
    for (std::size_t i = from; i < n; ++i) {
        if (first == firstLower) {
            // Not a letter: jump to the next candidate.
            const void* hit = std::memchr(text.data() + i, first, n - i);
            if (hit == nullptr) return std::string_view::npos;
            i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        } else if (text[i] != first && text[i] != firstLower) {
            continue;
        }
        if (n - i < m) return std::string_view::npos;
        std::size_t k = 1;
        while (k < m && FoldAscii(text[i + k]) == folded[k]) ++k;
        if (k == m) return i;
    }
    return std::string_view::npos;
}

std::string Folded(std::string_view placeholder)
{
    std::string folded(placeholder);
    for (char& c : folded) c = FoldAscii(c);
    return folded;
}

std::string WithoutTrailingControls(std::string text)
{
    std::size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    text.resize(end);
    return text;
}

std::string FieldPlaceholder(const TField& field)
{
    return "%" + field.FieldName() + "%";
}

/// The text cut before its first zero byte.
void CutAtZero(std::string& text)
{
    const std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
}

}  // namespace

void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value)
{
    if (text.empty() || placeholder.empty()) return;
    CutAtZero(text);
    ReplacePlaceholderFrom(text, placeholder, value, 0);
}

std::size_t ReplacePlaceholderFrom(std::string& text, std::string_view placeholder, std::string_view value,
                                   std::size_t from)
{
    if (placeholder.empty() || from >= text.size()) return std::string::npos;
    const std::string folded = Folded(placeholder);
    const std::string_view scanned = UpToZero(std::string_view(text).substr(from));
    std::size_t match = FindFolded(scanned, folded, 0);
    if (match == std::string_view::npos) {
        text.resize(from + scanned.size());
        return std::string::npos;
    }
    // Only the scanned part is rebuilt; the bytes before it stay where they are.
    std::string result;
    result.reserve(scanned.size() + value.size());
    const std::size_t firstValue = from + match;
    const std::string_view valueUpToZero = UpToZero(value);
    const bool valueEnds = valueUpToZero.size() != value.size();
    std::size_t copied = 0;
    while (match != std::string_view::npos) {
        result.append(scanned.substr(copied, match - copied));
        result.append(valueUpToZero);
        if (valueEnds) break;  // a zero byte in the value ends the text there
        copied = match + folded.size();
        match = FindFolded(scanned, folded, copied);
    }
    if (!valueEnds) result.append(scanned.substr(copied));
    if (from == 0) {
        text = std::move(result);
    } else {
        text.resize(from);
        text += result;
    }
    return firstValue;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

std::string FieldText(const TField& field, const DateFormat& dates)
{
    if (field.IsNull()) return {};
    switch (field.Type()) {
        case FieldType::Integer:
            return std::to_string(field.AsInteger());
        case FieldType::Date:
            return FormatDate(field.AsDate(), dates);
        case FieldType::Blob:
            return field.BlobBytes();
        case FieldType::Text:
            break;
    }
    if (field.Kind() == FieldKind::Lookup) {
        // The caption arrives with its trailing control bytes and blanks already removed and
        // then cut to the field's size; a blank the cut leaves at the end belongs to the text.
        std::string text = field.AsString();
        if (text.size() > kLookupTextSize) text.resize(kLookupTextSize);
        return text;
    }
    return WithoutTrailingControls(field.AsString());
}

void FillFieldPlaceholders(std::string& text, TDataset& girls, const DateFormat& dates)
{
    for (int i = 0; i < girls.FieldCount(); ++i) {
        const TField& field = girls.Fields(i);
        const std::string placeholder = FieldPlaceholder(field);
        // A field's text (a photo's bytes, above all) is only worked out where it is used; a
        // placeholder that does not occur leaves the text as it is.
        if (FindFolded(UpToZero(text), Folded(placeholder), 0) == std::string_view::npos) {
            CutAtZero(text);
            continue;
        }
        ReplacePlaceholder(text, placeholder, FieldText(field, dates));
    }
}

void MaskFieldPlaceholders(std::string& text, TDataset& girls)
{
    for (int i = 0; i < girls.FieldCount(); ++i) ReplacePlaceholder(text, FieldPlaceholder(girls.Fields(i)), "--");
}

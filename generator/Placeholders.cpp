#include "generator/Placeholders.h"

#include <cstring>
#include <vector>

#include "data/Dataset.h"
#include "generator/DateText.h"

namespace {

/// Characters a lookup caption keeps (the size of its field).
constexpr std::size_t kLookupTextSize = 20;

constexpr char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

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
        }
        else if (text[i] != first && text[i] != firstLower) {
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

std::string FieldPlaceholder(const TField& field) { return "%" + field.FieldName() + "%"; }

/// The text cut before its first zero byte at or after `from`.
void CutAtZero(std::string& text, std::size_t from = 0)
{
    if (from >= text.size()) return;
    const void* zero =
        std::memchr(text.data() + from, 0, text.size() - from);  // NOLINT(bugprone-not-null-terminated-result)
    if (zero != nullptr) text.resize(static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
}

/// Replaces every occurrence of the folded placeholder at or after `match`, which is the first
/// one, in a text without zero bytes. Works in place: a value no longer than the placeholder
/// closes the text up from left to right, a longer one opens it up from right to left, so no
/// other buffer is needed and every byte moves once. Returns `match`.
std::size_t ReplaceMatches(std::string& text, std::string_view folded, std::string_view value, std::size_t match)
{
    const std::string_view piece = UpToZero(value);
    if (piece.size() != value.size()) {
        // A zero byte in the value ends the text right after the value's first piece.
        text.resize(match);
        text.append(piece);
        return match;
    }
    const std::size_t m = folded.size();
    const std::size_t v = piece.size();
    const std::size_t first = match;
    if (v <= m) {
        // The bytes from `read` on are untouched, so the scan goes on over the original text.
        char* const base = text.data();
        std::size_t write = match;
        std::size_t read = match;
        while (match != std::string_view::npos) {
            std::memmove(base + write, base + read, match - read);
            write += match - read;
            std::memcpy(base + write, piece.data(), v);
            write += v;
            read = match + m;
            match = FindFolded(text, folded, read);
        }
        std::memmove(base + write, base + read, text.size() - read);
        text.resize(write + (text.size() - read));
        return first;
    }
    thread_local std::vector<std::size_t> matches;
    matches.clear();
    while (match != std::string_view::npos) {
        matches.push_back(match);
        match = FindFolded(text, folded, match + m);
    }
    const std::size_t oldSize = text.size();
    text.resize(oldSize + matches.size() * (v - m));
    char* const base = text.data();
    std::size_t end = oldSize;        // end of the old bytes still to move
    std::size_t write = text.size();  // end of the room still to fill
    for (std::size_t i = matches.size(); i-- > 0;) {
        const std::size_t after = matches[i] + m;
        const std::size_t tail = end - after;
        write -= tail;
        std::memmove(base + write, base + after, tail);
        write -= v;
        std::memcpy(base + write, piece.data(), v);
        end = matches[i];
    }
    return first;
}

}  // namespace

void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value)
{
    if (text.empty() || placeholder.empty()) return;
    ReplacePlaceholderFrom(text, placeholder, value, 0);
}

std::size_t ReplacePlaceholderFrom(std::string& text, std::string_view placeholder, std::string_view value,
                                   std::size_t from)
{
    if (placeholder.empty() || from >= text.size()) return std::string::npos;
    CutAtZero(text, from);
    const std::string folded = Folded(placeholder);
    const std::size_t match = FindFolded(text, folded, from);
    if (match == std::string_view::npos) return std::string::npos;
    return ReplaceMatches(text, folded, value, match);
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
    if (girls.FieldCount() == 0) return;
    // Once cut at its first zero byte the text holds none: values go in up to theirs.
    CutAtZero(text);
    for (int i = 0; i < girls.FieldCount(); ++i) {
        const TField& field = girls.Fields(i);
        const std::string folded = Folded(FieldPlaceholder(field));
        // A field's text (a photo's bytes, above all) is only worked out where it is used; a
        // placeholder that does not occur leaves the text as it is.
        const std::size_t match = FindFolded(text, folded, 0);
        if (match == std::string_view::npos) continue;
        ReplaceMatches(text, folded, FieldText(field, dates), match);
    }
}

void MaskFieldPlaceholders(std::string& text, TDataset& girls)
{
    if (girls.FieldCount() == 0) return;
    CutAtZero(text);
    for (int i = 0; i < girls.FieldCount(); ++i) {
        const std::string folded = Folded(FieldPlaceholder(girls.Fields(i)));
        const std::size_t match = FindFolded(text, folded, 0);
        if (match != std::string_view::npos) ReplaceMatches(text, folded, "--", match);
    }
}

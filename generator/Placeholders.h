#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class TDataset;
class TField;
struct DateFormat;

/// Replaces every occurrence of the placeholder in the text by the value, matching a-z without
/// regard to case; the result ends at its first zero byte.
void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value);
/// ReplacePlaceholder for a text that is known to hold no zero byte before `from` and no
/// occurrence of the placeholder that starts before `from`: only the rest is scanned (for texts
/// that grow piece by piece). Returns the position of the first value put in, npos for none.
std::size_t ReplacePlaceholderFrom(std::string& text, std::string_view placeholder, std::string_view value,
                                   std::size_t from);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// The text a field of the current record yields for its placeholder.
std::string FieldText(const TField& field, const DateFormat& dates);
/// For every field of the dataset in field order: "%" + name + "%" by its FieldText.
void FillFieldPlaceholders(std::string& text, TDataset& girls, const DateFormat& dates);
/// The same with "--" for every field.
void MaskFieldPlaceholders(std::string& text, TDataset& girls);

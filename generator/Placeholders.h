#pragma once
#include <string>
#include <string_view>

class TDataset;
class TField;
struct DateFormat;

/// Replaces every occurrence of the placeholder in the text by the value, matching a-z without
/// regard to case; the result ends at its first zero byte.
void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// The text a field of the current record yields for its placeholder.
std::string FieldText(const TField& field, const DateFormat& dates);
/// For every field of the dataset in field order: "%" + name + "%" by its FieldText.
void FillFieldPlaceholders(std::string& text, TDataset& girls, const DateFormat& dates);
/// The same with "--" for every field.
void MaskFieldPlaceholders(std::string& text, TDataset& girls);

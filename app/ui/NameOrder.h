#pragma once
#include <string>
#include <string_view>

/// Order of profile names in the views: letters without regard to case, Latin before Cyrillic,
/// Ё after Е; other bytes before letters. Bytes are Windows-1251. Negative, zero or positive.
int CompareNames1251(std::string_view a, std::string_view b);

/// True when `upperNeedle` (already passed through UpperCase1251) occurs in the text, letters
/// compared without regard to case. An empty needle occurs everywhere.
bool ContainsIgnoringCase1251(std::string_view text, std::string_view upperNeedle);

#pragma once
#include <string>

struct TGeneratorSettings;

/// The strip of gallery page g of P pages (1 <= g <= P), which replaces "%NEXT_PREV%".
std::string BuildGalleryNav(const TGeneratorSettings& settings, int g, int P);
/// The strip of profile page k of M pages of the profile whose GIRL_ID text is id.
std::string BuildProfileNav(const TGeneratorSettings& settings, const std::string& id, int k, int M);

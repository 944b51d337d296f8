#pragma once
#include <string>
#include <string_view>

/// The text of the application-wide error box: the message with a full stop appended when its
/// last character sorts after the full stop (letters, digits; not "!", ")" or a quote).
std::string ErrorBoxText(std::string_view message);

inline constexpr char kApplicationTitle[] = "Velmora";

// The settings reader over arbitrary file bytes: ReadString, ReadInteger and ReadSection, then
// a write of a text and a number, a flush, and a second reader that must agree with the first.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "data/Cp1251.h"
#include "settings/IniFile.h"

namespace {

/// A value no key line can hold (lines never contain LF).
const std::string kAbsent = "\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

/// The section names the file's header lines spell, as candidates to read (duplicates too).
std::vector<std::string> HeaderNames(std::string_view bytes)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = Trim(bytes.substr(at, end - at));
        if (!line.empty() && line.front() == '[') {
            const std::string_view inside = line.substr(1);
            names.emplace_back(Trim(inside.substr(0, inside.find(']'))));
        }
        at = end + 1;
    }
    return names;
}

/// The number the text reads as: an optional sign, then decimal digits, or hexadecimal digits
/// after "$", "x" or "0x" ("0x" also without a sign when the text is longer than two); nothing
/// for any other text or a value outside the signed 32-bit range.
std::optional<std::int32_t> ExpectedInteger(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    else if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        magnitude = magnitude * base + d;
        if (magnitude > (std::int64_t{1} << 32)) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

/// What a reader shows of the file: every section name it may be asked for, with its keys and
/// their values.
struct Snapshot {
    std::map<std::string, std::vector<std::string>> keys;               ///< by folded section name
    std::map<std::pair<std::string, std::string>, std::string> values;  ///< by folded section, folded key
};

std::string Folded(std::string_view name) { return UpperCase1251(Trim(name)); }

Snapshot Take(TIniFile& ini, const std::vector<std::string>& sections, const std::vector<std::string>& extraKeys)
{
    Snapshot shot;
    for (const std::string& section : sections) {
        std::vector<std::string> keys{"stale"};
        ini.ReadSection(section, keys);
        shot.keys[Folded(section)] = keys;
        std::set<std::string> seen;
        for (const std::string& key : keys) {
            FUZZ_CHECK(key.find('=') == std::string::npos, "a key name with '=': " + Hex(key));
            FUZZ_CHECK(Trim(key) == key, "a key name with blanks at its ends: " + Hex(key));
            FUZZ_CHECK(seen.insert(Folded(key)).second, "a key listed twice: " + Hex(key));
        }
        std::vector<std::string> asked = keys;
        asked.insert(asked.end(), extraKeys.begin(), extraKeys.end());
        for (const std::string& key : asked) {
            const std::string value = ini.ReadString(section, key, kAbsent);
            const bool listed = seen.count(Folded(key)) != 0;
            FUZZ_CHECK(listed == (value != kAbsent), "ReadSection and ReadString disagree on " + Hex(key));
            if (value == kAbsent) continue;
            FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, "a value with a line break");
            shot.values[{Folded(section), Folded(key)}] = value;

            const std::optional<std::int32_t> number = ExpectedInteger(value);
            const std::int32_t a = ini.ReadInteger(section, key, 3);
            const std::int32_t b = ini.ReadInteger(section, key, -7);
            FUZZ_CHECK(a == (number ? *number : 3) && b == (number ? *number : -7),
                       "ReadInteger of " + Hex(value) + " gives " + std::to_string(a));
        }
    }
    return shot;
}

/// A section name the file format can hold: no "]", line break or zero byte, no blanks at the ends.
bool IsSectionName(std::string_view name)
{
    return !name.empty() && name.find_first_of(std::string_view("]\r\n\0", 4)) == std::string_view::npos &&
           Trim(name) == name;
}

/// A key name the file format can hold: no "=", line break or zero byte, no blanks at the ends,
/// and no "[" in front (that line would be a section header).
bool IsKeyName(std::string_view name)
{
    return !name.empty() && name.find_first_of(std::string_view("=\r\n\0", 4)) == std::string_view::npos &&
           Trim(name) == name && name.front() != '[';
}

/// A value that reads back as written: no line break or zero byte, no blanks at the ends, not
/// a whole between one pair of quotes.
std::string Readable(std::string_view raw)
{
    std::string value;
    for (const char c : raw) {
        if (c != '\r' && c != '\n' && c != '\0') value += c;
    }
    value = std::string(Trim(value));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value += 'x';
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Layout: the lengths of a section name, a key name and a value, a number (4 bytes), those
    // three texts, and then the bytes of the file.
    InputReader in(data, size);
    const std::size_t sectionLength = in.Byte() % 16;
    const std::size_t keyLength = in.Byte() % 16;
    const std::size_t valueLength = in.Byte() % 64;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | in.Byte();
    const std::int32_t number = static_cast<std::int32_t>(bits);
    const std::string section(in.Bytes(sectionLength));
    const std::string key(in.Bytes(keyLength));
    const std::string value = Readable(in.Bytes(valueLength));
    const std::string_view bytes = in.Rest();

    const std::string path = ScratchFolder() + "Velmora.ini";
    WriteBytes(path, bytes);

    std::vector<std::string> sections = HeaderNames(bytes);
    sections.push_back(section);
    sections.push_back("MAIN");
    const std::vector<std::string> extraKeys{key, "ITEM_PER_PAGE"};

    TIniFile first(path);
    const Snapshot before = Take(first, sections, extraKeys);

    // Names the format cannot hold only have to be refused or written without harm.
    if (!IsSectionName(section) || !IsKeyName(key)) {
        try {
            first.WriteString(section, key, value);
            first.UpdateFile();
        }
        catch (const std::exception&) {
        }
        return 0;
    }

    // The number goes under a key of its own in the same section.
    const std::string numberKey = key + "#";
    first.WriteString(section, key, value);
    first.WriteInteger(section, numberKey, number);
    FUZZ_CHECK(first.ReadString(section, key, kAbsent) == value, "a write is not read back at once");
    FUZZ_CHECK(first.ReadInteger(section, numberKey, 0) == number, "a number is not read back at once");
    first.UpdateFile();

    TIniFile second(path);
    FUZZ_CHECK(second.ReadString(section, key, kAbsent) == value,
               "after the flush " + Hex(section) + "/" + Hex(key) + " reads " +
                   Hex(second.ReadString(section, key, kAbsent)) + ", written " + Hex(value));
    FUZZ_CHECK(second.ReadInteger(section, numberKey, 0) == number, "the number did not survive the flush");

    // Everything else reads as before.
    std::vector<std::string> keysAfter = extraKeys;
    keysAfter.push_back(numberKey);
    const Snapshot after = Take(second, sections, keysAfter);
    const std::string s = Folded(section);
    const std::set<std::string> written{Folded(key), Folded(numberKey)};
    for (const auto& [where, old] : before.values) {
        if (where.first == s && written.count(where.second) != 0) continue;
        const auto now = after.values.find(where);
        FUZZ_CHECK(now != after.values.end() && now->second == old,
                   "the write changed " + Hex(where.first) + "/" + Hex(where.second));
    }
    for (const auto& [name, keys] : before.keys) {
        std::vector<std::string> expected = keys;
        if (name == s) {
            std::set<std::string> present;
            for (const std::string& k : keys) present.insert(Folded(k));
            if (present.count(Folded(key)) == 0) expected.push_back(key);
            if (present.count(Folded(numberKey)) == 0) expected.push_back(numberKey);
        }
        FUZZ_CHECK(after.keys.at(name) == expected, "the keys of section " + Hex(name) + " changed");
    }
    return 0;
}

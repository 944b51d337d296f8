// LineList over arbitrary bytes: splitting, joining, normalising and the file round trip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "generator/LineList.h"

namespace {

std::vector<std::string> Lines(const LineList& list)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.Count(); ++i) lines.push_back(list.Line(i));
    return lines;
}

/// True when the text comes back from a line list byte for byte: no zero byte, every CR
/// followed by LF, every LF after a CR, and empty or ending in CR LF.
bool IsNormal(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return text.empty() || text.ends_with("\r\n");
}

/// Walks the text before its first zero byte and checks that the lines, each followed by the
/// break that ended it (CR LF, CR or LF), spell it; only a last, non-empty line may end at the
/// very end of the text without a break.
void CheckLinesSpellText(std::string_view text, const std::vector<std::string>& lines)
{
    const std::string_view p = text.substr(0, std::min(text.size(), text.find('\0')));
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string where = "line " + std::to_string(i) + " of " + std::to_string(lines.size());
        FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, where + " holds a break");
        FUZZ_CHECK(p.substr(at, line.size()) == line, where + " differs from the text");
        at += line.size();
        if (at == p.size()) {
            FUZZ_CHECK(i + 1 == lines.size() && !line.empty(), where + " has no break after it");
            break;
        }
        if (p[at] == '\r') {
            ++at;
            if (at < p.size() && p[at] == '\n') ++at;
        }
        else {
            FUZZ_CHECK(p[at] == '\n', where + " ends before a byte that is no line break");
            ++at;
        }
    }
    FUZZ_CHECK(at == p.size(), "the lines end at " + std::to_string(at) + " of " + std::to_string(p.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    LineList list;
    list.SetText(input);
    const std::vector<std::string> lines = Lines(list);
    CheckLinesSpellText(input, lines);

    const std::string text = list.GetText();
    if (lines.empty()) {
        FUZZ_CHECK(text.empty(), "no lines, yet text");
    }
    else {
        FUZZ_CHECK(text.ends_with("\r\n"), "text without a final CR LF");
    }
    std::size_t length = 0;
    for (const std::string& line : lines) length += line.size() + 2;
    FUZZ_CHECK(text.size() == length, "joined length");
    FUZZ_CHECK(IsNormal(text), "joined text is not normal: " + Hex(text));
    if (IsNormal(input)) FUZZ_CHECK(text == input, "a normal text changed: " + Hex(input));

    // Normalising twice changes nothing more.
    LineList again;
    again.SetText(text);
    FUZZ_CHECK(Lines(again) == lines, "normalising twice changed the lines");

    // The file round trip: SaveToFile writes GetText, LoadFromFile reads every byte.
    const std::string path = ScratchFolder() + "list.txt";
    list.SaveToFile(path);
    FUZZ_CHECK(ReadBytes(path) == text, "saved bytes differ from GetText");
    WriteBytes(path, input);
    LineList loaded;
    loaded.Add("stale");
    loaded.LoadFromFile(path);
    FUZZ_CHECK(Lines(loaded) == lines, "loading the bytes differs from setting them");
    return 0;
}

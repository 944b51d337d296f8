/*
 * Gives a test a private folder on disk and removes it with the object. The constructor makes the
 * folder and keeps its path with a trailing slash, so members join relative names by plain
 * concatenation. Reading and writing go through the two free functions, which move bytes unchanged
 * and throw std::runtime_error when a file cannot be opened.
 */
#include "support/TempAppDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TempAppDir::TempAppDir()
{
    std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = pattern + "/";
    fs::create_directories(m_root + "out");
}

TempAppDir::~TempAppDir()
{
    // The error code overload does not throw for file system errors, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void TempAppDir::Write(const std::string& relative, const std::string& bytes) const
{
    const fs::path p = m_root + relative;
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    WriteFileBytes(p.string(), bytes);
}

std::string TempAppDir::Read(const std::string& relative) const { return ReadFileBytes(m_root + relative); }

bool TempAppDir::Exists(const std::string& relative) const
{
    std::error_code ec;
    return fs::exists(m_root + relative, ec);
}

std::set<std::string> TempAppDir::ListOut() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_root + "out")) names.insert(entry.path().filename().string());
    return names;
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> CrLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    // "a\r\nb" gives a and b, while a CR LF at the very end adds no empty line after it; empty
    // text gives no lines.
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

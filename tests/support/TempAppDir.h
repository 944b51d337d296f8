#pragma once
#include <set>
#include <string>
#include <vector>

#include "settings/AppPaths.h"

/// A fresh temporary application folder with out/ inside, removed at the end of the test.
class TempAppDir {
public:
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::string& Root() const { return m_root; }  ///< ends in '/'
    std::string Path(const std::string& relative) const { return m_root + relative; }
    AppPaths Paths() const { return AppPaths{m_root}; }

    /// Writes the bytes to the relative path, creating folders on the way.
    void Write(const std::string& relative, const std::string& bytes) const;
    std::string Read(const std::string& relative) const;  ///< throws when missing
    bool Exists(const std::string& relative) const;
    std::set<std::string> ListOut() const;  ///< names directly in out/

private:
    std::string m_root;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
/// The lines of the text, split at CR LF (a last piece without one is a line too).
std::vector<std::string> CrLfLines(const std::string& text);

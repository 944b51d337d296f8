/*
 * Gives the fuzz targets one scratch folder per process, whole-file reads and writes, a cursor
 * over the input and a failure exit. The first ScratchFolder call creates the folder and registers
 * its removal; abort runs no exit handlers, so a failed check leaves the files on disk. RemoveTree
 * and EmptyFolder call each other to work down through nested folders.
 */
#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void FuzzFail(const char* file, int line, const char* condition, const std::string& message)
{
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n%s\n", file, line, condition, message.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

void RemoveTree(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so the link itself is unlinked and its target stays.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        EmptyFolder(path + "/");
        ::rmdir(path.c_str());
    }
    else {
        ::unlink(path.c_str());
    }
}

std::string g_scratch;

void RemoveScratch()
{
    if (g_scratch.empty()) return;
    RemoveTree(g_scratch.substr(0, g_scratch.size() - 1));
}

}  // namespace

const std::string& ScratchFolder()
{
    if (g_scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-fuzz-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so pattern holds the real path
        // afterwards.
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, std::strerror(errno));
        g_scratch = pattern + "/";
        std::atexit(RemoveScratch);
    }
    return g_scratch;
}

void EmptyFolder(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    // Names are gathered before anything is deleted, so the listing is not changed while it is
    // read and no directory stays open during the recursion. Each name ends in a zero byte, which
    // no file name can contain.
    std::string names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.append(n).push_back('\0');
    }
    ::closedir(dir);
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        RemoveTree(folder + name);
    }
}

std::string ReadBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, path + ": " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        FUZZ_CHECK(got >= 0, path + ": " + std::strerror(errno));
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void WriteBytes(const std::string& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from done.
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(put > 0, path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

std::uint8_t InputReader::Byte()
{
    if (m_at >= m_data.size()) return 0;
    return static_cast<std::uint8_t>(m_data[m_at++]);
}

std::string_view InputReader::Bytes(std::size_t count)
{
    // substr cuts the count to what is left: with 3 bytes remaining, Bytes(10) gives 3. Rest
    // relies on this when it asks for the full size.
    const std::string_view piece = m_data.substr(std::min(m_at, m_data.size()), count);
    m_at += piece.size();
    return piece;
}

std::string_view InputReader::Rest() { return Bytes(m_data.size()); }

std::string Hex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Without the cast a byte from 128 up could be negative and index before kDigits; 0xE9
        // gives 14 and 9, "e9".
        const auto b = static_cast<unsigned char>(c);
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

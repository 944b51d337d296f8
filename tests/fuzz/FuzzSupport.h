#pragma once
// What the fuzz targets share: a scratch folder of their own, byte files, and a check that
// ends the run with a message (libFuzzer then keeps the input as a crash).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Ends the process with the message when the condition fails.
#define FUZZ_CHECK(condition, message)                                         \
    do {                                                                       \
        if (!(condition)) FuzzFail(__FILE__, __LINE__, #condition, (message)); \
    } while (false)

[[noreturn]] void FuzzFail(const char* file, int line, const char* condition, const std::string& message);

/// A folder for this process (under TMPDIR), emptied at the start and removed at exit; ends in '/'.
const std::string& ScratchFolder();
/// Removes everything inside the folder (not the folder itself).
void EmptyFolder(const std::string& folder);

std::string ReadBytes(const std::string& path);  ///< the whole file; FUZZ_CHECK fails when unreadable
void WriteBytes(const std::string& path, std::string_view bytes);

/// Reads the fuzz input from the front, piece by piece; past the end it gives zeros and empty text.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : m_data(reinterpret_cast<const char*>(data), size) {}
    std::uint8_t Byte();
    std::string_view Bytes(std::size_t count);  ///< at most count bytes
    std::string_view Rest();
    bool AtEnd() const { return m_at >= m_data.size(); }

private:
    std::string_view m_data;
    std::size_t m_at = 0;
};

/// Hexadecimal text of the bytes, for messages.
std::string Hex(std::string_view bytes);

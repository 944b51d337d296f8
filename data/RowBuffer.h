#pragma once
// Internal to the database layer: one buffered row packed into a single byte string.
//
// Layout for n slots: a null bitmap and an "in memory" bitmap of (n + 7) / 8 bytes each, then
// n slots of 8 bytes, then the text heap. A slot holds an int32 (integers; dates as days since
// 1970-01-01), a text as (uint32 offset, uint32 length) into the heap, or a blob id (ISC_QUAD);
// a blob whose bytes are held in memory (written but not re-read) is kept like a text.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rowbuf {

inline std::size_t BitmapBytes(int slots) { return (static_cast<std::size_t>(slots) + 7) / 8; }
inline std::size_t SlotOffset(int slots, int slot)
{
    return 2 * BitmapBytes(slots) + 8 * static_cast<std::size_t>(slot);
}
inline std::size_t HeaderBytes(int slots) { return SlotOffset(slots, slots); }

/// A row of `slots` null values.
inline std::string Empty(int slots)
{
    std::string row(HeaderBytes(slots), '\0');
    for (std::size_t i = 0; i < BitmapBytes(slots); ++i) row[i] = static_cast<char>(0xFF);
    return row;
}

inline bool Bit(const std::string& row, std::size_t base, int slot)
{
    return (static_cast<unsigned char>(row[base + static_cast<std::size_t>(slot) / 8]) >> (slot % 8)) & 1u;
}
inline void SetBit(std::string& row, std::size_t base, int slot, bool on)
{
    auto& byte = reinterpret_cast<unsigned char&>(row[base + static_cast<std::size_t>(slot) / 8]);
    const auto mask = static_cast<unsigned char>(1u << (slot % 8));
    byte = on ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

inline bool IsNull(const std::string& row, int slots, int slot)
{
    (void)slots;
    return Bit(row, 0, slot);
}
inline bool InMemory(const std::string& row, int slots, int slot) { return Bit(row, BitmapBytes(slots), slot); }

inline std::int32_t Int(const std::string& row, int slots, int slot)
{
    std::int32_t v;
    std::memcpy(&v, row.data() + SlotOffset(slots, slot), sizeof v);
    return v;
}
inline std::uint64_t U64(const std::string& row, int slots, int slot)
{
    std::uint64_t v;
    std::memcpy(&v, row.data() + SlotOffset(slots, slot), sizeof v);
    return v;
}
inline std::string_view Text(const std::string& row, int slots, int slot)
{
    std::uint32_t at[2];
    std::memcpy(at, row.data() + SlotOffset(slots, slot), sizeof at);
    return std::string_view(row.data() + at[0], at[1]);
}

inline void SetNull(std::string& row, int slots, int slot)
{
    SetBit(row, 0, slot, true);
    SetBit(row, BitmapBytes(slots), slot, false);
}
inline void SetInt(std::string& row, int slots, int slot, std::int32_t v)
{
    SetBit(row, 0, slot, false);
    std::memcpy(row.data() + SlotOffset(slots, slot), &v, sizeof v);
}
inline void SetU64(std::string& row, int slots, int slot, std::uint64_t v)
{
    SetBit(row, 0, slot, false);
    SetBit(row, BitmapBytes(slots), slot, false);
    std::memcpy(row.data() + SlotOffset(slots, slot), &v, sizeof v);
}
/// Appends the bytes to the heap and points the slot at them.
inline void SetText(std::string& row, int slots, int slot, std::string_view bytes, bool inMemoryBlob = false)
{
    const std::uint32_t at[2] = {static_cast<std::uint32_t>(row.size()), static_cast<std::uint32_t>(bytes.size())};
    row.append(bytes);
    SetBit(row, 0, slot, false);
    SetBit(row, BitmapBytes(slots), slot, inMemoryBlob);
    std::memcpy(row.data() + SlotOffset(slots, slot), at, sizeof at);
}

}  // namespace rowbuf

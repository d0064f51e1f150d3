// Fixed-size records of bytes with little-endian number fields at fixed offsets, as the
// program's typed files hold them. Records stay byte arrays so that every byte the program
// does not touch goes back to the file exactly as it came.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pc/runtime/lenstring.h"

namespace pc {

template <std::size_t Size>
struct Record {
    static constexpr std::size_t kSize = Size;
    std::array<std::uint8_t, Size> bytes{};

    std::span<std::uint8_t> span() { return bytes; }
    std::span<const std::uint8_t> span() const { return bytes; }
};

struct U8Field {
    std::size_t offset;
};
struct FlagField {
    std::size_t offset;
};
struct U16Field {
    std::size_t offset;
};
struct I16Field {
    std::size_t offset;
};
struct I32Field {
    std::size_t offset;
};

inline std::uint16_t LoadU16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t LoadU32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline void StoreU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::size_t N>
std::uint8_t Get(const Record<N>& r, U8Field f) {
    return r.bytes[f.offset];
}
template <std::size_t N>
bool Get(const Record<N>& r, FlagField f) {
    return r.bytes[f.offset] != 0;
}
template <std::size_t N>
std::uint16_t Get(const Record<N>& r, U16Field f) {
    return LoadU16(r.bytes, f.offset);
}
template <std::size_t N>
std::int16_t Get(const Record<N>& r, I16Field f) {
    return static_cast<std::int16_t>(LoadU16(r.bytes, f.offset));
}
template <std::size_t N>
std::int32_t Get(const Record<N>& r, I32Field f) {
    return static_cast<std::int32_t>(LoadU32(r.bytes, f.offset));
}
template <std::size_t N>
Text Get(const Record<N>& r, LenStringField f) {
    return ReadField(r.bytes, f);
}

template <std::size_t N>
void Set(Record<N>& r, U8Field f, std::uint8_t v) {
    r.bytes[f.offset] = v;
}
template <std::size_t N>
void Set(Record<N>& r, FlagField f, bool v) {
    r.bytes[f.offset] = v ? 1 : 0;
}
template <std::size_t N>
void Set(Record<N>& r, U16Field f, std::uint16_t v) {
    StoreU16(r.bytes, f.offset, v);
}
template <std::size_t N>
void Set(Record<N>& r, I16Field f, std::int16_t v) {
    StoreU16(r.bytes, f.offset, static_cast<std::uint16_t>(v));
}
template <std::size_t N>
void Set(Record<N>& r, I32Field f, std::int32_t v) {
    StoreU32(r.bytes, f.offset, static_cast<std::uint32_t>(v));
}
template <std::size_t N>
void Set(Record<N>& r, LenStringField f, std::string_view v) {
    WriteField(r.bytes, f, v);
}

}  // namespace pc

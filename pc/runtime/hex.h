// Hexadecimal digits, upper case, as the runtime's error reports and the host files' text
// forms write them.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit in either case; -1 for any other character.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// `digits` upper-case digits of `value`, leading zeros kept.
inline std::string HexDigits(std::uint32_t value, int digits) {
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        s[static_cast<std::size_t>(i)] = kHexDigits[value & 15];
    return s;
}

}  // namespace pc

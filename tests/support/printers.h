// How test failures show the program's own types.
#pragma once

#include <ostream>

#include "pc/runtime/hex.h"
#include "pc/runtime/lenstring.h"

namespace pc {

template <std::size_t N>
void PrintTo(const LenString<N>& s, std::ostream* os) {
    *os << '"';
    for (char c : s.view()) {
        auto b = static_cast<unsigned char>(c);
        if (b < 32 || b >= 127 || c == '"' || c == '\\') {
            *os << "\\x" << HexDigits(b, 2);
        } else {
            *os << c;
        }
    }
    *os << '"';
}

}  // namespace pc

// Code page 437, the PC's character set, as UTF-8: the glyph every byte shows on a PC text
// screen, the codes below 32 and 127 included (their pictures, not their control meanings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pc::video {

// The UTF-8 form of the glyph of a CP437 byte.
std::string_view Cp437ToUtf8(std::uint8_t ch);
// Appends the UTF-8 form of a whole CP437 text.
void AppendCp437AsUtf8(std::string& out, std::string_view cp437);
// The CP437 byte of a Unicode code point, or -1 when CP437 has no such glyph.
int UnicodeToCp437(char32_t codePoint);

}  // namespace pc::video

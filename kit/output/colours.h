// Colour codes in door texts, and the ANSI colour sequences the kit builds.
//
// Pipe codes are "|" and two decimal digits; @X codes are "@X" and two hex digits, high digit
// the background, low digit the foreground, as in a PC text attribute.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/runtime/lenstring.h"

namespace kit {

using pc::Text;

// PC colour 0..7 -> ANSI colour digit; its own inverse.
inline constexpr std::string_view kAnsiColourDigit = "04261537";

inline char AnsiColourDigit(std::uint8_t colour) {
    return kAnsiColourDigit[colour & 7];
}

// ESC "[" then "5;" (blinking, colour >= 128) or "0;", "1;" for a bright colour, "3" and the
// colour digit; the caller appends the final "m".
Text AnsiForeground(std::uint8_t colour);
// ESC "[4" and the colour digit of background 0..7; no final "m".
Text AnsiBackground(std::uint8_t colour);

// What an unconfigured host's palette holds: light grey, light blue, white, blue, then the
// chat colours yellow and light cyan.
inline constexpr std::uint8_t kDefaultPaletteColours[6] = {7, 9, 15, 1, 14, 11};
// The palette entry that gives PC colour `colour`: its foreground sequence, with its "m".
Text PaletteEntry(std::uint8_t colour);
// Fills the host configuration's six palette entries with the defaults.
void SetDefaultPalette();

void ExpandPipeCodes(Text& text);
void ExpandAtXCodes(Text& text);

}  // namespace kit

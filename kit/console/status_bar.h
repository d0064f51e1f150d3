// The sysop's status bar: two rows at the top of the local screen that the caller never
// sees, with nine pages of information and help. While it is shown the door's text runs in a
// window from row 3 down.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit {

// The notice on the About page's second line and in the switch help's rule.
inline constexpr std::string_view kKitNotice = " TAVRiN 2.67 door kit (1996) ";
static_assert(kKitNotice.size() == 29, "the switch help's rule is 79 columns wide");

void ShowStatusPage(std::uint8_t page);
void DrawBar(std::string_view line1, std::string_view line2);
void WriteBarLine(std::string_view text);
void WriteBarMarker(std::uint8_t colour, std::uint8_t background, std::uint8_t column,
                    std::uint8_t row, std::string_view text);
void RemoveBar();
void SaveCursorState();
void RestoreCursorState();

// The screen library's colour setters: a text colour of 16 or more blinks.
void SetTextColour(std::uint8_t colour);
void SetTextBackground(std::uint8_t colour);

}  // namespace kit

// Numbers, the clock and the calendar as the texts callers see, and the few text operations
// they rest on.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/runtime/lenstring.h"

namespace kit {

using pc::Text;

// Decimal, a "-" when negative, right-aligned in width by spaces; never cut.
Text NumberText(std::int32_t value, std::uint8_t width);
// A signed decimal number within 16 bits, else 0.
std::int16_t TextToNumber(std::string_view text);
// Two digits at least: 5 -> "05".
Text ZeroPad(std::uint16_t n);
// As ZeroPad, kept to at most four characters.
Text TwoDigits(std::uint16_t n);
Text PadRight(std::string_view text, std::uint8_t width, char fill);
Text CentreText(std::string_view text, std::uint8_t width, char fill);
Text LeftPart(std::string_view text, std::uint8_t n);
Text UpperText(std::string_view text);
// "U": 12-hour time with a.m./p.m.; anything else: 24-hour H:MM:SS.
Text TimeText(char format);
// "L" long, "M" weekday and ISO date, "U" MM/DD/YY, anything else YY-MM-DD.
Text DateText(char format);

inline constexpr std::string_view kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
inline constexpr std::string_view kMonthNames[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

}  // namespace kit

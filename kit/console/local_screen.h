// The sysop's local screen: an ANSI interpreter that carries out on the local text window
// what the caller's terminal does with the same bytes, and the console's small operations.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit {

struct EmulatorState {
    enum : std::uint8_t { kGround = 0, kEscape = 1, kEntry = 2, kSeparator = 3, kDigits = 4 };
    std::uint8_t state = kGround;
    char raw[10] = {};  // what came since the ESC, for replay
    std::uint8_t rawCount = 0;
    char paramText[5][5] = {};
    std::uint8_t paramLength[5] = {};
    std::uint8_t paramIndex = 1;
    std::int16_t values[5] = {};
    bool defaulted[5] = {};
    bool reverse = false;
    bool bold = false;
    bool blink = false;
    std::uint8_t savedColumn = 1;
    std::uint8_t savedRow = 1;
};

extern EmulatorState Emulator;

inline constexpr int kEmulatorWidth = 80;  // the erase commands' fixed screen size
inline constexpr int kEmulatorHeight = 25;

void LocalWrite(std::string_view text);
// LocalWrite of a text of one character, the way screen files are shown.
void LocalWriteChar(char ch);
void EmulateChar(char ch);
void ResetSequence();
void ParseParameters(char final);
void ExecuteSequence(char final);
void ClampedGotoXY(int column, int row);
void EraseRegion(int column1, int row1, int column2, int row2);

void SetCursorShape(char letter);
void HideCursor();
void RestoreCursorShape();
void PlaceCursor(int column, int row);
void Beep();
bool ShiftHeld();

}  // namespace kit

// The BIOS keyboard: the type-ahead buffer in the BIOS data area (head word at 0040:001A,
// tail word at 0040:001C, sixteen key words from 0040:001E), the Shift flags at 0040:0017,
// and the keyboard service of interrupt 16h.
//
// Keys come from the sysop's terminal, or from standard input when there is no terminal. The
// machine fetches what has arrived whenever the program asks the keyboard service and while
// it idles, which is where a PC's keyboard interrupt would have stored it.
#pragma once

#include <cstdint>

namespace pc::bios {

inline constexpr std::uint16_t kBdaSegment = 0x40;
inline constexpr std::uint16_t kKeyboardFlags = 0x17;
inline constexpr std::uint16_t kKeyboardHead = 0x1A;
inline constexpr std::uint16_t kKeyboardTail = 0x1C;
inline constexpr std::uint16_t kKeyboardBufferStart = 0x1E;
inline constexpr std::uint16_t kKeyboardBufferEnd = 0x3E;  // one past the last word

inline constexpr std::uint8_t kRightShift = 0x01;
inline constexpr std::uint8_t kLeftShift = 0x02;

// A key word: scan code in the high byte, character in the low byte (0 for extended keys).
struct KeyWord {
    std::uint8_t ascii = 0;
    std::uint8_t scan = 0;
};

// Interrupt 16h, function 00h: waits for a key and takes it.
KeyWord ReadKey();
// Interrupt 16h, function 01h: the next key without taking it; false when none waits.
bool PeekKey(KeyWord& key);
// Interrupt 16h, function 02h.
std::uint8_t ShiftFlags();

// The keyboard interrupt's part: stores a key word at the tail; a full buffer drops it (and
// a PC would beep).
bool StoreKey(KeyWord key);

// Where keys come from: a descriptor whose bytes are keys (-1: none). The machine sets it at
// power on.
void SetKeySource(int fd);
int KeySource();
// Takes whatever bytes the key source has ready into the type-ahead buffer.
void FetchKeys();

// Power-on state: an empty buffer at its standard place, no Shift.
void ResetKeyboard();

}  // namespace pc::bios

namespace pc::bios {

// Interrupt 15h: the system services. Function 1000h gives up the time slice to the
// multitasker, which this machine is: it idles until something happens.
void SystemServices(std::uint16_t ax);

}  // namespace pc::bios

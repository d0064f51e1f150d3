// Keys from either side of the call, and the call's supervision while the door waits for
// one: carrier, inactivity and the time limit.
#pragma once

#include <cstdint>

#include "comm/timers.h"

namespace kit {

// Key codes of the local keyboard's extended keys (scan code folded into one byte).
namespace key {
inline constexpr std::uint8_t kEsc = 27;
inline constexpr std::uint8_t kF1 = 187;
inline constexpr std::uint8_t kF10 = 196;
inline constexpr std::uint8_t kHome = 199;
inline constexpr std::uint8_t kUp = 200;
inline constexpr std::uint8_t kPgUp = 201;
inline constexpr std::uint8_t kLeft = 203;
inline constexpr std::uint8_t kRight = 205;
inline constexpr std::uint8_t kEnd = 207;
inline constexpr std::uint8_t kDown = 208;
inline constexpr std::uint8_t kPgDn = 209;
inline constexpr std::uint8_t kInsert = 210;
inline constexpr std::uint8_t kDelete = 211;
inline constexpr std::uint8_t kAltQ = 144;
inline constexpr std::uint8_t kAltT = 148;
inline constexpr std::uint8_t kAltS = 159;
inline constexpr std::uint8_t kAltG = 162;
inline constexpr std::uint8_t kAltH = 163;
inline constexpr std::uint8_t kAltJ = 164;
inline constexpr std::uint8_t kAltL = 166;
inline constexpr std::uint8_t kAltC = 174;
}  // namespace key

// How often GetKey looks for the rest of a caller's cursor sequence after an ESC.
inline constexpr int kEscapePolls = 1999;

// Folds an extended key's scan code into its one-byte key code.
std::uint8_t FoldScanCode(std::uint8_t scan);

std::uint8_t GetKey();
std::uint8_t WaitForKey();
bool KeyAvailable();
std::uint8_t ReadLocalKey();
std::uint8_t ReadRemoteKey();
void ReleaseTimeSlice();
// One pass of a wait for room in the caller's line that began when `stalled` was started: a
// caller who stops reading and never hangs up is ended as an idle call is, by the time limit,
// or by the inactivity time-out counted from when the output stopped moving. Carrier is
// checked as in every wait.
void SuperviseStalledOutput(const comm::TickTimer& stalled);
// Minutes left in this call by the local clock; seconds are not counted.
std::int16_t MinutesLeft();
// Hangs up (unless local) by dropping DTR, then ends the program with exit code 0.
[[noreturn]] void HangUpAndExit();

}  // namespace kit

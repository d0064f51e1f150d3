// The BIOS keyboard: the type-ahead buffer in the BIOS data area (head word at 0040:001A,
// tail word at 0040:001C, sixteen key words from 0040:001E), the Shift flags at 0040:0017,
// and the keyboard service of interrupt 16h.
//
// Keys come from the sysop's terminal, or from standard input when there is no terminal. The
// keyboard fetches what has arrived whenever the program asks the keyboard service, and while
// the machine waits: that is where a PC's keyboard interrupt would have stored it. A
// terminal's bytes are decoded into PC keys (key_decoder.h); a key the terminal reported with
// Shift holds the left Shift flag from when it is the next key until the program is done with
// it. Bytes from a pipe or a file are keys as they are.
#pragma once

#include <cstdint>

#include "pc/clock/clock.h"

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

// Where a key was typed: at the machine's own key source, or on the attached sysop console
// (pc/attach). The machine gives a DOS shell's child its terminal where the sysop typed.
enum class KeyOrigin : std::uint8_t { kKeySource, kAttachedConsole };

// The keyboard interrupt's part: stores a key word at the tail, typed with Shift held or not;
// a full buffer drops it (and a PC would beep).
bool StoreKey(KeyWord key, bool shift = false, KeyOrigin origin = KeyOrigin::kKeySource);
// Where the key ReadKey took last was typed (kKeySource before any).
KeyOrigin LastKeyOrigin();
// The type-ahead buffer holds all it can (fifteen keys).
bool BufferFull();

// Where keys come from (-1: none): a terminal in raw mode, whose escape sequences and UTF-8
// are decoded, or any other descriptor, whose bytes are keys as they are. The machine sets it
// at power on. Keys decoded from the old source but not yet stored are dropped.
void SetKeySource(int fd);
int KeySource();
// Stores the keys that have come into the type-ahead buffer, as many as it holds; the rest
// wait here, and what the source still has waits there. Reads the source once, taking all it
// has ready, when no decoded key waits and the machine's last wait did not just find it
// empty (NoteSourceReady). The end of the input ends the source (-1). True when it stored a
// key.
//
// A terminal sends the Esc key as a lone ESC, and every escape sequence in one write: when a
// read ends inside a sequence, the rest is waited for here, at most the escape wait, and an ESC
// that nothing followed is the Esc key. So no fetch leaves part of a key behind.
bool FetchKeys();
// What the machine's wait found at the source. Found empty, FetchKeys does not look there
// again for about a millisecond unless a wait finds it ready first: a program that asks for
// keys in a loop makes no system call per question.
void NoteSourceReady(bool ready);
inline constexpr clock::Micros kEscapeWait = 25'000;
// The escape wait (kEscapeWait at first; 0: only what came in the same read).
void SetEscapeWait(clock::Micros wait);

// Power-on state: an empty buffer at its standard place, no Shift, no key waiting.
void ResetKeyboard();

}  // namespace pc::bios

namespace pc::bios {

// Interrupt 15h: the system services. Function 1000h gives up the time slice to the
// multitasker, which this machine is: it idles until something happens.
void SystemServices(std::uint16_t ax);

}  // namespace pc::bios

// The keys of a PC keyboard from the bytes a terminal sends: bytes in, key events out, no I/O.
//
// A terminal (xterm, VTE, Konsole, tmux, screen, the Linux console, PuTTY) sends a character
// as itself (UTF-8 beyond ASCII) and every other key as an escape sequence (ECMA-48 CSI and
// SS3, with xterm's modifier parameter). The decoder turns both into the key words a PC's
// keyboard interrupt would have stored: the character with the scan code of the key that types
// it, or character 0 and the scan code of an extended key, following the IBM PC/AT keyboard
// BIOS tables (US layout). A key that has no PC form, and a sequence it does not know, is
// dropped whole: none of its bytes becomes a key.
//
// It keeps no clock. An unfinished sequence at the end of the bytes is held, so that a sequence
// split between reads still joins; whoever reads the terminal calls FinishDecoding when nothing
// more has come for a while (a lone ESC is then the Esc key).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pc/bios/keyboard.h"

namespace pc::bios {

struct KeyEvent {
    KeyWord key;
    bool shift = false;  // the terminal reported Shift with the key
};

enum class KeyBytes : std::uint8_t {
    kTerminal,  // an xterm-style terminal in raw mode: escape sequences and UTF-8
    kLiteral,   // a pipe or a file: every byte is the key of that character, LF is Enter
};

// What the decoder has seen of an unfinished key; start from a value-initialised one.
struct KeyDecoder {
    enum class State : std::uint8_t {
        kGround,
        kEscape,         // ESC
        kCsi,            // ESC [ and its parameters
        kSs3,            // ESC O and its parameters
        kLinuxFunction,  // ESC [ [: the Linux console's F1..F5
        kMouse,          // ESC [ M: the three bytes of an X10 mouse report follow
        kUtf8,           // inside a UTF-8 character
    };
    static constexpr std::size_t kMaxParams = 16;

    KeyBytes bytes = KeyBytes::kTerminal;
    State state = State::kGround;
    char params[kMaxParams] = {};
    std::uint8_t paramLength = 0;
    bool malformed = false;  // the sequence has bytes no key sends: drop it at its end
    char32_t codePoint = 0;
    char32_t smallestCodePoint = 0;  // below it the UTF-8 form was overlong
    std::uint8_t bytesLeft = 0;      // of the UTF-8 character or the mouse report
    bool dropCharacter = false;      // Alt with a non-ASCII character: no PC key
    bool afterCr = false;            // literal: the LF of a CR LF pair is the same Enter
};

// Decodes the bytes; the keys they complete are appended to out, an unfinished key is kept.
void DecodeKeys(KeyDecoder& decoder, std::string_view bytes, std::vector<KeyEvent>& out);
// True while the decoder holds part of a key.
bool DecodePending(const KeyDecoder& decoder);
// Nothing more came: a lone ESC is the Esc key, ESC O is Alt-O, anything else unfinished is
// dropped.
void FinishDecoding(KeyDecoder& decoder, std::vector<KeyEvent>& out);

}  // namespace pc::bios

// The renderer's core: turns the emulated screen into the bytes that bring an xterm-compatible
// UTF-8 terminal from what it shows to what the screen holds. No I/O here; terminal.cpp owns
// the descriptor, the modes and the pace.
//
// Sequences used (ECMA-48 and xterm's): CUP "ESC[r;cH", CUF "ESC[nC", ED "ESC[2J", SGR
// "ESC[...m", DECTCEM "ESC[?25h/l", DECSCUSR "ESC[n q". Glyphs go out as UTF-8 through the
// CP437 table and are assumed to be one column wide.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pc/video/video.h"

namespace pc::terminal {

inline constexpr int kMaxScreenRows = 50;

// What the renderer believes the terminal shows.
struct TerminalView {
    int rows = 25;  // the terminal's size
    int columns = 80;
    bool valid = false;  // false: contents unknown, the next frame clears and draws everything
    int screenRows = 0;  // emulated rows and mode the contents were drawn from
    bool mono = false;
    std::array<video::Cell, kMaxScreenRows * video::kColumns> cells{};
    int cursorColumn = -1;  // -1: unknown (after a clear, or a glyph in the last column)
    int cursorRow = -1;
    int sgr = -1;          // attribute (plus 100h in mode 7) of the SGR in effect; -1 unknown
    int cursorShown = -1;  // DECTCEM in effect: 1 shown, 0 hidden, -1 unknown
    int cursorShape = -1;  // DECSCUSR parameter in effect, -1 unknown
};

// The SGR sequence of a PC attribute, starting with 0 so that nothing of the previous one
// stays. Colour: foreground 30-37 or bright 90-97, background 40-47, blink 5. Mode 7 shows the
// monochrome adapter's attributes: normal, bright, underline, reverse, invisible.
void AppendSgr(std::string& out, std::uint8_t attr, bool mono);

// Appends what brings the terminal from `view` to the current screen and cursor (cells that
// changed, then the cursor's place, visibility and shape), and updates `view`. Appends nothing
// when nothing changed. Cells beyond the terminal's size are left out; a terminal smaller than
// the screen gets a notice in its bottom-right corner over the cells there, "screen 80x25,
// terminal 80x24" (cut to the terminal's width), which the cursor is hidden under.
void RenderFrame(TerminalView& view, std::string& out);

}  // namespace pc::terminal

#include "kit/console/local_screen.h"

#include "kit/output/colours.h"
#include "pc/bios/keyboard.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/scheduler/scheduler.h"
#include "pc/speaker/speaker.h"
#include "pc/video/video.h"

namespace kit {

EmulatorState Emulator;

namespace {

namespace video = pc::video;

constexpr char kEsc = 27;
char g_cursorShape = 'U';

[[gnu::always_inline]] inline void Put(char ch) {
    video::WriteChar(static_cast<std::uint8_t>(ch));
}

// ESC and the controls the ground state handles itself: LF (a blank row on black), FF and
// BEL. Every other byte, CR and BS among them, goes to the screen as it is.
constexpr std::uint32_t kGroundControls = (1u << kEsc) | (1u << '\n') | (1u << '\f') | (1u << '\a');

bool GroundControl(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 32 && ((kGroundControls >> c) & 1u) != 0;
}

void Abandon() {
    for (std::uint8_t i = 0; i < Emulator.rawCount; ++i) Put(Emulator.raw[i]);
    ResetSequence();
}

// ANSI colour number -> PC colour, through the same table that maps PC to ANSI.
std::uint8_t PcColour(int ansi) {
    return static_cast<std::uint8_t>(AnsiColourDigit(static_cast<std::uint8_t>(ansi)) - '0');
}

std::uint8_t SwapHalves(std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 4) | (a >> 4));
}

// One colour command on the attribute `attr`; the result. The "m" sequence runs all of its
// parameters through here before the window's attribute is set once.
std::uint8_t ColourCommand(std::uint8_t attr, int p) {
    EmulatorState& e = Emulator;
    if (e.reverse) attr = SwapHalves(attr);
    const std::uint8_t f = attr & 15;
    const std::uint8_t b = attr & 240;
    switch (p) {
        case 0:
            attr = 7;
            e.reverse = e.bold = e.blink = false;
            break;
        case 1:
        case 4:
            e.bold = true;
            break;
        case 5:
        case 6:
            e.blink = true;
            break;
        case 7:
            e.reverse = true;
            break;
        case 8:
            attr = 0;
            break;
        case 27:
            e.reverse = false;
            break;
        default:
            if (p >= 30 && p <= 37)
                attr = static_cast<std::uint8_t>(b | PcColour(p - 30));
            else if (p >= 40 && p <= 47)
                attr = static_cast<std::uint8_t>(f | (PcColour(p - 40) << 4));
    }
    if (e.reverse) attr = SwapHalves(attr);
    if (e.bold) attr |= 8;
    if (e.blink) attr |= 128;
    return attr;
}

// Erases columns a..b of the cursor's row.
void EraseColumns(int a, int b) {
    ClampedGotoXY(a, video::WhereY());
    if (b == kEmulatorWidth) {
        video::ClrEol();
        return;
    }
    for (int i = a; i <= b; ++i) Put(' ');
}

// The ground state's controls: ESC, LF, FF and BEL.
[[gnu::noinline]] void GroundStep(char ch) {
    EmulatorState& e = Emulator;
    if (ch == kEsc) {
        e.state = EmulatorState::kEscape;
    } else if (ch == '\n') {
        // A row scrolled in at the bottom is blank on black.
        std::uint8_t attr = video::TextAttr();
        video::SetTextAttr(attr & 15);
        Put(ch);
        video::SetTextAttr(attr);
    } else if (ch == '\f') {
        video::ClrScr();
    } else if (ch == '\a') {
        Beep();
    } else {
        Put(ch);
    }
    // Nothing of the ground state is kept for replay: the ESC itself is not.
    e.rawCount = 0;
}

[[gnu::noinline]] void FinishSequence(char final) {
    ExecuteSequence(final);
    ResetSequence();
}

// A character inside a sequence. Whatever needs a call leaves by a tail call, so that the
// characters of a sequence cost no frame.
[[gnu::noinline]] void SequenceStep(char ch) {
    EmulatorState& e = Emulator;
    if (e.rawCount < sizeof e.raw) e.raw[e.rawCount++] = ch;
    if (e.state == EmulatorState::kEscape) {
        if (ch != '[') return Abandon();
        e.state = EmulatorState::kEntry;
        return;
    }
    // Entry, Separator, Digits
    if (ch >= '0' && ch <= '9') {
        const std::size_t i = std::size_t{e.paramIndex} - 1;
        if (e.paramLength[i] < 5) e.paramText[i][e.paramLength[i]++] = ch;
        e.state = EmulatorState::kDigits;
    } else if (ch == '=' || ch == '?') {
        // private-mode markers: the sequence is taken as its plain form
    } else if (ch == ';') {
        if (e.state == EmulatorState::kSeparator || e.paramIndex == 5) return Abandon();
        e.state = EmulatorState::kSeparator;
        ++e.paramIndex;
    } else {
        return FinishSequence(ch);
    }
}

// EmulateChar, inline where each character of a screen takes it. Most of what is shown is a
// character outside a sequence that is neither ESC nor one of the controls the ground state
// acts on. Nothing is kept for replay in the ground state (rawCount is 0 there), so it goes
// straight to the screen.
[[gnu::always_inline]] inline void Emulate(char ch) {
    if (Emulator.state == EmulatorState::kGround) [[likely]] {
        if (!GroundControl(ch)) [[likely]]
            return Put(ch);
        return GroundStep(ch);
    }
    SequenceStep(ch);
}

}  // namespace

void LocalWrite(std::string_view text) {
    for (char ch : text) Emulate(ch);
    pc::runtime::IoCheck();
    pc::machine::ScreenChanged();
}

void LocalWriteChar(char ch) {
    Emulate(ch);
    pc::runtime::IoCheck();
    pc::machine::ScreenChanged();
}

void ResetSequence() {
    EmulatorState& e = Emulator;
    e.rawCount = 0;
    e.paramIndex = 1;
    for (int i = 0; i < 5; ++i) {
        e.paramLength[i] = 0;
        e.defaulted[i] = false;
    }
    e.state = EmulatorState::kGround;
}

void EmulateChar(char ch) {
    Emulate(ch);
}

void ParseParameters(char final) {
    EmulatorState& e = Emulator;
    // An empty text is 1, or 0 in a colour command.
    const std::int16_t empty = final == 'm' ? 0 : 1;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        const int length = e.paramLength[i];
        if (length == 0) {
            e.values[i] = empty;
            e.defaulted[i] = true;
            continue;
        }
        std::int32_t v = 0;
        for (int k = 0; k < length; ++k) v = v * 10 + (e.paramText[i][k] - '0');
        e.values[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    }
    if (e.defaulted[0] && (final == 'J' || final == 'K')) e.values[0] = 2;
    if (e.values[0] == 0 && (final == 'A' || final == 'B' || final == 'C' || final == 'D'))
        e.values[0] = 1;
}

namespace {

// The finals ExecuteSequence seldom sees: the erase commands and the replay of an unknown one.
[[gnu::noinline]] void EraseOrReplay(char final, int n, int x, int y) {
    EmulatorState& e = Emulator;
    switch (final) {
        case 'J':
            if (n == 0)
                EraseRegion(x, y, kEmulatorWidth, kEmulatorHeight);
            else if (n == 1)
                EraseRegion(1, 1, x, y);
            else if (n == 2)
                video::ClrScr();
            break;
        case 'K':
            if (n == 0)
                video::ClrEol();
            else if (n == 1)
                EraseRegion(1, y, x, y);
            else if (n == 2)
                EraseRegion(1, y, kEmulatorWidth, y);
            break;
        default:
            for (std::uint8_t i = 0; i < e.rawCount; ++i) {
                if (e.raw[i] == '\f')
                    video::ClrScr();
                else if (e.raw[i] == '\a')
                    Beep();
                else
                    Put(e.raw[i]);
            }
    }
}

// The "m" sequence: each parameter as a colour command, in order.
[[gnu::noinline]] void ColourSequence() {
    EmulatorState& e = Emulator;
    std::uint8_t attr = video::TextAttr();
    for (int i = 0; i < e.paramIndex; ++i) attr = ColourCommand(attr, e.values[i]);
    video::SetTextAttr(attr);
}

}  // namespace

// Out of line, so that SequenceStep keeps only what the characters inside a sequence need.
[[gnu::noinline]] void ExecuteSequence(char final) {
    ParseParameters(final);
    EmulatorState& e = Emulator;
    const int n = e.values[0];
    const int m = e.values[1];
    const int x = video::WhereX();
    const int y = video::WhereY();
    switch (final) {
        case 'H':
        case 'f':
            ClampedGotoXY(m, n);
            break;
        case 'A':
            ClampedGotoXY(x, y - n);
            break;
        case 'B':
            ClampedGotoXY(x, y + n);
            break;
        case 'C':
            ClampedGotoXY(x + n, y);
            break;
        case 'D':
            ClampedGotoXY(x - n, y);
            break;
        case 'h':
        case 'l':
            break;
        case 'm':
            ColourSequence();
            break;
        case 's':
            e.savedColumn = static_cast<std::uint8_t>(x);
            e.savedRow = static_cast<std::uint8_t>(y);
            break;
        case 'u':
            video::GotoXY(e.savedColumn, e.savedRow);
            break;
        default:
            EraseOrReplay(final, n, x, y);
    }
}

void ClampedGotoXY(int column, int row) {
    if (column < 1) column = 1;
    if (row < 1) row = 1;
    video::GotoXY(column & 0xFF, row & 0xFF);
}

void EraseRegion(int column1, int row1, int column2, int row2) {
    const int x = video::WhereX();
    const int y = video::WhereY();
    ClampedGotoXY(column1, row1);
    if (row1 == row2) {
        EraseColumns(column1, column2);
    } else {
        EraseColumns(column1, kEmulatorWidth);
        for (int row = row1 + 1; row < row2; ++row) {
            ClampedGotoXY(1, row);
            EraseColumns(1, kEmulatorWidth);
        }
        ClampedGotoXY(1, row2);
        EraseColumns(1, column2);
    }
    video::GotoXY(x, y);
}

void SetCursorShape(char letter) {
    switch (letter) {
        case 'B':
        case 'b':
            video::SetCursorType(0, 7);
            break;
        case 'H':
        case 'h':
            video::SetCursorType(4, 7);
            break;
        case 'U':
        case 'u':
            video::SetCursorType(6, 7);
            break;
        case 'N':
        case 'n':
            video::SetCursorType(32, 0);
            return;
        default:
            return;
    }
    g_cursorShape = static_cast<char>(letter & ~0x20);
}

void HideCursor() {
    SetCursorShape('N');
}

void RestoreCursorShape() {
    SetCursorShape(g_cursorShape);
}

void PlaceCursor(int column, int row) {
    video::SetCursorPosition(column - 1, row - 1);
}

void Beep() {
    pc::speaker::Sound(400);
    pc::scheduler::Delay(150);
    pc::speaker::Sound(300);
    pc::scheduler::Delay(100);
    pc::speaker::NoSound();
}

bool ShiftHeld() {
    return (pc::bios::ShiftFlags() & (pc::bios::kLeftShift | pc::bios::kRightShift)) != 0;
}

}  // namespace kit

#include "kit/input/sysop_keys.h"

#include <string>

#include "comm/timers.h"
#include "kit/console/local_screen.h"
#include "kit/console/status_bar.h"
#include "kit/input/dos_shell.h"
#include "kit/input/file_viewer.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/format.h"
#include "kit/output/output.h"
#include "kit/output/screen_file.h"
#include "pc/clock/clock.h"
#include "pc/runtime/program.h"

namespace kit {
namespace {

using pc::Get;
using pc::Set;

constexpr char kMarker[] = "\x04";         // the small diamond
constexpr std::uint8_t kVipColour = 138;   // blinking light green
constexpr std::uint8_t kKillColour = 140;  // blinking light red
constexpr std::uint8_t kThrowOutExitCode = 1;

StatusBarState& Bar() {
    return Door.StatusBar;
}

bool PageShown(std::uint8_t page) {
    return Bar().shown && Bar().currentPage == page;
}

// A flag's marker on its page: the diamond in its blinking colour, or a space in the bar's
// normal colour; drawn only while that page is the one shown.
void DrawMark(std::uint8_t page, bool on, std::uint8_t colour, std::uint8_t column,
              std::uint8_t row) {
    if (!PageShown(page)) return;
    WriteBarMarker(on ? colour : Bar().normalColour, Bar().background, column, row,
                   on ? kMarker : " ");
}

// A number on page 2 (the level on row 1, the minutes left on row 2), right-aligned in three.
void DrawPage2Number(std::int32_t value, std::uint8_t row) {
    if (!PageShown(2)) return;
    WriteBarMarker(Bar().highlightColour, Bar().background, 7, row, NumberText(value, 3).view());
}

void ChangeLevel(int delta) {
    // On the 16-bit field: anything above 255 after the step is out of range, a wrap below 0
    // included.
    auto level = static_cast<std::uint16_t>(Get(Door.Drop, drop::SecurityLevel) + delta);
    if (level > 255) level = delta > 0 ? 255 : 0;
    Set(Door.Drop, drop::SecurityLevel, level);
    DrawPage2Number(level, 1);
    Click();
}

void ChangeTimeLimit(int delta) {
    int limit = Door.CallTimeLimit + delta;
    if (delta > 0 && limit > 999) limit = 999;
    if (delta < 0 && limit < 0) limit = 0;
    Door.CallTimeLimit = static_cast<std::int16_t>(limit);
    DrawPage2Number(MinutesLeft(), 2);
    Click();
}

void ToggleVip() {
    const bool on = !Get(Door.Drop, drop::VipUser);
    Set(Door.Drop, drop::VipUser, on);
    DrawMark(1, on, kVipColour, 78, 1);
    Click();
}

void ToggleKill() {
    const bool on = !Get(Door.Drop, drop::KillUser);
    Set(Door.Drop, drop::KillUser, on);
    SweepTone(/*falling=*/on);
    DrawMark(2, on, kKillColour, 62, 2);
}

Text ScreenFile(std::string_view name) {
    return Text(Get(Door.HostConfig, config::ScreenFilesDir)) + name;
}

Text PaletteEntry(int n) {
    return Get(Door.HostConfig, config::ColourPalette[n - 1]);
}

void Chat() {
    DisplayFile(ScreenFile("CHATSTART").view(), false);
    for (;;) {
        const std::uint8_t k = GetKey();
        if (k == 8) WriteText("\x1b[1D ");
        if (k == 13) NewLine();
        Text echo = PaletteEntry(Door.LastKeyRemote ? 6 : 5);
        echo += static_cast<char>(k);
        WriteText(echo.view());
        if (k == key::kEsc) break;
    }
    DisplayFile(ScreenFile("CHATEND").view(), false);
}

[[noreturn]] void ThrowOut() {
    SetColourPair(15, 0);
    ClearScreen();
    WriteLine("\a");
    WriteLine("The Sysop is throwing you out of the door!");
    WriteLine(Text("Standby as control returns to ") + Get(Door.HostConfig, config::BoardName));
    for (int n = 5; n >= 1; --n) {
        WriteText(NumberText(n, 0) + " ");
        comm::DelayMilliseconds(200);
    }
    WriteText("Poff!");
    pc::runtime::Halt(kThrowOutExitCode);  // the line stays up: the caller goes back to the host
}

// A small linear congruential generator, seeded from the clock at its first use.
unsigned Random(unsigned n) {
    static std::uint32_t state = static_cast<std::uint32_t>(pc::clock::Now()) | 1u;
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
}

void SendGarbage() {
    const unsigned count = Random(15) + 8;
    for (unsigned i = 0; i < count; ++i) {
        const char c = static_cast<char>(Random(222) + 33);  // 33 to 254
        WriteText(std::string_view(&c, 1));
    }
}

[[noreturn]] void LockOut() {
    Set(Door.Drop, drop::SecurityLevel, std::uint16_t{0});
    DisplayFile(ScreenFile("LOCKOUT").view(), false);
    HangUpAndExit();
}

}  // namespace

bool HandleSysopKey(std::uint8_t key) {
    if (key >= key::kF1 && key <= key::kF10) {
        ShowStatusPage(static_cast<std::uint8_t>(key - key::kF1 + 1));
        return true;
    }
    // The Shift state as the BIOS shows it now, while the key is handled.
    if (ShiftHeld()) {
        switch (key) {
            case key::kInsert:
                return ToggleVip(), true;
            case key::kDelete:
                return ToggleKill(), true;
            case key::kHome:
                return WriteText("\a"), true;
            case key::kEnd:
                return ToggleScreenLines(), true;
            case key::kPgUp:
                return ChangeLevel(+5), true;
            case key::kPgDn:
                return ChangeLevel(-5), true;
            case key::kUp:
                return ChangeTimeLimit(+1), true;
            case key::kDown:
                return ChangeTimeLimit(-1), true;
            case key::kRight:
                return ChangeTimeLimit(+5), true;
            case key::kLeft:
                return ChangeTimeLimit(-5), true;
            default:
                break;
        }
    }
    switch (key) {
        case key::kAltC:
            return Chat(), true;
        case key::kAltQ:
            ThrowOut();
        case key::kAltH:
            HangUpAndExit();
        case key::kAltG:
            return SendGarbage(), true;
        case key::kAltT:
            return TypeFilePrompt(), true;
        case key::kAltS:
            return ClearScreen(), true;
        case key::kAltJ:
            return ShellToDos(), true;
        case key::kAltL:
            LockOut();
        default:
            return false;
    }
}

}  // namespace kit

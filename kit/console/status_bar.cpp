#include "kit/console/status_bar.h"

#include <string>

#include "kit/console/local_screen.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/format.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/video/video.h"

namespace kit {
namespace {

namespace video = pc::video;
using pc::Get;

constexpr std::uint8_t kMarker = 4;  // the small diamond
constexpr char kLine = '\xC4';

StatusBarState& Bar() {
    return Door.StatusBar;
}

std::string Field(std::string_view text, std::uint8_t width) {
    return PadRight(text, width, ' ').str();
}

std::string Num(std::int32_t v, std::uint8_t width) {
    return NumberText(v, width).str();
}

std::string Millions(std::int32_t bytes) {
    return Num(bytes / 1000000, 5);
}

void Marker(bool set, std::uint8_t colour, std::uint8_t column, std::uint8_t row) {
    if (set) WriteBarMarker(colour, Bar().background, column, row, std::string(1, kMarker));
}

std::string AboutLine2() {
    std::string line = " " + std::string(18, kLine) + "[^";
    line += kKitNotice;
    line += "^]";
    // 79 columns like every page, so that the bar never wraps into the door's window; the
    // two carets take no column.
    while (line.size() < 79 + 2) line += kLine;
    return line;
}

}  // namespace

void SetTextColour(std::uint8_t colour) {
    std::uint8_t attr = static_cast<std::uint8_t>((video::TextAttr() & 0x70) | (colour & 0x0F));
    if (colour > 0x0F) attr |= 0x80;
    video::SetTextAttr(attr);
}

void SetTextBackground(std::uint8_t colour) {
    video::SetTextAttr(
        static_cast<std::uint8_t>((video::TextAttr() & 0x8F) | ((colour & 0x07) << 4)));
}

void SaveCursorState() {
    Bar().savedColumn = static_cast<std::uint8_t>(video::WhereX());
    Bar().savedRow = static_cast<std::uint8_t>(video::WhereY());
    Bar().savedAttr = video::TextAttr();
}

void RestoreCursorState() {
    video::GotoXY(Bar().savedColumn, Bar().savedRow);
    video::SetTextAttr(Bar().savedAttr);
}

void WriteBarLine(std::string_view text) {
    // A bar line ends at column 80: what would wrap (a long number, a long title) is not
    // shown, so that it never lands on the other bar row or in the door's window.
    const int row = video::CursorRow();
    for (char ch : text) {
        if (ch == '^') {
            Bar().highlight = !Bar().highlight;
            SetTextColour(Bar().highlight ? Bar().highlightColour : Bar().normalColour);
        } else if (video::CursorRow() == row) {
            video::WriteChar(static_cast<std::uint8_t>(ch));
        }
    }
    if (video::CursorRow() == row) video::ClrEol();
    pc::runtime::IoCheck();
}

void DrawBar(std::string_view line1, std::string_view line2) {
    SaveCursorState();
    HideCursor();
    SetTextColour(Bar().normalColour);
    SetTextBackground(Bar().background);
    PlaceCursor(1, 1);
    WriteBarLine(line1);
    PlaceCursor(1, 2);
    WriteBarLine(line2);
    if (!Bar().shown) {
        video::SetWindow(1, 3, video::kColumns, video::Window().bottom);
        Bar().savedRow = static_cast<std::uint8_t>(Bar().savedRow - 2);
    }
    Bar().shown = true;
    RestoreCursorState();
    RestoreCursorShape();
    pc::machine::ScreenChanged();
}

void RemoveBar() {
    if (!Bar().shown) return;
    SaveCursorState();
    HideCursor();
    video::SetWindow(1, 1, video::kColumns, video::Window().bottom);
    PlaceCursor(1, 1);
    video::ClrEol();
    PlaceCursor(1, 2);
    video::ClrEol();
    Bar().savedRow = static_cast<std::uint8_t>(Bar().savedRow + 2);
    Bar().shown = false;
    RestoreCursorState();
    RestoreCursorShape();
    pc::machine::ScreenChanged();
}

void WriteBarMarker(std::uint8_t colour, std::uint8_t background, std::uint8_t column,
                    std::uint8_t row, std::string_view text) {
    if ((row != 1 && row != 2) || column < 1 || column > 80) return;
    if (Door.Monochrome) {
        if (background == 7) {
            colour = colour > 128 ? 128 : 0;
        } else {
            background = 0;
            if (colour <= 6)
                colour = 7;
            else if (colour >= 8 && colour <= 14)
                colour = 15;
            else if (colour >= 128 && colour <= 134)
                colour = 135;
            else if (colour >= 136 && colour <= 142)
                colour = 143;
        }
    }
    SaveCursorState();
    HideCursor();
    SetTextColour(colour);
    SetTextBackground(background);
    PlaceCursor(column, row);
    for (char ch : text) video::WriteChar(static_cast<std::uint8_t>(ch));
    pc::runtime::IoCheck();
    RestoreCursorState();
    RestoreCursorShape();
}

void ShowStatusPage(std::uint8_t page) {
    const DropFileRecord& d = Door.Drop;
    const std::string up(1, '\x18'), down(1, '\x19'), right(1, '\x1A'), left(1, '\x1B');
    switch (page) {
        case 1:
            DrawBar(" User [^" + Field(Get(d, drop::UserName), 30) + "^][^" +
                        Field(Get(d, drop::Location), 30) + "^]  Vip [ ]",
                    " Comment [^" + Field(Get(d, drop::Comment), 45) + "^]  Help F5-F8   Chat [ ]");
            Marker(Get(d, drop::VipUser), 138, 78, 1);
            Marker(Get(d, drop::ChatWanted), 140, 78, 2);
            break;
        case 2:
            DrawBar(" LvL [^" + Num(Get(d, drop::SecurityLevel), 3) + "^] UL(#/Mb) [^" +
                        Num(Get(d, drop::Uploads), 5) + "^/^" +
                        Millions(Get(d, drop::UploadBytes)) + "^] Posted  [^" +
                        Num(Get(d, drop::MessagesPosted), 5) + "^] Calls [^" +
                        Num(Get(d, drop::TotalCalls), 5) + "^]",
                    " Min [^" + Num(MinutesLeft(), 3) + "^] DL(#/Mb) [^" +
                        Num(Get(d, drop::Downloads), 5) + "^/^" +
                        Millions(Get(d, drop::DownloadBytes)) + "^] Recived [^" +
                        Num(Get(d, drop::MessagesReceived), 5) + "^] Kill User [ ]");
            Marker(Get(d, drop::KillUser), 140, 62, 2);
            break;
        case 3:
            DrawBar(" UL Week [^" + Num(Get(d, drop::UploadBytesWeek), 11) + "^]      UL Month [^" +
                        Num(Get(d, drop::UploadBytesMonth), 11) + "^]      Byte Cred [^" +
                        Num(Get(d, drop::ByteCredit), 11) + "^]",
                    " DL Week [^" + Num(Get(d, drop::DownloadBytesWeek), 11) +
                        "^]      DL Month [^" + Num(Get(d, drop::DownloadBytesMonth), 11) +
                        "^]      File Cred [^" + Num(Get(d, drop::FileCredit), 11) + "^]");
            break;
        case 4:
            DrawBar(" Baud rate  [^" + Num(Get(d, drop::BaudRate), 5) + "^] Top UL CPS [^" +
                        Num(Get(d, drop::TopUploadCps), 4) + "^] Lastdate [^" +
                        Get(d, drop::LastCallDate).str() + "^] First date [^" +
                        Get(d, drop::FirstCallDate).str() + "^]",
                    " Lock rate [^" + Num(Get(d, drop::LockRate), 6) + "^] Top DL CPS [^" +
                        Num(Get(d, drop::TopDownloadCps), 4) + "^] Lasttime [^" +
                        Get(d, drop::LastCallTime).str() + "^] Birthdate  [^" +
                        Get(d, drop::BirthDate).str() + "^]");
            break;
        case 5:
            DrawBar(
                " Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    "
                "Clean [^S^]creen",
                "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout");
            break;
        case 6:
            DrawBar(" Shift: [^" + up + "^] Inc Time 1 Min    [^" + right +
                        "^] Inc Time 5 Min    To Inc Acx 5 [^Page Up^]",
                    "        [^" + down + "^] Dec Time 1 Min    [^" + left +
                        "^] Dec Time 5 Min    To Dec Acx 5 [^Page Down^]");
            break;
        case 7:
            DrawBar(
                " Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke "
                "User Up ;)",
                "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen "
                "Lines Mode");
            break;
        case 8:
            DrawBar(
                " [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: "
                "Arrow/PgUp/PgDn Keys",
                " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes "
                "The Bar");
            break;
        case 9:
            DrawBar(Door.StatusTitle.view(), AboutLine2());
            break;
        case 10:
            RemoveBar();
            return;
        default:
            return;
    }
    Bar().currentPage = page;
}

}  // namespace kit

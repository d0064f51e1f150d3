#include "kit/input/file_viewer.h"

#include "kit/console/local_screen.h"
#include "kit/console/status_bar.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/format.h"
#include "kit/output/output.h"
#include "kit/output/screen_file.h"
#include "pc/bios/keyboard.h"
#include "pc/machine/machine.h"
#include "pc/video/video.h"

namespace kit {
namespace {

constexpr std::size_t kMaxNameLength = 76;
constexpr char kLineChar = '\xC4';  // a horizontal line
constexpr char kDot = '\xFA';       // a small centred dot
constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kEnter = 13;
// Printable characters and the accented letters of the PC character set.
constexpr std::uint8_t kFirstNameChar = 32;
constexpr std::uint8_t kLastNameChar = 154;

void Echo(char c) {
    pc::video::WriteChar(static_cast<std::uint8_t>(c));
    pc::machine::ScreenChanged();
}

// The name typed on the local keyboard only, one key at a time through the BIOS; nothing of
// the call is looked at meanwhile. Empty after ESC.
LenString<79> ReadName() {
    LenString<79> name;
    for (;;) {
        const pc::bios::KeyWord k = pc::bios::ReadKey();
        if (k.ascii == 0) continue;  // an extended key, ignored whole
        const std::uint8_t c = k.ascii;
        if (c == kEnter) return name;
        if (c == kEsc) return {};
        if (c == kBackspace) {
            if (name.empty()) continue;
            name.Truncate(name.size() - 1);
            Echo('\b');
            Echo(kDot);
            Echo('\b');
        } else if (c >= kFirstNameChar && c <= kLastNameChar && name.size() < kMaxNameLength) {
            name.Append(static_cast<char>(c));
            Echo(static_cast<char>(c));
        }
    }
}

}  // namespace

void TypeFilePrompt() {
    const Text line1 =
        Text(" ") +
        CentreText("[ ^Enter path + filename to display or Esc to quit^ ]", 80, kLineChar).view();
    const Text line2 = Text(" [^") + PadRight("", kMaxNameLength, kDot).view() + "^]";
    DrawBar(line1.view(), line2.view());
    SaveCursorState();
    SetTextColour(Door.StatusBar.highlightColour);
    SetTextBackground(Door.StatusBar.background);
    PlaceCursor(3, 2);
    const LenString<79> name = ReadName();
    RestoreCursorState();
    ShowStatusPage(Door.StatusBar.currentPage);
    if (!name.empty() && FileExists(name.view())) {
        NewLine();
        DisplayFile(name.view(), true);
    }
}

}  // namespace kit

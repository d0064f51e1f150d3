// Vorn!WHO: shows the caller who they are, over the board's WHO screen, and hands them back
// to the host after one key.
#include <cstdint>
#include <string_view>

#include "kit/console/status_bar.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/startup.h"
#include "kit/output/format.h"
#include "kit/output/output.h"
#include "kit/output/screen_file.h"
#include "pc/dos/dos.h"
#include "pc/machine/machine.h"
#include "pc/runtime/files.h"
#include "pc/runtime/program.h"
#include "pc/runtime/record.h"

namespace {

using namespace kit;
namespace rt = pc::runtime;

constexpr std::string_view kTitle = " Vorn!WHO ^v0.1b^ fOR pC-eXPRESS by ^keldo^ of QORVATiK!    ";

void ShowTitle() {
    Door.StatusTitle = Text(" ") + CentreText(kTitle, 84, ' ').view();
    ShowStatusPage(9);
}

struct Field {
    std::uint8_t column, row;  // column 0: written where the last field ended
    std::uint8_t colour;
    std::string_view text;
};

void PaintWhoScreen() {
    // Read access, deny none: every node of the door directory reads this file, while the
    // others hold it too, and the host may keep it read-only.
    rt::TypedFile nodeConfig;
    rt::Assign(nodeConfig, "NODE.CFG");
    const std::uint8_t fileMode = rt::Program().fileMode;
    rt::Program().fileMode = pc::dos::mode::kRead | pc::dos::mode::kDenyNone;
    rt::Reset(nodeConfig, NodeConfigRecord::kSize);  // a failure surfaces at the next check
    rt::Program().fileMode = fileMode;

    ShowTitle();
    SetBackground(0);
    SetForeground(8);
    ClearScreen();

    NodeConfigRecord node;
    rt::Read(nodeConfig, node.bytes);
    rt::IoCheck();

    DisplayFile("VN!WHO.ANS", true);
    WriteLine("");

    // Placed in this order; the label "Date" and ":" cover the weekday of the date.
    const Text nodeText = Text("@X1C") + pc::Get(node, node::Text).view();
    const Text nodeValue = NumberText(pc::Get(node, node::Value), 0);
    const Field fields[] = {
        {11, 6, 3, "@USERNAME@"}, {11, 7, 4, "@LOCATION@"}, {42, 10, 3, "@DATE@"},
        {40, 10, 2, "Date"},      {0, 0, 1, ":"},           {64, 10, 3, "@TIME@"},
        {49, 8, 12, nodeText},    {47, 6, 3, "@LASTTIME@"}, {47, 7, 4, "@CALLS@"},
        {58, 6, 3, "@TIMELEFT@"}, {7, 6, 2, "@NODENR@"},    {3, 7, 2, "@BAUD@"},
        {11, 8, 5, "@PHONENR@"},  {76, 6, 4, nodeValue},
    };
    for (const Field& f : fields) {
        if (f.column != 0) GotoXY(f.column, f.row);
        SetForeground(f.colour);
        WriteText(f.text);
    }

    for (int i = 0; i < 6; ++i) WriteLine("");
    rt::Close(nodeConfig);
    rt::IoCheck();
    WriteLine("");
    WriteLine("@X03 Press any key to resume to @X05pc/x@X03! ");
    GetKey();
}

void VornWho() {
    InitialiseUnits();
    KitStartup();
    ShowTitle();
    ClearScreen();
    NewLine();
    DisplayFile("DEMO", false);
    NewLine();
    Door.AnsiOn = true;
    PaintWhoScreen();
}

}  // namespace

int main(int argc, char** argv) {
    return pc::machine::RunProgram(argc, argv, VornWho);
}

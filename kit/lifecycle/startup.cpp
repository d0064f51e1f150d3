/*
 * Takes the door from its command line to local mode or an open port. KitStartup hooks the exit
 * chain, saves the screen's state and calls ParseSwitches, which goes over the parameters twice
 * with the host's files loaded in between. DecideMode then settles local or remote from the files
 * and switches, and the port is opened only for a remote caller. The results are kept in the
 * shared Door state, and the reasons for them become start-up notes. A malformed parameter or a
 * request for help ends the program during the first pass.
 */
#include "kit/lifecycle/startup.h"

#include <string>

#include "comm/port.h"
#include "kit/console/local_screen.h"
#include "kit/console/status_bar.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/exit_handler.h"
#include "kit/lifecycle/host_files.h"
#include "kit/lifecycle/port_policy.h"
#include "kit/lifecycle/startup_notes.h"
#include "kit/output/colours.h"
#include "kit/output/format.h"
#include "pc/dos/dos.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/video/video.h"
#include "shell/environment.h"
#include "shell/swap_exec.h"

namespace kit {
namespace {

namespace rt = pc::runtime;

constexpr char kLine = '\xC4';

void Say(std::string_view line) {
    std::string text(line);
    text += "\r\n";
    pc::machine::WriteStandardOutput(text);
}

// Reads p[1] unchecked, so IsSwitch must have accepted p first. Lower case is folded to upper: 'n'
// (110) becomes 'N' (78).
char SwitchLetter(std::string_view p) {
    const char c = p[1];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool IsSwitch(std::string_view p) {
    return p.size() >= 2 && (p[0] == '/' || p[0] == '-');
}

// Runs over the parameters the switch passes examine.
template <typename Handle>
void ForEachSwitch(Handle handle) {
    for (int i = Door.FirstSwitchParam; i <= rt::ParamCount(); ++i) {
        // p is a view into ParamScratch, which the next round overwrites; a handler that needs the
        // text later has to copy it, as nodeSwitch does.
        Door.ParamScratch = rt::ParamStr(i);
        const std::string_view p = Door.ParamScratch.view();
        // SwitchError does not return, so a plain word or a lone "/" never reaches the handler.
        if (!IsSwitch(p)) SwitchError(1, "");
        handle(p, SwitchLetter(p));
    }
}

// A non-empty directory gets a closing backslash if it lacks one: C:\PCE becomes C:\PCE\. The
// local copy keeps its full length, which is how a value too long for Door.HostDir is noticed
// after the assignment.
void FindHostDir() {
    std::string dir = shell::GetEnv("PCEXPRESS").str();
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    Door.HostDir = dir;
    if (dir.empty())
        Note("host directory: the current directory (PCEXPRESS is not set or empty)");
    else if (dir.size() > Door.HostDir.kCapacity)
        NoteProblem("host directory " + Door.HostDir.str() + ": PCEXPRESS is " +
                    std::to_string(dir.size()) + " characters with its backslash, cut to " +
                    std::to_string(Door.HostDir.kCapacity));
    else
        Note("host directory " + dir + " (PCEXPRESS)");
}

std::string Minutes(int n) {
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
}

// The mode the start-up decided, and why, from what it read and the switches.
void NoteMode() {
    // This flag means something only if the drop file was read, so the tests below ask about the
    // files first; the first test that holds gives the reason in the note.
    const bool dropSaysLocal = pc::Get(Door.Drop, drop::LocalLogon);
    if (!Door.DropFileRead)
        Note("mode: local, without a drop file");
    else if (!Door.HostConfigRead)
        Note(std::string("mode: local, without a configuration") +
             (dropSaysLocal ? "" : " (the drop file says remote)"));
    else if (dropSaysLocal)
        Note("mode: local (LocalLogon = 1)");
    else if (Door.LocalMode)
        Note("mode: local (-L; the drop file says remote)");
    else
        Note(std::string("mode: remote (LocalLogon = 0), carrier ") +
             (Door.CarrierCheck ? "checked" : "not checked (-C)"));

    // Kept beside AnsiOn to tell -A from a drop file that asks for no colour.
    const bool dropSaysAnsi = pc::Get(Door.Drop, drop::AnsiGraphics);
    if (!Door.DropFileRead)
        Note("ANSI colour: off, without a drop file");
    else if (Door.AnsiOn)
        Note("ANSI colour: on (AnsiGraphics = 1)");
    else
        Note(dropSaysAnsi ? "ANSI colour: off (-A)" : "ANSI colour: off (AnsiGraphics = 0)");

    const int timeLeft = pc::Get(Door.Drop, drop::TimeLeft);
    if (!Door.DropFileRead)
        Note("time limit: none, without a drop file");
    else if (!Door.TimeLimitOn)
        Note("time limit: none (-T); TimeLeft = " + std::to_string(timeLeft) +
             " is written back unchanged");
    else if (timeLeft <= 0)
        NoteProblem("time limit: TimeLeft = " + std::to_string(timeLeft) +
                    ": the call's time is up at the door's first wait");
    else
        Note("time limit: " + Minutes(timeLeft) + " (TimeLeft)");
}

}  // namespace

void DecideMode() {
    // Remote mode needs both records: the port choice takes its port and driver from the drop file
    // and its resources from the configuration.
    if (!Door.DropFileRead || !Door.HostConfigRead) {
        Door.LocalMode = true;
        Door.CarrierCheck = false;
    }
    // Without a drop file there is no call whose time could be counted down (its limit and
    // start would be zero, and the first wait would end the door at once).
    if (!Door.DropFileRead) Door.TimeLimitOn = false;
    // Covers local mode from any source, including -L, and comes before the note so that the note
    // reports settled values.
    if (Door.LocalMode) Door.CarrierCheck = false;
    NoteMode();
}

void InitialiseUnits() {
    comm::InitialiseCommStack();
    shell::InitialiseSwapExec();
    shell::ResetEnvTable();
    ResetSequence();
    Door.TimeWarningGiven = false;
}

void KitStartup() {
    auto& program = rt::Program();
    // The old handler is saved before the next line replaces it. Both come first because
    // ParseSwitches and OpenDoorPort can end the program.
    Door.SavedExitHandler = program.exitProc;
    program.exitProc = ExitHandler;

    Door.SavedTextAttr = pc::video::TextAttr();
    Door.SavedVideoMode = pc::video::Mode();
    // Sets the flag but never clears it, so a Monochrome that was already true stays true in a
    // colour mode.
    if (Door.SavedVideoMode == pc::video::kModeMonoText) Door.Monochrome = true;

    ParseSwitches();

    if (Door.Monochrome) {
        Door.StatusBar.normalColour = 0;
        Door.StatusBar.highlightColour = 0;
        Door.StatusBar.background = 15;
    }
    // Must follow ParseSwitches, whose results it judges, and precede the port, which is opened by
    // LocalMode and tested for a carrier by CarrierCheck.
    DecideMode();
    if (!Door.LocalMode) OpenDoorPort();
    // Palette codes are expanded from the configuration record, so without a file its six entries
    // are filled in here.
    if (!Door.HostConfigRead) SetDefaultPalette();
}

void ParseSwitches() {
    ClearStartupNotes();
    std::string nodeSwitch;
    // The first pass takes what must be known before the files are read, above all the node digit.
    // Letters that belong to the second pass fall to the default and are left alone.
    ForEachSwitch([&nodeSwitch](std::string_view p, char letter) {
        switch (letter) {
            case '?':
                ShowSwitchHelp();
            case 'D':
                Door.DirectVideo = false;
                break;
            case 'N':
                // The digit must follow the letter directly and stand alone: -N5 has three
                // characters and gives node 5, while -N and -N12 end with error 2. If the switch
                // is repeated, the last one counts.
                if (p.size() > 3 || p.size() == 2) SwitchError(2, "");
                Door.NodeDigit = static_cast<std::uint8_t>(TextToNumber(p.substr(2, 1)));
                nodeSwitch = p;
                break;
            case 'Q':
                Door.QuietMode = true;
                break;
            default:
                break;
        }
    });

    const std::string node = NumberText(Door.NodeDigit, 0).str();
    Note("node " + node + " (" + (nodeSwitch.empty() ? "no -N switch" : nodeSwitch) +
         "): the drop file PCEDOOR.DA" + node + " and the configuration EXPRESS.CF" + node);
    FindHostDir();
    LoadDropFile();
    LoadHostConfig();

    // The second pass runs after the loads so that its switches have the last word over the values
    // the files brought. Here -L only sets LocalMode; DecideMode draws the consequences.
    ForEachSwitch([](std::string_view, char letter) {
        switch (letter) {
            case 'A':
                Door.AnsiOn = false;
                break;
            case 'C':
                Door.CarrierCheck = false;
                break;
            case 'L':
                Door.LocalMode = true;
                break;
            case 'T':
                Door.TimeLimitOn = false;
                break;
            case 'I':
                Door.InternalAnsi = true;
                break;
            default:
                break;
        }
    });
}

// Reached from the first pass, so help needs none of the host's files. It ends with exit code 0.
void ShowSwitchHelp() {
    Say("");
    Say(" Valid command line switches for all doors written with TAVRiN Version 2.67");
    Say("");
    Say(" -A  Force no ANSI color switch");
    Say(" -C  Force no carrier checking switch");
    Say(" -D  Force no direct screen writes switch");
    Say(" -L  Force local mode switch");
    Say(" -I  Force internal ansi emulation switch");
    Say(" -N  Node number switch");
    Say(" -T  Time limit override switch");
    Say(" -Q  Local quiet mode switch");
    Say(" -?  This help screen switch");
    Say(std::string(24, kLine) + "[" + std::string(kKitNotice) + "]" + std::string(24, kLine));
    Say("");
    rt::Halt(0);
}

void SwitchError(std::uint8_t code, std::string_view extra) {
    Say("");
    Say("TAVRiN 2.67: Abnormal termination.");
    // No line end follows the number, so the next text continues the line: code 2 with an empty
    // extra prints "ERROR #2 Invalid or missing value...". The code is also the program's exit
    // code.
    std::string number = "ERROR #" + NumberText(code, 0).str() + " ";
    pc::machine::WriteStandardOutput(number);
    if (!extra.empty()) Say(extra);
    if (code == 1) Say("Unknown or incorrect argument on command line.");
    if (code == 2) Say("Invalid or missing value in -N:x. \"x\" should be 0..9");
    Say("");
    Say("Use /? or -? for help with command line switches...");
    Say("");
    rt::Halt(code);
}

}  // namespace kit

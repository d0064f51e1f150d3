#include "kit/lifecycle/exit_handler.h"

#include <string>

#include "comm/port.h"
#include "kit/console/local_screen.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/host_files.h"
#include "kit/lifecycle/port_policy.h"
#include "kit/output/format.h"
#include "kit/output/output.h"
#include "pc/machine/machine.h"
#include "pc/video/video.h"

namespace kit {
namespace {

constexpr char kLine = '\xC4';  // the PC character set's horizontal line

struct Message {
    std::uint8_t code;
    std::string_view text;
};

constexpr Message kMessages[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error, read past eof on Typed File"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown diskette unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown diskette type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow (Not enough memory to run)"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
};

// Writes a record back over the first record of its host file, exclusively, if it can get
// the file within 21 attempts; a file the host holds is left alone. A write that fails (a
// full disk) is told to the sysop, since the host will not see the call's changes.
template <std::size_t N>
void WriteBack(pc::runtime::TypedFile& file, const pc::Record<N>& record) {
    SetShareMode(false, false);
    if (!ResetWithRetry(file, N)) return;
    pc::runtime::Write(file, record.bytes);
    std::uint16_t result = pc::runtime::IoResult();
    pc::runtime::Close(file);
    if (std::uint16_t closed = pc::runtime::IoResult(); result == 0) result = closed;
    if (result != 0) {
        const auto code = static_cast<std::uint8_t>(result);
        pc::machine::WriteStandardOutput("Cannot write back " + file.name + ": " +
                                         std::string(ErrorMessage(code)) + "\r\n");
    }
}

void ReportPendingError() {
    auto& program = pc::runtime::Program();
    const auto code = static_cast<std::uint8_t>(program.exitCode);
    SetColourPair(7, 0);
    ClearScreen();
    NewLine();
    NewLine();
    NewLine();
    WriteLine("  * TAVRiN has trapped a runtime error.");
    NewLine();
    WriteLine("  This is NOT a TAVRiN error, TAVRiN is just reporting the error so");
    WriteLine("  you may inform the author of the error or take precautions not to");
    WriteLine("  let an error in a door ruine your bbs.");
    NewLine();
    WriteLine("  " + std::string(7, kLine) + "[ ERROR INFORMATION ]" + std::string(37, kLine));
    ReportRuntimeError(code);
    WriteLine("  " + std::string(65, kLine));
    NewLine();
    program.exitCode = 0;
    program.errorAddr.reset();
    NewLine();
}

}  // namespace

std::string_view ErrorCategory(std::uint8_t code) {
    if (code >= 1 && code <= 99) return "DOS ERROR";
    if (code >= 100 && code <= 149) return "I/O ERROR";
    if (code >= 150 && code <= 199) return "CRITICAL ERROR";
    if (code >= 200 && code <= 249) return "FATAL ERROR";
    return "UNKNOWN ERROR";
}

std::string_view ErrorMessage(std::uint8_t code) {
    for (const Message& m : kMessages)
        if (m.code == code) return m.text;
    return "Unkown.";
}

void ReportRuntimeError(std::uint8_t code) {
    const pc::runtime::ErrorLocation where =
        pc::runtime::Program().errorAddr.value_or(pc::runtime::ErrorLocation{});
    std::string line = "  ";
    line += ErrorCategory(code);
    line += ": ";
    line += ErrorMessage(code);
    line += " at ";
    line += comm::HexWord(where.segment).view();
    line += ":";
    line += comm::HexWord(where.offset).view();
    WriteLine(line);
}

void ExitHandler() {
    auto& program = pc::runtime::Program();
    program.exitProc = Door.SavedExitHandler;

    if (Door.DropFileRead) {
        if (Door.TimeLimitOn) pc::Set(Door.Drop, drop::TimeLeft, MinutesLeft());
        WriteBack(Door.DropFile, Door.Drop);
    }
    if (Door.HostConfigRead) WriteBack(Door.HostConfigFile, Door.HostConfig);

    if (Door.ReportErrors && program.errorAddr) ReportPendingError();

    if (!Door.LocalMode && Door.Port) CloseDoorPort();

    program.fileMode = 2;
    // 43/50 lines count as a mode of their own (the 8x8 font) that the sysop may have chosen.
    if (pc::video::Mode() != Door.SavedVideoMode)
        pc::video::SetMode(Door.SavedVideoMode);
    else if (pc::video::Rows() != 25)
        pc::video::SetRows(25);
    pc::video::SetTextAttr(Door.SavedTextAttr);
    pc::machine::FlushStandardOutput();
    RestoreCursorShape();
}

void FatalStartError(std::string_view text, std::uint8_t code) {
    std::string message = "\r\n";
    message += text;
    message += "\a\r\nError code: ";
    message += NumberText(code, 0).view();
    message += "\r\n";
    pc::machine::WriteStandardOutput(message);
    pc::runtime::Halt(code);
}

}  // namespace kit

#include "kit/output/screen_file.h"

#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/host_files.h"
#include "kit/output/output.h"
#include "pc/dos/dos.h"

namespace kit {
namespace {

namespace rt = pc::runtime;
namespace dos = pc::dos;

std::string_view CutName(std::string_view name) {
    return name.substr(0, kMaxFileName);
}

std::uint16_t DriverFill(rt::TextFile& f) {
    std::uint16_t count = 0;
    if (std::uint16_t err = dos::Read(f.handle, f.buffer, count)) return err & 0xFF;
    f.bufEnd = count;
    f.bufPos = 0;
    return 0;
}

std::uint16_t DriverFlush(rt::TextFile&) {
    return 0;
}

std::uint16_t DriverClose(rt::TextFile& f) {
    if (std::uint16_t err = dos::Close(f.handle)) return err & 0xFF;
    f.mode = rt::TextMode::kClosed;
    return 0;
}

std::uint16_t DriverOpen(rt::TextFile& f) {
    // Read access, with the sharing bits of the process-wide open mode.
    f.openMode = static_cast<std::uint8_t>(rt::Program().fileMode & 0xF8);
    std::uint16_t handle = 0;
    if (std::uint16_t err = dos::Open(f.name, f.openMode, handle)) {
        f.mode = rt::TextMode::kClosed;
        return err & 0xFF;
    }
    f.handle = handle;
    f.inOutFunc = DriverFill;
    f.flushFunc = DriverFlush;
    f.closeFunc = DriverClose;
    return 0;
}

void CloseFile(SharedTextFile& f) {
    rt::Close(f.file);
    rt::IoResult();
}

bool MorePrompt() {
    SaveCursorPos();
    WriteText("More [Y/n] >");
    std::uint8_t key = GetKey();
    if (key == 'N' || key == 'n') {
        NewLine();
        return false;
    }
    RestoreCursorPos();
    return true;
}

void SendFile(std::string_view name, bool paging) {
    SharedTextFile f;
    AssignShared(f, CutName(name), true, true);
    if (!OpenWithRetry(f)) return;
    const std::uint16_t pageLength = pc::Get(Door.Drop, drop::ScreenLines);
    std::uint8_t lines = 0;
    // The look at the next character serves the end-of-file test after a character, the test
    // for its CR and the end-of-file test at the top of the loop: nothing is taken from the
    // file in between, so each of them would find the same character (and a failed look has
    // ended the program at its I/O check).
    int next = rt::PeekChar(f.file);
    for (;;) {
        if (rt::EndsText(next)) {
            rt::IoCheck();
            CloseFile(f);
            return;
        }
        if (CarrierLost()) {
            CloseFile(f);
            return;
        }
        const char ch = static_cast<char>(rt::ReadChar(f.file));
        rt::IoCheck();
        WriteText(std::string_view(&ch, 1));
        next = rt::PeekChar(f.file);
        const bool atEnd = rt::EndsText(next);
        rt::IoCheck();
        if (!atEnd && next != '\r') continue;
        if (!atEnd) {
            rt::ReadChar(f.file);  // the CR
            if (rt::PeekChar(f.file) == '\n') rt::ReadChar(f.file);
            rt::IoCheck();
        }
        NewLine();
        ++lines;
        if (paging && lines >= static_cast<std::uint16_t>(pageLength - 1)) {
            if (!MorePrompt()) {
                CloseFile(f);
                FlushAll();
                return;
            }
            lines = 0;
        }
        next = rt::PeekChar(f.file);
    }
}

}  // namespace

bool FileExists(std::string_view name) {
    std::uint16_t attributes = 0;
    if (dos::GetAttributes(CutName(name), attributes) != 0) return false;
    return (attributes & (dos::attr::kDirectory | dos::attr::kVolumeLabel)) == 0;
}

void AssignShared(SharedTextFile& f, std::string_view name, bool othersMayRead,
                  bool othersMayWrite) {
    SetShareMode(othersMayRead, othersMayWrite);
    f.file = rt::TextFile{};
    f.file.buffer = f.buffer;
    f.file.name = std::string(CutName(name));
    f.file.openFunc = DriverOpen;
}

bool OpenWithRetry(SharedTextFile& f) {
    for (int attempt = 0; attempt < kScreenFileAttempts; ++attempt) {
        rt::Reset(f.file);
        if (rt::IoResult() == 0) return true;
    }
    return false;
}

void DisplayFile(std::string_view name, bool paging) {
    const pc::Text cut(CutName(name));
    if (FileExists(cut)) return SendFile(cut, paging);
    const pc::Text ans = pc::Text(cut.view()) + ".ANS";
    const pc::Text asc = pc::Text(cut.view()) + ".ASC";
    if (Door.AnsiOn && FileExists(ans)) return SendFile(ans, paging);
    if (FileExists(asc)) SendFile(asc, paging);
}

}  // namespace kit

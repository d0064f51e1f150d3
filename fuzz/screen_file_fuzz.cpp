// A screen file shown through the kit, with paging and keys typed ahead: the file and the keys
// both from the input. The keys come from a pipe, as a sysop's keys do when standard input is
// not a terminal; once they are used up the wait for a key ends at the inactivity time-out,
// on the virtual clock. A display that comes to its end must leave the file closed.
//
// Input: a flags byte (bit 0: paging, bit 1: ANSI), the caller's screen length, the number of
// keys and the keys, then the screen file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "kit/lifecycle/host_records.h"
#include "kit/output/screen_file.h"
#include "pc/dos/dos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t screenLines = data[1];
    const std::size_t keyCount = std::min<std::size_t>(data[2], size - 3);
    const std::string_view keys(reinterpret_cast<const char*>(data + 3), keyCount);
    const std::string_view file(reinterpret_cast<const char*>(data + 3 + keyCount),
                                size - 3 - keyCount);

    fuzz::ScratchDir& dir = fuzz::ScratchDir::Get();
    dir.Empty();
    const std::string name = dir / "SCREEN";
    fuzz::WriteFile(name, file);
    int keyPipe[2];
    if (::pipe(keyPipe) != 0) fuzz::Fail("pipe");
    if (::write(keyPipe[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fuzz::Fail("the keys did not fit the pipe");
    ::close(keyPipe[1]);

    fuzz::PowerOn();
    pc::bios::SetKeySource(keyPipe[0]);
    kit::Door.AnsiOn = flags & 2;
    kit::Door.CarrierCheck = false;
    kit::Door.TimeLimitOn = false;
    kit::Door.HostDir = dir.path().string() + "/";
    pc::Set(kit::Door.Drop, kit::drop::ScreenLines, screenLines);
    bool ended = false;
    fuzz::RunProgram([&] {
        kit::DisplayFile(name, flags & 1);
        ended = true;
    });
    if (ended) {
        std::uint16_t handle = 0;
        fuzz::Check(
            pc::dos::Open(name, pc::dos::mode::kReadWrite | pc::dos::mode::kDenyAll, handle) == 0,
            "the screen file was left open");
        pc::dos::Close(handle);
    }
    pc::bios::SetKeySource(-1);
    ::close(keyPipe[0]);
    pc::machine::PowerOff();
    return 0;
}

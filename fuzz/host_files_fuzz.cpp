// The host's drop file and configuration through the kit's start-up, every @-macro and the
// exit handler's write-back. With "-T" the kit changes nothing in either record, so each file
// must come back byte for byte as it was.
//
// Input: a flags byte (bit 0: there is a drop file, bit 1: a configuration, bit 2: "-L"), the
// drop file's length (two bytes, little-endian), the drop file, then the configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "kit/lifecycle/host_records.h"
#include "kit/lifecycle/startup.h"
#include "kit/output/output.h"

namespace {

// Every macro the kit knows, each in a text of its own, then all of them in one.
constexpr std::string_view kMacroTexts[] = {
    "@USERNAME@",
    "@LOCATION@",
    "@BOARDNAME@",
    "@SYSOP@",
    "@BBSLOCATION@",
    "@KITVERSION@",
    "@SECLEVELS@",
    "@PHONENR@",
    "@LASTTIME@",
    "@LASTDATE@",
    "@LASTCONF@",
    "@MPOSTED@",
    "@MRECIVED@",
    "@UPS@",
    "@DOWNS@",
    "@RATIO@",
    "@RATIOTYPE@",
    "@COMPUTERTYPE@",
    "@TIMEDAY@",
    "@TOPUPCPS@",
    "@TOPDOWNCPS@",
    "@DOWNBDAY@",
    "@UPK@",
    "@DOWNK@",
    "@CONFNAME@",
    "@CALLS@",
    "@TIMELEFT@",
    "@DATE@",
    "@TIME@",
    "@NODENR@",
    "@TOTALSCALLS@",
    "@TODAYCALLS@",
    "@BAUD@",
    "@MOREOFF@",
    "@MOREON@",
    "@CLS@",
    "@CLREOL@",
    "@USERNAME@@LOCATION@@BOARDNAME@@SYSOP@@BBSLOCATION@@PHONENR@@LASTTIME@@LASTDATE@"
    "@COMPUTERTYPE@@RATIOTYPE@@CALLS@@TIMELEFT@@DATE@@TIME@@BAUD@@CLREOL@|05@X1F|51",
};

// What the exit handler wrote back must be what was read, byte for byte: a file shorter than
// its record is taken as missing and left alone, a longer one keeps what follows its record.
void CheckWrittenBack(const std::string& path, std::string_view given, std::size_t,
                      const char* what) {
    fuzz::Check(fuzz::ReadFile(path) == given, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t dropLength = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    const std::string_view drop(reinterpret_cast<const char*>(data + 3), dropLength);
    const std::string_view config(reinterpret_cast<const char*>(data + 3 + dropLength),
                                  size - 3 - dropLength);
    const bool haveDrop = flags & 1;
    const bool haveConfig = flags & 2;

    fuzz::ScratchDir& dir = fuzz::ScratchDir::Get();
    dir.Empty();
    const std::string dropPath = dir / "PCEDOOR.DA0";
    const std::string configPath = dir / "EXPRESS.CF0";
    if (haveDrop) fuzz::WriteFile(dropPath, drop);
    if (haveConfig) fuzz::WriteFile(configPath, config);
    setenv("PCEXPRESS", dir.path().c_str(), 1);

    fuzz::PowerOn();
    std::vector<const char*> argv{"door", "-T"};
    if (flags & 4) argv.push_back("-L");
    pc::runtime::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    fuzz::RunProgram([] {
        kit::InitialiseUnits();
        kit::KitStartup();
        for (std::string_view text : kMacroTexts) kit::WriteText(text);
        kit::WriteLine("@USERNAME@ on @BOARDNAME@");
    });
    pc::machine::PowerOff();

    if (haveDrop) CheckWrittenBack(dropPath, drop, kit::DropFileRecord::kSize, "drop file changed");
    if (haveConfig)
        CheckWrittenBack(configPath, config, kit::HostConfigRecord::kSize, "configuration changed");
    return 0;
}

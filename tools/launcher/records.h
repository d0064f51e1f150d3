// The host files the launcher writes for the door: its drop file record from the host's
// call, and its configuration record from the sysop's small configuration file, with the
// board's and sysop's names from the drop file where the form has them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/lifecycle/host_records.h"
#include "tools/launcher/drop_forms.h"

namespace launcher {

// What the sysop keeps in the launcher's configuration file, one `Field = value` a line
// (blank lines and lines starting with # are ignored), the fields named as the host's
// configuration names them. A value may stand in double quotes to keep blanks around it.
struct SysopConfig {
    std::optional<std::string> boardName;       // BoardName
    std::optional<std::string> sysopName;       // SysopName
    std::optional<std::string> bbsLocation;     // BbsLocation
    std::optional<std::string> screenFilesDir;  // ScreenFilesDir, a DOS path or a host path
    // ColourPalette1..6: a PC colour, 0..15, or 128..143 blinking; the kit's defaults else.
    std::array<std::optional<std::uint8_t>, 6> palette;
};

// Empty when the text was read; else the first problem, with the file's name and the line.
std::string ParseSysopConfig(std::string_view text, std::string_view fileName, SysopConfig& out);

// The door's drop file record of the call: a local call on no port, or a remote one on the
// door's COM1. Texts longer than their fields are cut to them.
kit::DropFileRecord MakeDropRecord(const Call& call, std::uint8_t node, bool remote);
// The door's configuration record: the sysop's settings, then the drop file's names.
kit::HostConfigRecord MakeConfigRecord(const SysopConfig& config, const Call& call);

}  // namespace launcher

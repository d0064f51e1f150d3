// Start-up of a door on the kit: unit initialisation, switches, host files, mode decision.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit {

// The units' own initialisation, in the order the program needs them.
void InitialiseUnits();
void KitStartup();
void ParseSwitches();
// Local or remote, carrier check and time limit from what ParseSwitches read; each decision
// is a start-up note. The port is not touched.
void DecideMode();
[[noreturn]] void ShowSwitchHelp();
[[noreturn]] void SwitchError(std::uint8_t code, std::string_view extra);

}  // namespace kit

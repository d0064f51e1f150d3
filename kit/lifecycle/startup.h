// Start-up of a door on the kit: unit initialisation, switches, host files, mode decision.
#pragma once

#include <cstdint>
#include <string_view>

namespace kit {

// The units' own initialisation, in the order the program needs them.
void InitialiseUnits();
void KitStartup();
void ParseSwitches();
[[noreturn]] void ShowSwitchHelp();
[[noreturn]] void SwitchError(std::uint8_t code, std::string_view extra);

}  // namespace kit

// The kit's global state for the current call.
#pragma once

#include <array>
#include <cstdint>

#include "comm/timers.h"
#include "kit/lifecycle/host_records.h"
#include "pc/runtime/files.h"
#include "pc/runtime/lenstring.h"
#include "pc/runtime/program.h"

namespace comm {
struct PortRecord;
struct ModemRecord;
}  // namespace comm

namespace kit {

using pc::LenString;
using pc::Text;

struct StatusBarState {
    std::uint8_t normalColour = 0;
    std::uint8_t highlightColour = 4;
    std::uint8_t background = 15;
    std::uint8_t currentPage = 0;
    bool shown = false;
    bool highlight = false;  // the caret toggle, shared by all bar writing
    std::uint8_t savedColumn = 1;
    std::uint8_t savedRow = 1;
    std::uint8_t savedAttr = 7;
};

struct DoorState {
    std::uint8_t NodeDigit = 0;
    std::uint8_t FirstSwitchParam = 1;
    StatusBarState StatusBar;
    bool MacrosOn = true;
    bool PipeCodesOn = true;
    bool AtXCodesOn = true;
    LenString<79> HostDir;
    LenString<79> MessageBaseDir;
    Text StatusTitle;
    bool DropFileRead = false;
    bool SysopKeysOff = false;
    bool HostConfigRead = false;
    bool TimeLimitOn = true;
    bool TallScreen = false;
    bool Monochrome = false;
    bool AnsiOn = false;
    bool LocalMode = true;
    bool CarrierCheck = true;
    bool QuietMode = false;
    bool LastKeyRemote = false;
    bool ReportErrors = true;
    std::uint16_t InactivityTimeout = 180;
    std::uint16_t InactivityWarning = 120;
    bool InternalAnsi = false;
    bool DirectVideo = true;  // "-D" writes the local screen through the BIOS instead
    std::uint16_t InBufferSize = 5000;
    std::uint16_t OutBufferSize = 5000;
    std::array<std::uint8_t, 14> IrqVectorTable = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x70,
                                                   0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77};
    DropFileRecord Drop;
    HostConfigRecord HostConfig;
    ConferenceRecord Conference;
    std::int16_t CallTimeLimit = 0;
    std::uint8_t SavedTextAttr = 7;
    std::uint8_t SavedVideoMode = 3;
    Text ParamScratch;
    pc::runtime::TypedFile DropFile;
    pc::runtime::TypedFile HostConfigFile;
    comm::PortRecord* Port = nullptr;
    std::uint16_t StartHour = 0;
    std::uint16_t StartMinute = 0;
    std::uint16_t StartSecond = 0;
    std::uint16_t StartHundredths = 0;
    bool TimeWarningGiven = false;
    comm::TickTimer InactivityTimer;
    bool InactivityWarned = false;
    // The call's end is decided: its last texts wait for room in the line only a moment
    // (OutputWaitBounded), and once such a wait ran out the rest is dropped (OutputDropped).
    bool OutputWaitBounded = false;
    bool OutputDropped = false;
    pc::runtime::ExitProcedure SavedExitHandler = nullptr;
    comm::ModemRecord* Modem = nullptr;
    bool DirectUart = false;
};

extern DoorState Door;

}  // namespace kit

// The host's files: the drop file and the configuration of the node, read at start and
// written back at exit; the conference file read on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pc/runtime/files.h"
#include "pc/runtime/lenstring.h"

namespace kit {

inline constexpr int kHostFileAttempts = 21;

// The process-wide open-mode byte: read/write access plus the sharing that others get.
void SetShareMode(bool othersMayRead, bool othersMayWrite);
// Opens an existing host file of fixed-size records, up to 21 immediate attempts.
bool OpenHostFile(pc::runtime::TypedFile& file, std::string_view name, std::uint16_t recordSize);
// The same attempts on a file that is already assigned, with the current open mode.
bool ResetWithRetry(pc::runtime::TypedFile& file, std::uint16_t recordSize);

pc::Text DropFileName();
pc::Text HostConfigName();

void LoadDropFile();
void LoadHostConfig();
void ReadConference(std::uint8_t number);

// What became of a file the door looked for, and why, by the door's own rules: the name
// through the drive table, FileExists, the attempts to open it, a whole first record.
enum class HostFileOutcome : std::uint8_t {
    kRead,       // a whole record read
    kNotThere,   // no file of that name
    kNoDrive,    // the name's drive letter has no drive setting
    kNoPath,     // a directory on the way does not exist
    kDirectory,  // a directory of that name
    kNotAFile,   // a FIFO, a socket or a device of that name
    kShort,      // shorter than one record
    kLocked,     // another program keeps the door out (sharing mode or lock), every attempt
    kDenied,     // the open is refused: no permission, or read-only for a read/write open
};

struct HostFileLook {
    HostFileOutcome outcome = HostFileOutcome::kNotThere;
    std::string hostPath;    // where the name led, when it led anywhere
    std::uint64_t size = 0;  // bytes, of a file
    bool readOnly = false;
};

// What the door found, after a look that ended with `outcome` as far as the door's own calls
// tell it: the rest (where the name led, what is there) looked at without opening anything.
HostFileLook ExplainHostFile(std::string_view name, HostFileOutcome outcome);
// One start-up note of a file: its name, where that led and what was found; any outcome but
// kRead is a problem, and `consequence` says what the door does about it.
void NoteHostFile(std::string_view what, std::string_view name, std::size_t recordSize,
                  const HostFileLook& look, std::string_view consequence);
// The look a program takes at a file it reads one record of with its own open mode, in one
// attempt, for a report of the setup: nothing is kept open.
HostFileLook LookAtRecordFile(std::string_view name, std::uint16_t recordSize,
                              std::uint8_t openMode);

}  // namespace kit

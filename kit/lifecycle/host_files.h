// The host's files: the drop file and the configuration of the node, read at start and
// written back at exit; the conference file read on demand.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/runtime/files.h"
#include "pc/runtime/lenstring.h"

namespace kit {

inline constexpr int kHostFileAttempts = 21;

// The process-wide open-mode byte: read/write access plus the sharing that others get.
void SetShareMode(bool othersMayRead, bool othersMayWrite);
// Opens an existing host file of fixed-size records, up to 21 immediate attempts.
bool OpenHostFile(pc::runtime::TypedFile& file, std::string_view name,
                  std::uint16_t recordSize);
// The same attempts on a file that is already assigned, with the current open mode.
bool ResetWithRetry(pc::runtime::TypedFile& file, std::uint16_t recordSize);

pc::Text DropFileName();
pc::Text HostConfigName();

void LoadDropFile();
void LoadHostConfig();
void ReadConference(std::uint8_t number);

}  // namespace kit

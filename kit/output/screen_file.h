// Screen files: ANSI or plain text screens sent character by character through the output
// core, with the "More [Y/n] >" prompt every screenful.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pc/runtime/files.h"

namespace kit {

inline constexpr int kScreenFileAttempts = 101;
inline constexpr std::size_t kMaxFileName = 79;

// True when DOS reports attributes for the name and it is neither a directory nor a volume
// label.
bool FileExists(std::string_view name);

// A text file read through the kit's own driver, which opens with an explicit sharing mode
// so that several nodes can show one screen at once.
struct SharedTextFile {
    pc::runtime::TextFile file;
    std::array<std::uint8_t, 128> buffer{};
};

void AssignShared(SharedTextFile& f, std::string_view name, bool othersMayRead,
                  bool othersMayWrite);
bool OpenWithRetry(SharedTextFile& f);

void DisplayFile(std::string_view name, bool paging);

}  // namespace kit

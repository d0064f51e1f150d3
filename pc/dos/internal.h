// What the DOS units share among themselves and nobody else uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/dos/dos.h"

namespace pc::dos {

// Records a failed call for ExtendedError and returns the code the call itself gives. A
// sharing violation returns kAccessDenied while the extended error says kSharingViolation.
std::uint16_t Fail(std::uint16_t code, std::uint16_t extended = 0);

// The fault set up for this operation on this file, if any. `name` is the file's DOS name or
// host path; only its last component counts.
const Fault* FindFault(FileOp op, std::string_view name);
// Fails as the fault says. A sharing or lock violation is reported as DOS reports its own:
// access denied, with the violation as the extended error.
std::uint16_t FailAsInjected(const Fault& fault);

}  // namespace pc::dos

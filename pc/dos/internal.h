// What the DOS units share among themselves and nobody else uses.
#pragma once

#include <cstdint>

namespace pc::dos {

// Records a failed call for ExtendedError and returns the code the call itself gives. A
// sharing violation returns kAccessDenied while the extended error says kSharingViolation.
std::uint16_t Fail(std::uint16_t code, std::uint16_t extended = 0);

}  // namespace pc::dos

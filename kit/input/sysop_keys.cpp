#include "kit/input/sysop_keys.h"

namespace kit {

// No hot keys are bound yet: every local key goes to the door.
bool HandleSysopKey(std::uint8_t) { return false; }

}  // namespace kit

// The sysop's hot keys: every local key is offered here first.
#pragma once

#include <cstdint>

namespace kit {

// True when the key was a hot key and has been handled (the wait then starts afresh).
bool HandleSysopKey(std::uint8_t key);

}  // namespace kit

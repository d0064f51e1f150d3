#include "kit/lifecycle/door_state.h"

namespace kit {

DoorState Door;

}  // namespace kit

#include <cstdlib>
#include <string>

#include "pc/clock/clock.h"
#include "pc/dos/dos.h"

namespace pc::dos {

std::string GetEnv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? value : "";
}

Date GetDate() {
    clock::DateTime t = clock::Local();
    return {t.year, t.month, t.day, t.weekday};
}

Time GetTime() {
    clock::DateTime t = clock::Local();
    return {t.hour, t.minute, t.second, t.hundredths};
}

std::uint8_t Multiplex(std::uint16_t ax) { return ax == 0x1680 ? 0 : static_cast<std::uint8_t>(ax); }

}  // namespace pc::dos

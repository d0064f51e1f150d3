// The sysop keys' tones on the PC speaker, timed with the comm stack's millisecond delay.
#include "comm/timers.h"
#include "kit/input/sysop_keys.h"
#include "pc/speaker/speaker.h"

namespace kit {
namespace {

constexpr std::uint16_t kClickHertz = 200;
constexpr std::uint16_t kClickMilliseconds = 5;
constexpr std::uint16_t kSweepLowHertz = 2000;
constexpr std::uint16_t kSweepHighHertz = 4000;

}  // namespace

void Click() {
    pc::speaker::Sound(kClickHertz);
    comm::DelayMilliseconds(kClickMilliseconds);
    pc::speaker::NoSound();
}

void SweepTone(bool falling) {
    for (int step = 0; step <= kSweepHighHertz - kSweepLowHertz; ++step) {
        pc::speaker::Sound(
            static_cast<std::uint16_t>(falling ? kSweepHighHertz - step : kSweepLowHertz + step));
        comm::DelayMilliseconds(1);
    }
    pc::speaker::NoSound();
}

}  // namespace kit

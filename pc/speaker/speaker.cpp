#include "pc/speaker/speaker.h"

#include <optional>

namespace pc::speaker {
namespace {
std::vector<Tone> g_record;
void (*g_bell)() = nullptr;
std::uint16_t g_current = 0;
std::optional<clock::Micros> g_lastBell;
}  // namespace

void Sound(std::uint16_t hertz) {
    const clock::Micros now = clock::Now();
    if (hertz != 0 && g_current == 0 && g_bell &&
        (!g_lastBell || now - *g_lastBell >= kBellInterval)) {
        g_lastBell = now;
        g_bell();
    }
    g_current = hertz;
    if (!g_record.empty()) g_record.back().length = now - g_record.back().start;
    if (g_record.size() >= kRecordLimit)
        g_record.erase(g_record.begin(), g_record.begin() + kRecordLimit / 2);
    g_record.push_back({now, hertz, 0});
}

void NoSound() {
    Sound(0);
}

const std::vector<Tone>& Record() {
    return g_record;
}

void ClearRecord() {
    g_record.clear();
}

void SetBell(void (*bell)()) {
    g_bell = bell;
}

void Reset() {
    g_current = 0;
    g_record.clear();
    g_lastBell.reset();
}

}  // namespace pc::speaker

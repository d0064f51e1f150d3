#include "pc/speaker/speaker.h"

namespace pc::speaker {
namespace {
std::vector<Tone> g_record;
void (*g_bell)() = nullptr;
std::uint16_t g_current = 0;
}  // namespace

void Sound(std::uint16_t hertz) {
    if (hertz != 0 && g_current == 0 && g_bell) g_bell();
    g_current = hertz;
    if (g_record.size() < 4096) g_record.push_back({clock::Now(), hertz});
}

void NoSound() { Sound(0); }

const std::vector<Tone>& Record() { return g_record; }

void ClearRecord() { g_record.clear(); }

void SetBell(void (*bell)()) { g_bell = bell; }

}  // namespace pc::speaker

#include "kit/input/keys.h"

#include "kit/lifecycle/door_state.h"
#include "kit/output/output.h"
#include "pc/bios/keyboard.h"
#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/memory/memory.h"

namespace kit {
namespace {

void FlushKeyboardBuffer() {
    pc::cpu::InterruptsDisabled cli;
    pc::memory::PokeWord(pc::bios::kBdaSegment, pc::bios::kKeyboardHead,
                         pc::memory::PeekWord(pc::bios::kBdaSegment, pc::bios::kKeyboardTail));
}

}  // namespace

std::uint8_t FoldScanCode(std::uint8_t s) {
    const bool plus128 = s == 0x0F || (s >= 0x10 && s <= 0x19) || (s >= 0x1E && s <= 0x26) ||
                         (s >= 0x2C && s <= 0x32) || (s >= 0x3B && s <= 0x44) ||
                         (s >= 0x47 && s <= 0x49) || s == 0x4B || s == 0x4D ||
                         (s >= 0x4F && s <= 0x7F);
    if (plus128) return static_cast<std::uint8_t>(s + 128);
    if (s >= 0x80 && s <= 0x8C) return static_cast<std::uint8_t>(s + 6);
    return s;
}

bool KeyAvailable() {
    pc::bios::KeyWord k;
    return pc::bios::PeekKey(k);
}

std::uint8_t ReadLocalKey() {
    pc::bios::KeyWord k = pc::bios::ReadKey();
    // The BIOS gives 0 as the character of an extended key.
    if (k.ascii == 0) return FoldScanCode(k.scan);
    return k.ascii;
}

void ReleaseTimeSlice() {
    pc::bios::SystemServices(0x1000);
    pc::dos::Multiplex(0x1680);
}

std::uint8_t WaitForKey() {
    Door.LastKeyRemote = true;
    for (;;) {
        if (CarrierLost()) NoCarrierExit();
        std::uint8_t key = 0;
        if (KeyAvailable()) {
            key = ReadLocalKey();
            Door.LastKeyRemote = false;
        }
        if (key != 0) return key;
        ReleaseTimeSlice();
    }
}

std::uint8_t GetKey() {
    std::uint8_t key = WaitForKey();
    FlushKeyboardBuffer();
    return key;
}

std::int16_t MinutesLeft() {
    pc::dos::Time now = pc::dos::GetTime();
    int hour = now.hour;
    if (hour < Door.StartHour) hour += 24;
    return static_cast<std::int16_t>(Door.CallTimeLimit + Door.StartMinute - now.minute -
                                     (hour - Door.StartHour) * 60);
}

}  // namespace kit

#include "pc/bios/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "pc/machine/machine.h"
#include "pc/memory/memory.h"

namespace pc::bios {
namespace {

int g_keySource = -1;

std::uint16_t Next(std::uint16_t ptr) {
    ptr = static_cast<std::uint16_t>(ptr + 2);
    return ptr >= kKeyboardBufferEnd ? kKeyboardBufferStart : ptr;
}

std::uint16_t Head() { return memory::PeekWord(kBdaSegment, kKeyboardHead); }
std::uint16_t Tail() { return memory::PeekWord(kBdaSegment, kKeyboardTail); }

}  // namespace

void ResetKeyboard() {
    memory::PokeWord(kBdaSegment, kKeyboardHead, kKeyboardBufferStart);
    memory::PokeWord(kBdaSegment, kKeyboardTail, kKeyboardBufferStart);
    memory::PokeWord(kBdaSegment, 0x80, kKeyboardBufferStart);  // buffer start and end words
    memory::PokeWord(kBdaSegment, 0x82, kKeyboardBufferEnd);
    memory::PokeByte(kBdaSegment, kKeyboardFlags, 0);
}

bool StoreKey(KeyWord key) {
    std::uint16_t tail = Tail();
    std::uint16_t next = Next(tail);
    if (next == Head()) return false;
    memory::PokeWord(kBdaSegment, tail, static_cast<std::uint16_t>((key.scan << 8) | key.ascii));
    memory::PokeWord(kBdaSegment, kKeyboardTail, next);
    return true;
}

void SetKeySource(int fd) { g_keySource = fd; }
int KeySource() { return g_keySource; }

void FetchKeys() {
    machine::CheckSignals();
    if (g_keySource < 0) return;
    // Take no more than the buffer can hold; the rest waits in the descriptor, so nothing
    // the sysop typed is lost to a full buffer.
    for (;;) {
        if (Next(Tail()) == Head()) return;
        pollfd p{g_keySource, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
        unsigned char byte = 0;
        ssize_t n = read(g_keySource, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {  // end of input: no more keys will come from there
            g_keySource = -1;
            return;
        }
        StoreKey({byte, 0});
    }
}

bool PeekKey(KeyWord& key) {
    FetchKeys();
    std::uint16_t head = Head();
    if (head == Tail()) return false;
    std::uint16_t word = memory::PeekWord(kBdaSegment, head);
    key = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
    return true;
}

KeyWord ReadKey() {
    KeyWord key;
    while (!PeekKey(key)) machine::Idle();
    memory::PokeWord(kBdaSegment, kKeyboardHead, Next(Head()));
    machine::NoteActivity();
    return key;
}

std::uint8_t ShiftFlags() { return memory::PeekByte(kBdaSegment, kKeyboardFlags); }

}  // namespace pc::bios

namespace pc::bios {

void SystemServices(std::uint16_t ax) {
    if (ax == 0x1000) machine::Idle();
}

}  // namespace pc::bios

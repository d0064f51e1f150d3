#include "pc/bios/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "pc/bios/key_decoder.h"
#include "pc/memory/memory.h"
#include "pc/posix/posix.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"

namespace pc::bios {
namespace {

constexpr std::size_t kBufferSlots = (kKeyboardBufferEnd - kKeyboardBufferStart) / 2;
constexpr std::size_t kReadBytes = 4096;

using Steady = std::chrono::steady_clock;

int g_keySource = -1;
KeyDecoder g_decoder;
// Keys decoded but not yet stored, because the buffer was full.
std::vector<KeyEvent> g_waiting;
std::size_t g_nextWaiting = 0;
clock::Micros g_escapeWait = kEscapeWait;
// Which buffer slots hold a key typed with Shift, and where each was typed.
bool g_shifted[kBufferSlots] = {};
KeyOrigin g_origins[kBufferSlots] = {};
KeyOrigin g_lastOrigin = KeyOrigin::kKeySource;
// The left Shift flag was set here, so it is ours to clear: a program that sets the flags
// itself keeps them.
bool g_shiftShown = false;
// When the machine's wait last found the source with nothing to read. A program that asks
// for keys in a loop gets them from the wait it makes, and between two waits the source is
// looked at again only after kQuietSpan, not a system call per question.
Steady::time_point g_quietSince{};
constexpr auto kQuietSpan = std::chrono::milliseconds(1);

std::uint16_t Next(std::uint16_t ptr) {
    ptr = static_cast<std::uint16_t>(ptr + 2);
    return ptr >= kKeyboardBufferEnd ? kKeyboardBufferStart : ptr;
}

std::uint16_t Head() {
    return memory::PeekWord(kBdaSegment, kKeyboardHead);
}
std::uint16_t Tail() {
    return memory::PeekWord(kBdaSegment, kKeyboardTail);
}

bool InBuffer(std::uint16_t ptr) {
    return ptr >= kKeyboardBufferStart && ptr < kKeyboardBufferEnd;
}

bool ShiftedAt(std::uint16_t ptr) {
    return InBuffer(ptr) && g_shifted[(ptr - kKeyboardBufferStart) / 2];
}

void ShowShift(bool held) {
    std::uint8_t flags = memory::PeekByte(kBdaSegment, kKeyboardFlags);
    if (held) {
        flags |= kLeftShift;
        g_shiftShown = true;
    } else if (g_shiftShown) {
        flags &= static_cast<std::uint8_t>(~kLeftShift);
        g_shiftShown = false;
    }
    memory::PokeByte(kBdaSegment, kKeyboardFlags, flags);
}

void ForgetWaiting() {
    g_waiting.clear();
    g_nextWaiting = 0;
}

void StoreWaiting() {
    while (g_nextWaiting < g_waiting.size() &&
           StoreKey(g_waiting[g_nextWaiting].key, g_waiting[g_nextWaiting].shift))
        ++g_nextWaiting;
    if (g_nextWaiting == g_waiting.size()) ForgetWaiting();
}

void EndOfSource() {
    FinishDecoding(g_decoder, g_waiting);
    g_keySource = -1;
}

// One read of all the source has ready, decoded into g_waiting.
void ReadReady() {
    char bytes[kReadBytes];
    const ssize_t n = read(g_keySource, bytes, sizeof bytes);
    if (n < 0 && posix::WouldBlock(errno)) return;
    if (n <= 0) {  // end of input, or a terminal that hung up (EIO): no more keys from there
        EndOfSource();
        return;
    }
    DecodeKeys(g_decoder, {bytes, static_cast<std::size_t>(n)}, g_waiting);
}

// Waits until `until` for the source to have bytes; false when none came.
bool SourceReady(Steady::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
        pollfd p{g_keySource, POLLIN, 0};
        const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR && left.count() > 0) continue;  // a resize, say
        if (ready <= 0) return false;  // a signal that ends the program is checked next
        if (p.revents & POLLNVAL) {
            EndOfSource();
            return false;
        }
        return true;
    }
}

void ReadSource() {
    const Steady::time_point now = Steady::now();
    if (!SourceReady(now)) return;
    ReadReady();
    // A terminal writes a whole sequence at once, so the rest of one is at most a moment
    // behind (a slow link may split it); a lone ESC is the Esc key.
    const Steady::time_point deadline = now + std::chrono::microseconds(g_escapeWait);
    while (g_keySource >= 0 && DecodePending(g_decoder)) {
        if (!SourceReady(deadline)) {
            if (g_keySource >= 0) FinishDecoding(g_decoder, g_waiting);
            break;
        }
        ReadReady();
    }
}

// The keyboard's interrupt, as the machine waits: keys that are there go into the BIOS buffer
// before it blocks, and while the buffer is full the source is not watched (the keys wait
// there, and the wait does not spin on them).
void FetchBeforeWait() {
    if (FetchKeys()) scheduler::NoteActivity();
}

int SourceFds(pollfd* fds, int max) {
    if (g_keySource < 0 || BufferFull() || max < 1) return 0;
    fds[0] = {g_keySource, POLLIN, 0};
    return 1;
}

void WaitFound(const pollfd* fds, int) {
    NoteSourceReady(fds[0].revents != 0);
    if (fds[0].revents && FetchKeys()) scheduler::NoteActivity();
}

const scheduler::Device kDevice = {nullptr, FetchBeforeWait, SourceFds, WaitFound};

}  // namespace

void ResetKeyboard() {
    scheduler::Register(&kDevice);
    memory::PokeWord(kBdaSegment, kKeyboardHead, kKeyboardBufferStart);
    memory::PokeWord(kBdaSegment, kKeyboardTail, kKeyboardBufferStart);
    memory::PokeWord(kBdaSegment, 0x80, kKeyboardBufferStart);  // buffer start and end words
    memory::PokeWord(kBdaSegment, 0x82, kKeyboardBufferEnd);
    memory::PokeByte(kBdaSegment, kKeyboardFlags, 0);
    g_decoder = KeyDecoder{g_decoder.bytes};
    ForgetWaiting();
    for (bool& shifted : g_shifted) shifted = false;
    for (KeyOrigin& origin : g_origins) origin = KeyOrigin::kKeySource;
    g_lastOrigin = KeyOrigin::kKeySource;
    g_shiftShown = false;
}

bool BufferFull() {
    return Next(Tail()) == Head();
}

bool StoreKey(KeyWord key, bool shift, KeyOrigin origin) {
    if (BufferFull()) return false;
    const std::uint16_t tail = Tail();
    const std::uint16_t next = Next(tail);
    memory::PokeWord(kBdaSegment, tail, static_cast<std::uint16_t>((key.scan << 8) | key.ascii));
    if (InBuffer(tail)) {
        g_shifted[(tail - kKeyboardBufferStart) / 2] = shift;
        g_origins[(tail - kKeyboardBufferStart) / 2] = origin;
    }
    memory::PokeWord(kBdaSegment, kKeyboardTail, next);
    return true;
}

void SetEscapeWait(clock::Micros wait) {
    g_escapeWait = wait < 0 ? 0 : wait;
}

void SetKeySource(int fd) {
    g_quietSince = {};
    g_keySource = fd;
    g_decoder = KeyDecoder{fd >= 0 && isatty(fd) ? KeyBytes::kTerminal : KeyBytes::kLiteral};
    ForgetWaiting();
}

int KeySource() {
    return g_keySource;
}

bool FetchKeys() {
    scheduler::CheckSignals();
    const std::uint16_t tail = Tail();
    StoreWaiting();
    // Read only when every decoded key is stored: what the buffer cannot take yet waits in the
    // descriptor, so nothing the sysop typed is lost to a full buffer.
    if (g_waiting.empty() && g_keySource >= 0 && Steady::now() - g_quietSince >= kQuietSpan) {
        ReadSource();
        StoreWaiting();
    }
    // The Shift of the next key is held down; with no key waiting, the key that had it is done
    // (the program asks for a key, or waits, only once it has handled the one before).
    const std::uint16_t head = Head();
    ShowShift(head != Tail() && ShiftedAt(head));
    return Tail() != tail;
}

void NoteSourceReady(bool ready) {
    g_quietSince = ready ? Steady::time_point{} : Steady::now();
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
    while (!PeekKey(key)) scheduler::Idle();
    // The flags keep the Shift of the key taken (PeekKey set them) while the program handles
    // it: they change when it next asks the keyboard.
    const std::uint16_t head = Head();
    g_lastOrigin =
        InBuffer(head) ? g_origins[(head - kKeyboardBufferStart) / 2] : KeyOrigin::kKeySource;
    memory::PokeWord(kBdaSegment, kKeyboardHead, Next(head));
    scheduler::NoteActivity();
    return key;
}

KeyOrigin LastKeyOrigin() {
    return g_lastOrigin;
}

std::uint8_t ShiftFlags() {
    return memory::PeekByte(kBdaSegment, kKeyboardFlags);
}

}  // namespace pc::bios

namespace pc::bios {

void SystemServices(std::uint16_t ax) {
    if (ax == 0x1000) scheduler::Idle();
}

}  // namespace pc::bios

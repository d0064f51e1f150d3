/*
 * Keeps both ends of a line in one heap object: the UART reaches it through the operations table,
 * the test through a plain pointer. Received bytes leave a queue in order, sent bytes collect in a
 * string, and no descriptor is involved.
 */
#include "pc/line/pair.h"

namespace pc::line {
namespace {

PairFar& Far(void* self) {
    return *static_cast<PairFar*>(self);
}

std::size_t Receive(void* self, RxByte* out, std::size_t room) {
    PairFar& far = Far(self);
    std::size_t n = 0;
    while (n < room && !far.toUart.empty()) {
        out[n++] = far.toUart.front();
        far.toUart.pop_front();
    }
    return n;
}

bool CanSend(void* self) {
    const PairFar& far = Far(self);
    // The limit applies to what `sent` holds now: with a limit of 2 the third byte is refused
    // until the test removes some.
    return far.acceptsBytes && far.sent.size() < far.sendLimit;
}

Sent Send(void* self, std::uint8_t byte) {
    if (!CanSend(self)) return Sent::kRefused;
    Far(self).sent.push_back(static_cast<char>(byte));
    // The far end's status changes when the test says, seen at the next sample.
    return Sent::kTaken;
}
void Flush(void* self) {
    ++Far(self).flushes;
}
std::uint8_t ModemStatus(void* self) {
    return Far(self).status;
}

void Control(void* self, bool dtr, bool rts) {
    Far(self).dtr = dtr;
    Far(self).rts = rts;
}

int WaitFds(void*, pollfd*, int) {
    return 0;
}
void Ready(void*, const pollfd*, int) {}
void Destroy(void* self) {
    // The test's pointer dangles from here on.
    delete static_cast<PairFar*>(self);
}

constexpr LineOps kPairOps = {Receive, CanSend, Send,  Flush,  ModemStatus,
                              Control, WaitFds, Ready, Destroy};

}  // namespace

Line MakePair(PairFar*& far) {
    far = new PairFar;
    return Line{&kPairOps, far};
}

}  // namespace pc::line

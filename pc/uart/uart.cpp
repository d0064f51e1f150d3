#include "pc/uart/uart.h"

#include <array>
#include <cstddef>

#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/pic/pic.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"

namespace pc::uart {

namespace {

constexpr std::size_t kMaxUarts = 8;
constexpr std::uint16_t kRegisterCount = 8;
constexpr int kIrqCount = 16;
constexpr std::uint8_t kFifoSize = 16;
constexpr std::uint8_t kFifoIndexMask = kFifoSize - 1;
constexpr std::uint8_t kAbsentScratch = 0xFF;  // the 8250B has no register at offset 7
constexpr std::uint8_t kRxErrors =
    line::rxerror::kParity | line::rxerror::kFraming | line::rxerror::kBreak;
// Receive FIFO trigger levels selected by FCR bits 6-7.
constexpr std::array<std::uint8_t, 4> kTriggerLevels = {1, 4, 8, 14};
constexpr int kTriggerShift = 6;

constexpr std::array<TypeInfo, 4> kTypes = {{
    {"8250B", false, false, false},
    {"16450", true, false, false},
    {"16550", true, true, false},
    {"16550A", true, true, true},
}};

}  // namespace

struct Uart {
    bool installed = false;
    std::uint16_t base = 0;
    int irq = 0;
    const TypeInfo* type = &kTypes[0];
    line::Line line;

    std::uint8_t ier = 0;
    std::uint8_t lcr = 0;
    std::uint8_t mcr = 0;
    std::uint8_t scratch = 0;
    std::uint8_t divisorLow = 0;
    std::uint8_t divisorHigh = 0;

    bool fifoEnabled = false;      // FCR bit 0 (16550, 16550A)
    bool fifoMode = false;         // ... and the FIFO works: 16 bytes each way
    std::uint8_t iirFifoBits = 0;  // IIR bits 6-7 while the FIFO is enabled
    std::uint8_t bufferSize = 1;
    std::uint8_t fifoTrigger = 1;  // as FCR selected it
    std::uint8_t rxTrigger = 1;    // in effect: 1 without a working FIFO

    // Receive side: the holding register, or the FIFO. A byte's errors stay with it until it
    // reaches the top; then they move to lineErrors.
    std::array<line::RxByte, kFifoSize> rx{};
    std::uint8_t rxHead = 0;
    std::uint8_t rxCount = 0;
    std::uint8_t rxErrorBytes = 0;  // bytes below the top that carry errors (LSR bit 7)
    std::uint8_t lineErrors = 0;    // LSR bits 1-4 until LSR is read
    std::uint8_t lastReceived = 0;  // what RBR reads when empty
    bool lineDry = true;            // the line had nothing more at the last look

    // Transmit side: the holding register, or the FIFO. A byte written stays there until
    // the program next asks the chip for its state or changes its setup (reads IIR, LSR or
    // MSR, writes FCR, LCR or MCR), writes the next byte, or the machine idles or pauses:
    // that is its character time. Then it leaves at once if the line takes it. So a program
    // that queues bytes faster than they leave finds its transmitter busy, as on a real
    // line, and its interrupt handler sends the queue in one pass.
    std::array<std::uint8_t, kFifoSize> tx{};
    std::uint8_t txHead = 0;
    std::uint8_t txCount = 0;

    std::uint8_t modemInputs = 0;  // MSR bits 4-7
    std::uint8_t modemDeltas = 0;  // MSR bits 0-3
    // What the line's modem status and canSend() last answered, good while its count of status
    // changes (line::Shortcuts) stands where it stood then.
    std::uint8_t lineInputs = 0;
    bool lineInputsKnown = false;
    std::uint32_t lineStatusChanges = 0;
    bool sentDtr = false;  // what the line was last told
    bool sentRts = false;

    // What reading LSR and IER, and writing IER, do while they change nothing: published in
    // the I/O space (io::QuietAccess) after every change of the chip, so that the driver's
    // reads of LSR for every byte and its writes of an unchanged IER cost no call.
    io::QuietAccess* lsrQuiet = io::UnmappedQuiet();
    io::QuietAccess* ierQuiet = io::UnmappedQuiet();
    // The byte the driver writes for every THRE goes to the line's shortcut at once while the
    // transmitter is idle and nothing is pending (THR is a sink, io::kSink), and the read of
    // IIR that follows is answered from the I/O space (io::kOnce), as if the byte had been
    // held until then. Until that read, any other access finds the byte held (Settle): then
    // heldSent says that it is with the line.
    io::QuietAccess* dataQuiet = io::UnmappedQuiet();
    io::QuietAccess* iirQuiet = io::UnmappedQuiet();
    io::ByteSink thrSink;
    io::AfterOnce afterIirRead;
    bool heldSent = false;

    // The interrupt causes present, as their IER bits: kept up to date where their state
    // changes, so that the line's level after each access is one test.
    std::uint8_t causes = 0;
    std::uint8_t pinEnables = 0;  // IER while OUT2 connects INTR to the bus, else 0
    bool plainTransmit = false;   // divisor latch closed, no break, no loop test
    // ... and a line with a shortcut, CTS up and THRE enabled: a byte held goes through the
    // shortcut and its THRE is taken by the IIR read that lets it go (ReadIirPort).
    bool directTransmit = false;
    bool irqHigh = false;  // what this chip drives on its interrupt line
    int fdCount = 0;       // descriptors it gave at the last WaitFds
};

namespace {

std::array<Uart, kMaxUarts> g_uarts{};
std::array<int, kIrqCount> g_irqDrivers{};  // UARTs driving each line high (COM1/COM3 share)

[[gnu::always_inline]] inline bool Looping(const Uart& u) {
    return (u.mcr & mcr::kLoop) != 0;
}
[[gnu::always_inline]] inline bool LatchOpen(const Uart& u) {
    return (u.lcr & lcr::kDivisorLatch) != 0;
}

// ---- interrupt identification ----

[[gnu::always_inline]] inline void SetCause(Uart& u, std::uint8_t cause, bool present) {
    u.causes = present ? (u.causes | cause) : (u.causes & ~cause);
}

// After a change of the receive buffer, its trigger or the line errors.
void NoteReceiveCauses(Uart& u) {
    // Received data: at the trigger level, or below it with nothing more coming (time-out).
    SetCause(u, ier::kReceivedData, u.rxCount >= u.rxTrigger || (u.rxCount && u.lineDry));
    SetCause(u, ier::kLineStatus, u.lineErrors != 0);
}

void SetThrEmpty(Uart& u, bool empty) {
    SetCause(u, ier::kTransmitEmpty, empty);
}

// IIR bits 0-3 by the chip's priorities, for each set of enabled causes (IER bits): line
// status, received data or time-out, THRE, modem status.
constexpr std::array<std::uint8_t, 16> kCauseByPriority = [] {
    std::array<std::uint8_t, 16> t{};
    for (unsigned enabled = 0; enabled < t.size(); ++enabled)
        t[enabled] = (enabled & ier::kLineStatus)      ? iir::kLineStatus
                     : (enabled & ier::kReceivedData)  ? iir::kReceivedData
                     : (enabled & ier::kTransmitEmpty) ? iir::kTransmitEmpty
                     : (enabled & ier::kModemStatus)   ? iir::kModemStatus
                                                       : iir::kNonePending;
    return t;
}();

// Only causes IER enables; received data below the trigger level is the time-out.
std::uint8_t PendingCause(const Uart& u) {
    const std::uint8_t cause = kCauseByPriority[u.causes & u.ier & ier::kAll];
    if (cause == iir::kReceivedData && u.rxCount < u.rxTrigger) return iir::kCharacterTimeout;
    return cause;
}

void DriveIrq(Uart& u, bool high) {
    u.irqHigh = high;
    int& drivers = g_irqDrivers[static_cast<std::size_t>(u.irq)];
    drivers += high ? 1 : -1;
    if (drivers == (high ? 1 : 0)) pic::SetLine(u.irq, high);
}

// The PC's serial card passes the chip's INTR to the bus only while OUT2 is set; the loop
// test mode disconnects OUT2 from its pin, so it gates the line off too.
[[gnu::always_inline]] inline void NotePinEnables(Uart& u) {
    u.pinEnables = (u.mcr & (mcr::kOut2 | mcr::kLoop)) == mcr::kOut2 ? u.ier : 0;
}

// LSR's data-ready and transmitter bits.
[[gnu::always_inline]] inline std::uint8_t BufferStatus(const Uart& u) {
    std::uint8_t value = u.rxCount ? lsr::kDataReady : 0;
    if (u.txCount == 0) value |= lsr::kTransmitHoldingEmpty | lsr::kTransmitterEmpty;
    return value;
}

// A read of LSR changes nothing while no byte is held (it would let it go) and no line error
// waits to be taken. After a change of the buffers or the line errors.
[[gnu::always_inline]] inline void PublishLsr(Uart& u) {
    const bool quiet = (u.txCount | u.rxErrorBytes | u.lineErrors) == 0;
    u.lsrQuiet->read = quiet ? static_cast<std::uint16_t>(io::kQuiet | BufferStatus(u)) : 0;
    u.afterIirRead.otherRead = u.lsrQuiet->read;  // what a byte sent ahead leaves once taken
}

// THR takes the byte into the line's shortcut while the transmitter is idle, nothing is
// pending and the line takes it: the byte would go at the next read of IIR, which would take
// its THRE and change nothing else. After a change of the buffers, the causes, IER, LCR, MCR
// or the modem inputs.
[[gnu::always_inline]] inline void PublishThr(Uart& u) {
    const bool sink = u.txCount == 0 && u.directTransmit && (u.causes & u.ier) == 0;
    u.dataQuiet->write = sink ? io::kSink : 0;
}

// What IIR answers once after a byte THR took: its THRE. After a change of the FIFO's bits.
void PublishIirAfterSink(Uart& u) {
    u.thrSink.read[0] = io::kQuiet | io::kOnce | iir::kTransmitEmpty | u.iirFifoBits;
}

// IER reads back as written, or as the divisor's high byte while the latch is open; a write of
// the value it has changes nothing while the latch is closed.
void PublishIer(Uart& u) {
    const bool latch = (u.lcr & lcr::kDivisorLatch) != 0;
    u.ierQuiet->read = static_cast<std::uint16_t>(io::kQuiet | (latch ? u.divisorHigh : u.ier));
    u.ierQuiet->write = latch ? 0 : static_cast<std::uint16_t>(io::kQuiet | u.ier);
}

// After a change of LCR, MCR, IER or the modem inputs.
[[gnu::always_inline]] inline void NotePlainTransmit(Uart& u) {
    u.plainTransmit = !(u.lcr & (lcr::kDivisorLatch | lcr::kBreak)) && !Looping(u);
    u.directTransmit = u.plainTransmit && u.line.shortcuts && (u.modemInputs & msr::kCts) &&
                       (u.ier & ier::kTransmitEmpty);
}

// The interrupt line after a change of the causes alone.
[[gnu::always_inline]] inline void FollowCauses(Uart& u) {
    PublishThr(u);
    const bool high = (u.causes & u.pinEnables) != 0;
    if (high != u.irqHigh) [[unlikely]]
        DriveIrq(u, high);
}

// The end of every access or service that may have changed anything: the quiet accesses and
// the interrupt line follow the chip. Only the accesses made for every byte (THR, IIR and
// RBR) follow just what they change, with FollowCauses.
void UpdateIrq(Uart& u) {
    PublishLsr(u);
    PublishIer(u);
    FollowCauses(u);
}

// ---- modem status ----

void SetModemInputs(Uart& u, std::uint8_t inputs) {
    std::uint8_t changed = u.modemInputs ^ inputs;
    if (changed & msr::kCts) u.modemDeltas |= msr::kDeltaCts;
    if (changed & msr::kDsr) u.modemDeltas |= msr::kDeltaDsr;
    if (changed & msr::kDcd) u.modemDeltas |= msr::kDeltaDcd;
    if ((u.modemInputs & msr::kRi) && !(inputs & msr::kRi)) u.modemDeltas |= msr::kTrailingRi;
    u.modemInputs = inputs;
    NotePlainTransmit(u);
    SetCause(u, ier::kModemStatus, u.modemDeltas != 0);
}

// Loop mode wires the modem control outputs to the inputs.
std::uint8_t LoopInputs(std::uint8_t mcrValue) {
    std::uint8_t inputs = 0;
    if (mcrValue & mcr::kRts) inputs |= msr::kCts;
    if (mcrValue & mcr::kDtr) inputs |= msr::kDsr;
    if (mcrValue & mcr::kOut1) inputs |= msr::kRi;
    if (mcrValue & mcr::kOut2) inputs |= msr::kDcd;
    return inputs;
}

// The line's modem status, asked only when it may have changed since it was last asked: a
// line that counts its status changes (line::Shortcuts) is not called for every MSR read.
std::uint8_t LineInputs(Uart& u) {
    const line::Shortcuts* shortcuts = u.line.shortcuts;
    if (shortcuts && u.lineInputsKnown && shortcuts->statusChanges == u.lineStatusChanges)
        return u.lineInputs;
    std::uint8_t inputs = u.line.ops->modemStatus(u.line.self) & msr::kInputs;
    // A far side that takes nothing more holds the transmitter with CTS.
    if (!u.line.ops->canSend(u.line.self)) inputs &= static_cast<std::uint8_t>(~msr::kCts);
    if (shortcuts) {
        u.lineInputs = inputs;
        u.lineStatusChanges = shortcuts->statusChanges;
        u.lineInputsKnown = true;
    }
    return inputs;
}

void SampleModem(Uart& u) {
    std::uint8_t inputs = 0;
    if (Looping(u)) {
        inputs = LoopInputs(u.mcr);
    } else if (u.line) {
        inputs = LineInputs(u);
    }
    SetModemInputs(u, inputs);
}

// ---- transmitter ----

// Hands held bytes to the line while it takes them. THRE comes up when all are gone.
void PumpTransmit(Uart& u) {
    if (u.heldSent) {
        // The first is with the line already: its character time is over.
        u.heldSent = false;
        u.txHead = (u.txHead + 1) & kFifoIndexMask;
        --u.txCount;
        scheduler::NoteActivity();
        if (u.txCount == 0) return SetThrEmpty(u, true);
    }
    if (u.txCount == 0 || (u.lcr & lcr::kBreak) || Looping(u)) return;
    if (!u.line) {
        u.txCount = 0;  // nothing attached: the bits go nowhere
    } else {
        bool lineMoved = false;
        // What the line's shortcut has room for it takes as send() would, without a call.
        if (line::Shortcuts* shortcuts = u.line.shortcuts) {
            for (; u.txCount && shortcuts->room; --u.txCount, --shortcuts->room) {
                *shortcuts->next++ = u.tx[u.txHead];
                u.txHead = (u.txHead + 1) & kFifoIndexMask;
            }
        }
        for (; u.txCount; --u.txCount) {
            const line::Sent sent = u.line.ops->send(u.line.self, u.tx[u.txHead]);
            if (sent == line::Sent::kRefused) {
                SetModemInputs(u, u.modemInputs & static_cast<std::uint8_t>(~msr::kCts));
                u.lineInputsKnown = false;  // CTS comes back with the line, not from memory
                return;
            }
            lineMoved |= sent == line::Sent::kMoved;
            u.txHead = (u.txHead + 1) & kFifoIndexMask;
        }
        scheduler::NoteActivity();  // the program's output moved: it may have more to send
        // CTS may be back with the line; a caller who hung up drops DCD while the program
        // only sends.
        if (lineMoved || !(u.modemInputs & msr::kCts)) SampleModem(u);
    }
    SetThrEmpty(u, true);
}

// The held bytes have had their character time. The usual case, one byte that the line's
// shortcut has room for while CTS is up, costs no call: PumpTransmit without its loops.
[[gnu::always_inline]] inline void LetHeldBytesGo(Uart& u) {
    if (u.txCount == 0) return;
    line::Shortcuts* const shortcuts = u.line.shortcuts;
    if (u.txCount == 1 && !u.heldSent && shortcuts && shortcuts->room &&
        (u.modemInputs & msr::kCts) && !(u.lcr & lcr::kBreak) && !Looping(u)) [[likely]] {
        *shortcuts->next++ = u.tx[u.txHead];
        --shortcuts->room;
        u.txHead = (u.txHead + 1) & kFifoIndexMask;
        u.txCount = 0;
        scheduler::NoteActivity();
        SetThrEmpty(u, true);
        return;
    }
    PumpTransmit(u);
}

void StoreReceived(Uart& u, line::RxByte byte);

[[gnu::always_inline]] inline void Hold(Uart& u, std::uint8_t value) {
    u.tx[(u.txHead + u.txCount) & kFifoIndexMask] = value;
    ++u.txCount;
}

void WriteTransmitter(Uart& u, std::uint8_t value) {
    if (Looping(u)) {
        StoreReceived(u, {value, 0});
        SetThrEmpty(u, true);
        return;
    }
    if (u.lcr & lcr::kBreak) {
        // The transmitter shifts it out as spacing: nothing reaches the far side.
        if (u.txCount == 0) SetThrEmpty(u, true);
        return;
    }
    if (u.txCount == u.bufferSize) LetHeldBytesGo(u);
    if (u.txCount < u.bufferSize) {
        Hold(u, value);
    } else if (!u.fifoMode) {
        // A write to a full holding register replaces its byte; a full FIFO drops it.
        u.tx[u.txHead] = value;
    }
    SetThrEmpty(u, false);
}

void ClearTransmit(Uart& u) {
    if (u.txCount) SetThrEmpty(u, true);
    u.txCount = 0;
    u.heldSent = false;
}

void WriteIer(Uart& u, std::uint8_t value) {
    std::uint8_t old = u.ier;
    u.ier = value & ier::kAll;
    NotePlainTransmit(u);
    NotePinEnables(u);
    const bool enabled = (u.ier & ier::kTransmitEmpty) && !(old & ier::kTransmitEmpty);
    if (enabled && u.txCount == 0) SetThrEmpty(u, true);
    // What the line holds goes out when the machine waits (FlushLines), not each time the
    // driver's ring runs dry: a driver that is handed one byte at a time runs dry after every
    // byte, and a flush per byte would cost a system call per byte.
}

// ---- receiver ----

// The errors of a byte that joins the receive buffer: at the top they are the line's now;
// below it they wait with the byte until it gets there.
[[gnu::always_inline]] inline void NoteArrival(Uart& u, line::RxByte& byte, bool top) {
    byte.errors &= kRxErrors;
    if (top) {
        u.lineErrors |= byte.errors;
        byte.errors = 0;
    } else if (byte.errors) {
        ++u.rxErrorBytes;
    }
}

// A byte into a receive buffer that has room for it. The causes are the caller's to note.
void Accept(Uart& u, line::RxByte byte) {
    line::RxByte& slot = u.rx[(u.rxHead + u.rxCount) & kFifoIndexMask];
    slot = byte;
    NoteArrival(u, slot, u.rxCount == 0);
    ++u.rxCount;
}

void StoreReceived(Uart& u, line::RxByte byte) {
    if (u.rxCount == u.bufferSize) {
        u.lineErrors |= lsr::kOverrun;
        if (!u.fifoMode) {
            // Without a FIFO the new character overwrites the unread one; in the FIFO the
            // character in the shift register is lost (PC16550D, LSR bit 1).
            u.rx[u.rxHead] = {byte.value, 0};
            u.lineErrors |= byte.errors & kRxErrors;
        }
        NoteReceiveCauses(u);
        return;
    }
    Accept(u, byte);
    NoteReceiveCauses(u);
}

// Takes what the line has, as far as the buffer has room. The causes are the caller's to note.
void PullReceived(Uart& u) {
    if (!u.line || Looping(u)) return;
    const std::size_t room = u.bufferSize - u.rxCount;
    if (room == 0) return;
    if (u.rxCount == 0) {
        // An empty buffer takes them in place.
        u.rxHead = 0;
        const std::size_t n = u.line.ops->receive(u.line.self, u.rx.data(), room);
        for (std::size_t i = 0; i < n; ++i) NoteArrival(u, u.rx[i], i == 0);
        u.rxCount = static_cast<std::uint8_t>(n);
        u.lineDry = n < room;
        return;
    }
    std::array<line::RxByte, kFifoSize> arrived;
    const std::size_t n = u.line.ops->receive(u.line.self, arrived.data(), room);
    for (std::size_t i = 0; i < n; ++i) Accept(u, arrived[i]);
    u.lineDry = n < room;
}

// Takes the top byte off a receive buffer that holds one.
[[gnu::always_inline]] inline std::uint8_t Pop(Uart& u) {
    u.lastReceived = u.rx[u.rxHead].value;
    u.rxHead = (u.rxHead + 1) & kFifoIndexMask;
    --u.rxCount;
    return u.lastReceived;
}

std::uint8_t ReadReceiver(Uart& u) {
    if (u.rxCount == 0) return u.lastReceived;
    Pop(u);
    if (u.rxCount) {
        line::RxByte& top = u.rx[u.rxHead];
        if (top.errors) {
            u.lineErrors |= top.errors;
            top.errors = 0;
            --u.rxErrorBytes;
        }
    }
    // The line refills a drained buffer: a FIFO's worth at a time, not a byte per read.
    if (u.rxCount == 0) PullReceived(u);
    NoteReceiveCauses(u);
    return u.lastReceived;
}

void ClearReceive(Uart& u) {
    u.rxCount = 0;
    u.rxErrorBytes = 0;
    u.lineErrors &= lsr::kOverrun;  // the other error bits described bytes now gone
    NoteReceiveCauses(u);
}

// The error bits go with the read, and with them the line-status cause.
[[gnu::noinline]] std::uint8_t TakeLineErrors(Uart& u) {
    std::uint8_t value = u.lineErrors;
    if (u.fifoMode && (u.rxErrorBytes || (u.lineErrors & kRxErrors))) value |= lsr::kFifoError;
    u.lineErrors = 0;
    SetCause(u, ier::kLineStatus, false);
    return value;
}

std::uint8_t ReadLsr(Uart& u) {
    LetHeldBytesGo(u);  // a program polling THRE sees the line take them
    std::uint8_t value = BufferStatus(u);
    // Without errors the line-status cause is clear already.
    if ((u.rxErrorBytes | u.lineErrors) != 0) [[unlikely]]
        value |= TakeLineErrors(u);
    return value;
}

std::uint8_t ReadMsr(Uart& u) {
    LetHeldBytesGo(u);  // CTS high must mean the holding register moves
    SampleModem(u);
    std::uint8_t value = u.modemInputs | u.modemDeltas;
    u.modemDeltas = 0;
    SetCause(u, ier::kModemStatus, false);
    return value;
}

void WriteFcr(Uart& u, std::uint8_t value) {
    if (!u.type->fifo) return;
    LetHeldBytesGo(u);
    const bool enable = (value & fcr::kEnable) != 0;
    if (enable != u.fifoEnabled) {
        // Switching between the 16450 mode and the FIFO mode empties both FIFOs.
        ClearReceive(u);
        ClearTransmit(u);
        u.fifoEnabled = enable;
        u.iirFifoBits = !enable ? 0 : u.type->fifoWorks ? iir::kFifoEnabled : iir::kFifoUnusable;
        PublishIirAfterSink(u);
    }
    if (enable) {
        // The other bits are programmed only together with bit 0.
        if (value & fcr::kClearReceive) ClearReceive(u);
        if (value & fcr::kClearTransmit) ClearTransmit(u);
        u.fifoTrigger = kTriggerLevels[(value & fcr::kTriggerMask) >> kTriggerShift];
    }
    u.fifoMode = u.fifoEnabled && u.type->fifoWorks;
    u.bufferSize = u.fifoMode ? kFifoSize : 1;
    u.rxTrigger = u.fifoMode ? u.fifoTrigger : 1;
    NoteReceiveCauses(u);
}

void WriteMcr(Uart& u, std::uint8_t value) {
    LetHeldBytesGo(u);  // before the line sees DTR or RTS change, or looping begins
    const bool wasLooping = Looping(u);
    u.mcr = value & mcr::kAll;
    NotePinEnables(u);
    NotePlainTransmit(u);
    if (Looping(u)) {
        SetModemInputs(u, LoopInputs(u.mcr));
        return;  // the outputs stay off the line while looping
    }
    if (wasLooping) SampleModem(u);
    const bool dtr = (u.mcr & mcr::kDtr) != 0;
    const bool rts = (u.mcr & mcr::kRts) != 0;
    if (dtr == u.sentDtr && rts == u.sentRts) return;
    u.sentDtr = dtr;
    u.sentRts = rts;
    if (u.line) u.line.ops->control(u.line.self, dtr, rts);
}

void WriteLcr(Uart& u, std::uint8_t value) {
    LetHeldBytesGo(u);  // before a break begins
    const bool breakEnds = (u.lcr & lcr::kBreak) && !(value & lcr::kBreak);
    u.lcr = value;
    NotePlainTransmit(u);
    if (breakEnds) PumpTransmit(u);
}

// ---- the I/O space side ----

// A byte sent ahead whose IIR read has not come is held, as WriteData would have left it
// without the shortcut: the line has it, the program does not know yet.
[[gnu::noinline, gnu::cold]] void HoldSentByte(Uart& u) {
    u.iirQuiet->read = 0;
    Hold(u, 0);
    u.heldSent = true;
    PublishThr(u);
}

// Before anything looks at the chip's state: a byte THR took whose read of IIR has not come
// is held.
[[gnu::always_inline]] inline void Settle(Uart& u) {
    if (u.iirQuiet->read & io::kOnce) [[unlikely]]
        HoldSentByte(u);
}

// One handler per register, each mapped as its own port, so that an access goes straight to
// its register's code. Every access that can change an interrupt cause ends with UpdateIrq;
// reads that change nothing return at once. Each finds the chip settled.
[[gnu::always_inline]] inline Uart& Chip(void* context) {
    Uart& u = *static_cast<Uart*>(context);
    Settle(u);
    return u;
}

// An access that can change an interrupt cause: the register's work, then UpdateIrq. Out of
// line, so that the short paths below that fall back on it stay leaf functions.
template <std::uint8_t (*Read)(Uart&)>
[[gnu::noinline]] std::uint8_t ReadUpdating(void* context, std::uint16_t) {
    Uart& u = Chip(context);
    const std::uint8_t value = Read(u);
    UpdateIrq(u);
    return value;
}
template <void (*Write)(Uart&, std::uint8_t)>
[[gnu::noinline]] void WriteUpdating(void* context, std::uint16_t, std::uint8_t value) {
    Uart& u = Chip(context);
    Write(u, value);
    UpdateIrq(u);
}

// The interrupt line follows a change and the access returns `value`: off the usual path, so
// that the register handlers stay leaf functions.
[[gnu::noinline]] std::uint8_t DriveIrqThen(Uart& u, bool high, std::uint8_t value) {
    DriveIrq(u, high);
    return value;
}

std::uint8_t ReadDataRegister(Uart& u) {
    if (LatchOpen(u)) return u.divisorLow;
    const std::uint8_t value = ReadReceiver(u);
    scheduler::NoteActivity();  // the program has input to work on
    return value;
}
std::uint8_t ReadData(void* context, std::uint16_t offset) {
    Uart& u = Chip(context);
    // The usual case in a burst: more bytes below this one and none with errors, so that
    // neither the line errors nor a refill come into it.
    if (u.rxCount < 2 || u.rxErrorBytes != 0 || LatchOpen(u)) [[unlikely]]
        return ReadUpdating<ReadDataRegister>(context, offset);
    const std::uint8_t value = Pop(u);
    SetCause(u, ier::kReceivedData, u.rxCount >= u.rxTrigger || u.lineDry);
    scheduler::NoteActivity();
    PublishLsr(u);
    PublishThr(u);
    const bool high = (u.causes & u.pinEnables) != 0;
    if (high != u.irqHigh) [[unlikely]]
        return DriveIrqThen(u, high, value);
    return value;
}
// Read after each byte the driver sends while THR takes none itself (a cause was pending as
// it was written): the held byte goes, which changes only the buffers (and what the line
// shows), and a pending THRE is taken.
std::uint8_t ReadIirPort(void* context, std::uint16_t) {
    Uart& u = Chip(context);
    if (u.txCount) {
        LetHeldBytesGo(u);
        PublishLsr(u);
    }
    const std::uint8_t cause = PendingCause(u);
    if (cause == iir::kTransmitEmpty) SetThrEmpty(u, false);
    FollowCauses(u);
    return cause | u.iirFifoBits;
}
std::uint8_t ReadIerPort(void* context, std::uint16_t) {
    const Uart& u = Chip(context);
    return LatchOpen(u) ? u.divisorHigh : u.ier;
}
std::uint8_t ReadLcrPort(void* context, std::uint16_t) {
    return Chip(context).lcr;
}
std::uint8_t ReadMcrPort(void* context, std::uint16_t) {
    return Chip(context).mcr;
}
std::uint8_t ReadLsrPort(void* context, std::uint16_t offset) {
    const Uart& u = Chip(context);
    // Nothing held and no errors to take: the read changes nothing (the driver reads LSR
    // twice for every byte it sends).
    if ((u.txCount | u.rxErrorBytes | u.lineErrors) == 0) [[likely]]
        return BufferStatus(u);
    return ReadUpdating<ReadLsr>(context, offset);
}
std::uint8_t ReadScratchPort(void* context, std::uint16_t) {
    const Uart& u = Chip(context);
    return u.type->scratch ? u.scratch : kAbsentScratch;
}

// THR or DLL, but for the usual case. Out of line, so that WriteData stays a leaf function.
[[gnu::noinline]] void WriteDataRegister(Uart& u, std::uint8_t value) {
    if (LatchOpen(u)) {
        u.divisorLow = value;
        return;
    }
    WriteTransmitter(u, value);
    UpdateIrq(u);
}
void WriteData(void* context, std::uint16_t, std::uint8_t value) {
    Uart& u = Chip(context);
    // Room for the byte, no break, no loop test, the divisor latch closed.
    if (u.plainTransmit && u.txCount < u.bufferSize) [[likely]] {
        Hold(u, value);
        u.lsrQuiet->read = 0;  // reading LSR now lets the byte go
        SetThrEmpty(u, false);
        FollowCauses(u);
        return;
    }
    WriteDataRegister(u, value);
}
void WriteIerPort(void* context, std::uint16_t, std::uint8_t value) {
    Uart& u = Chip(context);
    if (LatchOpen(u)) {
        u.divisorHigh = value;
        PublishIer(u);
        return;
    }
    if ((value & ier::kAll) == u.ier) return;  // the driver re-enables with every byte it sends
    WriteIer(u, value);
    UpdateIrq(u);
}
// LSR and MSR are read-only (writing them is a factory test).
void WriteReadOnly(void*, std::uint16_t, std::uint8_t) {}
void WriteScratchPort(void* context, std::uint16_t, std::uint8_t value) {
    Uart& u = Chip(context);
    if (u.type->scratch) u.scratch = value;
}

using Reader = std::uint8_t (*)(void*, std::uint16_t);
using Writer = void (*)(void*, std::uint16_t, std::uint8_t);
// In register order: data, IER, IIR/FCR, LCR, MCR, LSR, MSR, scratch.
constexpr std::array<Reader, kRegisterCount> kReaders = {
    ReadData,    ReadIerPort, ReadIirPort,           ReadLcrPort,
    ReadMcrPort, ReadLsrPort, ReadUpdating<ReadMsr>, ReadScratchPort,
};
constexpr std::array<Writer, kRegisterCount> kWriters = {
    WriteData,
    WriteIerPort,
    WriteUpdating<WriteFcr>,
    WriteUpdating<WriteLcr>,
    WriteUpdating<WriteMcr>,
    WriteReadOnly,
    WriteReadOnly,
    WriteScratchPort,
};

void MapRegisters(Uart& u) {
    for (std::uint16_t r = 0; r < kRegisterCount; ++r) {
        io::PortDevice device{&u, kReaders[r], kWriters[r]};
        if (r == reg::kData) {
            device.quiet = &u.dataQuiet;
            device.sink = &u.thrSink;
        }
        if (r == reg::kLsr) device.quiet = &u.lsrQuiet;
        if (r == reg::kIer) device.quiet = &u.ierQuiet;
        if (r == reg::kIir) {
            device.quiet = &u.iirQuiet;
            device.afterOnce = &u.afterIirRead;
        }
        io::Map(static_cast<std::uint16_t>(u.base + r), 1, device);
    }
    u.afterIirRead.other = &u.lsrQuiet;  // IIR itself is asked of the chip after the one read
    // Each byte THR takes leaves IIR with its THRE to answer once, and LSR to be asked.
    if (line::Shortcuts* shortcuts = u.line.shortcuts) {
        u.thrSink.next = &shortcuts->next;
        u.thrSink.room = &shortcuts->room;
    }
    u.thrSink.moved = scheduler::ActivityFlag();
    u.thrSink.port[0] = &u.iirQuiet;
    u.thrSink.port[1] = &u.lsrQuiet;
    PublishIirAfterSink(u);
    PublishLsr(u);
    PublishIer(u);
}

bool Overlaps(std::uint16_t base) {
    for (const Uart& u : g_uarts)
        if (u.installed && base < u.base + kRegisterCount && u.base < base + kRegisterCount)
            return true;
    return false;
}

void DestroyLine(line::Line& line) {
    if (line) line.ops->destroy(line.self);
    line = line::Line{};
}

void FlushAndService() {
    // A line that writes also takes in what has arrived meanwhile (a key typed ahead while the
    // program was sending): that input is no longer in its descriptor for the wait to see, so
    // the UARTs get it now.
    FlushLines();
    Service();
}

const scheduler::Device kDevice = {Service, FlushAndService, WaitFds, Ready};

}  // namespace

const TypeInfo& Describe(Type type) {
    return kTypes[static_cast<std::size_t>(type)];
}

bool ParseType(std::string_view name, Type& type) {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
        std::string_view known = kTypes[i].name;
        if (name.size() != known.size()) continue;
        bool same = true;
        for (std::size_t c = 0; c < name.size() && same; ++c) {
            char a = name[c];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            same = a == known[c];
        }
        if (same) {
            type = static_cast<Type>(i);
            return true;
        }
    }
    return false;
}

Uart* Install(std::uint16_t base, int irq, Type type, line::Line line) {
    Uart* slot = nullptr;
    for (Uart& u : g_uarts)
        if (!u.installed) {
            slot = &u;
            break;
        }
    const bool fits = std::uint32_t{base} + kRegisterCount <= 0x10000;
    if (!slot || !fits || irq < 0 || irq >= kIrqCount || Overlaps(base) ||
        static_cast<std::size_t>(type) >= kTypes.size()) {
        DestroyLine(line);
        return nullptr;
    }
    Uart& u = *slot;
    u = Uart{};
    u.installed = true;
    u.base = base;
    u.irq = irq;
    u.type = &Describe(type);
    u.line = line;
    u.lcr = lcr::kEightDataBits;
    u.divisorLow = 1;  // 115200 bit/s
    u.mcr = mcr::kDtr | mcr::kRts;
    NotePinEnables(u);
    NotePlainTransmit(u);
    u.sentDtr = u.sentRts = true;
    if (u.line) u.line.ops->control(u.line.self, true, true);
    SampleModem(u);
    u.modemDeltas = 0;  // the inputs as found at reset are no change
    SetCause(u, ier::kModemStatus, false);
    MapRegisters(u);
    scheduler::Register(&kDevice);
    return &u;
}

void RemoveAll() {
    for (Uart& u : g_uarts) {
        if (!u.installed) continue;
        Settle(u);
        LetHeldBytesGo(u);  // what was written reaches the line before it goes
        if (u.irqHigh) DriveIrq(u, false);
        io::Unmap(u.base, kRegisterCount);
        DestroyLine(u.line);
        u = Uart{};
    }
}

void Service() {
    for (Uart& u : g_uarts) {
        if (!u.installed) continue;
        Settle(u);
        if (!Looping(u)) {
            PumpTransmit(u);
            PullReceived(u);
            NoteReceiveCauses(u);
            SampleModem(u);
        }
        UpdateIrq(u);
    }
    // The machine's idle is an instruction boundary.
    cpu::InstructionBoundary();
}

void ServiceUnread() {
    for (Uart& u : g_uarts) {
        if (!u.installed) continue;
        Settle(u);
        if (Looping(u)) continue;
        PumpTransmit(u);
        PullReceived(u);
        if (u.line) {
            line::RxByte late[kFifoSize];
            for (;;) {
                const std::size_t n = u.line.ops->receive(u.line.self, late, kFifoSize);
                for (std::size_t i = 0; i < n; ++i) StoreReceived(u, late[i]);
                if (n < kFifoSize) break;
            }
        }
        NoteReceiveCauses(u);
        SampleModem(u);
        UpdateIrq(u);
    }
}

void FlushLines() {
    for (Uart& u : g_uarts)
        if (u.installed && u.line) u.line.ops->flush(u.line.self);
}

int WaitFds(pollfd* fds, int max) {
    int n = 0;
    for (Uart& u : g_uarts) {
        u.fdCount = 0;
        if (!u.installed || !u.line || n >= max) continue;
        u.fdCount = u.line.ops->waitFds(u.line.self, fds + n, max - n);
        n += u.fdCount;
    }
    return n;
}

void Ready(const pollfd* fds, int n) {
    int at = 0;
    for (Uart& u : g_uarts) {
        if (!u.installed || !u.line || u.fdCount == 0) continue;
        if (at + u.fdCount > n) break;
        u.line.ops->ready(u.line.self, fds + at, u.fdCount);
        at += u.fdCount;
    }
}

void InjectReceived(Uart* uart, line::RxByte byte) {
    Settle(*uart);
    StoreReceived(*uart, byte);
    UpdateIrq(*uart);
}

}  // namespace pc::uart

// The UART layer. Register names and bits follow the National Semiconductor 8250/16450/16550
// data sheets; the interrupt controllers are the PC/AT's two 8259As.
#include "comm/uart_driver.h"

#include <iterator>
#include <new>
#include <utility>

#include "pc/bios/timer.h"
#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/memory/memory.h"
#include "pc/pic/ports.h"
#include "pc/runtime/program.h"
#include "pc/scheduler/scheduler.h"
#include "pc/uart/chip.h"

namespace comm {
namespace {

namespace reg = pc::uart::reg;
namespace ier = pc::uart::ier;
namespace iir = pc::uart::iir;
namespace fcr = pc::uart::fcr;
namespace lcr = pc::uart::lcr;
namespace lsr = pc::uart::lsr;
namespace mcr = pc::uart::mcr;
namespace msr = pc::uart::msr;

// The 8259As: command (OCW2) and mask (OCW1) ports, the non-specific end of interrupt, and
// the master's IRQ 2 line that the slave is cascaded on.
constexpr std::uint16_t kPicMasterCommand = pc::pic::kMasterCommand;
constexpr std::uint16_t kPicMasterMask = pc::pic::kMasterMask;
constexpr std::uint16_t kPicSlaveCommand = pc::pic::kSlaveCommand;
constexpr std::uint16_t kPicSlaveMask = pc::pic::kSlaveMask;
constexpr std::uint8_t kEndOfInterrupt = pc::pic::kEndOfInterrupt;
constexpr std::uint8_t kCascadeLine = pc::pic::kCascadeBit;
constexpr std::uint8_t kFirstSlaveIrq = pc::pic::kFirstSlaveIrq;

// Interrupt enable values: received data, line status and modem status; the same plus the
// transmit holding register while the transmitter is driven by interrupts.
constexpr std::uint8_t kIerAttached = ier::kReceivedData | ier::kLineStatus | ier::kModemStatus;
constexpr std::uint8_t kIerTransmitting = kIerAttached | ier::kTransmitEmpty;

// Bits that read 0 on every 8250-family UART: IER 4-7, IIR 4-5, MCR 5-7.
constexpr std::uint8_t kIerUnusedBits = 0xF0;
constexpr std::uint8_t kIirUnusedBits = 0x30;
constexpr std::uint8_t kMcrUnusedBits = 0xE0;
constexpr std::uint8_t kIirCauseMask = 0x06;
constexpr std::uint8_t kIirFifoWorks = iir::kFifoEnabled;    // 16550A: FIFO on and working
constexpr std::uint8_t kIirFifoBroken = iir::kFifoUnusable;  // 16550: only the first bit

constexpr std::uint8_t kScratchPattern = 0xF0;
// FIFO control values: FIFO on with trigger 1, 4, 8 and 14 bytes; FIFO off.
constexpr std::uint8_t kFifoTrigger1 = fcr::kEnable | fcr::kTrigger1;
constexpr std::uint8_t kFifoTrigger4 = fcr::kEnable | fcr::kTrigger4;
constexpr std::uint8_t kFifoTrigger8 = fcr::kEnable | fcr::kTrigger8;
constexpr std::uint8_t kFifoTrigger14 = fcr::kEnable | fcr::kTrigger14;
constexpr std::uint8_t kFifoOff = 0x00;

// The divisor latch divides the 1.8432 MHz crystal by 16: divisor = 115200 / rate.
constexpr std::int32_t kReferenceClock = 115200;
constexpr std::int32_t kMinBaud = 10;
constexpr std::uint8_t kDataBitsMask = 0x03;
constexpr std::uint8_t kTwoStopBits = 0x04;
constexpr std::uint8_t kParityShift = 3;
constexpr std::uint8_t kParityField = 0x07;
// Reads of the line status register GetLineFormat waits at most for the transmitter.
constexpr int kTransmitterEmptyPolls = 30000;
// Change bits the interrupt handler keeps until the program clears them: delta CTS, delta
// DSR and delta DCD.
constexpr std::uint8_t kStickyModemBits = msr::kDeltaCts | msr::kDeltaDsr | msr::kDeltaDcd;

constexpr std::uint16_t kMinBufferSize = 10;
constexpr std::uint16_t kMaxBufferSize = 65521;

// The PC/XT/PCjr model bytes lie above FCh; the system configuration table's submodel has bit
// 7 set on machines that are not PS/2s.
constexpr std::uint8_t kModelAt = 0xFC;
constexpr std::uint8_t kLastAtSubmodel = 3;
constexpr std::uint8_t kSubmodelNotPs2 = 0x80;
constexpr std::uint16_t kConfigModel = 2;
constexpr std::uint16_t kConfigSubmodel = 3;

// A wait for the transmit holding register polls the line this often before it starts
// idling the machine between polls.
constexpr int kPollsBeforeIdle = 4;

// The COM3/COM4 resource sets of PS/2 and AT class machines (ComIndex 2 and 3).
constexpr std::uint16_t kPs2Base[2] = {0x3220, 0x3228};
constexpr std::uint8_t kPs2Irq[2] = {3, 3};
constexpr std::uint8_t kPs2Vector[2] = {0x0B, 0x0B};
constexpr std::uint16_t kAtBase[2] = {0x3E8, 0x2E8};
constexpr std::uint8_t kAtIrq[2] = {4, 3};
constexpr std::uint8_t kAtVector[2] = {0x0C, 0x0B};
constexpr std::uint8_t kCom3 = 2;
constexpr std::uint8_t kCom4 = 3;

std::array<bool, kIrqSlots + 1> g_irqClaimed{};          // slots 1..8
std::array<pc::cpu::FarPtr, kIrqSlots + 1> g_entries{};  // their code addresses
pc::runtime::ExitProcedure g_savedExit = nullptr;

std::uint8_t U8(int v) {
    return static_cast<std::uint8_t>(v);
}

// A register access is one port access: these stay inline wherever the driver makes one.
[[gnu::always_inline]] inline std::uint16_t At(std::uint16_t base, std::uint16_t offset) {
    return static_cast<std::uint16_t>(base + offset);
}
[[gnu::always_inline]] inline std::uint8_t In(std::uint16_t base, std::uint16_t offset) {
    return pc::io::In(At(base, offset));
}
[[gnu::always_inline]] inline void Out(std::uint16_t base, std::uint16_t offset, std::uint8_t v) {
    pc::io::Out(At(base, offset), v);
}
[[gnu::always_inline]] inline std::uint8_t In(const PortRecord* port, std::uint16_t offset) {
    return In(port->BaseAddress, offset);
}
[[gnu::always_inline]] inline void Out(const PortRecord* port, std::uint16_t offset,
                                       std::uint8_t v) {
    Out(port->BaseAddress, offset, v);
}

// The rest of WaitForLineStatus, after a first read of the register found `bit` clear. On a
// working UART the wait ends within one character time, and the driver's waits are plain busy
// loops without a bound. Here the first read lets the byte go if the line takes it, so this
// part runs only while the line takes nothing (a caller who stopped reading), for as long as
// that goes on. Deliberately, it does not spin a core: it moves the lines along between polls
// and, after a few, lets the machine idle until the line moves or the next tick.
[[gnu::noinline, gnu::cold]] void KeepWaitingForLineStatus(const PortRecord* port,
                                                           std::uint8_t bit) {
    for (int polls = 0;; ++polls) {
        pc::scheduler::Service();
        if (polls >= kPollsBeforeIdle) {
            pc::scheduler::AddWakeup(pc::bios::TimeOfTicks(pc::bios::TickCount() + 1));
            pc::scheduler::Idle();
        }
        if (In(port, reg::kLsr) & bit) return;
    }
}

// Waits until the line status register shows `bit`: one read when it is there already, as it
// is for every byte the line takes at once.
inline void WaitForLineStatus(const PortRecord* port, std::uint8_t bit) {
    if (In(port, reg::kLsr) & bit) [[likely]]
        return;
    KeepWaitingForLineStatus(port, bit);
}

// Reads what the UART holds so that no stale cause remains pending.
void DiscardPendingCauses(PortRecord* port) {
    (void)In(port, reg::kLsr);
    (void)In(port, reg::kMsr);
    (void)In(port, reg::kData);
    (void)In(port, reg::kIir);
}

void FreePort(PortRecord*& port) {
    void* in = port->InBuffer;
    void* out = port->OutBuffer;
    Release(in, port->InSize);
    Release(out, port->OutSize);
    void* record = port;
    Release(record, sizeof(PortRecord));
    port = nullptr;
}

// The record's storage and rings, freed together when an open fails.
void FreeOpening(PortRecord*& port, std::uint16_t inSize, std::uint16_t outSize) {
    port->InSize = inSize;
    port->OutSize = outSize;
    FreePort(port);
}

void SettleCom34(std::uint8_t comIndex) {
    if (comIndex != kCom3 && comIndex != kCom4) return;
    bool ps2;
    switch (Com34Mode) {
        case kCom34Ps2:
            ps2 = true;
            break;
        case kCom34At:
            ps2 = false;
            break;
        case kCom34ByMachine:
            ps2 = IsPs2Machine();
            break;
        default:
            return;  // set by the program: leave the tables alone
    }
    const int i = comIndex - kCom3;
    ComBase[comIndex] = ps2 ? kPs2Base[i] : kAtBase[i];
    ComIrq[comIndex] = ps2 ? kPs2Irq[i] : kAtIrq[i];
    ComVector[comIndex] = ps2 ? kPs2Vector[i] : kAtVector[i];
}

pc::cpu::FarPtr SavedVector(const UartSaveArea& area) {
    return {area.VectorSegment, area.VectorOffset};
}

// The transmit path (uart::SendDirect, uart::TransmitNext, uart::KickTransmitter), inline
// where the driver takes it for every byte: the handler's pass and the write of a byte.
[[gnu::always_inline]] inline void SendByteDirect(PortRecord* port, std::uint8_t c) {
    if (port->TxIntEnabled) port->TxIdle = 0;
    WaitForLineStatus(port, lsr::kTransmitHoldingEmpty);
    Out(port, reg::kData, c);
}

[[gnu::always_inline]] inline void TransmitQueued(PortRecord* port) {
    if ((port->ModemStatus ^ port->HwTxExpect) & port->HwTxMask) {
        port->TxBlocked = 1;
        return;
    }
    if ((port->SwFlowMode & swflow::kObeyXoff) && port->TxHeldByXoff) {
        port->TxBlocked = 2;
        return;
    }
    Out(port, reg::kIer, kIerTransmitting);
    port->TxIntEnabled = 1;
    SendByteDirect(port, *port->OutTail);
    port->TxBlocked = 0;
    --port->OutCount;
    if (++port->OutTail == port->OutEnd) port->OutTail = port->OutBuffer;
}

[[gnu::always_inline]] inline void Kick(PortRecord* port) {
    // The handler also sends from the ring: with interrupts on, a transmit interrupt taken
    // between enabling it and advancing OutTail would send the same byte twice.
    pc::cpu::InterruptsDisabled cli;
    if (port->TxIdle) uart::TransmitNext(port);
}

void ServicePort(PortRecord* port);

// One entry per interrupt slot: entry j serves the port in PortTable slot j.
template <int Slot>
void InterruptEntry() {
    PortRecord* port = PortTable[Slot];
    if (port != nullptr) {
        ServicePort(port);
    } else {
        // No port behind the entry (never while its vector is installed): end the request
        // so that the controller does not hold lower priorities back.
        pc::io::Out(kPicMasterCommand, kEndOfInterrupt);
    }
}

template <int... Slots>
void BuildEntries(std::integer_sequence<int, Slots...>) {
    ((g_entries[Slots + 1] = pc::cpu::CodeAddress(InterruptEntry<Slots + 1>)), ...);
}

void ReceiveBytes(PortRecord* port, std::uint8_t id) {
    for (;;) {
        const std::uint8_t c = In(port, reg::kData);
        bool store = true;
        if (port->SwFlowMode & swflow::kObeyXoff) {
            if (c == port->XoffChar) {
                port->TxHeldByXoff = 1;
                store = false;
            } else if (c == port->XonChar) {
                port->TxHeldByXoff = 0;
                if (port->OutCount > 0) uart::TransmitNext(port);
                store = false;
            }
        }
        if (store) {
            if ((port->SwFlowMode & swflow::kSendXoff) && port->InCount >= port->SwStopLevel &&
                !port->XoffSent) {
                port->XoffSent = 1;
                uart::SendDirect(port, port->XoffChar);
            }
            if (port->HwRxMask != 0 && port->InCount >= port->HwStopLevel && !port->RxBlocked) {
                port->ModemControl = U8(port->ModemControl ^ port->HwRxMask);
                port->RxBlocked = 1;
                Out(port, reg::kMcr, port->ModemControl);
            }
            if (port->InCount < port->InSize) {
                *port->InHead = c;
                ++port->InCount;
                if (++port->InHead == port->InEnd) port->InHead = port->InBuffer;
            } else {
                ++port->Overruns;
                return;  // back to the identification register
            }
        }
        if (!(id & iir::kFifoEnabled)) return;
        // FIFO mode: empty the whole receive FIFO in this pass.
        const std::uint8_t status = In(port, reg::kLsr);
        port->LineStatus = U8(port->LineStatus | status);
        if (!(status & lsr::kDataReady)) return;
    }
}

// The common service loop of the interrupt entries.
void ServicePort(PortRecord* port) {
    for (;;) {
        const std::uint8_t id = In(port, reg::kIir);
        if (id & iir::kNonePending) break;
        switch (id & kIirCauseMask) {
            case iir::kLineStatus:
                port->LineStatus = U8(port->LineStatus | In(port, reg::kLsr));
                break;
            case iir::kReceivedData:  // also the 16550's character time-out
                ReceiveBytes(port, id);
                break;
            case iir::kTransmitEmpty:
                port->TxIdle = 1;
                port->LineStatus = U8(port->LineStatus | In(port, reg::kLsr));
                if (port->OutCount > 0 && port->TxBlocked == 0) {
                    TransmitQueued(port);
                } else {
                    Out(port, reg::kIer, kIerAttached);
                    port->TxIntEnabled = 0;
                }
                break;
            default:  // modem status
                port->ModemStatus =
                    U8(In(port, reg::kMsr) | (port->ModemStatus & kStickyModemBits));
                if (port->OutCount > 0) uart::TransmitNext(port);
                break;
        }
    }
    if (port->Options & option::kLayerOwned) pc::io::Out(kPicSlaveCommand, kEndOfInterrupt);
    pc::io::Out(kPicMasterCommand, kEndOfInterrupt);
    if (!port->Is8250B) {
        // Toggling IER makes a cause that arrived during service raise a fresh interrupt.
        const std::uint8_t enabled = In(port, reg::kIer);
        Out(port, reg::kIer, 0);
        Out(port, reg::kIer, enabled);
    }
}

void PassExitChainOn() {
    pc::runtime::Program().exitProc = g_savedExit;
}

void MaskIrq(std::uint8_t irq) {
    if (irq < kFirstSlaveIrq) {
        pc::io::Out(kPicMasterMask, U8(pc::io::In(kPicMasterMask) | (1 << irq)));
    } else {
        pc::io::Out(kPicSlaveMask, U8(pc::io::In(kPicSlaveMask) | (1 << (irq - kFirstSlaveIrq))));
    }
}

}  // namespace

bool UartRegistersPlausible(std::uint16_t base) {
    return (In(base, reg::kIer) & kIerUnusedBits) == 0 &&
           (In(base, reg::kIir) & kIirUnusedBits) == 0 &&
           (In(base, reg::kMcr) & kMcrUnusedBits) == 0;
}

bool UartIerWritable(std::uint16_t base) {
    const std::uint8_t saved = In(base, reg::kIer);
    Out(base, reg::kIer, 0);
    const std::uint8_t readBack = In(base, reg::kIer);
    Out(base, reg::kIer, saved);
    return readBack == 0;
}

std::uint8_t ProbeUartType(std::uint16_t base, bool fullTest) {
    if (fullTest && (!UartRegistersPlausible(base) || !UartIerWritable(base)))
        return uarttype::kNone;
    const std::uint8_t scratch = In(base, reg::kScratch);
    Out(base, reg::kScratch, kScratchPattern);
    if (In(base, reg::kScratch) != kScratchPattern) return uarttype::k8250B;
    Out(base, reg::kScratch, scratch);

    const std::uint8_t before = In(base, reg::kIir);
    Out(base, reg::kIir, kFifoTrigger14);
    const std::uint8_t after = In(base, reg::kIir);
    if ((before & iir::kFifoEnabled) != iir::kFifoEnabled) {
        // The FIFO was off: turn it off again. One that was on stays on, at trigger 14.
        Out(base, reg::kIir, kFifoTrigger1);
        Out(base, reg::kIir, kFifoOff);
    }
    // Bit 7 alone is the 16550's FIFO that does not work. Bit 6 alone is no listed chip's
    // answer; it is taken as no FIFO.
    switch (after & iir::kFifoEnabled) {
        case kIirFifoWorks:
            return uarttype::k16550A;
        case kIirFifoBroken:
            return uarttype::k16550;
        default:
            return uarttype::k16450;
    }
}

bool FifoEnabled(std::uint16_t base) {
    return (In(base, reg::kIir) & iir::kFifoEnabled) == iir::kFifoEnabled;
}

void SetFifo(std::uint16_t base, bool on, std::uint8_t triggerLevel) {
    Out(base, reg::kIir, kFifoTrigger1);
    if (!on) {
        Out(base, reg::kIir, kFifoOff);
    } else if (triggerLevel < 4) {
        Out(base, reg::kIir, kFifoTrigger1);
    } else if (triggerLevel < 8) {
        Out(base, reg::kIir, kFifoTrigger4);
    } else if (triggerLevel < 14) {
        Out(base, reg::kIir, kFifoTrigger8);
    } else {
        Out(base, reg::kIir, kFifoTrigger14);
    }
}

bool IsPs2Machine() {
    if (pc::bios::ModelByte() > kModelAt) return false;  // PC, XT, PCjr
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
    if (!pc::bios::SystemConfiguration(segment, offset)) return false;
    if (segment == 0 && offset == 0) return false;
    const std::uint8_t model =
        pc::memory::PeekByte(segment, static_cast<std::uint16_t>(offset + kConfigModel));
    const std::uint8_t submodel =
        pc::memory::PeekByte(segment, static_cast<std::uint16_t>(offset + kConfigSubmodel));
    if (submodel & kSubmodelNotPs2) return false;
    return model < kModelAt || (model == kModelAt && submodel > kLastAtSubmodel);
}

namespace uart {

void OpenPort(PortRecord*& port, std::uint8_t comIndex, std::uint16_t inSize,
              std::uint16_t outSize) {
    AsyncStatus = status::kOk;
    port = nullptr;
    if (!InRange(inSize, kMinBufferSize, kMaxBufferSize) ||
        !InRange(outSize, kMinBufferSize, kMaxBufferSize)) {
        AsyncStatus = status::kOutOfRange;
        return;
    }
    void* record = nullptr;
    if (!Allocate(record, sizeof(PortRecord))) {
        AsyncStatus = status::kNoMemory;
        return;
    }
    port = new (record) PortRecord{};
    void* in = nullptr;
    void* out = nullptr;
    port->OutBuffer = nullptr;
    const bool haveIn = Allocate(in, inSize);
    port->InBuffer = static_cast<std::uint8_t*>(in);
    if (!haveIn || !Allocate(out, outSize)) {
        AsyncStatus = status::kNoMemory;
        FreeOpening(port, inSize, outSize);
        return;
    }
    port->OutBuffer = static_cast<std::uint8_t*>(out);

    SettleCom34(comIndex);
    port->BaseAddress = ComBase[comIndex];
    port->Vector = ComVector[comIndex];
    port->ComIndex = comIndex;
    if (!UartRegistersPlausible(port->BaseAddress) || !UartIerWritable(port->BaseAddress)) {
        AsyncStatus = status::kNoUart;
        FreeOpening(port, inSize, outSize);
        return;
    }
    SaveUartState(port, port->SavedUart);

    int slot = 1;
    while (slot <= kPortTableSlots && PortTable[static_cast<std::size_t>(slot)] != nullptr) ++slot;
    int irqSlot = 1;
    while (irqSlot <= kIrqSlots && g_irqClaimed[static_cast<std::size_t>(irqSlot)]) ++irqSlot;
    if (slot > kPortTableSlots || irqSlot > kIrqSlots) {
        AsyncStatus = status::kNoSlot;
        FreeOpening(port, inSize, outSize);
        return;
    }
    g_irqClaimed[static_cast<std::size_t>(irqSlot)] = true;
    port->TableSlot = U8(slot);
    port->IrqSlot = U8(irqSlot);
    PortTable[static_cast<std::size_t>(slot)] = port;

    port->SwFlowMode = 0;
    port->TxHeldByXoff = 0;
    port->XoffSent = 0;
    port->XonChar = 0x11;
    port->XoffChar = 0x13;
    port->HwRxMask = 0;
    port->HwTxMask = 0;
    port->RxBlocked = 0;
    port->TxBlocked = 0;
    port->LocalInput = 1;
    port->InSize = inSize;
    port->OutSize = outSize;
    port->InCount = 0;
    port->OutCount = 0;
    port->InHead = port->InTail = port->InBuffer;
    port->InEnd = port->InBuffer + inSize;
    port->OutHead = port->OutTail = port->OutBuffer;
    port->OutEnd = port->OutBuffer + outSize;
    port->Overruns = 0;
    port->Options = option::kUartDefault;
    port->TxIdle = 1;
    port->OutputBuffered = 1;
    port->TxIntEnabled = 0;
    port->CloseHandler = ClosePort;
    port->ErrorHandler = DefaultErrorHandler;
    port->UserData = nullptr;
    port->AbortCheck = DefaultAbortCheck;

    port->Is8250B = ProbeUartType(port->BaseAddress, false) == uarttype::k8250B;
    std::int32_t baud = 0;
    std::uint8_t parity = 0;
    std::uint8_t dataBits = 0;
    std::uint8_t stopBits = 0;
    GetLineFormat(port, baud, parity, dataBits, stopBits, true);
    port->LineControl = 0;
    bool dtr = false;
    bool rts = false;
    GetModemControl(port, dtr, rts);
    port->Irq = ComIrq[comIndex];
    DetachInterrupt(port, false);
    AttachInterrupt(port, true);
}

void OpenPortWithLine(PortRecord*& port, std::uint8_t comIndex, std::int32_t baud,
                      std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                      std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options) {
    OpenPort(port, comIndex, inSize, outSize);
    if (AsyncStatus != status::kOk) return;
    SetLineFormat(port, baud, parity, dataBits, stopBits);
    if (AsyncStatus != status::kOk) {
        // The UART registers stay as the failed attempt left them.
        DetachInterrupt(port, true);
        PortTable[port->TableSlot] = nullptr;
        g_irqClaimed[port->IrqSlot] = false;
        FreePort(port);
        return;
    }
    port->Options = static_cast<std::uint16_t>((options & ~option::kLayerOwned) |
                                               (port->Options & option::kLayerOwned));
    if (port->Options & option::kRaiseLinesOnOpen) {
        port->ModemControl = U8(port->ModemControl | mcr::kDtr | mcr::kRts);
        SetModemControl(port, true, true);
    } else {
        SetModemControl(port, false, false);
    }
}

void ClosePort(PortRecord*& port) {
    AsyncStatus = status::kOk;
    if (port == nullptr) return;
    DetachInterrupt(port, false);
    if (port->Options & option::kRestoreOnClose) {
        RestoreUartState(port, port->SavedUart);
    } else {
        pc::cpu::SetVector(port->Vector, SavedVector(port->SavedUart));
        Out(port, reg::kMcr, U8(In(port, reg::kMcr) & ~mcr::kOut2));
    }
    if (port->Options & option::kDropLinesOnClose) Out(port, reg::kMcr, 0);
    DiscardPendingCauses(port);
    const std::uint8_t slot = port->TableSlot;
    g_irqClaimed[port->IrqSlot] = false;
    FreePort(port);  // `port` may be the table slot itself; it is none from here
    PortTable[slot] = nullptr;
}

void SetLineFormat(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits) {
    AsyncStatus = status::kOk;
    if (baud != 0) {
        if (baud < kMinBaud || baud > kReferenceClock) {
            Ops.RaisePortError(port, status::kPortErrorOffset + status::kBadBaud);
            return;
        }
        const auto divisor = static_cast<std::uint16_t>(kReferenceClock / baud);
        {
            pc::cpu::InterruptsDisabled cli;
            Out(port, reg::kLcr, lcr::kDivisorLatch);
            Out(port, reg::kData, U8(divisor & 0xFF));
            Out(port, reg::kIer, U8(divisor >> 8));
            Out(port, reg::kLcr, port->LineControl);
        }
        port->Baud = baud;
    }
    // Parity, data bits and stop bits are the caller's to keep in range; an out-of-range
    // parity is taken as none rather than read past the table.
    const std::uint8_t parityBits = parity < std::size(kParityBits) ? kParityBits[parity] : 0;
    port->LineControl =
        U8(parityBits | ((dataBits - 5) & kDataBitsMask) | (stopBits == 2 ? kTwoStopBits : 0));
    Out(port, reg::kLcr, port->LineControl);
    port->Parity = parity;
    port->DataBits = dataBits;
    port->StopBits = stopBits;
    if (baud != 0) {
        port->LineStatus = In(port, reg::kLsr);
        port->ModemStatus = In(port, reg::kMsr);
        (void)In(port, reg::kData);
        (void)In(port, reg::kIir);
    }
}

void GetLineFormat(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                   std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromHardware) {
    AsyncStatus = status::kOk;
    if (fromHardware) {
        std::uint8_t control = 0;
        std::uint16_t divisor = 0;
        {
            pc::cpu::InterruptsDisabled cli;
            for (int i = 0; i < kTransmitterEmptyPolls; ++i)
                if (In(port, reg::kLsr) & lsr::kTransmitterEmpty) break;
            control = In(port, reg::kLcr);
            Out(port, reg::kLcr, U8(control | lcr::kDivisorLatch));
            const std::uint8_t low = In(port, reg::kData);
            const std::uint8_t high = In(port, reg::kIer);
            Out(port, reg::kLcr, control);
            divisor = static_cast<std::uint16_t>(low | (high << 8));
        }
        port->Baud = divisor == 0 ? kReferenceClock : kReferenceClock / divisor;
        port->DataBits = U8((control & kDataBitsMask) + 5);
        port->StopBits = (control & kTwoStopBits) ? 2 : 1;
        switch ((control >> kParityShift) & kParityField) {
            case 1:
                port->Parity = 1;
                break;
            case 3:
                port->Parity = 2;
                break;
            case 5:
                port->Parity = 3;
                break;
            case 7:
                port->Parity = 4;
                break;
            default:
                port->Parity = 0;
                break;
        }
    }
    baud = port->Baud;
    parity = port->Parity;
    dataBits = port->DataBits;
    stopBits = port->StopBits;
}

void SetModemControl(PortRecord* port, bool dtr, bool rts) {
    port->ModemControl = U8(mcr::kOut2 | (dtr ? mcr::kDtr : 0) | (rts ? mcr::kRts : 0));
    Out(port, reg::kMcr, port->ModemControl);
}

void GetModemControl(PortRecord* port, bool& dtr, bool& rts) {
    port->ModemControl = In(port, reg::kMcr);
    dtr = (port->ModemControl & mcr::kDtr) != 0;
    rts = (port->ModemControl & mcr::kRts) != 0;
}

bool InputAvailable(PortRecord* port) {
    return port->InCount > 0;
}

namespace {
// The error that the line status or the ring's overruns hold, reported once.
[[gnu::noinline]] void ReportReadError(PortRecord* port) {
    std::uint16_t code = 0;
    const std::uint8_t line = port->LineStatus;
    if (line & lsr::kOverrun) {
        code = status::kOverrun;
    } else if (line & lsr::kParity) {
        code = status::kParity;
    } else if (line & lsr::kFraming) {
        code = status::kFraming;
    }
    if (code != 0) {
        port->LineStatus = U8(port->LineStatus & ~(lsr::kOverrun | lsr::kParity | lsr::kFraming));
    } else if (port->Overruns > 0) {
        code = status::kBufferOverflow;
        port->Overruns = 0;
    }
    if (code != 0)
        Ops.RaisePortError(port, static_cast<std::uint16_t>(status::kPortErrorOffset + code));
}
}  // namespace

void ReadChar(PortRecord* port, std::uint8_t& c) {
    AsyncStatus = status::kOk;
    if (port->InCount == 0) {
        c = 0xFF;
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNothingToRead);
        AsyncStatus = status::kNothingToRead;
        return;
    }
    c = *port->InTail;
    if (++port->InTail == port->InEnd) port->InTail = port->InBuffer;
    // The reader owns InTail; the count it shares with the handler drops in one step (the
    // handler runs only at an instruction boundary, never inside a statement).
    --port->InCount;
    // The program has input to work on, and more may wait behind it in the ring, which the
    // handler filled long before: its next release of the time slice must come back at once.
    pc::scheduler::NoteActivity();

    constexpr std::uint8_t kReadErrors = lsr::kOverrun | lsr::kParity | lsr::kFraming;
    if ((port->LineStatus & kReadErrors) != 0 || port->Overruns > 0) [[unlikely]]
        ReportReadError(port);

    if (port->RxBlocked && port->HwRxMask != 0 && port->InCount < port->HwResumeLevel) {
        port->ModemControl = U8(port->ModemControl ^ port->HwRxMask);
        Out(port, reg::kMcr, port->ModemControl);
        port->RxBlocked = 0;
    }
    if (port->SwFlowMode != 0 && port->XoffSent && port->InCount < port->SwResumeLevel) {
        port->XoffSent = 0;
        SendDirect(port, port->XonChar);
    }
}

void PeekBufferedChar(PortRecord* port, std::uint8_t& c, std::uint16_t position) {
    AsyncStatus = status::kOk;
    if (port->InCount < position) {
        c = 0xFF;
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNothingToRead);
        AsyncStatus = status::kNothingToRead;
        return;
    }
    // Position 0 would be the byte before the next one: as bad as one beyond the buffer.
    if (position > port->InSize || position == 0) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBadArgument);
        return;
    }
    std::size_t at = static_cast<std::size_t>(port->InTail - port->InBuffer) + position - 1;
    if (at >= port->InSize) at -= port->InSize;
    c = port->InBuffer[at];
}

bool CanWrite(PortRecord* port) {
    if (port->OutputBuffered) return port->OutCount < port->OutSize;
    return (In(port, reg::kLsr) & lsr::kTransmitHoldingEmpty) != 0;
}

namespace {
// Kept apart so that the buffered write, made for every byte, needs no registers saved.
[[gnu::noinline]] void WriteUnbuffered(PortRecord* port, std::uint8_t c) {
    if (In(port, reg::kLsr) & lsr::kTransmitHoldingEmpty) {
        Out(port, reg::kData, c);
    } else {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBufferOverflow);
    }
}
}  // namespace

void WriteChar(PortRecord* port, std::uint8_t c) {
    AsyncStatus = status::kOk;
    if (!port->OutputBuffered) {
        WriteUnbuffered(port, c);
    } else if (port->OutCount < port->OutSize) {
        pc::cpu::InterruptsDisabled cli;
        *port->OutHead = c;
        ++port->OutCount;
        if (++port->OutHead == port->OutEnd) port->OutHead = port->OutBuffer;
        Kick(port);
    } else {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBufferOverflow);
    }
}

void KickTransmitter(PortRecord* port) {
    Kick(port);
}

void TransmitNext(PortRecord* port) {
    TransmitQueued(port);
}

void SendDirect(PortRecord* port, std::uint8_t c) {
    SendByteDirect(port, c);
}

void SendLineBreak(PortRecord* port) {
    AsyncStatus = status::kOk;
    const std::uint8_t control = In(port, reg::kLcr);
    pc::cpu::InterruptsDisabled cli;
    WaitForLineStatus(port, lsr::kTransmitHoldingEmpty);
    Out(port, reg::kData, 0x00);
    WaitForLineStatus(port, lsr::kTransmitHoldingEmpty);
    Out(port, reg::kLcr, U8(control | lcr::kBreak));
    WaitForLineStatus(port, lsr::kTransmitterEmpty);
    Out(port, reg::kLcr, control);
}

void AttachInterrupt(PortRecord* port, bool hookVector) {
    pc::cpu::InterruptsDisabled cli;
    port->IerShadow = kIerAttached;
    Out(port, reg::kIer, 0);
    Out(port, reg::kIer, port->IerShadow);
    port->LineStatus = In(port, reg::kLsr);
    port->ModemStatus = In(port, reg::kMsr);
    (void)In(port, reg::kData);
    (void)In(port, reg::kIir);

    port->Irq = ComIrq[port->ComIndex];
    std::uint16_t maskPort = kPicMasterMask;
    std::uint8_t bit = 0;
    if (port->Irq < kFirstSlaveIrq) {
        bit = U8(1 << port->Irq);
        port->Options = static_cast<std::uint16_t>(port->Options & ~option::kLayerOwned);
    } else {
        maskPort = kPicSlaveMask;
        bit = U8(1 << (port->Irq - kFirstSlaveIrq));
        port->Options = static_cast<std::uint16_t>(port->Options | option::kLayerOwned);
    }
    pc::io::Out(maskPort, U8(pc::io::In(maskPort) | bit));
    if (hookVector) pc::cpu::SetVector(port->Vector, g_entries[port->IrqSlot]);
    pc::io::Out(maskPort, U8(pc::io::In(maskPort) & ~bit));
    if (maskPort == kPicSlaveMask)
        pc::io::Out(kPicMasterMask, U8(pc::io::In(kPicMasterMask) & ~kCascadeLine));

    port->ModemControl = U8(In(port, reg::kMcr) | mcr::kOut2);
    Out(port, reg::kMcr, port->ModemControl);
    port->TxIdle = 1;
    port->TxIntEnabled = 0;
}

void DetachInterrupt(PortRecord* port, bool restoreVector) {
    pc::cpu::InterruptsDisabled cli;
    port->ModemControl = U8(port->ModemControl & ~mcr::kOut2);
    Out(port, reg::kMcr, port->ModemControl);
    Out(port, reg::kIer, 0);
    DiscardPendingCauses(port);
    MaskIrq(port->Irq);  // the cascade line stays as it is
    if (restoreVector) pc::cpu::SetVector(port->Vector, SavedVector(port->SavedUart));
}

void SaveUartState(PortRecord* port, UartSaveArea& area) {
    const std::uint16_t base = port->BaseAddress;
    area.Ier = In(base, reg::kIer);
    area.Mcr = In(base, reg::kMcr);
    area.Lcr = In(base, reg::kLcr);
    {
        pc::cpu::InterruptsDisabled cli;
        Out(base, reg::kLcr, U8(area.Lcr | lcr::kDivisorLatch));
        area.DivisorLow = In(base, reg::kData);
        area.DivisorHigh = In(base, reg::kIer);
        Out(base, reg::kLcr, U8(area.Lcr & ~lcr::kDivisorLatch));
    }
    if (ProbeUartType(base, false) == uarttype::k16550A) area.Iir = In(base, reg::kIir);
    for (std::size_t i = 0; i < ComBase.size(); ++i) {
        if (ComBase[i] != base) continue;
        const pc::cpu::FarPtr vector = pc::cpu::GetVector(ComVector[i]);
        area.VectorSegment = vector.segment;
        area.VectorOffset = vector.offset;
        break;
    }
}

void RestoreUartState(PortRecord* port, const UartSaveArea& area) {
    const std::uint16_t base = port->BaseAddress;
    Out(base, reg::kIer, area.Ier);
    Out(base, reg::kMcr, area.Mcr);
    {
        pc::cpu::InterruptsDisabled cli;
        Out(base, reg::kLcr, U8(area.Lcr | lcr::kDivisorLatch));
        Out(base, reg::kData, area.DivisorLow);
        Out(base, reg::kIer, area.DivisorHigh);
        Out(base, reg::kLcr, U8(area.Lcr & ~lcr::kDivisorLatch));
    }
    if (ProbeUartType(base, false) == uarttype::k16550A) {
        if ((area.Iir & iir::kFifoEnabled) == iir::kFifoEnabled) {
            SetFifo(base, true, 8);
        } else {
            SetFifo(base, false, 0);
        }
    }
    for (std::size_t i = 0; i < ComBase.size(); ++i)
        if (ComBase[i] == base) pc::cpu::SetVector(ComVector[i], SavedVector(area));
    port->LineStatus = In(base, reg::kLsr);
    port->ModemStatus = In(base, reg::kMsr);
    (void)In(base, reg::kData);
    (void)In(base, reg::kIir);
}

std::uint8_t ReadLineStatus(PortRecord* port) {
    port->LineStatus = In(port, reg::kLsr);
    return port->LineStatus;
}

std::uint8_t ReadModemStatus(PortRecord* port) {
    return port->ModemStatus;
}

void SetHardwareFlow(PortRecord* port, bool enable, std::uint16_t stopLevel,
                     std::uint16_t resumeLevel, std::uint16_t flowOptions) {
    AsyncStatus = status::kOk;
    if (!enable) {
        port->HwRxMask = 0;
        port->HwTxMask = 0;
        return;
    }
    if (flowOptions == 0) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBadArgument);
        return;
    }
    if ((flowOptions & (hwflow::kDtrReceive | hwflow::kRtsReceive)) &&
        (!InRange(stopLevel, kMinBufferSize, port->InSize) ||
         !InRange(resumeLevel, kMinBufferSize, stopLevel))) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kOutOfRange);
        return;
    }
    std::uint8_t txMask = 0;
    if (flowOptions & hwflow::kSendWaitsDsr) txMask |= msr::kDsr;
    if (flowOptions & hwflow::kSendWaitsCts) txMask |= msr::kCts;
    std::uint8_t txExpect = txMask;
    if (flowOptions & hwflow::kDsrLowSends) txExpect &= U8(~msr::kDsr);
    if (flowOptions & hwflow::kCtsLowSends) txExpect &= U8(~msr::kCts);
    std::uint8_t rxMask = 0;
    if (flowOptions & hwflow::kDtrReceive) rxMask |= mcr::kDtr;
    if (flowOptions & hwflow::kRtsReceive) rxMask |= mcr::kRts;
    std::uint8_t rxAssert = rxMask;
    if (flowOptions & hwflow::kDtrLowFlows) rxAssert &= U8(~mcr::kDtr);
    if (flowOptions & hwflow::kRtsLowFlows) rxAssert &= U8(~mcr::kRts);
    port->HwTxMask = txMask;
    port->HwTxExpect = txExpect;
    port->HwRxMask = rxMask;
    port->HwRxAssert = rxAssert;
    port->HwStopLevel = stopLevel;
    port->HwResumeLevel = resumeLevel;
}

std::uint8_t QueryHardwareFlow(PortRecord* port) {
    if (port->HwRxMask == 0 && port->HwTxMask == 0) return 0;
    const bool sendBlocked = port->TxBlocked == 1;
    if (port->RxBlocked && sendBlocked) return 4;
    if (sendBlocked) return 2;
    if (port->RxBlocked) return 3;
    return 1;
}

void SetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t stopLevel,
                     std::uint16_t resumeLevel, std::uint16_t flowOptions) {
    AsyncStatus = status::kOk;
    if (!enable) {
        port->SwFlowMode = 0;
        return;
    }
    if ((flowOptions & swflow::kSendXoff) && (!InRange(stopLevel, kMinBufferSize, port->InSize) ||
                                              !InRange(resumeLevel, kMinBufferSize, stopLevel))) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kOutOfRange);
        return;
    }
    port->SwFlowMode = U8(flowOptions);
    port->SwStopLevel = stopLevel;
    port->SwResumeLevel = resumeLevel;
    port->TxHeldByXoff = 0;
    port->XoffSent = 0;
}

std::uint8_t QuerySoftwareFlow(PortRecord* port) {
    if (port->SwFlowMode == 0) return 0;
    if (port->XoffSent && port->TxHeldByXoff) return 4;
    if (port->XoffSent) return 3;
    if (port->TxHeldByXoff) return 2;
    return 1;
}

void SetFlowChars(PortRecord* port, std::uint8_t xonChar, std::uint8_t xoffChar, bool release) {
    if (release && port->TxHeldByXoff) {
        port->TxHeldByXoff = 0;
        if (port->OutCount > 0) KickTransmitter(port);
    }
    if (xonChar != xoffChar) {
        port->XonChar = xonChar;
        port->XoffChar = xoffChar;
    }
}

void QueryBufferCounts(PortRecord* port, std::uint16_t& inFree, std::uint16_t& outFree,
                       std::uint16_t& inUsed, std::uint16_t& outUsed) {
    inUsed = port->InCount;
    outUsed = port->OutCount;
    inFree = static_cast<std::uint16_t>(port->InSize - inUsed);
    outFree = static_cast<std::uint16_t>(port->OutSize - outUsed);
}

void DiscardBuffers(PortRecord* port, bool input, bool output) {
    if (input) {
        {
            pc::cpu::InterruptsDisabled cli;
            port->InTail = port->InHead;
            port->InCount = 0;
        }
        if (port->RxBlocked) {
            // Each line goes back to its flowing level; the other keeps its current one.
            port->RxBlocked = 0;
            if (port->HwRxMask & mcr::kDtr)
                SetModemControl(port, (port->HwRxAssert & mcr::kDtr) != 0,
                                (port->ModemControl & mcr::kRts) != 0);
            if (port->HwRxMask & mcr::kRts)
                SetModemControl(port, (port->ModemControl & mcr::kDtr) != 0,
                                (port->HwRxAssert & mcr::kRts) != 0);
        }
        if (port->SwFlowMode != 0 && port->XoffSent) {
            port->XoffSent = 0;
            WriteChar(port, port->XonChar);
        }
    }
    if (output) {
        pc::cpu::InterruptsDisabled cli;
        port->OutTail = port->OutHead;
        port->OutCount = 0;
    }
}

void SetPortResources(std::uint8_t comIndex, std::uint16_t baseAddress, std::uint8_t irq,
                      std::uint8_t vector) {
    AsyncStatus = status::kOk;
    if (baseAddress != 0) ComBase[comIndex] = baseAddress;
    // IRQ 0..7 are vectors 08h..0Fh on the master, IRQ 8..15 vectors 70h..77h on the slave.
    if (irq != 0) {
        ComIrq[comIndex] = irq;
        if (vector == 0) ComVector[comIndex] = U8(irq < kFirstSlaveIrq ? irq + 0x08 : irq + 0x68);
    }
    if (vector != 0) {
        ComVector[comIndex] = vector;
        if (irq == 0) ComIrq[comIndex] = U8(vector <= 0x0F ? vector - 0x08 : vector - 0x68);
    }
    if (comIndex == kCom3 || comIndex == kCom4) Com34Mode = kCom34SetByProgram;
}

}  // namespace uart

void UseUartDriver() {
    const auto hook = Ops.WriteCharHook;  // slot 29 is not part of the switch
    Ops = DeviceOps{
        uart::OpenPortWithLine,  uart::OpenPort,          uart::ClosePort,
        uart::SetLineFormat,     uart::GetLineFormat,     uart::SetModemControl,
        uart::GetModemControl,   uart::ReadChar,          uart::PeekBufferedChar,
        uart::WriteChar,         uart::KickTransmitter,   uart::InputAvailable,
        uart::CanWrite,          uart::SendLineBreak,     uart::AttachInterrupt,
        uart::DetachInterrupt,   uart::SaveUartState,     uart::RestoreUartState,
        RaisePortError,          uart::ReadLineStatus,    uart::ReadModemStatus,
        uart::SetHardwareFlow,   uart::QueryHardwareFlow, uart::SetSoftwareFlow,
        uart::QuerySoftwareFlow, uart::SetFlowChars,      uart::QueryBufferCounts,
        uart::DiscardBuffers,    uart::SetPortResources,  hook,
    };
}

void InitialiseUartDriver() {
    g_irqClaimed.fill(false);
    BuildEntries(std::make_integer_sequence<int, kIrqSlots>{});
    g_savedExit = pc::runtime::Program().exitProc;
    pc::runtime::Program().exitProc = PassExitChainOn;
    UseUartDriver();
    Ops.WriteCharHook = uart::WriteChar;
}

}  // namespace comm

// The FOSSIL layer. Function numbers, status bits and the information block's layout are the
// published FOSSIL interface's (revision 5).
#include "comm/fossil_driver.h"

#include <cstring>
#include <new>

#include "comm/uart_driver.h"
#include "pc/cpu/cpu.h"
#include "pc/fossil/interface.h"
#include "pc/memory/memory.h"
#include "pc/uart/chip.h"

namespace comm {
namespace {

namespace fn = pc::fossil::fn;
namespace linestatus = pc::fossil::linestatus;
namespace settings = pc::fossil::settings;
namespace info = pc::fossil::info;
namespace driverflow = pc::fossil::flow;

constexpr std::uint16_t kNoBuffer = 65535;  // InSize and OutSize: no buffer of the layer's
// A record is allocated with room for the driver information block behind it: the block
// must lie in the machine's memory for the driver to fill it through ES:DI.
constexpr std::size_t kRecordBytes = sizeof(PortRecord) + kFossilInfoBytes;
constexpr std::uint16_t kUnsupported = status::kPortErrorOffset + status::kNotSupported;
constexpr std::uint8_t kNoneToPeek = 0xFF;
// QueryBufferCounts without option 4000h: an output buffer more than this many per cent
// free counts as empty.
constexpr std::uint32_t kFreeEnoughPercent = 90;

// The register block every call of the layer loads and reads back.
pc::cpu::Registers g_regs;

std::uint8_t U8(int v) {
    return static_cast<std::uint8_t>(v);
}

// One driver call for the port: AX in one go (a byte-wide write of AH would make the driver's
// read of AX wait for it), the other registers as the block holds them.
void Call(const PortRecord* port, std::uint8_t function, std::uint8_t al = 0) {
    g_regs.ax = static_cast<std::uint16_t>(function << 8 | al);
    g_regs.dx = port->ComIndex;
    pc::cpu::Interrupt(pc::fossil::kVector, g_regs);
}

void StatusRefresh(PortRecord* port) {
    Call(port, fn::kStatus);
    port->ModemStatus = g_regs.Al();
    port->LineStatus = g_regs.Ah();
}

std::uint8_t* InfoBlock(PortRecord* port) {
    return reinterpret_cast<std::uint8_t*>(port) + sizeof(PortRecord);
}

// 1Bh into the port's block, filled with FFh beforehand so that a short answer shows.
const std::uint8_t* DriverInfo(PortRecord* port) {
    std::uint8_t* block = InfoBlock(port);
    std::memset(block, 0xFF, kFossilInfoBytes);
    const std::uint32_t linear = pc::memory::LinearOf(block);
    g_regs.cx = kFossilInfoBytes;
    g_regs.es = static_cast<std::uint16_t>(linear >> 4);
    g_regs.di = static_cast<std::uint16_t>(linear & 0x0F);
    Call(port, fn::kDriverInfo);
    return block;
}

std::uint16_t Word(const std::uint8_t* block, std::uint16_t at) {
    return static_cast<std::uint16_t>(block[at] | block[at + 1] << 8);
}

// The baud code of a rate (bits 5-7 of the 00h value); false for a rate without one.
bool BaudCode(std::int32_t baud, std::uint8_t& code) {
    for (std::uint8_t i = 0; i < std::size(settings::kRates); ++i)
        if (settings::kRates[i] == baud) {
            code = i;
            return true;
        }
    return false;
}

void FreeRecord(PortRecord*& port) {
    void* record = port;
    Release(record, kRecordBytes);
    port = nullptr;
}

// The flow control bits of 0Fh for the record's software flow: obeying the remote's XOFF
// on transmit, sending XOFF on receive.
std::uint8_t SoftwareFlowBits(std::uint16_t flowOptions) {
    std::uint8_t bits = 0;
    if (flowOptions & swflow::kObeyXoff) bits |= driverflow::kObeyXoff;
    if (flowOptions & swflow::kSendXoff) bits |= driverflow::kSendXoff;
    return bits;
}

void SetFlowControl(PortRecord* port, std::uint8_t bits) {
    Call(port, fn::kFlowControl, bits);
}

}  // namespace

namespace fossil {

void OpenPort(PortRecord*& port, std::uint8_t comIndex, std::uint16_t, std::uint16_t) {
    AsyncStatus = status::kOk;
    port = nullptr;
    g_regs.ax = fn::kInitialise << 8;
    g_regs.bx = 0;
    g_regs.dx = comIndex;
    pc::cpu::Interrupt(pc::fossil::kVector, g_regs);
    if (g_regs.ax != pc::fossil::kSignature) {
        AsyncStatus = status::kNoFossil;
        return;
    }
    void* record = nullptr;
    if (!Allocate(record, kRecordBytes)) {
        AsyncStatus = status::kNoMemory;
        return;
    }
    port = new (record) PortRecord{};
    int slot = kFirstFossilSlot;
    while (slot <= kPortTableSlots && PortTable[static_cast<std::size_t>(slot)] != nullptr) ++slot;
    if (slot > kPortTableSlots) {
        FreeRecord(port);
        AsyncStatus = status::kNoSlot;
        return;
    }
    port->TableSlot = U8(slot);
    PortTable[static_cast<std::size_t>(slot)] = port;

    port->ComIndex = comIndex;
    port->ModemControl = 0;
    port->SwFlowMode = 0;
    port->XonChar = 0x11;
    port->XoffChar = 0x13;
    port->HwRxMask = 0;
    port->TxBlocked = 0;
    port->Options = option::kFossilDefault;
    port->LocalInput = 0;
    port->TxIdle = 1;
    port->OutputBuffered = 0;
    port->LineStatus = 0;
    port->CloseHandler = ClosePort;
    port->ErrorHandler = DefaultErrorHandler;
    port->UserData = nullptr;
    port->AbortCheck = DefaultAbortCheck;
    port->InSize = kNoBuffer;
    port->OutSize = kNoBuffer;
    port->InCount = 0;
    port->OutCount = 0;
    GetLineFormat(port, port->Baud, port->Parity, port->DataBits, port->StopBits, true);
}

void OpenPortWithLine(PortRecord*& port, std::uint8_t comIndex, std::int32_t baud,
                      std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                      std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options) {
    AsyncStatus = status::kOk;
    OpenPort(port, comIndex, inSize, outSize);
    if (AsyncStatus != status::kOk) return;
    SetLineFormat(port, baud, parity, dataBits, stopBits);
    if (AsyncStatus != status::kOk) {
        // The driver stays initialised for the port.
        PortTable[port->TableSlot] = nullptr;
        FreeRecord(port);
        return;
    }
    port->Options = static_cast<std::uint16_t>((options & ~option::kLayerOwned) |
                                               (port->Options & option::kLayerOwned));
}

void ClosePort(PortRecord*& port) {
    AsyncStatus = status::kOk;
    if (port == nullptr) return;
    Call(port, fn::kDeinitialise);  // the driver's DTR stays as it is
    const std::uint8_t slot = port->TableSlot;
    FreeRecord(port);  // `port` may be the table slot itself; it is none from here
    PortTable[slot] = nullptr;
}

void SetLineFormat(PortRecord* port, std::int32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                   std::uint8_t stopBits) {
    AsyncStatus = status::kOk;
    std::uint8_t rate = 0;
    if (!BaudCode(baud != 0 ? baud : port->Baud, rate)) {
        Ops.RaisePortError(port, status::kBadBaud);
        return;
    }
    // None, odd and even; the interface has no mark or space parity.
    constexpr std::uint8_t kParityCodes[3] = {0, settings::kParityOdd, settings::kParityEven};
    if (parity >= std::size(kParityCodes)) {
        Ops.RaisePortError(port, status::kBadParity);
        return;
    }
    const std::uint8_t value = U8(
        rate << settings::kRateShift | kParityCodes[parity] << settings::kParityShift |
        (stopBits == 2 ? settings::kTwoStopBits : 0) | ((dataBits - 5) & settings::kDataBitsMask));
    Call(port, fn::kSetRate, value);
    if (g_regs.ax == (fn::kSetRate << 8 | value)) {  // nothing answered
        Ops.RaisePortError(port, status::kFossilLineRefused);
        return;
    }
    if (baud != 0) port->Baud = baud;
    port->Parity = parity;
    port->DataBits = dataBits;
    port->StopBits = stopBits;
}

void GetLineFormat(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                   std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromHardware) {
    if (!fromHardware) {
        baud = port->Baud;
        parity = port->Parity;
        dataBits = port->DataBits;
        stopBits = port->StopBits;
        return;
    }
    const std::uint8_t* block = DriverInfo(port);
    baud = settings::kRates[(block[info::kRate] & settings::kRateMask) >> settings::kRateShift];
    parity = 0;
    dataBits = 8;
    stopBits = 1;
}

void SetModemControl(PortRecord* port, bool dtr, bool rts) {
    Call(port, fn::kSetDtr, dtr ? 1 : 0);
    // RTS is the driver's own (its flow control); only the record keeps the request.
    port->ModemControl = U8((dtr ? pc::uart::mcr::kDtr : 0) | (rts ? pc::uart::mcr::kRts : 0));
}

void GetModemControl(PortRecord* port, bool& dtr, bool& rts) {
    dtr = true;
    rts = true;
    Ops.RaisePortError(port, kUnsupported);
}

void ReadChar(PortRecord* port, std::uint8_t& c) {
    AsyncStatus = status::kOk;
    if (!InputAvailable(port)) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNothingToRead);
        return;
    }
    Call(port, fn::kReceiveWait);
    if ((g_regs.Ah() & linestatus::kTimedOutMask) == linestatus::kTimedOutMask) {
        c = 0xFF;
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kTimeout);
        return;
    }
    c = g_regs.Al();
    port->LineStatus = g_regs.Ah();
}

void PeekBufferedChar(PortRecord* port, std::uint8_t& c, std::uint16_t position) {
    AsyncStatus = status::kOk;
    if (position != 1) {  // the driver shows the next byte only
        c = 0xFF;
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBadArgument);
        return;
    }
    Call(port, fn::kPeek);
    if (g_regs.Ah() == kNoneToPeek) {
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kNothingToRead);
        return;
    }
    port->LineStatus = g_regs.Ah();
    c = g_regs.Al();
}

void WriteChar(PortRecord* port, std::uint8_t c) {
    AsyncStatus = status::kOk;
    const bool wait = (port->Options & option::kFossilTransmitWait) != 0;
    Call(port, wait ? fn::kTransmitWait : fn::kTransmitNoWait, c);
    if (wait || g_regs.ax != 0) {
        port->ModemStatus = g_regs.Al();
        port->LineStatus = g_regs.Ah();
    }
    if (!wait && g_regs.ax == 0)
        Ops.RaisePortError(port, status::kPortErrorOffset + status::kBufferOverflow);
}

void KickTransmitter(PortRecord*) {}

bool InputAvailable(PortRecord* port) {
    StatusRefresh(port);
    return (port->LineStatus & linestatus::kDataReady) != 0;
}

bool CanWrite(PortRecord* port) {
    StatusRefresh(port);
    return (port->LineStatus & linestatus::kRoomToSend) != 0;
}

void SendLineBreak(PortRecord* port) {
    Ops.RaisePortError(port, kUnsupported);
}

// The driver does its own interrupt handling: around a DOS shell there is nothing to detach.
void AttachInterrupt(PortRecord*, bool) {}
void DetachInterrupt(PortRecord*, bool) {}
void SaveUartState(PortRecord*, UartSaveArea&) {}
void RestoreUartState(PortRecord*, const UartSaveArea&) {}

std::uint8_t ReadLineStatus(PortRecord* port) {
    StatusRefresh(port);
    return port->LineStatus;
}

std::uint8_t ReadModemStatus(PortRecord* port) {
    StatusRefresh(port);
    return port->ModemStatus;
}

void SetHardwareFlow(PortRecord* port, bool enable, std::uint16_t, std::uint16_t,
                     std::uint16_t flowOptions) {
    AsyncStatus = status::kOk;
    const std::uint8_t software = SoftwareFlowBits(port->SwFlowMode);
    if (!enable) {
        SetFlowControl(port, software);
        port->HwRxMask = 0;
        return;
    }
    // The driver's CTS/RTS is both or neither: RTS holds the remote, CTS holds us.
    constexpr std::uint16_t kBoth = hwflow::kRtsReceive | hwflow::kSendWaitsCts;
    if ((flowOptions & kBoth) != kBoth) {
        Ops.RaisePortError(port, status::kBadArgument);
        return;
    }
    SetFlowControl(port, U8(driverflow::kCtsRts | software));
    port->HwRxMask = 1;
}

std::uint8_t QueryHardwareFlow(PortRecord* port) {
    return port->HwRxMask == 1 ? 1 : 0;
}

void SetSoftwareFlow(PortRecord* port, bool enable, std::uint16_t, std::uint16_t,
                     std::uint16_t flowOptions) {
    AsyncStatus = status::kOk;
    const std::uint8_t hardware = port->HwRxMask == 1 ? driverflow::kCtsRts : 0;
    if (enable) {
        port->SwFlowMode = U8(flowOptions);
        SetFlowControl(port, U8(SoftwareFlowBits(flowOptions) | hardware));
    } else {
        port->SwFlowMode = 0;
        SetFlowControl(port, hardware);
    }
}

std::uint8_t QuerySoftwareFlow(PortRecord* port) {
    return port->SwFlowMode != 0 ? 1 : 0;
}

void SetFlowChars(PortRecord* port, std::uint8_t, std::uint8_t, bool) {
    Ops.RaisePortError(port, kUnsupported);
}

void QueryBufferCounts(PortRecord* port, std::uint16_t& inFree, std::uint16_t& outFree,
                       std::uint16_t& inUsed, std::uint16_t& outUsed) {
    const std::uint8_t* block = DriverInfo(port);
    const std::uint16_t inSize = Word(block, info::kInSize);
    const std::uint16_t outSize = Word(block, info::kOutSize);
    const std::uint16_t outLeft = Word(block, info::kOutFree);
    inFree = Word(block, info::kInFree);
    inUsed = static_cast<std::uint16_t>(inSize - inFree);
    // The driver may count one byte fewer free than there are: a buffer one short of its
    // size free is empty.
    const bool oneShort = (port->Options & option::kFossilFreeCountLow) != 0;
    outUsed = static_cast<std::uint16_t>(outSize - outLeft);
    if (oneShort && outUsed == 1) outUsed = 0;
    if (port->Options & option::kFossilRawFreeCount) {
        outFree = oneShort && outLeft == outSize - 1 ? outSize : outLeft;
    } else {
        outFree = outSize != 0 && std::uint32_t{outLeft} * 100 / outSize > kFreeEnoughPercent
                      ? kNoBuffer
                      : 0;
    }
}

void DiscardBuffers(PortRecord* port, bool input, bool output) {
    if (input) Call(port, fn::kPurgeInput);
    if (output) Call(port, fn::kPurgeOutput);
}

void SetPortResources(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) {
    AsyncStatus = kUnsupported;  // a driver's port has no resources of ours to set
}

}  // namespace fossil

void UseFossilDriver() {
    const auto hook = Ops.WriteCharHook;  // slot 29 is not part of the switch
    Ops = DeviceOps{
        fossil::OpenPortWithLine,
        fossil::OpenPort,
        fossil::ClosePort,
        fossil::SetLineFormat,
        fossil::GetLineFormat,
        fossil::SetModemControl,
        fossil::GetModemControl,
        fossil::ReadChar,
        fossil::PeekBufferedChar,
        fossil::WriteChar,
        fossil::KickTransmitter,
        fossil::InputAvailable,
        fossil::CanWrite,
        fossil::SendLineBreak,
        fossil::AttachInterrupt,
        fossil::DetachInterrupt,
        fossil::SaveUartState,
        fossil::RestoreUartState,
        RaisePortError,
        fossil::ReadLineStatus,
        fossil::ReadModemStatus,
        fossil::SetHardwareFlow,
        fossil::QueryHardwareFlow,
        fossil::SetSoftwareFlow,
        fossil::QuerySoftwareFlow,
        fossil::SetFlowChars,
        fossil::QueryBufferCounts,
        fossil::DiscardBuffers,
        fossil::SetPortResources,
        hook,
    };
}

void InitialiseFossilDriver() {
    g_regs = pc::cpu::Registers{};
    UseFossilDriver();
}

}  // namespace comm

// The serial stack's shared state: the last-error code, the table of device operations and
// its defaults, the port table, the COM resource tables, the error path, the exit step that
// closes what is still open, and the stack's small utility routines.
#include <new>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "pc/runtime/heap.h"
#include "pc/runtime/hex.h"
#include "pc/runtime/program.h"

namespace comm {

std::uint16_t AsyncStatus = status::kOk;
DeviceOps Ops{};
std::array<PortRecord*, kPortTableSlots + 1> PortTable{};

namespace {

// The standard PC assignments for COM1..COM4 and the usual addresses of COM5..COM8 on
// multi-port cards sharing IRQ 3.
constexpr std::array<std::uint16_t, 8> kStandardBase = {0x3F8,  0x2F8,  0x3E8,  0x2E8,
                                                        0x4220, 0x4228, 0x5220, 0x5228};
constexpr std::array<std::uint8_t, 8> kStandardIrq = {4, 3, 4, 3, 3, 3, 3, 3};
constexpr std::array<std::uint8_t, 8> kStandardVector = {0x0C, 0x0B, 0x0C, 0x0B,
                                                         0x0B, 0x0B, 0x0B, 0x0B};

}  // namespace

std::array<std::uint16_t, 8> ComBase = kStandardBase;
std::array<std::uint8_t, 8> ComIrq = kStandardIrq;
std::array<std::uint8_t, 8> ComVector = kStandardVector;
std::uint8_t Com34Mode = kCom34ByMachine;

namespace {

pc::runtime::ExitProcedure g_savedExit = nullptr;

void NoDevice() {
    AsyncStatus = status::kNoDevice;
}

// The defaults, one per slot: nothing is behind them until a layer is chosen.
void DefaultOpenPortWithLine(PortRecord*&, std::uint8_t, std::int32_t, std::uint8_t, std::uint8_t,
                             std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t) {
    NoDevice();
}
void DefaultOpenPort(PortRecord*&, std::uint8_t, std::uint16_t, std::uint16_t) {
    NoDevice();
}
void DefaultClosePort(PortRecord*&) {
    NoDevice();
}
void DefaultSetLineFormat(PortRecord*, std::int32_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    NoDevice();
}
void DefaultGetLineFormat(PortRecord*, std::int32_t&, std::uint8_t&, std::uint8_t&, std::uint8_t&,
                          bool) {
    NoDevice();
}
void DefaultSetModemControl(PortRecord*, bool, bool) {
    NoDevice();
}
void DefaultGetModemControl(PortRecord*, bool&, bool&) {
    NoDevice();
}
void DefaultReadChar(PortRecord*, std::uint8_t&) {
    NoDevice();
}
void DefaultPeekBufferedChar(PortRecord*, std::uint8_t&, std::uint16_t) {
    NoDevice();
}
void DefaultWriteChar(PortRecord*, std::uint8_t) {
    NoDevice();
}
void DefaultKickTransmitter(PortRecord*) {
    NoDevice();
}
bool DefaultInputAvailable(PortRecord*) {
    NoDevice();
    return false;
}
bool DefaultCanWrite(PortRecord*) {
    NoDevice();
    return false;
}
void DefaultSendLineBreak(PortRecord*) {
    NoDevice();
}
void DefaultAttachInterrupt(PortRecord*, bool) {
    NoDevice();
}
void DefaultDetachInterrupt(PortRecord*, bool) {
    NoDevice();
}
void DefaultSaveUartState(PortRecord*, UartSaveArea&) {
    NoDevice();
}
void DefaultRestoreUartState(PortRecord*, const UartSaveArea&) {
    NoDevice();
}
std::uint8_t DefaultReadLineStatus(PortRecord*) {
    NoDevice();
    return 0;
}
std::uint8_t DefaultReadModemStatus(PortRecord*) {
    NoDevice();
    return 0;
}
void DefaultSetHardwareFlow(PortRecord*, bool, std::uint16_t, std::uint16_t, std::uint16_t) {
    NoDevice();
}
std::uint8_t DefaultQueryHardwareFlow(PortRecord*) {
    NoDevice();
    return 0;
}
void DefaultSetSoftwareFlow(PortRecord*, bool, std::uint16_t, std::uint16_t, std::uint16_t) {
    NoDevice();
}
std::uint8_t DefaultQuerySoftwareFlow(PortRecord*) {
    NoDevice();
    return 0;
}
void DefaultSetFlowChars(PortRecord*, std::uint8_t, std::uint8_t, bool) {
    NoDevice();
}
void DefaultQueryBufferCounts(PortRecord*, std::uint16_t&, std::uint16_t&, std::uint16_t&,
                              std::uint16_t&) {
    NoDevice();
}
void DefaultDiscardBuffers(PortRecord*, bool, bool) {
    NoDevice();
}
void DefaultSetPortResources(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) {
    NoDevice();
}
void DefaultWriteCharHook(PortRecord*, std::uint8_t) {
    NoDevice();
}

constexpr DeviceOps kDefaultOps = {
    DefaultOpenPortWithLine,  DefaultOpenPort,          DefaultClosePort,
    DefaultSetLineFormat,     DefaultGetLineFormat,     DefaultSetModemControl,
    DefaultGetModemControl,   DefaultReadChar,          DefaultPeekBufferedChar,
    DefaultWriteChar,         DefaultKickTransmitter,   DefaultInputAvailable,
    DefaultCanWrite,          DefaultSendLineBreak,     DefaultAttachInterrupt,
    DefaultDetachInterrupt,   DefaultSaveUartState,     DefaultRestoreUartState,
    RaisePortError,           DefaultReadLineStatus,    DefaultReadModemStatus,
    DefaultSetHardwareFlow,   DefaultQueryHardwareFlow, DefaultSetSoftwareFlow,
    DefaultQuerySoftwareFlow, DefaultSetFlowChars,      DefaultQueryBufferCounts,
    DefaultDiscardBuffers,    DefaultSetPortResources,  DefaultWriteCharHook,
};

// The stack's step in the program's exit chain: pass the chain on first, then close every
// port still in the table through the layer that opened it.
void CloseOpenPorts() {
    pc::runtime::Program().exitProc = g_savedExit;
    for (int slot = 1; slot <= kPortTableSlots; ++slot) {
        PortRecord*& port = PortTable[static_cast<std::size_t>(slot)];
        if (port != nullptr && port->CloseHandler != nullptr) port->CloseHandler(port);
    }
}

// Asked by the heap when an allocation cannot be met: 1 makes it return none, so that the
// stack reports code 8 instead of the program ending with a heap overflow.
int ReturnNoneOnHeapFailure(std::size_t) {
    return 1;
}

}  // namespace

void DefaultErrorHandler(void*, std::uint16_t&) {}
bool DefaultAbortCheck() {
    return false;
}

void InstallHeapFailureHook() {
    pc::runtime::SetHeapErrorHook(ReturnNoneOnHeapFailure);
}

void InitialiseDispatch() {
    // The program starts with the tables as loaded; a run's changes do not outlive it.
    ComBase = kStandardBase;
    ComIrq = kStandardIrq;
    ComVector = kStandardVector;
    Com34Mode = kCom34ByMachine;
    AsyncStatus = status::kOk;
    Ops = kDefaultOps;
    PortTable.fill(nullptr);
    g_savedExit = pc::runtime::Program().exitProc;
    pc::runtime::Program().exitProc = CloseOpenPorts;
}

void InitialiseCommStack() {
    InstallHeapFailureHook();
    InitialiseDispatch();
    // The FOSSIL layer first: the UART layer's start-up then leaves its own operations in
    // DeviceOps.
    InitialiseFossilDriver();
    InitialiseUartDriver();
    // The timers need no start-up: they read the BIOS tick count when asked, and millisecond
    // delays come from the machine (see comm/timers.h).
    InitialisePortIo();
}

void RaisePortError(PortRecord* port, std::uint16_t code) {
    AsyncStatus = code;
    if (port != nullptr && port->ErrorHandler != nullptr &&
        port->ErrorHandler != DefaultErrorHandler) {
        std::uint16_t handed = code;  // the handler may change its copy; it is not used
        port->ErrorHandler(port->UserData, handed);
    }
}

bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

bool Allocate(void*& p, std::size_t n) {
    p = pc::runtime::GetMem(n);
    return p != nullptr;
}

void Release(void*& p, std::size_t n) {
    if (p != nullptr) pc::runtime::FreeMem(p, n);
    p = nullptr;
}

void UpperCase(pc::Text& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

pc::Text HexWord(std::uint16_t value) {
    return pc::Text(pc::HexDigits(value, 4));
}

}  // namespace comm

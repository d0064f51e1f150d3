// The serial stack's shared definitions: the record of an open port, the table of device
// operations through which all port access goes, the global last-error code, the port
// table and the COM resource tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pc/runtime/lenstring.h"

namespace comm {

// A saved copy of a UART's registers and of the interrupt vector its COM entry had.
struct UartSaveArea {
    std::uint8_t Ier = 0;
    std::uint8_t Mcr = 0;
    std::uint8_t Lcr = 0;
    std::uint8_t DivisorLow = 0;
    std::uint8_t DivisorHigh = 0;
    std::uint8_t Iir = 0;  // 16550A only: whether its FIFO was on
    std::uint16_t VectorOffset = 0;
    std::uint16_t VectorSegment = 0;
};

struct PortRecord;
using ErrorHandlerProc = void (*)(void* userData, std::uint16_t& code);
using AbortCheckProc = bool (*)();
using CloseProc = void (*)(PortRecord*& port);

struct PortRecord {
    std::uint16_t BaseAddress = 0;
    std::uint16_t Options = 0;
    std::uint16_t InSize = 0;
    std::uint16_t InCount = 0;
    std::uint16_t OutSize = 0;
    std::uint16_t OutCount = 0;
    std::uint16_t Overruns = 0;
    std::uint16_t SwStopLevel = 0;
    std::uint16_t SwResumeLevel = 0;
    std::uint16_t HwStopLevel = 0;
    std::uint16_t HwResumeLevel = 0;
    std::int32_t Baud = 0;
    std::uint8_t* InBuffer = nullptr;
    std::uint8_t* InHead = nullptr;
    std::uint8_t* InTail = nullptr;
    std::uint8_t* InEnd = nullptr;
    std::uint8_t* OutBuffer = nullptr;
    std::uint8_t* OutHead = nullptr;
    std::uint8_t* OutTail = nullptr;
    std::uint8_t* OutEnd = nullptr;
    std::uint8_t ComIndex = 0;
    std::uint8_t Vector = 0;
    std::uint8_t Irq = 0;
    std::uint8_t IerShadow = 0;
    std::uint8_t TableSlot = 0;
    std::uint8_t IrqSlot = 0;
    std::uint8_t ModemStatus = 0;
    std::uint8_t ModemControl = 0;
    std::uint8_t LineStatus = 0;
    std::uint8_t LineControl = 0;
    std::uint8_t SwFlowMode = 0;
    std::uint8_t TxHeldByXoff = 0;
    std::uint8_t XoffSent = 0;
    std::uint8_t XonChar = 0x11;
    std::uint8_t XoffChar = 0x13;
    std::uint8_t TxIdle = 0;
    std::uint8_t OutputBuffered = 0;
    std::uint8_t TxIntEnabled = 0;
    std::uint8_t LocalInput = 0;
    std::uint8_t Is8250B = 0;
    std::uint8_t Parity = 0;
    std::uint8_t DataBits = 0;
    std::uint8_t StopBits = 0;
    std::uint8_t TxBlocked = 0;
    std::uint8_t HwTxExpect = 0;
    std::uint8_t HwTxMask = 0;
    std::uint8_t HwRxAssert = 0;
    std::uint8_t HwRxMask = 0;
    std::uint8_t RxBlocked = 0;
    CloseProc CloseHandler = nullptr;
    ErrorHandlerProc ErrorHandler = nullptr;
    void* UserData = nullptr;
    AbortCheckProc AbortCheck = nullptr;
    UartSaveArea SavedUart;
};

namespace option {
inline constexpr std::uint16_t kPartialReads = 0x0001;
inline constexpr std::uint16_t kKeepTerminator = 0x0002;
inline constexpr std::uint16_t kNoEffect = 0x0004;
inline constexpr std::uint16_t kIgnoreCase = 0x0008;
inline constexpr std::uint16_t kRestoreOnClose = 0x0010;
inline constexpr std::uint16_t kDropLinesOnClose = 0x0020;
inline constexpr std::uint16_t kRaiseLinesOnOpen = 0x0040;
inline constexpr std::uint16_t kLayerOwned = 0x1000;  // UART: IRQ on the second controller
inline constexpr std::uint16_t kFossilTransmitWait = 0x2000;
inline constexpr std::uint16_t kFossilRawFreeCount = 0x4000;
inline constexpr std::uint16_t kFossilFreeCountLow = 0x8000;
inline constexpr std::uint16_t kUartDefault = 0x0077;
inline constexpr std::uint16_t kFossilDefault = 0xA077;
}  // namespace option

// AsyncStatus codes.
namespace status {
inline constexpr std::uint16_t kOk = 0;
inline constexpr std::uint16_t kNoMemory = 8;
inline constexpr std::uint16_t kNoSlot = 2900;
inline constexpr std::uint16_t kOverrun = 2901;
inline constexpr std::uint16_t kParity = 2902;
inline constexpr std::uint16_t kFraming = 2903;
inline constexpr std::uint16_t kBufferOverflow = 2921;
inline constexpr std::uint16_t kNothingToRead = 2922;
inline constexpr std::uint16_t kTimeout = 2923;
inline constexpr std::uint16_t kTextIncomplete = 2924;
inline constexpr std::uint16_t kTextTooLong = 2925;
inline constexpr std::uint16_t kAborted = 2926;
inline constexpr std::uint16_t kUnknownCommand = 2931;
inline constexpr std::uint16_t kNoFossil = 2950;
inline constexpr std::uint16_t kFossilLineRefused = 8900;
inline constexpr std::uint16_t kOutOfRange = 8901;
inline constexpr std::uint16_t kBadBaud = 8903;
inline constexpr std::uint16_t kBadArgument = 8904;
inline constexpr std::uint16_t kNoDevice = 8905;
inline constexpr std::uint16_t kNoUart = 8906;
inline constexpr std::uint16_t kBadParity = 8907;
inline constexpr std::uint16_t kNoLocalInput = 8910;
inline constexpr std::uint16_t kNotSupported = 8911;
inline constexpr std::uint16_t kModemUnknown = 9940;
inline constexpr std::uint16_t kModemConnect = 9941;
inline constexpr std::uint16_t kModemRing = 9942;
inline constexpr std::uint16_t kModemNoCarrier = 9943;
inline constexpr std::uint16_t kModemNoDialtone = 9944;
inline constexpr std::uint16_t kModemBusy = 9945;
inline constexpr std::uint16_t kModemNoAnswer = 9947;
inline constexpr std::uint16_t kModemError = 9950;
inline constexpr std::uint16_t kPortErrorOffset = 10000;  // added on the port's error path
}  // namespace status

// The comm stack's last-error code.
extern std::uint16_t AsyncStatus;

// The table of device operations, slots 0..29 in this order.
struct DeviceOps {
    void (*OpenPortWithLine)(PortRecord*& port, std::uint8_t comIndex, std::int32_t baud,
                             std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                             std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
    void (*OpenPort)(PortRecord*& port, std::uint8_t comIndex, std::uint16_t inSize,
                     std::uint16_t outSize);
    void (*ClosePort)(PortRecord*& port);
    void (*SetLineFormat)(PortRecord* port, std::int32_t baud, std::uint8_t parity,
                          std::uint8_t dataBits, std::uint8_t stopBits);
    void (*GetLineFormat)(PortRecord* port, std::int32_t& baud, std::uint8_t& parity,
                          std::uint8_t& dataBits, std::uint8_t& stopBits, bool fromHardware);
    void (*SetModemControl)(PortRecord* port, bool dtr, bool rts);
    void (*GetModemControl)(PortRecord* port, bool& dtr, bool& rts);
    void (*ReadChar)(PortRecord* port, std::uint8_t& c);
    void (*PeekBufferedChar)(PortRecord* port, std::uint8_t& c, std::uint16_t position);
    void (*WriteChar)(PortRecord* port, std::uint8_t c);
    void (*KickTransmitter)(PortRecord* port);
    bool (*InputAvailable)(PortRecord* port);
    bool (*CanWrite)(PortRecord* port);
    void (*SendLineBreak)(PortRecord* port);
    void (*AttachInterrupt)(PortRecord* port, bool hookVector);
    void (*DetachInterrupt)(PortRecord* port, bool restoreVector);
    void (*SaveUartState)(PortRecord* port, UartSaveArea& area);
    void (*RestoreUartState)(PortRecord* port, const UartSaveArea& area);
    void (*RaisePortError)(PortRecord* port, std::uint16_t code);
    std::uint8_t (*ReadLineStatus)(PortRecord* port);
    std::uint8_t (*ReadModemStatus)(PortRecord* port);
    void (*SetHardwareFlow)(PortRecord* port, bool enable, std::uint16_t stopLevel,
                            std::uint16_t resumeLevel, std::uint16_t flowOptions);
    std::uint8_t (*QueryHardwareFlow)(PortRecord* port);
    void (*SetSoftwareFlow)(PortRecord* port, bool enable, std::uint16_t stopLevel,
                            std::uint16_t resumeLevel, std::uint16_t flowOptions);
    std::uint8_t (*QuerySoftwareFlow)(PortRecord* port);
    void (*SetFlowChars)(PortRecord* port, std::uint8_t xonChar, std::uint8_t xoffChar,
                         bool release);
    void (*QueryBufferCounts)(PortRecord* port, std::uint16_t& inFree, std::uint16_t& outFree,
                              std::uint16_t& inUsed, std::uint16_t& outUsed);
    void (*DiscardBuffers)(PortRecord* port, bool input, bool output);
    void (*SetPortResources)(std::uint8_t comIndex, std::uint16_t baseAddress, std::uint8_t irq,
                             std::uint8_t vector);
    void (*WriteCharHook)(PortRecord* port, std::uint8_t c);
};

extern DeviceOps Ops;

inline constexpr int kPortTableSlots = 36;
inline constexpr int kFirstFossilSlot = 9;
inline constexpr int kIrqSlots = 8;

// Slots 1..36; index 0 is unused.
extern std::array<PortRecord*, kPortTableSlots + 1> PortTable;

// COM resources, indexed by ComIndex 0..7.
extern std::array<std::uint16_t, 8> ComBase;
extern std::array<std::uint8_t, 8> ComIrq;
extern std::array<std::uint8_t, 8> ComVector;
// How COM3 and COM4 get their resources: 0 PS/2 style, 1 AT style, 2 by machine type,
// 3 set by the program.
extern std::uint8_t Com34Mode;
inline constexpr std::uint8_t kCom34Ps2 = 0;
inline constexpr std::uint8_t kCom34At = 1;
inline constexpr std::uint8_t kCom34ByMachine = 2;
inline constexpr std::uint8_t kCom34SetByProgram = 3;

// Line format encodings.
inline constexpr std::uint8_t kParityBits[5] = {0x00, 0x08, 0x18, 0x28, 0x38};
inline constexpr const char* kParityNames[5] = {"None", "Odd", "Even", "Mark", "Space"};

// The dispatch layer's start-up: default operations (8905), an empty port table, and its
// step in the exit chain that closes every port still open through its own close.
void InitialiseDispatch();
// The comm stack's units in their start-up order.
void InitialiseCommStack();

// The default error path: AsyncStatus := code, then the port's error handler if it has one.
void RaisePortError(PortRecord* port, std::uint16_t code);
// A port's hooks as a layer's open leaves them: an error handler that does nothing and an
// abort check that never aborts.
void DefaultErrorHandler(void* userData, std::uint16_t& code);
bool DefaultAbortCheck();

// Makes a heap allocation that cannot be met return none (code 8 for the stack) instead of
// ending the program; the first step of InitialiseCommStack.
void InstallHeapFailureHook();

// Utility routines.
bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high);
// Allocates from the program's heap; false (and none) when it cannot be met.
bool Allocate(void*& p, std::size_t n);
void Release(void*& p, std::size_t n);
// Upper-cases the letters a..z; other bytes stay.
void UpperCase(pc::Text& text);
// Four upper-case hexadecimal digits.
pc::Text HexWord(std::uint16_t value);

}  // namespace comm

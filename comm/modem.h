// The Hayes modem layer: builds AT commands from a table of command codes, sends them with the
// pacing modems need, reads the modem's answer in verbal or numeric form, classifies it
// through two more tables and reports the outcome in AsyncStatus. It also hangs up, by
// dropping DTR or by escaping to command state and sending the hang-up command.
//
// All output goes through Ops.WriteChar and all input through the port I/O layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "comm/port.h"
#include "pc/runtime/lenstring.h"

namespace comm {

// A table of bytes and the room it has; walks never look past Capacity.
struct ModemTable {
    const std::uint8_t* Data = nullptr;
    std::uint16_t Capacity = 0;
};

// Command flags, the second byte of a command table entry.
namespace modemflag {
inline constexpr std::uint16_t kPrefix = 0x01;       // put Prefix in front
inline constexpr std::uint16_t kCommandEnd = 0x02;   // append CommandEnd unless there is a CR
inline constexpr std::uint16_t kLongTimeout = 0x04;  // answer and dial wait LongTimeout
inline constexpr std::uint16_t kNoEffect = 0x08;
}  // namespace modemflag

// Command codes of the built-in table (there is no 18).
namespace modemcmd {
inline constexpr std::uint16_t kAnswer = 1;
inline constexpr std::uint16_t kRepeat = 2;
inline constexpr std::uint16_t kCarrier = 3;
inline constexpr std::uint16_t kDial = 4;
inline constexpr std::uint16_t kEcho = 5;
inline constexpr std::uint16_t kDuplex = 6;
inline constexpr std::uint16_t kHook = 7;
inline constexpr std::uint16_t kSpeaker = 8;
inline constexpr std::uint16_t kOnline = 9;
inline constexpr std::uint16_t kQuiet = 10;
inline constexpr std::uint16_t kRegister = 11;
inline constexpr std::uint16_t kRegisterToo = 12;
inline constexpr std::uint16_t kPulse = 13;
inline constexpr std::uint16_t kVerbal = 14;
inline constexpr std::uint16_t kResultSet = 15;
inline constexpr std::uint16_t kReset = 16;
inline constexpr std::uint16_t kTone = 17;
inline constexpr std::uint16_t kCarrierDetect = 19;
inline constexpr std::uint16_t kDtrHandling = 20;
inline constexpr std::uint16_t kEscape = 21;
}  // namespace modemcmd

// Results of a response, from the response and numeric-code tables.
namespace modemresult {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kConnect = 1;
inline constexpr std::uint8_t kRing = 2;
inline constexpr std::uint8_t kNoCarrier = 3;
inline constexpr std::uint8_t kError = 4;
inline constexpr std::uint8_t kNoDialtone = 6;
inline constexpr std::uint8_t kBusy = 7;
inline constexpr std::uint8_t kNoAnswer = 8;
inline constexpr std::uint8_t kVoice = 9;
inline constexpr std::uint8_t kUnknown = 99;
}  // namespace modemresult

inline constexpr std::uint16_t kCommandTableCapacity = 110;
inline constexpr std::uint16_t kResponseTableCapacity = 120;
inline constexpr std::uint16_t kNumericTableCapacity = 60;

// Hayes modem state for one port, on the heap from CreateModem to FreeModem.
struct ModemRecord {
    PortRecord* Port = nullptr;
    pc::Text Buffer;          // the command being built, the response being read
    std::uint8_t Verbal = 0;  // the last response was words (1) or a number (0)
    std::uint8_t WaitForResponse = 1;
    std::uint8_t LineEnd = 0x0D;       // ends a response line and a numeric response
    std::uint8_t LineFeed = 0x0A;      // ends a verbal response line
    std::uint8_t SpeedEnd = '/';       // ends the speed in a CONNECT text
    std::uint16_t ShortTimeout = 182;  // ticks: 10 s
    std::uint16_t LongTimeout = 1092;  // ticks: 60 s, for answer and dial
    std::uint16_t CommandDelay = 2;    // ticks before each command and per escape step
    pc::LenString<10> Prefix = "AT";
    std::uint8_t CommandEnd = 0x0D;
    std::uint16_t CommandFlags = 0;  // of the command being issued
    pc::Text LastText;               // the last verbal response, trimmed
    std::int16_t LastCode = -1;      // the last numeric response
    pc::LenString<10> ErrorCorrectionMark;
    std::uint8_t ErrorCorrected = 0;
    ModemTable Commands;
    ModemTable Responses;
    ModemTable NumericCodes;
    std::int32_t ConnectSpeed = 0;  // bit/s of the last CONNECT, 0 when it gave none
};

// The built-in tables, each right after its name ("hayes commands", "hayes responses",
// "hayes codes", a length byte and the letters) in the data, and padded with zeros to its
// capacity.
ModemTable BuiltInCommands();
ModemTable BuiltInResponses();
ModemTable BuiltInNumericCodes();

// The AsyncStatus code of a result: 0 OK, 9941 CONNECT, 9942 RING, 9943 NO CARRIER, 9950
// ERROR, 9944 NO DIALTONE, 9945 BUSY, 9947 NO ANSWER, 9940 anything else.
std::uint16_t ResultStatus(std::uint8_t result);
// The bit rate of a numeric-code table's speed word (bits 1-9; bit 0 marks error correction).
std::int32_t SpeedOfWord(std::uint16_t speedWord);

void CreateModem(ModemRecord*& modem, PortRecord* port);
void FreeModem(ModemRecord*& modem);

// The position of the command table entry with this code, or -1.
int FindCommand(const ModemRecord* modem, std::uint16_t code);
// Builds a command from the table (prefix, text, Param in decimal unless below 0) and issues
// it; 12931 when the table has no such code.
void SendCommand(ModemRecord* modem, std::uint16_t code, std::int16_t param);
// Purges input, sends the text and reads the response when WaitForResponse is on.
void IssueCommand(ModemRecord* modem, const pc::Text& text);
// CommandDelay's pause, CommandEnd when the flags ask for it, each byte 10 ms apart.
void SendCommandText(ModemRecord* modem, pc::Text text);

void ReadResponseLine(ModemRecord* modem, pc::Text& text, std::int16_t& code, std::uint16_t ticks);
void ReadResponse(ModemRecord* modem, std::uint16_t ticks);
// The result of the longest response table entry contained in the text (in upper case), or
// 99 when none is.
std::uint8_t MatchResponse(const ModemRecord* modem, std::string_view text);
// The number after "CONNECT", up to LineEnd or SpeedEnd; 0 when there is none.
std::int32_t ParseConnectSpeed(const ModemRecord* modem, std::string_view text);

// "+++" with a guard time before and after it, and the modem's answer.
void EscapeToCommand(ModemRecord* modem);
// DropDtr: DTR low for 8 ticks, then high again. Otherwise: escape and "ATH" with Param.
void HangUp(ModemRecord* modem, std::int16_t param, bool dropDtr);

}  // namespace comm

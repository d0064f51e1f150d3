/*
 * Turns command codes into text for the modem and turns its answers back into a result and a
 * status. On the way out, SendCommand finds a table entry, leaves its flags in the record and
 * passes the text through IssueCommand to SendCommandText. On the way back, ReadResponseLine tells
 * words from digits and ReadResponse classifies what it got through the matching table. The
 * record's Buffer serves both directions, so a response overwrites the command that was sent.
 * Steps report to each other through the global AsyncStatus, which has to be tested before the
 * next call changes it.
 */
#include "comm/modem.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "comm/port_io.h"
#include "comm/timers.h"

namespace comm {
namespace {

// ---- the built-in tables ----

struct CommandEntry {
    std::uint8_t code;
    std::uint8_t flags;
    std::string_view text;
};
// Gives 0x03: the entry's text goes between Prefix and CommandEnd.
constexpr std::uint8_t kPrefixEnd = modemflag::kPrefix | modemflag::kCommandEnd;
// Codes need not be unique in their text: two of them send "S". "A/" and "+++" carry no flags and
// so go out bare, without "AT" in front or a line end behind.
constexpr CommandEntry kCommandEntries[] = {
    {modemcmd::kAnswer, kPrefixEnd | modemflag::kLongTimeout, "A"},
    {modemcmd::kRepeat, 0x00, "A/"},
    {modemcmd::kCarrier, kPrefixEnd, "C"},
    {modemcmd::kDial, kPrefixEnd | modemflag::kLongTimeout | modemflag::kNoEffect, "D"},
    {modemcmd::kEcho, kPrefixEnd, "E"},
    {modemcmd::kDuplex, kPrefixEnd, "F"},
    {modemcmd::kHook, kPrefixEnd, "H"},
    {modemcmd::kSpeaker, kPrefixEnd, "M"},
    {modemcmd::kOnline, kPrefixEnd, "O"},
    {modemcmd::kQuiet, kPrefixEnd, "Q"},
    {modemcmd::kRegister, kPrefixEnd, "S"},
    {modemcmd::kRegisterToo, kPrefixEnd, "S"},
    {modemcmd::kPulse, kPrefixEnd, "P"},
    {modemcmd::kVerbal, kPrefixEnd, "V"},
    {modemcmd::kResultSet, kPrefixEnd, "X"},
    {modemcmd::kReset, kPrefixEnd, "Z"},
    {modemcmd::kTone, kPrefixEnd, "T"},
    {modemcmd::kCarrierDetect, kPrefixEnd, "&C"},
    {modemcmd::kDtrHandling, kPrefixEnd, "&D"},
    {modemcmd::kEscape, 0x00, "+++"},
};

struct ResponseEntry {
    std::string_view text;
    std::uint8_t result;
};
// Entries are searched for inside the response, so a shortened text covers several wordings: "NO
// DIAL" is found in both "NO DIALTONE" and "NO DIAL TONE". The texts must be in upper case,
// because the response is converted to upper case before the search.
constexpr ResponseEntry kResponseEntries[] = {
    {"CONNECT", modemresult::kConnect},    {"NO CARRIER", modemresult::kNoCarrier},
    {"ERROR", modemresult::kError},        {"NO DIAL", modemresult::kNoDialtone},
    {"NO TONE", modemresult::kNoDialtone}, {"BUSY", modemresult::kBusy},
    {"NO ANSWER", modemresult::kNoAnswer}, {"VOICE", modemresult::kVoice},
    {"RING", modemresult::kRing},          {"OK", modemresult::kOk},
};

struct NumericEntry {
    std::uint8_t numeric;
    // Bits 1 to 9 select the speed and bit 0 marks error correction. The word 0x0008 means 1200
    // bit/s, while 0x0002 has no speed assigned and gives 0.
    std::uint16_t speedWord;
    std::uint8_t result;
};
// The entry for 0 has to stay first. Further on, a numeric byte of 0 is taken as the zero padding
// and ends the lookup.
constexpr NumericEntry kNumericEntries[] = {
    {0, 0x0000, modemresult::kOk},         {1, 0x0002, modemresult::kConnect},
    {2, 0x0000, modemresult::kRing},       {3, 0x0000, modemresult::kNoCarrier},
    {4, 0x0000, modemresult::kError},      {5, 0x0008, modemresult::kConnect},
    {6, 0x0000, modemresult::kNoDialtone}, {7, 0x0000, modemresult::kBusy},
    {8, 0x0000, modemresult::kNoAnswer},   {9, 0x0000, modemresult::kUnknown},
    {10, 0x0010, modemresult::kConnect},   {255, 0x0000, modemresult::kOk},
};

constexpr std::string_view kCommandsName = "hayes commands";
constexpr std::string_view kResponsesName = "hayes responses";
constexpr std::string_view kNumericName = "hayes codes";

// A table's bytes after its name (a length byte and the letters); the rest stays zero.
template <std::size_t NameLength, std::size_t Capacity>
struct NamedTable {
    std::array<std::uint8_t, 1 + NameLength + Capacity> bytes{};
    // Index of the first entry, just past the name. For "hayes codes" the length byte and 11
    // letters put it at 12.
    std::size_t start = 0;
    // Index of the next byte to write. The tables are built as constant expressions, so a write
    // past the array stops the compilation.
    std::size_t at = 0;

    constexpr explicit NamedTable(std::string_view name) {
        bytes[at++] = static_cast<std::uint8_t>(name.size());
        for (char c : name) bytes[at++] = static_cast<std::uint8_t>(c);
        start = at;
    }
    constexpr void Put(std::uint8_t b) { bytes[at++] = b; }
    // Writes the letters alone; the length byte is up to the caller, as its value differs between
    // the table kinds.
    constexpr void Put(std::string_view text) {
        for (char c : text) Put(static_cast<std::uint8_t>(c));
    }
    // At least one zero stays after the entries: the end of the table.
    constexpr bool Fits() const { return at < start + Capacity; }
};

// Entry: n, flags, text (n - 2 bytes), code.
constexpr auto kCommandTable = [] {
    NamedTable<kCommandsName.size(), kCommandTableCapacity> t(kCommandsName);
    for (const CommandEntry& e : kCommandEntries) {
        // The length counts the bytes after itself: flags, text and code. "H" is stored as 3, 3,
        // 'H', 7, which puts the code at offset 3 and the next entry at offset 4.
        t.Put(static_cast<std::uint8_t>(e.text.size() + 2));
        t.Put(e.flags);
        t.Put(e.text);
        t.Put(e.code);
    }
    return t;
}();
static_assert(kCommandTable.Fits());

// Entry: n, text (n - 1 bytes), result.
constexpr auto kResponseTable = [] {
    NamedTable<kResponsesName.size(), kResponseTableCapacity> t(kResponsesName);
    for (const ResponseEntry& e : kResponseEntries) {
        // With no flags byte the count is one less than for a command of the same length: "OK" is
        // stored as 3, 'O', 'K', 0.
        t.Put(static_cast<std::uint8_t>(e.text.size() + 1));
        t.Put(e.text);
        t.Put(e.result);
    }
    return t;
}();
static_assert(kResponseTable.Fits());

// Entry: numeric, speed word high byte first, result.
constexpr auto kNumericTable = [] {
    NamedTable<kNumericName.size(), kNumericTableCapacity> t(kNumericName);
    for (const NumericEntry& e : kNumericEntries) {
        t.Put(e.numeric);
        // The byte order must match LookUpNumeric, which joins the two bytes again. Numeric code
        // 10 is stored as 10, 0x00, 0x10, 1.
        t.Put(static_cast<std::uint8_t>(e.speedWord >> 8));
        t.Put(static_cast<std::uint8_t>(e.speedWord & 0xFF));
        t.Put(e.result);
    }
    return t;
}();
static_assert(kNumericTable.Fits());

// The result points into `t`, so `t` must outlive it; the callers pass constants that last as long
// as the program. The pointer skips the name, and Capacity leaves it out too.
template <std::size_t NameLength, std::size_t Capacity>
ModemTable TableOf(const NamedTable<NameLength, Capacity>& t) {
    return {t.bytes.data() + t.start, static_cast<std::uint16_t>(Capacity)};
}

// ---- helpers ----

constexpr std::uint16_t kUnrecognised = status::kPortErrorOffset + status::kModemUnknown;
// Cannot be mistaken for a numeric response, as ParseDecimal accepts digits only and so yields no
// negative value.
constexpr std::int16_t kNoCode = -1;
constexpr std::size_t kMatchedLength = 30;  // a verbal response is matched on this much
constexpr std::uint16_t kByteGapMs = 10;    // between the bytes of a command
constexpr std::int32_t kGuardTicks = 27;    // about 1.5 s, the escape's guard time
constexpr std::int32_t kDtrDropTicks = 8;   // about 0.44 s with DTR low

void Raise(ModemRecord* modem, std::uint16_t code) {
    Ops.RaisePortError(modem->Port, code);
}

// Bytes up to 32 (controls and space) removed from both ends.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && static_cast<std::uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<std::uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

pc::Text Upper(std::string_view s) {
    pc::Text u(s);
    UpperCase(u);
    return u;
}

// A decimal number of digits only, no larger than `most`.
bool ParseDecimal(std::string_view s, std::int64_t most, std::int64_t& value) {
    value = 0;
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps the value from overflowing, however long the text is.
        // With a limit of 32767, "32767" passes and "32768" fails on its last digit.
        if (value > most) return false;
    }
    return true;
}

TerminatorSet Only(std::uint8_t c) {
    TerminatorSet set;
    Include(set, c);
    return set;
}

// The numeric-code table's entry for a response: its result and speed word.
bool LookUpNumeric(const ModemTable& table, std::uint8_t numeric, std::uint8_t& result,
                   std::uint16_t& speedWord) {
    // Entries have a fixed width and no length byte. The bytes 5, 0, 8, 1 match a response of 5
    // and give the speed word 0x0008 with the result CONNECT.
    constexpr std::size_t kEntry = 4;
    for (std::size_t pos = 0; pos + kEntry <= table.Capacity; pos += kEntry) {
        const std::uint8_t* e = table.Data + pos;
        if (pos > 0 && e[0] == 0) break;  // the first entry is always compared
        if (e[0] == numeric) {
            speedWord = static_cast<std::uint16_t>(e[1] << 8 | e[2]);
            result = e[3];
            return true;
        }
    }
    return false;
}

}  // namespace

ModemTable BuiltInCommands() {
    return TableOf(kCommandTable);
}
ModemTable BuiltInResponses() {
    return TableOf(kResponseTable);
}
ModemTable BuiltInNumericCodes() {
    return TableOf(kNumericTable);
}

// VOICE has no case of its own and shares the default with unmatched responses, so ReadResponse
// raises an error for it as well.
std::uint16_t ResultStatus(std::uint8_t result) {
    switch (result) {
        case modemresult::kOk:
            return status::kOk;
        case modemresult::kConnect:
            return status::kModemConnect;
        case modemresult::kRing:
            return status::kModemRing;
        case modemresult::kNoCarrier:
            return status::kModemNoCarrier;
        case modemresult::kError:
            return status::kModemError;
        case modemresult::kNoDialtone:
            return status::kModemNoDialtone;
        case modemresult::kBusy:
            return status::kModemBusy;
        case modemresult::kNoAnswer:
            return status::kModemNoAnswer;
        default:
            return status::kModemUnknown;
    }
}

std::int32_t SpeedOfWord(std::uint16_t speedWord) {
    // The mask drops bit 0, so an error-corrected connection finds the same speed: 0x0011 and
    // 0x0010 both give 2400. Words with no speed bit or with several end in the default, 0.
    switch (speedWord & 0x03FE) {
        case 4:
            return 600;
        case 8:
            return 1200;
        case 16:
            return 2400;
        case 32:
            return 4800;
        case 64:
            return 7200;
        case 128:
            return 9600;
        case 256:
            return 12000;
        case 512:
            return 14400;
        default:
            return 0;
    }
}

void CreateModem(ModemRecord*& modem, PortRecord* port) {
    AsyncStatus = status::kOk;
    // Cleared before the allocation, so the caller holds null when memory runs out.
    modem = nullptr;
    void* storage = nullptr;
    if (!Allocate(storage, sizeof(ModemRecord))) {
        Ops.RaisePortError(port, status::kNoMemory);
        return;
    }
    // Construction in place gives the fields their default values. The record only refers to the
    // port, and FreeModem leaves the port open.
    modem = new (storage) ModemRecord;
    modem->Port = port;
    modem->Commands = BuiltInCommands();
    modem->Responses = BuiltInResponses();
    modem->NumericCodes = BuiltInNumericCodes();
}

void FreeModem(ModemRecord*& modem) {
    if (modem == nullptr) return;
    // The record was built in place, so its destructor is run by hand, before the storage goes
    // back with the same size it was allocated with.
    modem->~ModemRecord();
    void* storage = modem;
    Release(storage, sizeof(ModemRecord));
    // Makes a second call with the same variable harmless.
    modem = nullptr;
}

// Walks from length byte to length byte until a zero length or the end of the room. The result is
// a byte offset, not an entry number: in the built-in table "A" is at 0, "A/" at 4 and "C" at 9.
// When a code occurs twice, the first entry wins.
int FindCommand(const ModemRecord* modem, std::uint16_t code) {
    const ModemTable& t = modem->Commands;
    for (std::size_t pos = 0; pos < t.Capacity && t.Data[pos] != 0; pos += t.Data[pos] + 1u) {
        const std::size_t n = t.Data[pos];
        if (pos + n >= t.Capacity) break;  // an entry running past the table ends it
        if (t.Data[pos + n] == code) return static_cast<int>(pos);
    }
    return -1;
}

namespace {

// The flags and the text of the entry at `pos`.
void EntryAt(const ModemRecord* modem, int pos, std::uint16_t& flags, pc::Text& text) {
    const std::uint8_t* e = modem->Commands.Data + pos;
    const std::size_t n = e[0];
    // An entry shorter than 2 has no room for flags and a code. It yields no flags and an empty
    // text, and the test also keeps `n - 2` below from wrapping around.
    flags = n >= 2 ? e[1] : 0;
    text.Assign(std::string_view(reinterpret_cast<const char*>(e + 2), n >= 2 ? n - 2 : 0));
}

}  // namespace

// With the default prefix, kHook and a parameter of 0 send "ATH0" and a carriage return; a
// parameter of -1 leaves the digit out. An unknown code raises the error and sends nothing.
void SendCommand(ModemRecord* modem, std::uint16_t code, std::int16_t param) {
    const int pos = FindCommand(modem, code);
    if (pos < 0) {
        Raise(modem, status::kPortErrorOffset + status::kUnknownCommand);
        return;
    }
    pc::Text text;
    // The flags go straight into the record, where SendCommandText reads them for the line end and
    // IssueCommand for the timeout.
    EntryAt(modem, pos, modem->CommandFlags, text);
    modem->Buffer = text;
    if (modem->CommandFlags & modemflag::kPrefix) modem->Buffer = modem->Prefix + text.view();
    if (param >= 0) modem->Buffer.Append(std::to_string(param));
    IssueCommand(modem, modem->Buffer);
}

// `text` may be the record's own Buffer. That works because SendCommandText takes a copy and
// `text` is not used again once ReadResponse starts overwriting Buffer.
void IssueCommand(ModemRecord* modem, const pc::Text& text) {
    // Must come before the send: leftover input, such as an earlier RING, would otherwise be read
    // as the answer to this command.
    PurgeInput(modem->Port);
    SendCommandText(modem, text);
    if (AsyncStatus != status::kOk) return;  // the flags stay
    if (modem->WaitForResponse)
        ReadResponse(modem, modem->CommandFlags & modemflag::kLongTimeout ? modem->LongTimeout
                                                                          : modem->ShortTimeout);
    // Flags apply to one command. A later direct call to IssueCommand finds 0 here, so its text
    // gets no line end unless the caller sets the flags or includes one.
    modem->CommandFlags = 0;
}

void SendCommandText(ModemRecord* modem, pc::Text text) {
    // A delay of 0 skips the pause, and with it the abort check made while waiting.
    if (modem->CommandDelay != 0) {
        TickTimer timer;
        StartTimerTicks(timer, modem->CommandDelay);
        while (!WaitAborted(modem->Port, timer)) IdleUntilExpiry(timer);
        // An ordinary end leaves 2923 until the first write clears it.
        if (AsyncStatus == status::kAborted) {
            Raise(modem, status::kPortErrorOffset + status::kAborted);
            return;
        }
    }
    // A carriage return anywhere in the text suppresses the added line end, and a text already at
    // full capacity goes out without one.
    if ((modem->CommandFlags & modemflag::kCommandEnd) && !text.Contains('\r') &&
        text.size() < pc::Text::kCapacity)
        text.Append(static_cast<char>(modem->CommandEnd));
    for (std::size_t i = 0; i < text.size(); ++i) {
        DelayMilliseconds(kByteGapMs);
        Ops.WriteChar(modem->Port, text.Byte(i));
        // Stops at the first failed write; the bytes before it have already gone out.
        if (AsyncStatus != status::kOk) return;
    }
}

// Looks at the next byte to pick the form of the answer: echo, words or digits. For "ATH0", CR, CR
// LF, "OK", CR LF it drops the echo, reads through the first line feed and then returns "OK". Only
// one of `text` and `code` is filled in. `ticks` limits each wait on its own, so the whole call
// can take longer.
void ReadResponseLine(ModemRecord* modem, pc::Text& text, std::int16_t& code, std::uint16_t ticks) {
    text.Clear();
    code = kNoCode;
    PortRecord* port = modem->Port;
    // Output is drained first, so that the waits below are for the answer and not for the command
    // still going out.
    DrainOutput(port, ticks);
    if (AsyncStatus != status::kOk) return;
    for (;;) {
        std::uint8_t c = 0;
        // Peeked rather than read, because each branch below reads its line from this byte on.
        PeekCharTimed(port, c, 1, ticks);
        if (AsyncStatus != status::kOk) return;
        // The empty-prefix test comes first because the comparison needs a first byte. Only that
        // byte is compared, so with "AT" a line starting with 'A' counts as echo.
        if (!modem->Prefix.empty() && c == modem->Prefix.Byte(0)) {
            // The modem echoing the command: take the line and drop it.
            ReadTextTimed(port, modem->Buffer, 0, Only(modem->LineEnd), ticks);
            if (AsyncStatus != status::kOk) return;
            continue;
        }
        if (c == modem->LineEnd) {
            // A verbal response: CR LF, then the line.
            modem->Verbal = 1;
            const TerminatorSet lineFeed = Only(modem->LineFeed);
            ReadTextTimed(port, modem->Buffer, 0, lineFeed, ticks);
            if (AsyncStatus != status::kOk) return;
            ReadTextTimed(port, modem->Buffer, 0, lineFeed, ticks);
            if (AsyncStatus != status::kOk) return;
            // An empty line: the line end alone, whether or not the port keeps the LF.
            const std::string_view line = modem->Buffer.view();
            const char lineEnd = static_cast<char>(modem->LineEnd);
            const char lf = static_cast<char>(modem->LineFeed);
            // One blank line is skipped: for CR LF, CR LF, "RING", CR LF the second read returns
            // the blank line and this third one returns "RING".
            if (line == std::string_view(&lineEnd, 1) ||
                (line.size() == 2 && line[0] == lineEnd && line[1] == lf)) {
                ReadTextTimed(port, modem->Buffer, 0, lineFeed, ticks);
                if (AsyncStatus != status::kOk) return;
            }
            text.Assign(Trimmed(modem->Buffer.view()));
            return;
        }
        if (c >= '0' && c <= '9') {
            modem->Verbal = 0;
            ReadTextTimed(port, modem->Buffer, 0, Only(modem->LineEnd), ticks);
            if (AsyncStatus != status::kOk) return;
            modem->Buffer.Assign(Trimmed(modem->Buffer.view()));
            std::int64_t value = 0;
            // The limit is what `code` can hold. A line that starts with a digit but has other
            // characters in it fails here as well.
            if (!ParseDecimal(modem->Buffer.view(), INT16_MAX, value)) {
                Raise(modem, kUnrecognised);
                return;
            }
            code = static_cast<std::int16_t>(value);
            return;
        }
        Raise(modem, kUnrecognised);
        // Drops the rest of the line, so that the next read does not start in the middle of it.
        PurgeInput(port);
        return;
    }
}

void ReadResponse(ModemRecord* modem, std::uint16_t ticks) {
    modem->LastText.Clear();
    // Both last-response fields are cleared before reading, so a failed read leaves no older
    // answer in them. ConnectSpeed and ErrorCorrected change only on a CONNECT.
    modem->LastCode = kNoCode;
    pc::Text text;
    std::int16_t code = kNoCode;
    ReadResponseLine(modem, text, code, ticks);
    if (AsyncStatus != status::kOk) return;

    std::uint8_t result = modemresult::kUnknown;
    if (modem->Verbal) {
        // The cut applies to everything below: the speed, the error correction mark and LastText
        // all come from the first 30 characters.
        text.Truncate(kMatchedLength);
        result = MatchResponse(modem, text.view());
        if (result == modemresult::kConnect) {
            modem->ConnectSpeed = ParseConnectSpeed(modem, text.view());
            // An empty mark would be found in any text, so it is ruled out first. The search is
            // case-sensitive, unlike the one in MatchResponse.
            modem->ErrorCorrected =
                !modem->ErrorCorrectionMark.empty() &&
                text.view().find(modem->ErrorCorrectionMark.view()) != std::string_view::npos;
        }
        modem->LastText.Assign(Trimmed(text.view()));
    } else {
        modem->LastCode = code;
        std::uint16_t speedWord = 0;
        if (!LookUpNumeric(modem->NumericCodes, static_cast<std::uint8_t>(code & 0xFF), result,
                           speedWord)) {
            result = modemresult::kUnknown;
            speedWord = 0;
        }
        if (result == modemresult::kConnect) {
            modem->ConnectSpeed = SpeedOfWord(speedWord);
            modem->ErrorCorrected = speedWord & 0x0001;
        }
    }

    // Failures go through the port's error path with the offset added. OK, CONNECT and RING are
    // stored directly, so after a CONNECT AsyncStatus is 9941, and a caller that accepts only kOk
    // would take success for failure.
    const std::uint16_t outcome = ResultStatus(result);
    switch (outcome) {
        case status::kModemUnknown:
            Raise(modem, kUnrecognised);
            // Set after Raise, so that the caller finds the plain code 9940 whatever the error
            // path left there.
            AsyncStatus = status::kModemUnknown;
            break;
        case status::kModemNoCarrier:
        case status::kModemNoDialtone:
        case status::kModemBusy:
        case status::kModemNoAnswer:
        case status::kModemError:
            Raise(modem, static_cast<std::uint16_t>(outcome + status::kPortErrorOffset));
            break;
        default:
            AsyncStatus = outcome;  // OK, CONNECT and RING
            break;
    }
}

std::uint8_t MatchResponse(const ModemRecord* modem, std::string_view text) {
    const pc::Text upper = Upper(text);
    const std::string_view u = upper.view();
    const ModemTable& t = modem->Responses;
    std::uint8_t best = modemresult::kUnknown;
    std::size_t bestLength = 0;
    for (std::size_t pos = 0; pos < t.Capacity && t.Data[pos] != 0; pos += t.Data[pos] + 1u) {
        const std::size_t n = t.Data[pos];
        if (pos + n >= t.Capacity) break;
        const std::string_view entry(reinterpret_cast<const char*>(t.Data + pos + 1), n - 1);
        if (u.find(entry) == std::string_view::npos) continue;
        // Strictly longer, so the earlier of two equally long entries is kept.
        if (entry.size() > bestLength) {
            best = t.Data[pos + n];
            bestLength = entry.size();
        }
        // An entry as long as the whole text is a full match, and no later one can be longer.
        if (entry.size() == u.size()) break;
    }
    return best;
}

// For "CONNECT 2400/ARQ" the part after the word is cut at '/' and trimmed to "2400". A plain
// "CONNECT" leaves nothing to parse and gives 0, and so does "CONNECT 2400 ARQ", where the letters
// fail the digit test.
std::int32_t ParseConnectSpeed(const ModemRecord* modem, std::string_view text) {
    constexpr std::string_view kConnect = "CONNECT";
    const pc::Text upper = Upper(text);
    std::string_view u = upper.view();
    const std::size_t at = u.find(kConnect);
    if (at == std::string_view::npos) return 0;
    u.remove_prefix(at + kConnect.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(u[i]);
        if (c == modem->LineEnd || c == modem->SpeedEnd) {
            u = u.substr(0, i);
            break;
        }
    }
    std::int64_t value = 0;
    return ParseDecimal(Trimmed(u), INT32_MAX, value) ? static_cast<std::int32_t>(value) : 0;
}

void EscapeToCommand(ModemRecord* modem) {
    const std::uint8_t waitForResponse = modem->WaitForResponse;
    // Keeps IssueCommand from reading an answer at once, since the guard time has to pass first.
    // The caller's setting is put back on both ways out.
    modem->WaitForResponse = 0;
    const int pos = FindCommand(modem, modemcmd::kEscape);
    if (pos < 0) {
        Raise(modem, status::kPortErrorOffset + status::kUnknownCommand);
        modem->WaitForResponse = waitForResponse;
        return;
    }
    // Sent as the table gives it: its flags ask for no prefix and no line end.
    EntryAt(modem, pos, modem->CommandFlags, modem->Buffer);
    // Hayes modems take the escape sequence as a command only when the line is quiet before and
    // after it, so neither wait may be dropped.
    WaitTicks(kGuardTicks);
    IssueCommand(modem, modem->Buffer);
    if (AsyncStatus == status::kOk) {
        WaitTicks(kGuardTicks);
        // Buffer still holds the escape text, as only a copy was sent and no response has been
        // read. CommandDelay serves as the time limit here and for the response that follows.
        WaitForText(modem->Port, modem->Buffer, modem->CommandDelay);
        if (AsyncStatus == status::kOk) ReadResponse(modem, modem->CommandDelay);
    }
    modem->WaitForResponse = waitForResponse;
}

void HangUp(ModemRecord* modem, std::int16_t param, bool dropDtr) {
    AsyncStatus = status::kOk;
    if (dropDtr) {
        SetDtr(modem->Port, false);
        WaitTicks(kDtrDropTicks);
        SetDtr(modem->Port, true);
    } else {
        EscapeToCommand(modem);
        SendCommand(modem, modemcmd::kHook, param);
    }
    // Cleared on either path, whatever AsyncStatus says by then.
    modem->ConnectSpeed = 0;
}

}  // namespace comm

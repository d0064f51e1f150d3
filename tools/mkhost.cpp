// mkhost: the sysop's maker and reader of the BBS host's binary files (the drop file, the
// node's configuration, the conference file, the board's statistics and NODE.CFG). `build`
// turns a readable text form into the file; `print` shows a file in the same form, byte for
// byte: bytes that no field here knows are shown as hex runs, so a file read and written back
// keeps everything the host put in it. `check` runs the door's own start-up on the machine,
// without its port, and says what the door would do with the host files and settings here.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/host_files.h"
#include "kit/lifecycle/host_records.h"
#include "kit/lifecycle/port_policy.h"
#include "kit/lifecycle/startup.h"
#include "kit/lifecycle/startup_notes.h"
#include "kit/output/screen_file.h"
#include "pc/dos/dos.h"
#include "pc/machine/machine.h"
#include "pc/runtime/hex.h"
#include "pc/runtime/lenstring.h"
#include "pc/runtime/record.h"
#include "tools/text.h"

namespace {

constexpr int kExitOk = 0;
// Also the result of a failed write, and of a check that found problems.
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

// Errors past this number are counted, not listed.
constexpr std::size_t kMaxErrorsShown = 20;
constexpr std::size_t kRawBytesPerLine = 16;
// Zero bytes between two unknown non-zero bytes that still go on one hex line: shorter than
// starting a new "@offset =" line.
constexpr std::size_t kRawZeroGap = 3;

// A flag is one byte like kU8, but has its own type because it takes 0 or 1 alone and can be
// written as yes or no.
enum class FieldType : std::uint8_t { kU8, kFlag, kU16, kI16, kI32, kString };

// One named field of a record. Build and print both work from these entries, so a field described
// here is written, read and listed in the help without further code.
struct FieldEntry {
    std::string name;
    FieldType type = FieldType::kU8;
    std::size_t offset = 0;
    std::size_t capacity = 0;    // characters, string fields only
    bool omitWhenEmpty = false;  // an entry of a table: printed only when it holds something
};

// A kind of host file. The name is what the text form and the command line use. The record size
// must not be zero, since Print divides by it.
struct KindSpec {
    std::string_view name;
    std::string_view fileName;
    std::string_view about;
    std::size_t recordSize = 0;
    std::vector<FieldEntry> fields;
};

// Both ends belong to the range. 64 bits hold the limits of u16 and i32 alike, so a parsed number
// can be compared before it is narrowed.
struct Range {
    std::int64_t low = 0;
    std::int64_t high = 0;
};

// A string takes one byte more than its capacity, for the length byte in front: a capacity of 25
// is 26 bytes. This is the whole space of the field; setting or printing a string deals with just
// the part its text uses.
std::size_t WidthOf(const FieldEntry& f) {
    switch (f.type) {
        case FieldType::kU8:
        case FieldType::kFlag:
            return 1;
        case FieldType::kU16:
        case FieldType::kI16:
            return 2;
        case FieldType::kI32:
            return 4;
        case FieldType::kString:
            return f.capacity + 1;
    }
    return 1;
}

// Strings have no range and get {0, 0}. SetField deals with them before it asks for one.
Range RangeOf(FieldType t) {
    switch (t) {
        case FieldType::kU8:
            return {0, 255};
        case FieldType::kFlag:
            return {0, 1};
        case FieldType::kU16:
            return {0, 65535};
        case FieldType::kI16:
            return {-32768, 32767};
        case FieldType::kI32:
            return {-2147483648LL, 2147483647LL};
        case FieldType::kString:
            break;
    }
    return {};
}

// These words appear in the help and in the messages about numbers out of range, so they should
// match the value types the grammar text explains.
std::string_view TypeName(FieldType t) {
    switch (t) {
        case FieldType::kU8:
            return "u8";
        case FieldType::kFlag:
            return "flag";
        case FieldType::kU16:
            return "u16";
        case FieldType::kI16:
            return "i16";
        case FieldType::kI32:
            return "i32";
        case FieldType::kString:
            return "string";
    }
    return "?";
}

// The overloads take the type from the layout's own field object. The tables below name a field
// once and can't give it a type or an offset other than the layout's.
FieldEntry Field(std::string name, pc::U8Field f) {
    return {std::move(name), FieldType::kU8, f.offset, 0, false};
}
FieldEntry Field(std::string name, pc::FlagField f) {
    return {std::move(name), FieldType::kFlag, f.offset, 0, false};
}
FieldEntry Field(std::string name, pc::U16Field f) {
    return {std::move(name), FieldType::kU16, f.offset, 0, false};
}
FieldEntry Field(std::string name, pc::I16Field f) {
    return {std::move(name), FieldType::kI16, f.offset, 0, false};
}
FieldEntry Field(std::string name, pc::I32Field f) {
    return {std::move(name), FieldType::kI32, f.offset, 0, false};
}
FieldEntry Field(std::string name, pc::LenStringField f) {
    return {std::move(name), FieldType::kString, f.offset, f.capacity, false};
}

// This is the order in which print shows the fields. A text form may give them in any order, as
// they are looked up by name.
std::vector<FieldEntry> DropFields() {
    namespace d = kit::drop;
    return {
        Field("UserName", d::UserName),
        Field("Location", d::Location),
        Field("PhoneNumber", d::PhoneNumber),
        Field("LastCallTime", d::LastCallTime),
        Field("LastCallDate", d::LastCallDate),
        Field("FirstCallDate", d::FirstCallDate),
        Field("BirthDate", d::BirthDate),
        Field("MessagesPosted", d::MessagesPosted),
        Field("MessagesReceived", d::MessagesReceived),
        Field("SecurityLevel", d::SecurityLevel),
        Field("LastConference", d::LastConference),
        Field("TotalCalls", d::TotalCalls),
        Field("Uploads", d::Uploads),
        Field("Downloads", d::Downloads),
        Field("Ratio", d::Ratio),
        Field("RatioType", d::RatioType),
        Field("ScreenLines", d::ScreenLines),
        Field("ComputerType", d::ComputerType),
        Field("TimeToday", d::TimeToday),
        Field("DownloadBytesToday", d::DownloadBytesToday),
        Field("UploadBytes", d::UploadBytes),
        Field("DownloadBytes", d::DownloadBytes),
        Field("KillUser", d::KillUser),
        Field("VipUser", d::VipUser),
        Field("Comment", d::Comment),
        Field("UploadBytesWeek", d::UploadBytesWeek),
        Field("DownloadBytesWeek", d::DownloadBytesWeek),
        Field("TopUploadCps", d::TopUploadCps),
        Field("TopDownloadCps", d::TopDownloadCps),
        Field("ByteCredit", d::ByteCredit),
        Field("FileCredit", d::FileCredit),
        Field("UploadBytesMonth", d::UploadBytesMonth),
        Field("DownloadBytesMonth", d::DownloadBytesMonth),
        Field("ChatWanted", d::ChatWanted),
        Field("ComPort", d::ComPort),
        Field("BaudRate", d::BaudRate),
        Field("LockRate", d::LockRate),
        Field("CurrentConference", d::CurrentConference),
        Field("NodeNumber", d::NodeNumber),
        Field("TimeLeft", d::TimeLeft),
        Field("AnsiGraphics", d::AnsiGraphics),
        Field("LocalLogon", d::LocalLogon),
        Field("CommType", d::CommType),
    };
}

// The table entries must stay next to one another in this list, because the help folds a run of
// them into one line.
std::vector<FieldEntry> ConfigFields() {
    namespace c = kit::config;
    std::vector<FieldEntry> fields = {
        Field("BoardName", c::BoardName),
        Field("SysopName", c::SysopName),
    };
    // The computer type names are a table of 16-byte entries; those that end before the
    // screen files' directory are offered.
    for (std::size_t k = 0;; ++k) {
        // No count is stated: the loop stops at the first entry that would reach into the next
        // known field. An entry that ends exactly where that field starts is still taken.
        const pc::LenStringField entry = c::ComputerTypeName(k);
        if (entry.offset + entry.Width() > c::ScreenFilesDir.offset) break;
        FieldEntry field = Field("ComputerTypeName" + std::to_string(k), entry);
        // Print leaves an empty entry out, and the help takes this mark as the sign of a table.
        field.omitWhenEmpty = true;
        fields.push_back(std::move(field));
    }
    fields.push_back(Field("ScreenFilesDir", c::ScreenFilesDir));
    // The palette names count from 1, so index 0 is ColourPalette1, while the computer type names
    // above count from 0.
    for (std::size_t i = 0; i < std::size(c::ColourPalette); ++i)
        fields.push_back(Field("ColourPalette" + std::to_string(i + 1), c::ColourPalette[i]));
    fields.push_back(Field("PortIrq", c::PortIrq));
    fields.push_back(Field("PortBase", c::PortBase));
    fields.push_back(Field("BbsLocation", c::BbsLocation));
    return fields;
}

// The list is built on the first call and kept until the program ends. FindKind and TextForm hold
// pointers into it, which stay good because it is const and never grows.
const std::vector<KindSpec>& Kinds() {
    static const std::vector<KindSpec> kinds = {
        {"drop", "PCEDOOR.DA<n>", "the caller's drop file for node n", kit::DropFileRecord::kSize,
         DropFields()},
        {"config", "EXPRESS.CF<n>", "the host's configuration for node n",
         kit::HostConfigRecord::kSize, ConfigFields()},
        {"conference",
         "CONFER.CFG",
         "the conferences, the k-th record being conference k",
         kit::ConferenceRecord::kSize,
         {Field("ConferenceName", kit::conference::ConferenceName),
          Field("ConferenceDir", kit::conference::ConferenceDir),
          Field("MessageBaseOn", kit::conference::MessageBaseOn)}},
        {"bbsstats",
         "BBS.DAT",
         "the board's statistics",
         kit::BbsStatsRecord::kSize,
         {Field("TotalCalls", kit::bbsstats::TotalCalls),
          Field("CallsToday", kit::bbsstats::CallsToday)}},
        {"node",
         "NODE.CFG",
         "the node configuration the door shows",
         kit::NodeConfigRecord::kSize,
         {Field("Value", kit::node::Value), Field("Text", kit::node::Text)}},
    };
    return kinds;
}

std::string KindList() {
    std::string list;
    for (const KindSpec& k : Kinds()) {
        if (!list.empty()) list += ", ";
        list += k.name;
    }
    return list;
}

// Changes ASCII letters alone, without the locale, so the host's bytes above 0x7F compare as they
// are.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal reads as many characters of the second text as
// the first one has.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Kinds are found in any case, unlike field names, which must match exactly. The result is null
// for an unknown kind, and callers report that with the list of kinds.
const KindSpec* FindKind(std::string_view name) {
    for (const KindSpec& k : Kinds())
        if (SameIgnoringCase(k.name, name)) return &k;
    return nullptr;
}

using tools::Trim;

std::string Hex(std::uint8_t b) {
    return pc::HexDigits(b, 2);
}

// Bytes from 0x80 up fail either way: where char is signed they are negative, and where it is
// unsigned they are above 0x7E.
bool Printable(char c) {
    return c >= 0x20 && c <= 0x7E;
}

// A piece of the text form as it can be shown in a message: printable, and not too long.
std::string Shown(std::string_view s) {
    // The limit counts characters of the input. An unprintable one is shown as four, so the result
    // can be longer than 40.
    constexpr std::size_t kMaxShown = 40;
    std::string out = "'";
    for (std::size_t i = 0; i < s.size() && i < kMaxShown; ++i)
        out +=
            Printable(s[i]) ? std::string(1, s[i]) : "\\x" + Hex(static_cast<std::uint8_t>(s[i]));
    if (s.size() > kMaxShown) out += "...";
    return out + "'";
}

// ---- Values of the text form ----------------------------------------------------------------

bool NeedsQuotes(std::string_view s) {
    // Outer blanks would be trimmed off when the text is read back, and a leading quote would
    // start the quoted form. A quote or backslash further in needs no quoting, since unquoted text
    // is taken as it stands.
    if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t' ||
        s.front() == '"')
        return true;
    return !std::all_of(s.begin(), s.end(), Printable);
}

// The inverse of ParseString. The text a"b with a blank at its end becomes "a\"b ", and a byte
// 0x82 becomes \x82. Hex writes two digits, which is the number the reader expects.
std::string Quoted(std::string_view s) {
    if (!NeedsQuotes(s)) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (Printable(c))
            out += c;
        else
            out += "\\x" + Hex(static_cast<std::uint8_t>(c));
    }
    return out + "\"";
}

// The string a value stands for: the text as it stands, or a quoted text with \" \\ \xHH.
// Returns an error message, empty when the value is good.
std::string ParseString(std::string_view value, std::string& out) {
    // The quoted branch appends, so anything left from before has to go first. After an error the
    // output may hold part of the text.
    out.clear();
    // Backslashes have no special meaning here, so a DOS path such as C:\BBS\SCREENS can be
    // written without quotes or doubling.
    if (value.empty() || value.front() != '"') {
        out = std::string(value);
        return {};
    }
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            // The closing quote must be the last character. The caller has trimmed the value, so
            // blanks after the quote do not get this far.
            if (i + 1 != value.size())
                return "text after the closing quote: " + Shown(value.substr(i + 1));
            return {};
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end has nothing to escape, and falls out to the message about
        // the unclosed quote.
        if (i + 1 >= value.size()) break;
        const char e = value[++i];
        if (e == '"' || e == '\\') {
            out += e;
        } else if (e == 'x' && i + 2 < value.size() && pc::HexValue(value[i + 1]) >= 0 &&
                   pc::HexValue(value[i + 2]) >= 0) {
            // For \x82 this gives 8 * 16 + 2 = 130. Any byte can be written so, a zero byte or a
            // line end too.
            out += static_cast<char>(pc::HexValue(value[i + 1]) * 16 + pc::HexValue(value[i + 2]));
            // Steps onto the second digit; the loop's own step then moves past it.
            i += 2;
        } else {
            // The index already stands on the character after the backslash, so one back shows the
            // whole escape.
            return "unknown escape " + Shown(value.substr(i - 1, 2)) +
                   " (a quoted value knows \\\", \\\\ and \\xHH)";
        }
    }
    return "the quote is not closed";
}

// Too large is kept apart from not a number, so that a number of thirty digits is reported as out
// of range with the field's limits.
enum class NumberParse : std::uint8_t { kOk, kNotNumber, kTooLarge };

// std::from_chars takes a minus sign but no plus sign, so one leading plus is removed by hand. On
// any result but kOk the output is not to be used.
NumberParse ParseDecimal(std::string_view text, std::int64_t& out) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Without the second test "+-5" would lose its plus and be read as -5.
    if (digits.empty() || (digits.front() == '-' && text.front() == '+'))
        return NumberParse::kNotNumber;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, out);
    if (ec == std::errc::result_out_of_range) return NumberParse::kTooLarge;
    // The end test refuses trailing text: "12a" stops at the a and is no number.
    if (ec != std::errc() || ptr != end) return NumberParse::kNotNumber;
    return NumberParse::kOk;
}

// ---- Building a file from its text form -------------------------------------------------------

struct Diagnostics {
    // Errors are collected rather than thrown, so parsing can go on after a bad line and one build
    // can report several mistakes.
    std::string file;
    std::vector<std::string> errors;

    void Add(std::size_t line, const std::string& message) {
        errors.push_back(file + ":" + std::to_string(line) + ": " + message);
    }
};

// Field indexes start at 0, so -1 can't be one. Bytes nobody has set also start with this owner;
// ownerLine tells the two apart, being 0 for those.
constexpr int kRawOwner = -1;

// One record as the text form fills it: which line set each byte, so that two lines never
// silently write over one another.
struct RecordDraft {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> ownerLine;  // 0: no line set the byte
    std::vector<int> ownerField;         // field index, or kRawOwner
    std::vector<std::size_t> fieldLine;  // per field: the line it was given on, or 0
    bool started = false;                // a field or hex line went into it
};

// Zero is the value of whatever the text does not give, for fields and for bytes without a name.
// The owner lists run parallel to the bytes, and the line list to the kind's fields.
RecordDraft NewDraft(const KindSpec& kind) {
    RecordDraft d;
    d.bytes.assign(kind.recordSize, 0);
    d.ownerLine.assign(kind.recordSize, 0);
    d.ownerField.assign(kind.recordSize, kRawOwner);
    d.fieldLine.assign(kind.fields.size(), 0);
    return d;
}

// Claims bytes [from, from + count) for a line; names the first byte another line holds.
bool Claim(RecordDraft& d, const KindSpec& kind, std::size_t from, std::size_t count,
           std::size_t line, int owner, const std::string& what, Diagnostics& diag) {
    // The whole range is tested before any byte is marked, so a refused claim leaves the draft as
    // it was. The range must lie inside the record: string lengths and hex runs are checked by the
    // callers beforehand.
    for (std::size_t i = from; i < from + count; ++i) {
        if (d.ownerLine[i] == 0) continue;
        const std::string other = d.ownerField[i] == kRawOwner
                                      ? "a hex line"
                                      : "field " + kind.fields[d.ownerField[i]].name;
        diag.Add(line, what + " overlaps byte " + std::to_string(i) + ", already set by " + other +
                           " on line " + std::to_string(d.ownerLine[i]));
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        d.ownerLine[i] = line;
        d.ownerField[i] = owner;
    }
    return true;
}

// Works in a fixed order: refuse a second use, read the value, check its limits, claim the bytes,
// then store. A value that fails at any step adds an error and leaves the record's bytes alone.
void SetField(RecordDraft& d, const KindSpec& kind, std::size_t index, std::string_view value,
              std::size_t line, Diagnostics& diag) {
    const FieldEntry& f = kind.fields[index];
    const std::string what = "field " + f.name;
    if (d.fieldLine[index] != 0) {
        diag.Add(line, what + " is given twice in this record (first on line " +
                           std::to_string(d.fieldLine[index]) + ")");
        return;
    }
    // Noted before the value is read, so a second line for this field is reported as a repeat even
    // when the first one had a bad value.
    d.fieldLine[index] = line;
    std::span<std::uint8_t> bytes(d.bytes);

    if (f.type == FieldType::kString) {
        std::string text;
        if (std::string error = ParseString(value, text); !error.empty()) {
            diag.Add(line, what + ": " + error);
            return;
        }
        if (text.size() > f.capacity) {
            diag.Add(line, what + ": " + std::to_string(text.size()) +
                               " characters, longer than its capacity of " +
                               std::to_string(f.capacity));
            return;
        }
        // A string claims its length byte and its text, not the rest of its space: "JOE" claims 4
        // bytes whatever the capacity. The bytes behind it stay open to a hex line, which is how
        // print hands back what the host left after a short text.
        if (Claim(d, kind, f.offset, text.size() + 1, line, static_cast<int>(index), what, diag))
            pc::WriteField(bytes, {f.offset, f.capacity}, text);
        return;
    }

    std::int64_t number = 0;
    // Any other word falls through to the number parser and is refused there with the flag's own
    // message.
    if (f.type == FieldType::kFlag &&
        (SameIgnoringCase(value, "yes") || SameIgnoringCase(value, "no"))) {
        number = SameIgnoringCase(value, "yes") ? 1 : 0;
    } else {
        const Range range = RangeOf(f.type);
        const std::string limit = f.type == FieldType::kFlag
                                      ? "a flag is 0, 1, yes or no"
                                      : std::string(TypeName(f.type)) + " holds " +
                                            std::to_string(range.low) + ".." +
                                            std::to_string(range.high);
        const NumberParse parsed = ParseDecimal(value, number);
        if (parsed == NumberParse::kNotNumber) {
            diag.Add(line, what + ": " + Shown(value) +
                               (f.type == FieldType::kFlag ? " is not a flag ("
                                                           : " is not a decimal number (") +
                               limit + ")");
            return;
        }
        // The too-large result is tested first, because the number was not set in that case and
        // would pass the range test as 0.
        if (parsed == NumberParse::kTooLarge || number < range.low || number > range.high) {
            diag.Add(line, what + ": " + std::string(value) + " is out of range (" + limit + ")");
            return;
        }
    }
    if (!Claim(d, kind, f.offset, WidthOf(f), line, static_cast<int>(index), what, diag)) return;
    // The conversion wraps negative numbers to two's complement. As an i16, -5 becomes 0xFFFFFFFB
    // here and 0xFFFB when stored, which print reads back as -5.
    const auto bits = static_cast<std::uint32_t>(number);
    switch (f.type) {
        case FieldType::kU8:
        case FieldType::kFlag:
            bytes[f.offset] = static_cast<std::uint8_t>(bits);
            break;
        case FieldType::kU16:
        case FieldType::kI16:
            pc::StoreU16(bytes, f.offset, static_cast<std::uint16_t>(bits));
            break;
        case FieldType::kI32:
            pc::StoreU32(bytes, f.offset, bits);
            break;
        // Strings have returned above; the case is here to complete the switch.
        case FieldType::kString:
            break;
    }
}

// "@offset = HH HH ...": bytes the fields do not cover, at an offset in the record.
void SetRawBytes(RecordDraft& d, const KindSpec& kind, std::string_view text, std::size_t line,
                 Diagnostics& diag) {
    const std::string form = "expected '@offset = hex bytes'";
    // The caller sends only lines that start with @, so there is a character to drop.
    std::string_view rest = text.substr(1);
    std::size_t offset = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
    // The offset is unsigned, so std::from_chars takes no minus sign and "@-4" is refused here, as
    // is an @ with no digits after it.
    if (ec != std::errc() || ptr == rest.data()) {
        diag.Add(line, form + ", got " + Shown(text));
        return;
    }
    rest = Trim(rest.substr(static_cast<std::size_t>(ptr - rest.data())));
    if (rest.empty() || rest.front() != '=') {
        diag.Add(line, form + ", got " + Shown(text));
        return;
    }
    rest = Trim(rest.substr(1));
    std::vector<std::uint8_t> values;
    while (!rest.empty()) {
        // The last token has no blank behind it; the search then gives npos, and the minimum turns
        // that into the rest of the line.
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        const std::string_view token = rest.substr(0, end);
        // Two digits are required, so write 0A for ten. A lone A or a run such as 0A0B is refused
        // rather than guessed at.
        if (token.size() != 2 || pc::HexValue(token[0]) < 0 || pc::HexValue(token[1]) < 0) {
            diag.Add(line, "hex line at " + std::to_string(offset) + ": " + Shown(token) +
                               " is not a byte of two hex digits");
            return;
        }
        values.push_back(
            static_cast<std::uint8_t>(pc::HexValue(token[0]) * 16 + pc::HexValue(token[1])));
        rest = Trim(rest.substr(end));
    }
    if (values.empty()) {
        diag.Add(line, "hex line at " + std::to_string(offset) + " holds no bytes");
        return;
    }
    // The size is compared with what is left after the offset, because adding a huge offset to the
    // count could wrap round. The first test keeps the subtraction from going below zero. In a
    // record of 100 bytes, offset 98 has room for two bytes.
    if (offset >= kind.recordSize || values.size() > kind.recordSize - offset) {
        diag.Add(line, "hex line at " + std::to_string(offset) + ": " +
                           std::to_string(values.size()) + " bytes run past the end of the " +
                           std::to_string(kind.recordSize) + "-byte " + std::string(kind.name) +
                           " record");
        return;
    }
    const std::string what = "hex line at " + std::to_string(offset);
    // The claim refuses bytes another line has set, not bytes that belong to a field. A hex line
    // may thus fill a field that is not given by name, which print relies on for a flag of 7 or a
    // string with an impossible length.
    if (Claim(d, kind, offset, values.size(), line, kRawOwner, what, diag))
        std::copy(values.begin(), values.end(), d.bytes.begin() + static_cast<long>(offset));
}

// An empty file gives an empty vector, which callers must keep apart from nullopt, the answer for
// a path that can't be read.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
    std::error_code ec;
    // Opening a directory as a stream succeeds on some platforms, so it is ruled out by asking
    // first. An error of the question itself counts as no directory, and the open below then
    // decides.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The records are worth using only when the diagnostics stayed empty: after an error they can lack
// values. The kind is null when no valid kind line was found.
struct TextForm {
    const KindSpec* kind = nullptr;
    std::vector<std::vector<std::uint8_t>> records;
};

// Takes one line off the front of the text and returns it without its line end, either LF or CR
// LF.
std::string_view NextLine(std::string_view& text) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // A last line without a line end leaves nothing behind: for "abc" the end is 3, and the
    // minimum of 4 and 3 removes just the three characters there are.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Suggests the field a misspelt name probably meant (names differing only in case).
std::string Suggestion(const KindSpec& kind, std::string_view name) {
    // Names must match exactly, so "username" is refused but is answered with UserName.
    for (const FieldEntry& f : kind.fields)
        if (SameIgnoringCase(f.name, name)) return " (did you mean " + f.name + "?)";
    return " (mkhost --help lists the fields of each kind)";
}

// Goes through the text once with one open record, the draft. The kind line creates it, field and
// hex lines fill it, and a record line or the end of the text moves it to the finished ones. Bad
// lines after the kind are noted and skipped, so later lines are still checked.
TextForm ParseTextForm(std::string_view text, Diagnostics& diag) {
    TextForm form;
    // Some editors put this UTF-8 mark at the start of a file. Left in place, it would become part
    // of the first word, and "kind" would not be recognised.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

    std::optional<RecordDraft> draft;
    // Moves the bytes out, so the draft must be replaced before another line is put into it.
    // Without a kind line there is no draft and nothing is added.
    auto finish = [&] {
        if (draft) form.records.push_back(std::move(draft->bytes));
    };
    // Blank lines and comments are counted too, so the numbers in messages are those an editor
    // shows.
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::string_view line = Trim(NextLine(text));
        if (line.empty() || line.front() == '#') continue;

        const std::size_t eq = line.find('=');
        // Without an equals sign the name is the whole line and the value is empty. The line is
        // split at the first one, so a value may hold more of them.
        const std::string_view name = Trim(line.substr(0, std::min(eq, line.size())));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));

        // Without a kind there is no field list or record size to check against, so a fault here
        // ends the parsing at once.
        if (form.kind == nullptr) {
            if (eq == std::string_view::npos || name != "kind") {
                diag.Add(number, "expected 'kind = " + KindList() + "' first, got " + Shown(line));
                return form;
            }
            form.kind = FindKind(value);
            if (form.kind == nullptr) {
                diag.Add(number, "unknown kind " + Shown(value) + " (kinds: " + KindList() + ")");
                return form;
            }
            // From here on there is a draft, which the lines below use without asking. A text of
            // nothing but its kind line therefore builds one record of zeros.
            draft = NewDraft(*form.kind);
            continue;
        }
        const KindSpec& kind = *form.kind;
        if (line == "record") {
            // The first record line after the kind opens the draft that is already there; a later
            // one closes it and starts anew. So "record, A, record, B" and "A, record, B" both
            // give two records. Two record lines in a row keep an empty record between them, which
            // holds the place of a conference by its number.
            if (draft->started || !form.records.empty()) {
                finish();
                draft = NewDraft(kind);
            }
            draft->started = true;
            continue;
        }
        draft->started = true;
        // Tested before the field lookup, as the @ and its offset would otherwise be taken for an
        // unknown field name.
        if (line.front() == '@') {
            SetRawBytes(*draft, kind, line, number, diag);
            continue;
        }
        if (eq == std::string_view::npos || name.empty()) {
            diag.Add(number, "expected 'Field = value', 'record' or '@offset = hex bytes', got " +
                                 Shown(line));
            continue;
        }
        if (name == "kind") {
            diag.Add(number, "the kind is given once, on the first line");
            continue;
        }
        const auto field = std::find_if(kind.fields.begin(), kind.fields.end(),
                                        [&](const FieldEntry& f) { return f.name == name; });
        if (field == kind.fields.end()) {
            diag.Add(number, "unknown field " + Shown(name) + " for kind " +
                                 std::string(kind.name) + Suggestion(kind, name));
            continue;
        }
        // The position in the kind's list is the index SetField uses for its record of lines and
        // owners.
        SetField(*draft, kind, static_cast<std::size_t>(field - kind.fields.begin()), value, number,
                 diag);
    }
    if (form.kind == nullptr) diag.Add(1, "no 'kind = " + KindList() + "' line");
    // The last record has no line that closes it, so it is added here.
    finish();
    return form;
}

void ReportErrors(const Diagnostics& diag) {
    for (std::size_t i = 0; i < diag.errors.size() && i < kMaxErrorsShown; ++i)
        std::cerr << "mkhost: " << diag.errors[i] << '\n';
    if (diag.errors.size() > kMaxErrorsShown)
        std::cerr << "mkhost: ... and " << diag.errors.size() - kMaxErrorsShown << " more errors\n";
}

// Writes beside the target and renames it into place, so a failed write leaves any earlier
// file as it was.
bool WriteFileWhole(const std::string& path,
                    const std::vector<std::vector<std::uint8_t>>& records) {
    // The temporary file stands in the target's own directory, so the rename does not have to
    // cross from one file system to another.
    const std::string temp = path + ".mkhost-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const auto& r : records)
            out.write(reinterpret_cast<const char*>(r.data()),
                      static_cast<std::streamsize>(r.size()));
        // Closing writes out what is still buffered, and an error may show up only then. The
        // stream is therefore tested after the close, and a partly written file is removed.
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            std::cerr << "mkhost: cannot write " << temp << '\n';
            return false;
        }
    }
    std::error_code ec;
    // The target is touched in this step alone. When it fails, the temporary file is removed as
    // well.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        std::cerr << "mkhost: cannot write " << path << ": " << ec.message() << '\n';
        return false;
    }
    return true;
}

int Build(const std::string& textPath, const std::string& outPath) {
    const auto text = ReadWholeFile(textPath);
    if (!text) {
        std::cerr << "mkhost: cannot read " << textPath << '\n';
        return kExitBadInput;
    }
    Diagnostics diag{textPath, {}};
    const TextForm form = ParseTextForm(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), diag);
    // One error anywhere stops the build before the target is opened, so a half-right text does
    // not replace a working file.
    if (!diag.errors.empty()) {
        ReportErrors(diag);
        std::cerr << "mkhost: " << outPath << " not written\n";
        return kExitBadInput;
    }
    return WriteFileWhole(outPath, form.records) ? kExitOk : kExitBadInput;
}

// ---- Printing a file in its text form ---------------------------------------------------------

std::string ValueText(const FieldEntry& f, std::span<const std::uint8_t> r) {
    // The counterpart of SetField: what it returns is read back to the same bytes. A string's
    // length byte must have been checked against the capacity, as PrintRecord does before it calls
    // this.
    switch (f.type) {
        case FieldType::kU8:
        case FieldType::kFlag:
            return std::to_string(r[f.offset]);
        case FieldType::kU16:
            return std::to_string(pc::LoadU16(r, f.offset));
        case FieldType::kI16:
            // The cast brings the sign back: a stored 0xFFFB is shown as -5 and not as 65531.
            return std::to_string(static_cast<std::int16_t>(pc::LoadU16(r, f.offset)));
        case FieldType::kI32:
            return std::to_string(static_cast<std::int32_t>(pc::LoadU32(r, f.offset)));
        case FieldType::kString:
            return Quoted(pc::ReadField(r, {f.offset, f.capacity}).view());
    }
    return {};
}

// Shows the non-zero bytes that no printed field line stands for. Zero bytes need no line of their
// own, since build starts every record from zeros.
void PrintRawRuns(std::ostream& out, std::span<const std::uint8_t> r,
                  const std::vector<bool>& covered) {
    // Also false past the end of the record, so the scan below needs no bounds test of its own.
    auto free = [&](std::size_t i) { return i < r.size() && !covered[i]; };
    bool first = true;
    for (std::size_t i = 0; i < r.size();) {
        if (!free(i) || r[i] == 0) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t end = i + 1;  // one past the last non-zero byte of the line
        // Extends the line over short gaps of zeros. The bytes 05 00 00 00 07 make one line; with
        // a fourth zero between them the gap test reaches 4 - 1 = 3 and 07 starts a new line. A
        // covered byte ends the line as well, because build would refuse a hex line that overlaps
        // a field.
        for (std::size_t j = end; free(j) && j < start + kRawBytesPerLine; ++j) {
            if (r[j] != 0) {
                end = j + 1;
            } else if (j - end >= kRawZeroGap) {
                break;
            }
        }
        if (first) out << "# bytes no field covers, kept as they are\n";
        first = false;
        out << '@' << start << " =";
        for (std::size_t k = start; k < end; ++k) out << ' ' << Hex(r[k]);
        out << '\n';
        // Zeros looked at after the last non-zero byte are not printed; the outer loop passes over
        // them.
        i = end;
    }
}

// A field that can be shown by name marks its bytes as covered. One that can't is left uncovered
// with a comment line, so its non-zero bytes come out in the hex runs and nothing is lost.
void PrintRecord(std::ostream& out, const KindSpec& kind, std::span<const std::uint8_t> r) {
    std::vector<bool> covered(r.size(), false);
    auto cover = [&](std::size_t from, std::size_t count) {
        std::fill_n(covered.begin() + static_cast<long>(from), count, true);
    };
    for (const FieldEntry& f : kind.fields) {
        // The text form takes just 0 and 1 for a flag, so a value such as 7 written by name would
        // be refused on the way back.
        if (f.type == FieldType::kFlag && r[f.offset] > 1) {
            out << "# " << f.name << " holds " << int{r[f.offset]}
                << ", not 0 or 1: kept as a hex byte\n";
            continue;
        }
        if (f.type == FieldType::kString) {
            const std::size_t length = r[f.offset];
            // With a length past the capacity, reading the text would run into the next field. The
            // whole field is left to the hex lines, apart from bytes a neighbouring field covers.
            if (length > f.capacity) {
                out << "# " << f.name << " has the length byte " << length
                    << ", more than its capacity of " << f.capacity << ": kept as hex bytes\n";
                continue;
            }
            // Left uncovered on purpose: if old text still stands behind the zero length byte, it
            // is shown as hex.
            if (length == 0 && f.omitWhenEmpty) continue;
            // Covers the same bytes that SetField claims for this text. With length 3 and capacity
            // 15 that is 4 of 16 bytes, and the other 12 are shown as hex where they are not zero.
            cover(f.offset, length + 1);
        } else {
            cover(f.offset, WidthOf(f));
        }
        out << f.name << " = " << ValueText(f, r) << '\n';
    }
    PrintRawRuns(out, r, covered);
}

int Print(std::string_view kindName, const std::string& path) {
    const KindSpec* kind = FindKind(kindName);
    if (kind == nullptr) {
        std::cerr << "mkhost: unknown kind " << Shown(kindName) << " (kinds: " << KindList()
                  << ")\n";
        return kExitUsage;
    }
    auto bytes = ReadWholeFile(path);
    if (!bytes) {
        std::cerr << "mkhost: cannot read " << path << '\n';
        return kExitBadInput;
    }
    const std::size_t size = bytes->size();
    // Rounds up, so a broken last record counts: 250 bytes in records of 100 give (250 + 99) / 100
    // = 3. An empty file gives 0.
    const std::size_t count = (size + kind->recordSize - 1) / kind->recordSize;
    std::cout << "# " << path << " (" << kind->name << ", " << kind->about << "): " << count
              << " record" << (count == 1 ? "" : "s") << " of " << kind->recordSize << " bytes\n";
    if (size % kind->recordSize != 0) {
        const std::string note = path + " is " + std::to_string(size) +
                                 " bytes, not a whole number of " +
                                 std::to_string(kind->recordSize) +
                                 "-byte records: the missing bytes are shown as zeros and "
                                 "build writes whole records";
        // The note goes out twice: as a comment it stays with the text form, and on the error
        // stream the sysop sees it even when the output is sent to a file.
        std::cout << "# NOTE: " << note << '\n';
        std::cerr << "mkhost: warning: " << note << '\n';
    }
    // The kind line below is then the whole text form, and for build that means one record of
    // zeros.
    if (count == 0) std::cout << "# NOTE: the file holds no record; build writes one\n";
    std::cout << "kind = " << kind->name << '\n';
    // Pads a broken last record with zeros, so that each slice taken below is a full record and
    // field offsets stay inside it.
    bytes->resize(count * kind->recordSize, 0);
    // Conferences get a record line even when there is one, to carry the number. Printing it
    // before the first record too does not change the count, as build takes that first line for
    // the opening of the record it already has.
    const bool separate = count > 1 || kind->name == "conference";
    for (std::size_t k = 0; k < count; ++k) {
        if (separate) {
            std::cout << "\nrecord\n";
            // Records are counted from 0 here and conferences from 1.
            if (kind->name == "conference") std::cout << "# conference " << k + 1 << '\n';
        }
        PrintRecord(
            std::cout, *kind,
            std::span<const std::uint8_t>(*bytes).subspan(k * kind->recordSize, kind->recordSize));
    }
    // Buffered text can fail to reach a full disk, so the stream is flushed before it is tested.
    // Otherwise a cut-off text form would end with a good exit code.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "mkhost: cannot write the standard output\n";
        return kExitBadInput;
    }
    return kExitOk;
}

// ---- A look at the door's setup ---------------------------------------------------------------

// What is behind each COM port, as the sysop set it: the check's machine has no lines.
std::array<std::string, 8> g_comLines;

// NODE.CFG as the door opens it: read access, deny none, one attempt (door/vornwho.cpp).
constexpr std::uint8_t kNodeConfigMode = pc::dos::mode::kRead | pc::dos::mode::kDenyNone;

// Notes whether one screen file is found, with its host path when there is one. A missing file is
// a problem, and the last argument tells the sysop what happens without it.
void NoteScreenFile(std::string_view what, std::string_view name, std::string_view missing) {
    const kit::HostFileLook look =
        kit::ExplainHostFile(name, kit::FileExists(name) ? kit::HostFileOutcome::kRead
                                                         : kit::HostFileOutcome::kNotThere);
    std::string text = std::string(what) + " " + std::string(name);
    if (!look.hostPath.empty()) text += " = " + look.hostPath;
    if (look.outcome == kit::HostFileOutcome::kRead)
        return kit::Note(text + ": found, " + std::to_string(look.size) + " bytes");
    kit::NoteProblem(text + ": not found: " + std::string(missing));
}

// Where the host's own screens (TIMEOUT, LOCKOUT, CHATSTART, CHATEND) are looked for.
void NoteScreenFilesDir() {
    // Without the configuration record the directory is not known, and a default would mislead.
    if (!kit::Door.HostConfigRead) return;
    const std::string dir = pc::Get(kit::Door.HostConfig, kit::config::ScreenFilesDir).str();
    // This also guards the use of the first character as the drive letter further down.
    if (dir.empty())
        return kit::Note("screen files directory: the current directory (ScreenFilesDir is empty)");
    pc::dos::HostFacts facts;
    const std::uint16_t err = pc::dos::Inspect(dir, facts);
    const std::string text = "screen files directory " + dir;
    // Told apart from a missing directory because the cure differs: here a drive setting is
    // needed. Clearing bit 0x20 makes the letter a capital, so c: is shown as C and completes the
    // setting's name.
    if (err == pc::dos::error::kInvalidDrive)
        return kit::NoteProblem(text + ": drive " +
                                std::string(1, static_cast<char>(dir[0] & ~0x20)) +
                                ": has no drive setting (TAVRIN_DRIVE_" +
                                std::string(1, static_cast<char>(dir[0] & ~0x20)) +
                                "): the host's screens are not found");
    // Something that exists but is a file and not a directory is a problem as well.
    if (err != 0 || facts.kind != pc::dos::HostKind::kDirectory)
        return kit::NoteProblem(text + (facts.path.empty() ? "" : " = " + facts.path) +
                                ": no such directory: the host's screens are not found");
    kit::Note(text + " = " + facts.path);
}

// The door program's own files, from the current directory.
void NoteDoorFiles() {
    // The record size is passed to the look and to the note, so both judge the file by the same
    // length.
    kit::NoteHostFile(
        "node configuration", "NODE.CFG", kit::NodeConfigRecord::kSize,
        kit::LookAtRecordFile("NODE.CFG", kit::NodeConfigRecord::kSize, kNodeConfigMode),
        "the door reports a runtime error in place of the WHO screen");
    NoteScreenFile("WHO screen", "VN!WHO.ANS", "the caller's fields are shown on a blank screen");
    // DEMO, or DEMO.ANS for an ANSI caller, or DEMO.ASC; none at all is as meant.
    const bool ansi = kit::Door.AnsiOn;
    std::string demo = "none (DEMO, DEMO.ANS, DEMO.ASC): nothing is shown before the WHO screen";
    // The first match wins: the bare name, then the ANSI screen for a caller with ANSI on, then
    // the plain one. A caller without ANSI who has just DEMO.ANS to go by gets none. This is a
    // plain note, not a problem.
    if (kit::FileExists("DEMO"))
        demo = "DEMO";
    else if (ansi && kit::FileExists("DEMO.ANS"))
        demo = "DEMO.ANS";
    else if (kit::FileExists("DEMO.ASC"))
        demo = "DEMO.ASC";
    kit::Note("demonstration screen: " + demo);
}

// Runs as the program on the check's machine. The first three calls come first because the code
// after them reads the state in kit::Door, such as the local mode, the ANSI setting and the host's
// records.
void CheckProgram() {
    kit::InitialiseUnits();
    kit::ParseSwitches();
    kit::DecideMode();
    // A local call uses no port, so there is no line to report on.
    if (!kit::Door.LocalMode) {
        const kit::DoorPortChoice choice =
            kit::ChooseDoorPort(kit::Door.Drop, kit::Door.HostConfig);
        // Ports count from 1 and the saved lines from 0. Port 0 gives -1 and a port above 8 falls
        // outside too; both are noted with an empty line text.
        const int index = choice.comPort - 1;
        kit::NoteDoorPort(choice, index >= 0 && index < 8 ? g_comLines[index] : std::string());
    }
    NoteScreenFilesDir();
    NoteDoorFiles();
}

// Takes the words after "check" and hands them to the door's start-up as its switches. The result
// is 0 when no problem was found and 1 otherwise, so a script can test it.
int Check(int argc, char** argv) {
    pc::machine::Settings settings;
    std::string error;
    // Without readable settings there is no machine to run on, so this one problem is the whole
    // report.
    if (!pc::machine::ReadSettings(settings, error)) {
        std::cout << "problem: " << error << ": the door ends with exit code "
                  << pc::machine::kSetupErrorExitCode << " before anything runs\n";
        return kExitBadInput;
    }
    // The door's start-up as it is, on a machine without the sysop's terminal, the log, the
    // screen dump or the lines (a listening line would wait for a caller, an inherited one
    // would be taken over).
    for (std::size_t i = 0; i < g_comLines.size(); ++i) {
        // The line's text is saved before its slot is cleared, because CheckProgram still has to
        // tell the sysop what is set there. It goes through a global, as the program is passed
        // without arguments.
        g_comLines[i] = settings.com[i].line;
        settings.com[i] = {};
    }
    settings.console = false;
    settings.copyStandardOutput = true;
    settings.screenDump.clear();
    settings.log.clear();
    // The first argument is the program's own name, which a C argument list starts with; the
    // switches follow it.
    std::vector<const char*> doorArgv = {"vornwho"};
    for (int i = 0; i < argc; ++i) doorArgv.push_back(argv[i]);
    const int code = pc::machine::RunProgram(settings, static_cast<int>(doorArgv.size()),
                                             doorArgv.data(), CheckProgram);
    std::size_t problems = 0;
    // The notes are printed after the run has ended, in the order in which they are kept.
    for (const kit::StartupNote& note : kit::StartupNotes()) {
        std::cout << kit::NoteLine(note) << '\n';
        if (note.problem) ++problems;
    }
    // Counted as a problem of its own, so a start-up that stops early without a note is not
    // reported as free of problems.
    if (code != 0) {
        std::cout << "problem: the door ends with exit code " << code << " at its start-up\n";
        ++problems;
    }
    if (problems == 0)
        std::cout << "no problems found\n";
    else
        std::cout << problems << (problems == 1 ? " problem" : " problems") << " found\n";
    return problems == 0 ? kExitOk : kExitBadInput;
}

// ---- Help -------------------------------------------------------------------------------------

constexpr std::string_view kUsage =
    "usage: mkhost build TEXTFILE OUTFILE   write the binary file a text form describes\n"
    "       mkhost print KIND FILE          show a binary file as a text form on stdout\n"
    "       mkhost check [SWITCHES]         what the door would do with the host files and\n"
    "                                       settings here (run it in the door's directory,\n"
    "                                       with the door's environment and switches)\n"
    "       mkhost --help                   the text form and every field of every kind\n";

// A raw string, so its backslashes and quotes are printed as they stand, and so is the line break
// at its start. The rules in it are written by hand: change them together with the parser, the
// printer and the list of kinds.
constexpr std::string_view kGrammar = R"(
The text form, one item a line (blank lines and lines starting with # are ignored):
  kind = KIND            first, once: one of drop, config, conference, bbsstats, node
  Field = value          a field of the kind's record, by its name below
  record                 starts the next record (a file of several records, such as
                         CONFER.CFG where record k is conference k); a "record" line
                         before anything else of the first record just opens it
  @OFFSET = HH HH ...    bytes at a decimal offset in the record that no field covers
                         (print shows the host's own bytes this way, so nothing is lost)
Values:
  string   the rest of the line, without surrounding blanks; or "quoted", where \" \\
           and \xHH stand for a quote, a backslash and any byte. Bytes are the host's
           (code page 437), one character each; the length must fit the capacity.
  flag     0 or 1 (also yes or no)
  u8 u16   decimal, 0..255 and 0..65535
  i16 i32  decimal, -32768..32767 and -2147483648..2147483647
A field not given is zero (an empty string); a field may be given once a record. Build
refuses a malformed line, an unknown kind or field, a field given twice, a string longer
than its capacity, a number out of its range, or a hex line over bytes another line set:
it names the file, the line, the field and the limit, writes nothing and exits with 1.
Usage errors exit with 2.

Print shows every field, then the non-zero bytes no field covers as hex lines, so that
print then build gives the file back byte for byte. A flag that is neither 0 nor 1, or a
string whose length byte exceeds its capacity, is shown as hex bytes with a comment. Empty
entries of the computer type table are left out. A file that does not end on a record
boundary is shown padded with zeros, with a comment (and a warning on stderr); build then
writes whole records.

Kinds and their fields (offset in the record, type, capacity):
)";

// The field lists come from the same tables that build and print use, so a new field or kind shows
// up here without a change.
void PrintHelp(std::ostream& out) {
    out << kUsage << kGrammar;
    for (const KindSpec& k : Kinds()) {
        out << "\n  " << k.name << ": " << k.fileName << ", " << k.about << "; records of "
            << k.recordSize << " bytes\n";
        for (std::size_t i = 0; i < k.fields.size(); ++i) {
            const FieldEntry& f = k.fields[i];
            std::string name = f.name;
            std::string at = std::to_string(f.offset);
            if (f.omitWhenEmpty) {
                // A table is one line: its entries are numbered from 0, each Width() on.
                std::size_t last = i;
                while (last + 1 < k.fields.size() && k.fields[last + 1].omitWhenEmpty) ++last;
                // Cuts the entry's number off: ComputerTypeName0 becomes ComputerTypeName.
                name = name.substr(0, name.find_last_not_of("0123456789") + 1);
                // The last number is counted from the start of the run: with five entries this
                // adds 0..4.
                name += "0.." + std::to_string(last - i);
                // Gives the offset as a formula: 100+16k would mean that entry k starts at 100 +
                // 16 * k.
                at += "+" + std::to_string(WidthOf(f)) + "k";
                // The loop's own step then goes on to the first field after the table.
                i = last;
            }
            std::string line = "    " + name;
            // Pads the name column to 26 characters; a longer name still gets one blank behind it.
            line.resize(std::max<std::size_t>(line.size() + 1, 26), ' ');
            // Sets the offset flush right in ten columns: three digits get 7 blanks in front. The
            // minimum with 9 keeps one blank before a longer one and the subtraction from wrapping
            // round.
            line += std::string(10 - std::min<std::size_t>(at.size(), 9), ' ') + at + "  ";
            line += TypeName(f.type);
            if (f.type == FieldType::kString)
                line += ", up to " + std::to_string(f.capacity) + " characters";
            out << line << '\n';
        }
    }
    out << "\nExample:\n  mkhost build PCEDOOR.DA0.txt PCEDOOR.DA0\n"
           "  mkhost print drop PCEDOOR.DA0 > PCEDOOR.DA0.txt\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        PrintHelp(std::cout);
        return kExitOk;
    }
    // The number of words must match exactly. A missing or extra one falls through to the usage
    // text and exit code 2, before any file is opened.
    if (args.size() == 3 && args[0] == "build") return Build(args[1], args[2]);
    if (args.size() == 3 && args[0] == "print") return Print(args[1], args[2]);
    // Steps over the program's name and the word "check". What is left is passed on as typed and
    // may be nothing at all.
    if (!args.empty() && args[0] == "check") return Check(argc - 2, argv + 2);
    std::cerr << kUsage;
    return kExitUsage;
}

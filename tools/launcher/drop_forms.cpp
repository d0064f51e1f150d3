/*
 * Turns the bytes of a drop file in one of three line-based forms into a Call, and writes the text
 * back with the caller's security level and time left replaced. ParseDropFile checks the size,
 * splits the lines, checks their length and number, and then has one function per form read its
 * lines through a shared Reader. The Reader keeps the first fault and hands out stand-by values
 * after it, so the Call counts only when Parsed::error is empty. WithReadBack works on the split
 * text from the parse, in which line ends and whatever followed a Ctrl-Z are kept, so the other
 * lines come out unchanged.
 */
#include "tools/launcher/drop_forms.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "pc/runtime/hex.h"
#include "tools/text.h"

namespace launcher {
namespace {

constexpr char kDosEof = '\x1A';  // Ctrl-Z: what follows it is no text of the file

// Changes only the ASCII letters and does not depend on the locale; bytes above 7Fh stay as they
// are.
std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// Only '/' parts a path here. The result is a view into the argument and must not outlive it.
std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using tools::Trim;

// A line's text as the message shows it: printable, short.
std::string Shown(std::string_view s) {
    constexpr std::size_t kMaxShown = 40;
    std::string out = "'";
    for (std::size_t i = 0; i < s.size() && i < kMaxShown; ++i) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        // A tab inside a line shows as \x09. The limit counts bytes of the line and not of the
        // message, so 40 control characters may take 160 characters to show.
        out += c >= 0x20 && c < 0x7F ? std::string(1, s[i]) : "\\x" + pc::HexDigits(c, 2);
    }
    return out + (s.size() > kMaxShown ? "...'" : "'");
}

// The lines of a file with their ends; what follows a Ctrl-Z is left out of the lines and
// kept as it is.
DropText SplitLines(std::string_view bytes, std::string& tail) {
    DropText text;
    // The first Ctrl-Z decides, and it goes into the tail itself, so joining the lines and the
    // tail gives the file back. Without one the tail is left untouched.
    const std::size_t eof = bytes.find(kDosEof);
    if (eof != std::string_view::npos) {
        tail = std::string(bytes.substr(eof));
        bytes = bytes.substr(0, eof);
    }
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        // With no LF left, find gives npos and the line is all that remains. A file that ends in a
        // line end gets no empty line after it, because the loop stops once nothing is left.
        std::string_view line = bytes.substr(0, lf);
        std::string end = lf == std::string_view::npos ? "" : "\n";
        // Only one CR is taken off, and it is remembered in the end: "A\r\nB" gives the lines "A"
        // and "B" with the ends "\r\n" and "".
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            end = "\r" + end;
        }
        text.lines.emplace_back(line);
        // Lines and ends must grow together, since WithReadBack pairs them by index.
        text.ends.push_back(end);
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    }
    return text;
}

// Reads the fields of one form, line by line; the first fault is kept.
class Reader {
  public:
    // Holds a reference to the text, which therefore has to outlive the reader and stay unchanged
    // while it reads.
    Reader(DropForm form, const DropText& text) : form_(form), text_(text) {}

    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }

    // Lines count from 1, as in the messages. A number past the last line gives an empty text and
    // no fault.
    std::string_view Line(int number) const {
        return number <= static_cast<int>(text_.lines.size()) ? text_.lines[number - 1]
                                                              : std::string_view();
    }

    // A text without control characters, without the blanks around it.
    std::string Text(int number, std::string_view what) {
        const std::string_view s = Trim(Line(number));
        for (char c : s) {
            const auto b = static_cast<std::uint8_t>(c);
            // Bytes from 80h up pass, so names with accented or line-drawing characters are
            // accepted in whatever code page they come.
            if (b < 0x20 || b == 0x7F) {
                Fail(number, what,
                     Shown(s) + " holds the control character " + pc::HexDigits(b, 2) + "h");
                return {};
            }
        }
        return std::string(s);
    }

    // A whole decimal number in [low, high].
    std::int64_t Number(int number, std::string_view what, std::int64_t low, std::int64_t high) {
        const std::string_view s = Trim(Line(number));
        std::int64_t value = 0;
        const char* end = s.data() + s.size();
        // from_chars takes a leading minus but no plus, so "+5" is refused, and so is "12x", where
        // it stops before the end. A number too large for 64 bits is still read to its last digit,
        // so it passes the next test and is reported as out of range.
        const auto [ptr, ec] = std::from_chars(s.data(), end, value);
        if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
            Fail(number, what, Shown(s) + " is not a number");
            // The low bound is a stand-by value that lets the form's function carry on; the fault
            // is already noted.
            return low;
        }
        if (ec == std::errc::result_out_of_range || value < low || value > high) {
            Fail(number, what,
                 std::string(s) + " is outside " + std::to_string(low) + ".." +
                     std::to_string(high));
            return low;
        }
        return value;
    }

    // A count the door only shows: numbers beyond its field show as the field's largest.
    std::uint16_t Count(int number, std::string_view what) {
        // A count of 70000 becomes 65535, but a negative one is still refused.
        const std::int64_t n = Number(number, what, 0, std::numeric_limits<std::int64_t>::max());
        return static_cast<std::uint16_t>(std::min<std::int64_t>(n, 0xFFFF));
    }

    // "COM1:", "COM1" or "1"; 0 is the local console.
    int ComPort(int number, std::string_view what) {
        // The three spellings are cut down to the bare number: "com2:" becomes "COM2:", then "2:",
        // then "2". "COM" alone leaves nothing and is refused.
        std::string s = Upper(Trim(Line(number)));
        if (s.starts_with("COM")) s.erase(0, 3);
        if (!s.empty() && s.back() == ':') s.pop_back();
        int port = 0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || port < 0 ||
            port > 255) {
            Fail(number, what, Shown(Line(number)) + " is not a COM port (COM0: is local)");
            return 0;
        }
        return port;
    }

    // Later faults are dropped. Each form is read from its first line downwards, so the message
    // names the earliest bad line.
    void Fail(int number, std::string_view what, const std::string& problem) {
        if (!Failed())
            error_ = std::string(FormName(form_)) + " line " + std::to_string(number) + " (" +
                     std::string(what) + "): " + problem;
    }

  private:
    DropForm form_;
    const DropText& text_;
    std::string error_;
};

// The lines of DOOR32.SYS. The range given for each number is that of the field it goes into, so
// the casts lose nothing.
void ReadDoor32(Reader& r, Call& c) {
    const auto commType = r.Number(1, "comm type", 0, 2);
    c.link = commType == 0 ? Link::kLocal : commType == 1 ? Link::kSerial : Link::kSocket;
    c.handle =
        static_cast<int>(r.Number(2, "comm or socket handle", std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
    c.baudRate = static_cast<std::int32_t>(
        r.Number(3, "baud rate", 0, std::numeric_limits<std::int32_t>::max()));
    c.userName = r.Text(6, "the caller's real name");
    const std::string alias = r.Text(7, "the caller's handle");
    if (c.userName.empty()) c.userName = alias;
    c.securityLevel = static_cast<std::uint16_t>(r.Number(8, "security level", 0, 0xFFFF));
    // The time is signed 16-bit, hence the limit of 32767 minutes.
    c.minutesLeft = static_cast<std::int16_t>(r.Number(9, "minutes left", 0, 0x7FFF));
    c.ansi = r.Number(10, "emulation", 0, 255) != 0;  // 0 ASCII; ANSI, Avatar, RIP ...
    c.node = static_cast<int>(r.Number(11, "node number", 0, 255));
}

// The lines of DOOR.SYS. Lines that are not read here are neither checked nor changed.
void ReadDoorSys(Reader& r, Call& c) {
    c.comPort = r.ComPort(1, "comm port");
    c.link = c.comPort == 0 ? Link::kLocal : Link::kSerial;
    c.baudRate = static_cast<std::int32_t>(
        r.Number(2, "baud rate", 0, std::numeric_limits<std::int32_t>::max()));
    c.node = static_cast<int>(r.Number(4, "node number", 0, 255));
    c.userName = r.Text(10, "the caller's name");
    c.location = r.Text(11, "calling from");
    c.phone = r.Text(12, "home phone");
    c.securityLevel = static_cast<std::uint16_t>(r.Number(15, "security level", 0, 0xFFFF));
    c.totalCalls = r.Count(16, "total times on");
    c.lastCallDate = r.Text(17, "last date called");
    // Only checked: the value is dropped and the time left comes from the minutes on the next
    // line. WithReadBack later writes both lines from the minutes.
    r.Number(18, "seconds left", 0, std::numeric_limits<std::int32_t>::max());
    c.minutesLeft = static_cast<std::int16_t>(r.Number(19, "minutes left", 0, 0x7FFF));
    // Upper case first, so "gr" is as good as "GR". NG and 7E are accepted but leave ansi at what
    // the Call started with.
    const std::string graphics = Upper(r.Text(20, "graphics mode"));
    if (graphics == "GR" || graphics == "RIP")
        c.ansi = true;
    else if (graphics != "NG" && graphics != "7E")
        r.Fail(20, "graphics mode", Shown(r.Line(20)) + " is not GR, NG, 7E or RIP");
    c.screenLines = static_cast<std::uint16_t>(r.Number(21, "page length", 0, 0xFFFF));
    c.uploads = r.Count(28, "total uploads");
    c.downloads = r.Count(29, "total downloads");
    c.birthDate = r.Text(32, "birth date");
    c.sysopName = r.Text(35, "the sysop's name");
    c.lastCallTime = r.Text(45, "time of the last call");
    c.comment = r.Text(50, "comment");
}

// The lines of a DORINFO file, which splits names into first and last and may carry the node
// number in its own name.
void ReadDorInfo(Reader& r, Call& c, std::string_view fileName) {
    c.boardName = r.Text(1, "the board's name");
    const std::string sysopFirst = r.Text(2, "the sysop's first name");
    const std::string sysopLast = r.Text(3, "the sysop's last name");
    // Trimming the joined name removes the blank left over when one half is empty: "Ann" and ""
    // give "Ann".
    c.sysopName = Trim(sysopFirst + " " + sysopLast);
    c.comPort = r.ComPort(4, "comm port");
    c.link = c.comPort == 0 ? Link::kLocal : Link::kSerial;
    // "2400 BAUD,N,8,1": the rate leads.
    const std::string_view rate = Trim(r.Line(5));
    std::int64_t baud = 0;
    // What follows the digits is not looked at, so "2400 BAUD,N,8,1" gives 2400, unlike Number,
    // which wants the whole line to be a number.
    const auto [ptr, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), baud);
    if (ec != std::errc() || baud < 0 || baud > std::numeric_limits<std::int32_t>::max())
        r.Fail(5, "baud rate", Shown(rate) + " does not start with a baud rate");
    c.baudRate = static_cast<std::int32_t>(baud);
    const std::string first = r.Text(7, "the caller's first name");
    const std::string last = r.Text(8, "the caller's last name");
    c.userName = Trim(first + " " + last);
    c.location = r.Text(9, "the caller's location");
    c.ansi = r.Number(10, "graphics", 0, 255) != 0;
    c.securityLevel = static_cast<std::uint16_t>(r.Number(11, "security level", 0, 0xFFFF));
    c.minutesLeft = static_cast<std::int16_t>(r.Number(12, "minutes left", 0, 0x7FFF));
    // DORINFOn.DEF: the node is in the name.
    const std::string name = Upper(BaseName(fileName));
    if (name.starts_with("DORINFO") && name.ends_with(".DEF")) {
        // The prefix has 7 characters and the suffix 4. They cannot overlap, so the name has at
        // least 11 and the subtraction cannot wrap. DORINFO1.DEF gives "1"; DORINFO.DEF gives an
        // empty text.
        const std::string digits = name.substr(7, name.size() - 11);
        int node = 0;
        const auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), node);
        // A name without a usable number up to 255 is no fault; the node then stays as the Call
        // had it.
        if (!digits.empty() && e == std::errc() && p == digits.data() + digits.size() &&
            node <= 255)
            c.node = node;
    }
}

// The least number of lines each form must have. It may not fall below the highest line that
// form's function reads, which is 11, 50 and 12 in the order below.
int LinesOf(DropForm form) {
    switch (form) {
        case DropForm::kDoor32:
            return 11;
        case DropForm::kDoorSys:
            return 52;
        case DropForm::kDorInfo:
            return 12;
    }
    return 0;
}

}  // namespace

// Goes by the file name alone, in upper or lower case and without its directory. Anything may
// stand between DORINFO and .DEF.
std::optional<DropForm> FormOfName(std::string_view path) {
    const std::string name = Upper(BaseName(path));
    if (name == "DOOR32.SYS") return DropForm::kDoor32;
    if (name == "DOOR.SYS") return DropForm::kDoorSys;
    if (name.starts_with("DORINFO") && name.ends_with(".DEF")) return DropForm::kDorInfo;
    return std::nullopt;
}

// Unlike file names, these words must match exactly, in lower case.
std::optional<DropForm> FormOfWord(std::string_view word) {
    if (word == "door32") return DropForm::kDoor32;
    if (word == "doorsys") return DropForm::kDoorSys;
    if (word == "dorinfo") return DropForm::kDorInfo;
    return std::nullopt;
}

std::string_view FormName(DropForm form) {
    switch (form) {
        case DropForm::kDoor32:
            return "DOOR32.SYS";
        case DropForm::kDoorSys:
            return "DOOR.SYS";
        case DropForm::kDorInfo:
            return "DORINFO.DEF";
    }
    return "?";
}

// The lines that hold the level, the minutes and the seconds, in that order. Zero says the form
// has no such line, and as lines count from 1 it matches none. The numbers must agree with those
// the form's function reads above.
ReadBack ReadBackLines(DropForm form) {
    switch (form) {
        case DropForm::kDoor32:
            return {8, 9, 0};
        case DropForm::kDoorSys:
            return {15, 19, 18};
        case DropForm::kDorInfo:
            return {11, 12, 0};
    }
    return {};
}

// An empty error means success. After a fault the Call may be filled in part, or hold nothing but
// its form when the size or the lines were refused.
Parsed ParseDropFile(DropForm form, std::string_view bytes, std::string_view fileName) {
    Parsed p;
    p.call.form = form;
    const std::string name(FormName(form));
    if (bytes.size() > kMaxDropFileBytes) {
        p.error = name + " is " + std::to_string(bytes.size()) +
                  " bytes, more than a drop file holds (" + std::to_string(kMaxDropFileBytes) + ")";
        return p;
    }
    std::string tail;
    p.text = SplitLines(bytes, tail);
    // The tail travels as one more line without an end, so WithReadBack puts it out again with no
    // special case.
    if (!tail.empty()) {
        p.text.lines.push_back(tail);  // kept for the write-back, read by nobody
        p.text.ends.push_back("");
    }
    // The tail is not counted, which spares it the length check and keeps it from making up for a
    // missing line.
    const int lines = static_cast<int>(p.text.lines.size()) - (tail.empty() ? 0 : 1);
    for (int i = 0; i < lines; ++i) {
        if (p.text.lines[i].size() > kMaxLineBytes) {
            p.error = name + " line " + std::to_string(i + 1) + " is " +
                      std::to_string(p.text.lines[i].size()) + " bytes long, more than " +
                      std::to_string(kMaxLineBytes);
            return p;
        }
    }
    // Extra lines are allowed and kept. The check has to come before the reading: with too few
    // lines, Reader::Line could hand out the tail as if it were a field.
    if (lines < LinesOf(form)) {
        p.error = name + " has " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                  "; the form has " + std::to_string(LinesOf(form));
        return p;
    }
    Reader r(form, p.text);
    switch (form) {
        case DropForm::kDoor32:
            ReadDoor32(r, p.call);
            break;
        case DropForm::kDoorSys:
            ReadDoorSys(r, p.call);
            break;
        case DropForm::kDorInfo:
            ReadDorInfo(r, p.call, fileName);
            break;
    }
    p.error = r.Error();
    return p;
}

// Puts the file together again with new numbers. A replaced line loses any blanks it had around
// its number but keeps its own line end.
std::string WithReadBack(DropForm form, const DropText& text, std::uint16_t level,
                         std::int16_t minutesLeft) {
    const ReadBack at = ReadBackLines(form);
    std::string out;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        if (number == at.levelLine)
            out += std::to_string(level);
        else if (number == at.minutesLine)
            out += std::to_string(minutesLeft);
        else if (number == at.secondsLine)
            out += std::to_string(static_cast<std::int32_t>(minutesLeft) * 60);
        else
            out += text.lines[i];
        out += text.ends[i];
    }
    return out;
}

}  // namespace launcher

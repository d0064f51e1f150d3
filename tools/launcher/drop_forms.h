// The drop files today's BBS hosts write for a door (DOOR32.SYS, the 52-line DOOR.SYS,
// DORINFOn.DEF), read as untrusted text: every line the launcher uses is checked (numbers are
// numbers in range, texts hold no control characters) and a file that is short, too long or
// malformed is refused with the line and what is wrong. The host's file is never changed but
// for the fields it reads back, written in place of their own lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

enum class DropForm : std::uint8_t { kDoor32, kDoorSys, kDorInfo };

// The form a drop file's name says (any case, any directory); none for another name.
std::optional<DropForm> FormOfName(std::string_view path);
// "door32", "doorsys", "dorinfo"; none for another word.
std::optional<DropForm> FormOfWord(std::string_view word);
std::string_view FormName(DropForm form);

// How the drop file says the caller is connected.
enum class Link : std::uint8_t {
    kLocal,   // DOOR32 comm type 0, COM0
    kSerial,  // DOOR32 comm type 1 (the handle is the open device), or a COM port 1..
    kSocket,  // DOOR32 comm type 2: the handle is the caller's telnet socket
};

// What the door needs of the call, as the drop file tells it.
struct Call {
    DropForm form = DropForm::kDoor32;
    Link link = Link::kLocal;
    int handle = -1;  // DOOR32.SYS's comm or socket handle
    int comPort = 0;  // DOOR.SYS and DORINFO's COMn
    std::int32_t baudRate = 0;
    std::string userName;
    std::string location;
    std::string phone;
    std::uint16_t securityLevel = 0;
    std::int16_t minutesLeft = 0;
    bool ansi = false;
    std::optional<int> node;  // 0..255; DORINFO has none in the file
    std::uint16_t screenLines = 24;
    std::uint16_t totalCalls = 0;
    std::uint16_t uploads = 0;
    std::uint16_t downloads = 0;
    std::string lastCallDate;
    std::string lastCallTime;
    std::string birthDate;
    std::string comment;
    std::string boardName;  // where the form has them
    std::string sysopName;
};

// The file as lines with their own line ends, so that a write-back changes nothing else.
struct DropText {
    std::vector<std::string> lines;
    std::vector<std::string> ends;  // "\r\n", "\n" or "" (a last line without its end)
};

// The lines the host reads back: the security level and the minutes left (DOOR.SYS also
// the seconds left). Line numbers count from 1.
struct ReadBack {
    int levelLine = 0;
    int minutesLine = 0;
    int secondsLine = 0;  // 0: the form has none
};
ReadBack ReadBackLines(DropForm form);

inline constexpr std::size_t kMaxDropFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024;

struct Parsed {
    Call call;
    DropText text;
    std::string error;  // empty when the file was read
};

// Reads a drop file of the given form from its bytes. The node of a DORINFOn.DEF comes from
// its name, `fileName` (n = 1..9 or more digits); without one, none.
Parsed ParseDropFile(DropForm form, std::string_view bytes, std::string_view fileName);

// The bytes of the file with the level and the minutes (and seconds) left set anew.
std::string WithReadBack(DropForm form, const DropText& text, std::uint16_t level,
                         std::int16_t minutesLeft);

}  // namespace launcher

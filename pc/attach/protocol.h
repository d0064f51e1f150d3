// What a running door and an attached sysop console say to each other over the attach socket
// (a Unix-domain stream socket). Bytes in, messages out, no I/O here.
//
// Every message is a type byte, the payload's length as 16 bits little-endian, then the
// payload. A reader skips a message of a type it does not know, so either side may add some.
//
//   console to door   kHello       version, flags (kTakeOver): the first message, once
//                     kKeys        bytes as the sysop's terminal sent them, whole keys only;
//                                  while a shell runs on the console they are its input
//                     kWindowSize  the console terminal's rows and columns, 16 bits each,
//                                  little-endian: once attached and whenever they change
//   door to console   kScreen      the whole local screen: mode, rows, cursor column and row,
//                                  cursor start and end lines, then rows x 80 character and
//                                  attribute pairs
//                     kRefused     why the console may not attach (text); the door then closes
//                     kTakenOver   another console took over; the door then closes
//                     kExit        the program ended, with this exit code (one byte)
//                     kShell       a DOS shell's child runs on a pseudo-terminal relayed
//                                  through the console: until kShellEnd the console shows
//                                  kShellOutput as it comes, its screen left
//                     kShellOutput bytes the child wrote to its terminal, as they are
//                     kShellEnd    the child ended; the door's screen is shown again
//
// The door sends the screen as cells rather than as terminal bytes: every screen message is
// the whole state, so a console that missed some (the door drops them for a console that
// reads slowly) is right again with the next one, and the console draws it for its own
// terminal's size, redrawing by itself after a resize. Cells reach the console's terminal
// only through the renderer, so no byte of the caller's becomes a control sequence there.
// A shell's output is the other way on purpose: it is the sysop's own program on a terminal
// of its own, as on the door's terminal, and keys reach it as typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pc::attach {

enum class MessageType : std::uint8_t {
    kHello = 'H',
    kKeys = 'K',
    kScreen = 'S',
    kRefused = 'R',
    kTakenOver = 'T',
    kExit = 'X',
    kWindowSize = 'W',
    kShell = 'B',
    kShellOutput = 'O',
    kShellEnd = 'E',
};

// Version 2 brought the shell relay: a console of version 1 would show a frozen screen while
// its keys went to a shell it cannot see.
inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kTakeOver = 0x01;  // hello flag: detach the console there is
inline constexpr std::size_t kHeaderBytes = 3;
inline constexpr std::size_t kMaxPayload = 0xFFFF;

struct Message {
    MessageType type{};
    std::string payload;
    friend bool operator==(const Message&, const Message&) = default;
};

// Appends one message; a payload longer than kMaxPayload is cut there.
void AppendMessage(std::string& out, MessageType type, std::string_view payload = {});

// Joins what arrives in pieces into whole messages.
class MessageReader {
  public:
    // Appends the messages the bytes complete to `out`; a partial one is kept for the next
    // bytes, a message of an unknown type is dropped whole.
    void Feed(std::string_view bytes, std::vector<Message>& out);
    // Bytes of an unfinished message held.
    std::size_t Held() const { return buffer_.size(); }

  private:
    std::string buffer_;
};

// Hello: the version and the flags.
std::string HelloPayload(std::uint8_t flags);
bool ParseHello(std::string_view payload, std::uint8_t& version, std::uint8_t& flags);

// A terminal's size; rows and columns are never 0 in a parsed one.
struct WindowSize {
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
std::string WindowSizePayload(WindowSize size);
bool ParseWindowSize(std::string_view payload, WindowSize& size);

// The machine's text screen (pc/video) as a kScreen message appended to `out`.
void AppendScreen(std::string& out);
// Makes the machine's text screen what the payload says (mode, rows, cells, cursor); false,
// and nothing changed, when it is not a screen this machine can show.
bool ApplyScreen(std::string_view payload);

}  // namespace pc::attach

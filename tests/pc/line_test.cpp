// The line endpoints over real descriptors: socket pairs and loopback TCP for the telnet
// line, pipes and ptys for standard input and output, a pty for a serial device.
#include "pc/line/line.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pc/line/endpoints.h"

// Counts send(2) and write(2) calls on one descriptor, to show that output leaves in batches.
// Defined in the test binary, they stand in front of the C library's for the line code linked
// here.
namespace {
std::atomic<int> g_countedFd{-1};
std::atomic<int> g_writeCalls{0};
}  // namespace

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    using SendFn = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<SendFn>(::dlsym(RTLD_NEXT, "send"));
    if (fd == g_countedFd.load()) g_writeCalls.fetch_add(1);
    return real(fd, buffer, size, flags);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    using WriteFn = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
    if (fd == g_countedFd.load()) g_writeCalls.fetch_add(1);
    return real(fd, buffer, size);
}

namespace pc::line {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// RFC 857, 858, 856: WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY.
const std::string kNegotiation = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"s;
// The caller agrees to all of it.
const std::string kAgreement = "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"s;

constexpr std::uint8_t kConnected = status::kDcd | status::kDsr | status::kCts;

// Waits on the line's descriptors as the machine's idle does and hands back the results.
void Pump(Line& line, int timeoutMs = 0) {
    pollfd fds[4];
    int n = line.ops->waitFds(line.self, fds, 4);
    if (n == 0) return;
    ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    line.ops->ready(line.self, fds, n);
}

std::string Take(Line& line, std::size_t room = 1 << 20) {
    std::vector<RxByte> bytes(room);
    std::size_t n = line.ops->receive(line.self, bytes.data(), room);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(bytes[i].value);
    return text;
}

// Pumps and takes until `count` bytes came or a second passed.
std::string TakeCount(Line& line, std::size_t count) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (text.size() < count && std::chrono::steady_clock::now() < deadline) {
        Pump(line, 10);
        text += Take(line, count - text.size());
    }
    return text;
}

// Offers each byte as the UART does: one the line refuses waits until the line moves (a
// second at most) and is offered again.
void SendText(Line& line, std::string_view text) {
    for (char c : text) {
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (line.ops->send(line.self, static_cast<std::uint8_t>(c)) == Sent::kRefused &&
               std::chrono::steady_clock::now() < deadline)
            Pump(line, 10);
    }
    line.ops->flush(line.self);
}

// Reads exactly `count` bytes from a descriptor, or what came within a second.
std::string ReadCount(int fd, std::size_t count) {
    std::string text;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (text.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - text.size()));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// True when the far side closed: the next read, within a second, gives 0.
bool SeesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    char b = 0;
    return ::poll(&p, 1, 1000) == 1 && ::read(fd, &b, 1) == 0;
}

void WriteText(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

std::string Doubled255(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        out += c;
        if (c == '\xff') out += c;
    }
    return out;
}

Line Open(const std::string& setting) {
    std::string error;
    Line line = OpenLine(setting, error);
    EXPECT_TRUE(line) << error;
    EXPECT_TRUE(error.empty()) << error;
    return line;
}

// ---- the queue between a descriptor and the UART ----

// Past its capacity (telnet answers to a caller who does not read) the queue grows in few
// steps, whatever a slow reader takes meanwhile, and keeps the bytes in order.
TEST(ByteQueue, GrowsPastItsCapacityInFewSteps) {
    ByteQueue queue(64);
    std::string appended;
    std::string taken;
    int reallocations = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::size_t before = queue.allocated;
        const auto byte = static_cast<std::uint8_t>(i % 251);
        queue.Append(&byte, 1);
        appended += static_cast<char>(byte);
        reallocations += queue.allocated != before;
        if (i % 3 == 0) {
            taken += static_cast<char>(*queue.Front());
            queue.Drop(1);
        }
    }
    taken.append(reinterpret_cast<const char*>(queue.Front()), queue.Size());
    EXPECT_TRUE(taken == appended) << "bytes lost or reordered";
    EXPECT_LE(reallocations, 10);
}

// A connected loopback TCP pair: a TCP peer's close is a FIN, which a socket pair does not
// show as it is.
void TcpPair(int& accepted, int& connected) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    connected = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(connected, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(accepted, 0);
}

// ---- the telnet line over an inherited socket ----

class SocketLine : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Start(sv[0], sv[1]);
    }
    void Start(int lineEnd, int callerEnd, const std::string& options = "") {
        lineFd = lineEnd;
        client = callerEnd;
        line = Open("fd:" + std::to_string(lineFd) + options);
        ASSERT_TRUE(line);
        ASSERT_EQ(ReadCount(client, kNegotiation.size()), kNegotiation);
        line.ops->control(line.self, true, true);  // as the UART does when installed
    }
    void TearDown() override {
        if (line) line.ops->destroy(line.self);
        if (client >= 0) ::close(client);
    }
    void Agree() {
        WriteText(client, kAgreement);
        Pump(line);
        ASSERT_EQ(Take(line), "");
    }

    int lineFd = -1;
    int client = -1;
    Line line;
};

TEST_F(SocketLine, KeepsTheConnectionFromLeakingIntoChildren) {
    EXPECT_TRUE(::fcntl(lineFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(line.ops->modemStatus(line.self), kConnected);
}

TEST_F(SocketLine, AnswersTheCallersRequestsAndRefusesTheRest) {
    const struct {
        std::string request;
        std::string answer;  // empty: already agreed, nothing to say
    } cases[] = {
        {"\xff\xfd\x18", "\xff\xfc\x18"},  // DO TTYPE -> WONT
        {"\xff\xfb\x1f", "\xff\xfe\x1f"},  // WILL NAWS -> DONT
        {"\xff\xfb\x01", "\xff\xfe\x01"},  // WILL ECHO -> DONT: the caller must not echo
        {"\xff\xfd\x01", ""},              // DO ECHO: as we offered
        {"\xff\xfb\x00"s, ""},             // WILL BINARY: as we asked
    };
    for (const auto& c : cases) {
        WriteText(client, c.request);
        Pump(line);
        EXPECT_EQ(Take(line), "");
        line.ops->flush(line.self);
        std::string answer = c.answer.empty() ? "" : ReadCount(client, c.answer.size());
        EXPECT_EQ(answer, c.answer)
            << "request " << int(uint8_t(c.request[1])) << " " << int(uint8_t(c.request[2]));
    }
    SendText(line, "!");  // nothing else was queued before it
    EXPECT_EQ(ReadCount(client, 1), "!");
}

// The utf8 option: for a caller on a UTF-8 terminal rather than a BBS client. Without it
// every byte goes as it is (CarriesEveryByteBothWays).
class Utf8SocketLine : public SocketLine {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Start(sv[0], sv[1], ",utf8");
    }
};

TEST_F(Utf8SocketLine, SendsThePcsGlyphsAsUtf8AndHomesTheCursorAfterClearing) {
    Agree();
    const struct {
        const char* what;
        std::string sent;
        std::string expected;
    } cases[] = {
        {"a line of box characters", "\x1b[0;1;34m\xC9\xCD\xCD\xCD\xBB\r\n",
         "\x1b[0;1;34m╔═══╗\r\n"},
        {"shades and blocks", "\xB0\xB1\xB2\xDB\xDC\xDF", "░▒▓█▄▀"},
        {"clear screen", "\x1b[2J", "\x1b[2J\x1b[H"},
        {"clear screen after a lone ESC", "\x1b\x1b[2J", "\x1b\x1b[2J\x1b[H"},
        {"other erasures", "\x1b[J\x1b[2K\x1b[0;2J", "\x1b[J\x1b[2K\x1b[0;2J"},
        {"the controls ANSI.SYS acts on", "\0\a\b\t\r\n\f"s, "\0\a\b\t\r\n\f"s},
        {"pictures of the other control codes", "\x01\x03\x0e\x1a\x1f\x7f", "☺♥♫→▼⌂"},
        {"255 (no IAC to double) and letters", "\xff\x82\xe1", "\u00A0éß"},
    };
    for (const auto& c : cases) {
        SendText(line, c.sent);
        EXPECT_EQ(ReadCount(client, c.expected.size()), c.expected) << c.what;
    }
    SendText(line, "!");
    EXPECT_EQ(ReadCount(client, 1), "!") << "nothing else was sent";
}

TEST_F(SocketLine, CarriesEveryByteBothWays) {
    Agree();
    const std::string bytes = AllBytes();
    SendText(line, bytes);
    EXPECT_EQ(ReadCount(client, 257), Doubled255(bytes));

    WriteText(client, Doubled255(bytes));
    EXPECT_EQ(TakeCount(line, 256), bytes);
}

TEST_F(SocketLine, TelnetCommandsNeverReachTheUart) {
    Agree();
    WriteText(client,
              "a\xff\xf1"                              // NOP
              "b\xff\xf6"                              // AYT
              "c\xff\xfa\x1f\x01\x02\x03\x04\xff\xf0"  // SB NAWS 258x772 SE
              "d\xff");                                // IAC, its command in the next segment
    Pump(line);
    WriteText(client, std::string(1, '\xf4') + "e");  // IP
    EXPECT_EQ(TakeCount(line, 5), "abcde");
}

TEST_F(SocketLine, CrNulAndCrLfAreCrUntilTheCallerSendsBinary) {
    // Each case in two writes, read apart: a CR's partner may come in the next segment.
    const struct {
        std::string first, second, staged;
    } cases[] = {
        {"x\r\0y\r"s, "\0z"s, "x\ry\rz"},  // RFC 854's bare CR
        {"a\r\nb\r", "\nc", "a\rb\rc"},    // NVT's end of line: one Enter
        {"\r\r\n\n", "d\n", "\r\r\nd\n"},  // LF alone is data
    };
    for (const auto& c : cases) {
        WriteText(client, c.first);
        Pump(line);
        WriteText(client, c.second);
        EXPECT_EQ(TakeCount(line, c.staged.size()), c.staged) << c.first;
        EXPECT_EQ(Take(line), "");
    }

    WriteText(client, "\xff\xfb\x00"s);  // WILL BINARY
    WriteText(client, "a\r\0b\r\nc"s);
    EXPECT_EQ(TakeCount(line, 7), "a\r\0b\r\nc"s);
}

TEST_F(SocketLine, ARepeatedRequestIsAnsweredOnce) {
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests +=
            "\xff\xfd\x18"   // DO TTYPE
            "\xff\xfb\x1f"   // WILL NAWS
            "\xff\xfb\x01";  // WILL ECHO
    WriteText(client, requests);
    for (int i = 0; i < 3; ++i) Pump(line, 10);
    EXPECT_EQ(Take(line), "");
    SendText(line, "!");
    // WONT TTYPE, DONT NAWS, DONT ECHO, then our data.
    EXPECT_EQ(ReadCount(client, 10), "\xff\xfc\x18\xff\xfe\x1f\xff\xfe\x01!");
    char more = 0;
    EXPECT_EQ(::recv(client, &more, 1, MSG_DONTWAIT), -1) << "more answers";
}

// A caller who toggles an option we agree to, and never reads the answers, is held back once
// they pile up.
TEST_F(SocketLine, UnreadAnswersHoldTheCallerBack) {
    Agree();
    const int small = 4096;
    ASSERT_EQ(::setsockopt(lineFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::fcntl(client, F_SETFL, O_NONBLOCK), 0);
    std::string toggles;
    for (int i = 0; i < 1000; ++i) toggles += "\xff\xfe\x03\xff\xfd\x03";  // DONT SGA, DO SGA
    bool held = false;
    std::size_t written = 0;
    for (int round = 0; round < 1000 && !held; ++round) {
        ssize_t n = ::write(client, toggles.data(), toggles.size());
        if (n > 0) written += static_cast<std::size_t>(n);
        pollfd fds[4];
        const int count = line.ops->waitFds(line.self, fds, 4);
        held = count == 1 && !(fds[0].events & POLLIN);
        for (int i = 0; i < count; ++i) fds[i].revents = POLLIN | POLLOUT;
        line.ops->ready(line.self, fds, count);
    }
    EXPECT_TRUE(held) << written << " bytes of requests read without a stop";
    EXPECT_TRUE(line.ops->modemStatus(line.self) & status::kDcd);
    // Reading the answers lets the caller on.
    char sink[65536];
    for (int i = 0; i < 100 && held; ++i) {
        while (::read(client, sink, sizeof sink) > 0) {
        }
        Pump(line, 10);
        pollfd fds[4];
        held = !(line.ops->waitFds(line.self, fds, 4) == 1 && (fds[0].events & POLLIN));
    }
    EXPECT_FALSE(held);
    ::close(client);  // the answers still queued are not waited for
    client = -1;
}

TEST_F(SocketLine, AnUnterminatedSubnegotiationEndsTheCall) {
    Agree();
    // libtelnet buffers 16 KiB of a subnegotiation.
    WriteText(client, "ok\xff\xfa\x18"s + std::string(20000, 'k'));
    std::string staged;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (line.ops->modemStatus(line.self) != 0 && std::chrono::steady_clock::now() < deadline) {
        Pump(line, 10);
        staged += Take(line);
    }
    staged += Take(line);
    EXPECT_EQ(staged.substr(0, 10), "ok") << staged.size() << " bytes staged";
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    EXPECT_TRUE(SeesEnd(client));
}

// Subnegotiations that libtelnet would act on although the line never agreed to them: after
// COMPRESS2 it inflates what follows (here "hello", deflated), and after an ENVIRON or
// NEW-ENVIRON broken off by a command it reads that command as data. Neither ever reaches the
// UART: the call ends there.
TEST_F(SocketLine, SubnegotiationsNeverAskedForEndTheCall) {
    const std::string deflatedHello = "\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"COMPRESS2", "ok\xff\xfa\x56\xff\xf0"s + deflatedHello},
        {"NEW-ENVIRON broken off", "ok\xff\xfa\x27\x00\xff\x01\xff\x00"s},
        {"ENVIRON", "ok\xff\xfa\x24\x00\xff\xf0more"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Agree();
        WriteText(client, c.bytes);
        std::string staged;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (line.ops->modemStatus(line.self) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            Pump(line, 10);
            staged += Take(line);
        }
        staged += Take(line);
        EXPECT_EQ(staged, "ok");
        EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    }
}

// The caller sends far more than the line holds, as fast as its socket takes it.
class FloodedSocketLine : public SocketLine {
  protected:
    void SetUp() override {
        SocketLine::SetUp();
        Agree();
        ASSERT_EQ(::fcntl(client, F_SETFL, O_NONBLOCK), 0);
        sent.resize(1024 * 1024);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    }
    void CallerWrites() {
        ssize_t n = ::write(client, sent.data() + written, sent.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        callerBlocked = n < 0 && errno == EAGAIN;
    }
    // Pumps the line (telling it, too, that the socket is readable) while nothing takes from
    // it, until the caller's writes block and the line no longer asks to read.
    void FloodUntilHeld() {
        bool lineStopped = false;
        for (int round = 0; round < 10000 && !(callerBlocked && lineStopped); ++round) {
            CallerWrites();
            pollfd fds[4];
            int n = line.ops->waitFds(line.self, fds, 4);
            lineStopped = n == 1 && !(fds[0].events & POLLIN);
            for (int i = 0; i < n; ++i) fds[i].revents = POLLIN;
            line.ops->ready(line.self, fds, n);
        }
        ASSERT_TRUE(callerBlocked && lineStopped);
        ASSERT_LT(written, sent.size());
    }
    void TakeTheRest() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
            CallerWrites();
            Pump(line, 1);
            received += Take(line, kStagingBytes);
        }
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent) << "bytes lost or reordered";
    }

    std::string sent;
    std::size_t written = 0;
    bool callerBlocked = false;
    std::string received;
};

TEST_F(FloodedSocketLine, RtsLowHoldsTheCallerBack) {
    line.ops->control(line.self, true, false);
    FloodUntilHeld();
    line.ops->control(line.self, true, true);
    EXPECT_EQ(Take(line), "");  // nothing was read while RTS was low
    TakeTheRest();
}

TEST_F(FloodedSocketLine, AFullStagingBufferHoldsTheCallerBack) {
    FloodUntilHeld();
    received = Take(line, 10000);  // room for one more read, not for a whole one
    FloodUntilHeld();
    received += Take(line);
    EXPECT_LE(received.size(), 10000 + kStagingBytes);
    EXPECT_GE(received.size(), 10000 + kStagingBytes - kMinReadBytes);
    TakeTheRest();
}

TEST_F(SocketLine, RtsLowHoldsWhatCameAndReadsNoMore) {
    Agree();
    WriteText(client, "early");
    Pump(line);
    line.ops->control(line.self, true, false);
    EXPECT_EQ(Take(line), "");  // a modem holds its buffer while RTS is low
    WriteText(client, "late");
    pollfd fds[4];
    ASSERT_EQ(line.ops->waitFds(line.self, fds, 4), 1);
    EXPECT_FALSE(fds[0].events & POLLIN);
    fds[0].revents = POLLIN;  // even when told the socket is readable
    line.ops->ready(line.self, fds, 1);
    line.ops->control(line.self, true, true);
    EXPECT_EQ(Take(line), "early");
    EXPECT_EQ(TakeCount(line, 4), "late");
}

TEST_F(SocketLine, CallerHangingUpDropsCarrier) {
    WriteText(client, "bye");
    ::close(client);
    client = -1;
    Pump(line, 100);
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    EXPECT_EQ(Take(line), "bye");  // what came before the hang-up is kept
    EXPECT_TRUE(line.ops->canSend(line.self));
    SendText(line, "into the void");
    pollfd fds[4];
    EXPECT_EQ(line.ops->waitFds(line.self, fds, 4), 0);
}

// The UART may store bytes through the line's shortcut: it offers no more room than send()
// would take at once were every byte an IAC, so that its status never changes under it, and
// it counts every change of status there is.
TEST_F(SocketLine, ItsShortcutTakesOnlyWhatSendWouldTakeAtOnce) {
    Shortcuts* const shortcuts = line.shortcuts;
    ASSERT_NE(shortcuts, nullptr);
    const std::uint32_t changes = shortcuts->statusChanges;
    std::size_t stored = 0;
    while (shortcuts->room > 0) {
        *shortcuts->next++ = 0xFF;
        --shortcuts->room;
        ++stored;
    }
    EXPECT_GE(stored, kSendBytes / 2 - 2);
    EXPECT_EQ(line.ops->modemStatus(line.self), kConnected);
    EXPECT_TRUE(line.ops->canSend(line.self));
    EXPECT_EQ(shortcuts->statusChanges, changes);
    line.ops->flush(line.self);
    EXPECT_TRUE(ReadCount(client, 2 * stored) == std::string(2 * stored, '\xff'));

    ::close(client);
    client = -1;
    Pump(line, 100);
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    EXPECT_NE(shortcuts->statusChanges, changes);
    EXPECT_EQ(shortcuts->room, 0u) << "nothing more goes that way";
}

class TcpSocketLine : public SocketLine {
  protected:
    void SetUp() override {
        int accepted = -1;
        int connected = -1;
        TcpPair(accepted, connected);
        if (!HasFatalFailure()) Start(accepted, connected);
    }
};

TEST_F(TcpSocketLine, HangUpDropsCarrierWhileTheCallerIsHeldBack) {
    Agree();
    line.ops->control(line.self, true, false);
    WriteText(client, "bye");
    ::close(client);  // a FIN: Linux's poll says POLLRDHUP, not POLLHUP
    client = -1;
    Pump(line, 2000);  // one wait of the machine's idle
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    line.ops->control(line.self, true, true);
    EXPECT_EQ(Take(line), "bye");  // what came before the hang-up is kept
}

TEST_F(TcpSocketLine, HangUpDropsCarrierWhileTheStagingBufferIsFull) {
    Agree();
    std::string sent(kStagingBytes + 10000, 'a');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    WriteText(client, sent);
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        Pump(line, 10);
        pollfd fds[4];
        held = line.ops->waitFds(line.self, fds, 4) == 1 && !(fds[0].events & POLLIN);
    }
    ASSERT_TRUE(held);
    ::close(client);
    client = -1;
    Pump(line, 2000);
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    const std::string staged = Take(line);
    EXPECT_GE(staged.size(), kStagingBytes - kMinReadBytes);
    EXPECT_TRUE(sent.starts_with(staged)) << "bytes lost or reordered";
}

TEST_F(SocketLine, DtrDropHangsUp) {
    SendText(line, "NO CARRIER");
    line.ops->control(line.self, false, true);
    line.ops->send(line.self, '!');  // the driver still sends what it had queued
    EXPECT_NE(line.ops->modemStatus(line.self), 0) << "not before the next flush";
    line.ops->flush(line.self);
    EXPECT_EQ(ReadCount(client, 11), "NO CARRIER!");
    EXPECT_TRUE(SeesEnd(client));
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
    line.ops->control(line.self, true, true);  // raising DTR again does not call back
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
}

TEST_F(SocketLine, DtrBackBeforeTheFlushKeepsTheCall) {
    line.ops->control(line.self, false, true);
    line.ops->control(line.self, true, true);
    SendText(line, "still here");
    EXPECT_EQ(ReadCount(client, 10), "still here");
    EXPECT_NE(line.ops->modemStatus(line.self), 0);
}

TEST_F(SocketLine, AFullSendBufferStopsTheSenderAndLeavesInFewWrites) {
    g_countedFd = lineFd;
    g_writeCalls = 0;
    // Nobody reads: the socket fills, then the line's buffer.
    std::string sent;
    while (line.ops->canSend(line.self) && sent.size() < 64 * 1024 * 1024) {
        const char c = static_cast<char>(sent.size() % 251);
        line.ops->send(line.self, static_cast<std::uint8_t>(c));
        sent += c;
    }
    ASSERT_FALSE(line.ops->canSend(line.self));
    EXPECT_EQ(line.ops->send(line.self, 'x'), Sent::kRefused) << "the byte stays with the UART";
    EXPECT_FALSE(line.ops->modemStatus(line.self) & status::kCts);
    EXPECT_GE(sent.size(), kSendBytes);

    std::string received;
    std::thread reader([&] { received = ReadCount(client, sent.size()); });
    // The machine's idle alone moves the rest: the line asks for POLLOUT while it holds bytes.
    bool drained = false;
    for (int round = 0; round < 1000 && !drained; ++round) {
        Pump(line, 10);
        pollfd fds[4];
        drained = line.ops->waitFds(line.self, fds, 4) == 1 && !(fds[0].events & POLLOUT);
    }
    reader.join();
    EXPECT_TRUE(drained);
    const int calls = g_writeCalls.load();
    g_countedFd = -1;
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " arrived";
    EXPECT_LE(static_cast<std::size_t>(calls), sent.size() / 4096) << calls << " sends";
    EXPECT_EQ(line.ops->modemStatus(line.self), kConnected);
}

// ---- listening for a caller ----

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

TEST(ListenLine, AcceptsOneCallerAndStopsListening) {
    const int port = FreePort();
    std::string negotiation;
    bool secondRefused = false;
    std::thread caller([&] {
        int fd = -1;
        for (int i = 0; i < 200 && fd < 0; ++i) {
            fd = Connect(port);
            if (fd < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd < 0) return;
        negotiation = ReadCount(fd, kNegotiation.size());
        WriteText(fd, "hi\xff\xff");
        ReadCount(fd, 2);  // "ok": the line has accepted, and closed its listener
        const int second = Connect(port);
        secondRefused = second < 0;
        if (second >= 0) ::close(second);
        ::close(fd);
    });
    Line line = Open("listen:127.0.0.1:" + std::to_string(port));
    if (line) {
        line.ops->control(line.self, true, true);
        pollfd fds[4] = {};
        EXPECT_EQ(line.ops->waitFds(line.self, fds, 4), 1);
        EXPECT_TRUE(::fcntl(fds[0].fd, F_GETFD) & FD_CLOEXEC);
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ::getsockopt(fds[0].fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
        EXPECT_EQ(noDelay, 1);  // the line batches; Nagle would only add delay
        EXPECT_EQ(TakeCount(line, 3), "hi\xff");
        SendText(line, "ok");
    }
    caller.join();
    EXPECT_EQ(negotiation, kNegotiation);
    EXPECT_TRUE(secondRefused);
    if (line) line.ops->destroy(line.self);
}

TEST(ListenLine, ExplainsWhyItCannotListen) {
    const int port = FreePort();
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    const struct {
        std::string setting;
        std::string says;
    } cases[] = {
        {"listen:127.0.0.1:" + std::to_string(port), "in use"},
        {"listen:no-such-host.invalid:2323", "cannot resolve no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenLine(c.setting, error));
        EXPECT_NE(error.find(c.setting), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    ::close(busy);
}

void OnHangUpSignal(int) {}

TEST(ListenLine, ATerminatingSignalEndsTheWait) {
    struct sigaction quiet {};
    quiet.sa_handler = OnHangUpSignal;  // no SA_RESTART, as the machine installs its own
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGHUP, &quiet, &previous), 0);
    std::atomic<bool> done{false};
    const pthread_t waiter = ::pthread_self();
    std::thread sysop([&] {
        while (!done.load()) {
            ::pthread_kill(waiter, SIGHUP);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string error;
    Line line = OpenLine("listen:127.0.0.1:" + std::to_string(FreePort()), error);
    done = true;
    sysop.join();
    ::sigaction(SIGHUP, &previous, nullptr);
    EXPECT_FALSE(line);
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
}

// ---- settings ----

TEST(OpenLine, MalformedSettingsNameThemselvesAndTheForms) {
    const char* const settings[] = {
        "", "com1", "stdio:", "listen:", "listen:127.0.0.1", "listen:127.0.0.1:0",
        "listen:127.0.0.1:65536", "listen:127.0.0.1:23x", "listen::23", "listen:[]:23",
        "fd:", "fd:-1", "fd:+3", "fd:3x", "fd:99999999999", "tty:",
        // options after the line
        "stdio,", "stdio,utf9", "stdio,utf8,", "fd:3,UTF8", "listen:127.0.0.1:0,utf8"};
    for (const char* setting : settings) {
        std::string error;
        EXPECT_FALSE(OpenLine(setting, error)) << setting;
        EXPECT_NE(error.find('"' + std::string(setting) + '"'), std::string::npos) << error;
        EXPECT_NE(error.find("listen:HOST:PORT, fd:N, stdio or tty:DEVICE"), std::string::npos)
            << error;
    }
}

TEST(OpenLine, EndpointsThatCannotOpenSayWhy) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int datagrams = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const struct {
        std::string setting;
        std::string says;
    } cases[] = {
        {"fd:" + std::to_string(pipeFds[0]), "not a socket"},
        {"fd:" + std::to_string(datagrams), "not a stream socket"},
        {"fd:987654", "Bad file descriptor"},
        {"tty:/nonexistent/ttyS0", "cannot open /nonexistent/ttyS0"},
        {"tty:/dev/null", "/dev/null is not a terminal device"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenLine(c.setting, error)) << c.setting;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // A descriptor that is not the line's stays open for its owner.
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(datagrams);
}

// ---- a serial device, played by a pty ----

class TtyLine : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL | CRTSCTS;  // as a getty might leave a line
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
        ASSERT_EQ(before.c_cflag & (CLOCAL | CRTSCTS), CLOCAL | CRTSCTS);
        line = Open(std::string("tty:") + name);
        ASSERT_TRUE(line);
    }
    void TearDown() override {
        if (line) line.ops->destroy(line.self);
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    int master = -1;
    int slave = -1;
    termios before{};
    Line line;
};

TEST_F(TtyLine, RunsRawAtItsOwnSpeedAndPutsTheModesBack) {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_cflag & (CLOCAL | CRTSCTS));
    EXPECT_EQ(t.c_cflag & CSIZE, CS8);
    EXPECT_EQ(::cfgetospeed(&t), B9600);

    line.ops->destroy(line.self);
    line = Line{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(t.c_oflag, before.c_oflag);
    EXPECT_EQ(t.c_cflag, before.c_cflag);
}

TEST_F(TtyLine, CarriesEveryByteAndHasCarrierWithoutModemLines) {
    EXPECT_EQ(line.ops->modemStatus(line.self), kConnected);
    const std::string bytes = AllBytes() + "!";
    WriteText(master, bytes);
    EXPECT_EQ(TakeCount(line, 257), bytes);  // 255 comes marked twice, and once to the UART
    SendText(line, bytes);
    EXPECT_EQ(ReadCount(master, 257), bytes);
}

TEST_F(TtyLine, ClosedFarEndDropsCarrier) {
    ::close(master);
    master = -1;
    Pump(line, 100);
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
}

TEST_F(TtyLine, ClosedFarEndDropsCarrierWhileRtsIsLow) {
    line.ops->control(line.self, true, false);
    ::close(master);
    master = -1;
    Pump(line, 1000);
    EXPECT_EQ(line.ops->modemStatus(line.self), 0);
}

// ---- standard input and output, in a child whose descriptors 0 and 1 are the test's ----

// Runs `body` in a child with `in` and `out` as its standard input and output; the child's
// exit code is what body returns.
template <typename Body>
pid_t StartChild(int in, int out, const std::vector<int>& closeInChild, Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        ::signal(SIGPIPE, SIG_IGN);
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        for (int fd : closeInChild) ::close(fd);
        ::_exit(body());
    }
    return child;
}

int WaitChild(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Echoes what it receives until the carrier drops; exits 0 if it did, in few writes.
int EchoUntilCarrierDrops() {
    std::string error;
    Line line = OpenLine("stdio", error);
    if (!line) return 2;
    line.ops->control(line.self, true, true);
    g_countedFd = STDOUT_FILENO;
    std::size_t echoed = 0;
    for (;;) {
        Pump(line, 100);
        std::string got = Take(line);
        SendText(line, got);  // still written after the end of input
        echoed += got.size();
        pollfd fds[4];
        if (!(line.ops->modemStatus(line.self) & status::kDcd) && got.empty() &&
            line.ops->waitFds(line.self, fds, 4) == 0)
            break;
    }
    line.ops->destroy(line.self);
    return static_cast<std::size_t>(g_writeCalls.load()) <= echoed / 1024 ? 0 : 3;
}

TEST(StdioLine, PassesRawBytesUntilTheEndOfInput) {
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t child =
        StartChild(toChild[0], fromChild[1], {toChild[0], toChild[1], fromChild[0], fromChild[1]},
                   EchoUntilCarrierDrops);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string sent = AllBytes() + std::string(100000, 'x');  // more than one pipe's worth
    std::string echoed;
    std::thread reader([&] { echoed = ReadCount(fromChild[0], sent.size() + 1); });
    WriteText(toChild[1], sent);
    ::close(toChild[1]);  // end of input: carrier off
    reader.join();
    const int status = WaitChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(echoed == sent) << echoed.size() << " of " << sent.size();
    ::close(fromChild[0]);
}

// Holds the caller back with RTS low and waits for the hang-up; exits 0 when carrier dropped
// and the bytes sent before it were kept.
int HoldUntilHangUp() {
    std::string error;
    Line line = OpenLine("stdio", error);
    if (!line) return 2;
    line.ops->control(line.self, true, false);
    SendText(line, "R");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (line.ops->modemStatus(line.self) != 0 && std::chrono::steady_clock::now() < deadline)
        Pump(line, 100);
    const bool dropped = line.ops->modemStatus(line.self) == 0;
    line.ops->control(line.self, true, true);
    const std::string kept = Take(line);
    line.ops->destroy(line.self);
    return dropped && kept == "bye" ? 0 : 1;
}

TEST(StdioLine, HangUpDropsCarrierWhileRtsIsLow) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "a TCP socket" : "pipes");
        int childIn = -1, childOut = -1, toChild = -1, fromChild = -1;
        if (socket) {
            TcpPair(childIn, toChild);
            childOut = childIn;
            fromChild = toChild;
        } else {
            int in[2], out[2];
            ASSERT_EQ(::pipe(in), 0);
            ASSERT_EQ(::pipe(out), 0);
            childIn = in[0];
            toChild = in[1];
            childOut = out[1];
            fromChild = out[0];
        }
        pid_t child =
            StartChild(childIn, childOut, {childIn, childOut, toChild, fromChild}, HoldUntilHangUp);
        ::close(childIn);
        if (childOut != childIn) ::close(childOut);
        EXPECT_EQ(ReadCount(fromChild, 1), "R");
        WriteText(toChild, "bye");
        ::close(toChild);  // the writer closes, or the caller's FIN
        const int status = WaitChild(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (fromChild != toChild) ::close(fromChild);
    }
}

class StdioOnATerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
    // The child says it is ready; meanwhile the terminal must be raw.
    void ExpectRawWhileRunning() {
        ASSERT_EQ(ReadCount(master, 1), "R");
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    }
    void ExpectModesBack() {
        termios t{};
        ASSERT_EQ(::tcgetattr(slave, &t), 0);
        EXPECT_EQ(t.c_lflag, before.c_lflag);
        EXPECT_EQ(t.c_iflag, before.c_iflag);
        EXPECT_EQ(t.c_oflag, before.c_oflag);
    }
    int master = -1;
    int slave = -1;
    termios before{};
};

TEST_F(StdioOnATerminal, TakesKeysAsTypedAndPutsTheModesBack) {
    pid_t child = StartChild(slave, slave, {master, slave}, [] {
        std::string error;
        Line line = OpenLine("stdio", error);
        if (!line) return 2;
        line.ops->control(line.self, true, true);
        SendText(line, "R");
        std::string got = TakeCount(line, 2);  // no line end: canonical input would hold it
        SendText(line, got);
        line.ops->destroy(line.self);
        return got == "\x03q" ? 0 : 1;
    });
    ExpectRawWhileRunning();
    WriteText(master, "\x03q");                // Ctrl-C is a key, not a signal
    EXPECT_EQ(ReadCount(master, 2), "\x03q");  // echoed once, by the child, not the terminal
    const int status = WaitChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ExpectModesBack();
}

TEST_F(StdioOnATerminal, ACrashOrAnExitPutsTheModesBack) {
    for (bool crash : {true, false}) {
        SCOPED_TRACE(crash ? "abort" : "exit");
        pid_t child = StartChild(slave, slave, {master, slave}, [crash] {
            std::string error;
            Line line = OpenLine("stdio", error);
            if (!line) return 2;
            SendText(line, "R");
            TakeCount(line, 1);
            if (crash) ::abort();
            std::exit(0);  // the line is never destroyed
        });
        ExpectRawWhileRunning();
        WriteText(master, "!");
        const int status = WaitChild(child);
        EXPECT_EQ(WIFSIGNALED(status), crash) << status;
        ExpectModesBack();
    }
}

}  // namespace
}  // namespace pc::line

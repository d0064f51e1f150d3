// A caller on a connected socket, speaking telnet (RFC 854) through libtelnet: the line
// negotiates binary both ways (RFC 856), the server's echo (RFC 857) and no go-ahead
// (RFC 858), and refuses every other option, once per option: a caller who asks again has had
// its answer. Only data reaches the UART; IAC in what the UART sends is doubled. A
// subnegotiation longer than libtelnet buffers is a protocol error that ends the call, so that
// its bytes never become data. All socket calls are non-blocking per call (MSG_DONTWAIT), so an
// inherited socket's file status flags, shared with the host that handed it over, stay as
// the host set them.
#include <fcntl.h>
#include <libtelnet.h>  // needs size_t declared before it (fcntl.h does)
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "pc/line/endpoints.h"

namespace pc::line {
namespace {

// What a BBS line needs; libtelnet refuses whatever is not listed here.
const telnet_telopt_t kTelnetOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},  // we echo; the caller does not
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// The worst case of one byte after telnet escaping (IAC IAC).
constexpr std::size_t kMaxEscapedBytes = 2;
// Telnet answers may wait past the output queue's capacity by this much before the caller is
// held back: one who negotiates without reading cannot make them grow without end.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024;

// Whether we ever agree to `command` (WILL or DO) for `option`.
bool Offered(int command, int option) {
    for (const telnet_telopt_t* o = kTelnetOptions; o->telopt >= 0; ++o)
        if (o->telopt == option)
            return command == TELNET_WILL ? o->us == TELNET_WILL : o->him == TELNET_DO;
    return false;
}

struct SocketLine {
    int fd = -1;  // -1 once the connection is gone or hung up
    telnet_t* telnet = nullptr;
    ByteQueue input{kStagingBytes};  // data from the caller, telnet removed
    ByteQueue output{kSendBytes};    // bytes for the caller, telnet escaped
    // Bytes the UART sent since the last escape: they go through libtelnet as one run when
    // the line writes (or reads, so that its answers stay behind them), not one by one.
    std::unique_ptr<std::uint8_t[]> unescaped{new std::uint8_t[kSendBytes + kMaxEscapedBytes]};
    std::size_t unescapedCount = 0;
    std::size_t unescapedSize = 0;  // what they become escaped: IAC counts twice
    std::unique_ptr<char[]> chunk{new char[kStagingBytes]};  // one read from the socket
    bool dtr = false;  // as the UART drives it; a drop after a raise hangs up
    DtrDrop dtrDrop;
    bool rts = true;             // low: the caller is held back in the connection
    bool peerBinary = false;     // the caller sends binary (it agreed to our DO BINARY)
    bool afterCr = false;        // the last data byte staged was CR
    bool protocolError = false;  // nothing the caller sends from then on is data
    // Options the caller asked for and was refused: WONT said [0], DONT said [1].
    std::bitset<256> refused[2];
    // The UART's bytes go into `unescaped` through the shortcut between the line's operations;
    // its status changes are counted there as ModemStatus would show them.
    Shortcuts shortcuts;
    std::uint8_t shownStatus = 0;
};

bool Connected(const SocketLine& s) {
    return s.fd >= 0;
}

// Bytes queued for the caller as they will leave, escaped.
std::size_t Queued(const SocketLine& s) {
    return s.output.Size() + s.unescapedSize;
}

std::size_t Room(const SocketLine& s) {
    const std::size_t queued = Queued(s);
    return queued < s.output.capacity ? s.output.capacity - queued : 0;
}

bool ReadAllowed(const SocketLine& s) {
    return Connected(s) && s.rts && s.input.Room() >= kMinReadBytes &&
           Queued(s) <= s.output.capacity + kMaxAnswerBytes;
}

// The connection is over: what was staged stays for the UART, what was not sent is lost,
// as on a modem that lost its carrier.
void Drop(SocketLine& s, bool shutdownBoth) {
    if (!Connected(s)) return;
    if (shutdownBoth) ::shutdown(s.fd, SHUT_RDWR);
    ::close(s.fd);
    s.fd = -1;
    s.output.Clear();
    s.unescapedCount = s.unescapedSize = 0;
}

// The UART's bytes into the output queue, IAC doubled (RFC 854). A run without IAC is its own
// escaped form: it goes in as it is, as libtelnet would hand it back.
void Escape(SocketLine& s) {
    if (s.unescapedCount == 0) return;
    const std::size_t n = s.unescapedCount;
    const bool plain = s.unescapedSize == n;
    s.unescapedCount = s.unescapedSize = 0;
    if (plain)
        s.output.Append(s.unescaped.get(), n);
    else
        telnet_send(s.telnet, reinterpret_cast<const char*>(s.unescaped.get()), n);
}

// RFC 854: a peer not in binary mode ends a line with CR LF and sends a bare CR as CR NUL; both
// are the one key Enter, which a PC's keyboard sends as CR.
void Stage(SocketLine& s, const char* data, std::size_t size) {
    if (s.protocolError) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (s.peerBinary) {
        s.input.Append(bytes, size);
        if (size > 0) s.afterCr = bytes[size - 1] == '\r';
        return;
    }
    std::uint8_t* out = s.input.Back(size);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (s.afterCr && (bytes[i] == 0 || bytes[i] == '\n')) {
            s.afterCr = false;
            continue;
        }
        s.afterCr = bytes[i] == '\r';
        out[kept++] = bytes[i];
    }
    s.input.Grow(kept);
}

// libtelnet refuses a request for an option we never agree to each time it comes (RFC 1143
// leaves the option off); a caller who repeats it is not answered again. Its answers leave as
// one send of IAC WONT or DONT and the option.
bool RepeatedRefusal(SocketLine& s, const char* data, std::size_t size) {
    if (size != 3 || static_cast<std::uint8_t>(data[0]) != TELNET_IAC) return false;
    const int command = static_cast<std::uint8_t>(data[1]);
    const int option = static_cast<std::uint8_t>(data[2]);
    if (command != TELNET_WONT && command != TELNET_DONT) return false;
    if (Offered(command == TELNET_WONT ? TELNET_WILL : TELNET_DO, option)) return false;
    auto& said = s.refused[command == TELNET_WONT ? 0 : 1];
    if (said.test(option)) return true;
    said.set(option);
    return false;
}

void OnTelnetEvent(telnet_t*, telnet_event_t* event, void* user) {
    auto& s = *static_cast<SocketLine*>(user);
    switch (event->type) {
        case TELNET_EV_DATA:
            Stage(s, event->data.buffer, event->data.size);
            break;
        case TELNET_EV_SEND:
            if (Connected(s) && !RepeatedRefusal(s, event->data.buffer, event->data.size))
                s.output.Append(event->data.buffer, event->data.size);
            break;
        case TELNET_EV_WILL:
            if (event->neg.telopt == TELNET_TELOPT_BINARY) s.peerBinary = true;
            break;
        case TELNET_EV_WONT:
            if (event->neg.telopt == TELNET_TELOPT_BINARY) s.peerBinary = false;
            break;
        case TELNET_EV_ERROR:
            s.protocolError = true;  // hung up once libtelnet returns
            break;
        case TELNET_EV_COMPRESS:
            // A COMPRESS2 subnegotiation (MCCP2) makes libtelnet inflate what follows it,
            // although compression was never agreed: what comes after is not the caller's data.
            s.protocolError = true;
            break;
        case TELNET_EV_SUBNEGOTIATION:
            // libtelnet parses what follows an ENVIRON or NEW-ENVIRON subnegotiation (RFC 1408,
            // RFC 1572) anew, and one that a command broke off turns that command into data.
            // Neither was asked for (the line never sends DO for them): a protocol error.
            if (event->sub.telopt == TELNET_TELOPT_ENVIRON ||
                event->sub.telopt == TELNET_TELOPT_NEW_ENVIRON)
                s.protocolError = true;
            break;
        case TELNET_EV_WARNING:
            // libtelnet gives up on a subnegotiation it cannot buffer (16 KiB, or no memory)
            // in _buffer_byte and passes the rest on as data. The warning's errcode is not
            // filled in (libtelnet 0.21), so the place it comes from tells.
            if (event->error.func != nullptr &&
                std::string_view(event->error.func) == "_buffer_byte")
                s.protocolError = true;
            break;
        default:
            break;  // commands (AYT, IP, BREAK), subnegotiations, warnings: not data
    }
}

// One write of everything queued, as much as the socket takes now.
void WriteOut(SocketLine& s) {
    if (!Connected(s)) return;
    Escape(s);
    if (s.output.Empty()) return;
    ssize_t n = ::send(s.fd, s.output.Front(), s.output.Size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
        s.output.Drop(static_cast<std::size_t>(n));
    else if (n < 0 && !WouldBlock(errno))
        Drop(s, false);  // ECONNRESET, EPIPE: the caller is gone
}

// One read of what the socket has, as much as the staging buffer takes. True when bytes came.
bool ReadIn(SocketLine& s) {
    if (!ReadAllowed(s)) return false;
    std::size_t want = std::min(s.input.Room(), kStagingBytes);
    ssize_t n = ::recv(s.fd, s.chunk.get(), want, MSG_DONTWAIT);
    if (n > 0) {
        Escape(s);  // what the caller's bytes make libtelnet answer goes after our data
        telnet_recv(s.telnet, s.chunk.get(), static_cast<std::size_t>(n));
        if (s.protocolError) Drop(s, true);
        return true;
    }
    if (n == 0 || !WouldBlock(errno)) Drop(s, false);  // end of stream, or reset
    return false;
}

// The caller hung up: what it sent before stays for the UART as far as the staging buffer takes
// it, whatever RTS says (nothing more comes after it), and the call is over.
void HungUp(SocketLine& s) {
    while (Connected(s) && s.input.Room() > 0) {
        ssize_t n = ::recv(s.fd, s.chunk.get(), s.input.Room(), MSG_DONTWAIT);
        if (n <= 0) break;
        telnet_recv(s.telnet, s.chunk.get(), static_cast<std::size_t>(n));
        if (s.protocolError) break;
    }
    Drop(s, s.protocolError);
}

// Writes, then takes in what has arrived meanwhile, so that input keeps coming while the
// program only sends.
void WriteAndRead(SocketLine& s) {
    WriteOut(s);
    ReadIn(s);
}

std::uint8_t StatusBits(const SocketLine& s) {
    if (!Connected(s)) return 0;
    std::uint8_t bits = status::kDcd | status::kDsr;
    if (Room(s) >= kMaxEscapedBytes) bits |= status::kCts;
    return bits;
}

// The bytes the UART stored through the shortcut since the line last offered it, counted in
// as Send counts each: first thing in every operation that looks at the output.
void TakeShortcutBytes(SocketLine& s) {
    const std::uint8_t* at = s.unescaped.get() + s.unescapedCount;
    const std::uint8_t* const end = s.shortcuts.next;
    if (at == end) return;
    s.unescapedCount += static_cast<std::size_t>(end - at);
    s.unescapedSize += static_cast<std::size_t>(end - at);
    // Each IAC among them leaves doubled.
    while ((at = static_cast<const std::uint8_t*>(
                std::memchr(at, TELNET_IAC, static_cast<std::size_t>(end - at)))) != nullptr) {
        ++s.unescapedSize;
        ++at;
    }
}

// Last thing in every operation that may have changed the output or the connection: room for
// as many bytes as Send would each take with kTaken were every one an IAC (two bytes escaped),
// and the status, counted when it changed.
void OfferShortcut(SocketLine& s) {
    const std::size_t room = Room(s);
    s.shortcuts.next = s.unescaped.get() + s.unescapedCount;
    s.shortcuts.room =
        Connected(s) && room >= kMaxEscapedBytes ? (room - kMaxEscapedBytes) / kMaxEscapedBytes : 0;
    const std::uint8_t status = StatusBits(s);
    if (status != s.shownStatus) {
        s.shownStatus = status;
        ++s.shortcuts.statusChanges;
    }
}

std::size_t Receive(void* self, RxByte* out, std::size_t room) {
    auto& s = *static_cast<SocketLine*>(self);
    return TakeStaged(s.input, s.rts, out, room);  // a modem holds its buffer while RTS is low
}

bool CanSend(void* self) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    return !Connected(s) || Room(s) >= kMaxEscapedBytes;
}

Sent SendByte(SocketLine& s, std::uint8_t byte) {
    if (!Connected(s)) return Sent::kTaken;  // no carrier: the byte vanishes
    const std::size_t room = Room(s);
    if (room < kMaxEscapedBytes) return Sent::kRefused;
    const std::size_t size = byte == TELNET_IAC ? 2 : 1;
    s.unescaped[s.unescapedCount++] = byte;
    s.unescapedSize += size;
    if (room - size >= kMaxEscapedBytes) return Sent::kTaken;
    WriteAndRead(s);
    return Sent::kMoved;
}

Sent Send(void* self, std::uint8_t byte) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    const Sent sent = SendByte(s, byte);
    OfferShortcut(s);
    return sent;
}

void Flush(void* self) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    if (Queued(s) != 0) WriteAndRead(s);
    if (s.dtrDrop.Take()) Drop(s, true);  // after what the socket took without waiting
    OfferShortcut(s);
}

std::uint8_t ModemStatus(void* self) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    return StatusBits(s);
}

void Control(void* self, bool dtr, bool rts) {
    auto& s = *static_cast<SocketLine*>(self);
    s.rts = rts;
    s.dtrDrop.Follow(s.dtr, dtr);
    s.dtr = dtr;
}

int WaitFds(void* self, pollfd* fds, int max) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    if (!Connected(s) || max < 1) return 0;
    // A caller's FIN is POLLRDHUP alone (Linux reports POLLHUP only once both ways are shut),
    // and must end the call while reading is held back too.
    short events = POLLRDHUP;
    if (ReadAllowed(s)) events |= POLLIN;
    if (Queued(s) != 0) events |= POLLOUT;
    fds[0] = pollfd{s.fd, events, 0};
    return 1;
}

void Ready(void* self, const pollfd* fds, int n) {
    auto& s = *static_cast<SocketLine*>(self);
    TakeShortcutBytes(s);
    for (int i = 0; i < n && Connected(s); ++i) {
        if (fds[i].fd != s.fd) continue;
        const short revents = fds[i].revents;
        const std::size_t queued = Queued(s);
        // While reading is allowed, a FIN is met by the read that returns 0.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) ||
            ((revents & POLLRDHUP) && !ReadAllowed(s)))
            HungUp(s);
        else if (revents & (POLLIN | POLLRDHUP))
            ReadIn(s);
        // Write when the socket has room, or when reading produced telnet answers.
        if ((revents & POLLOUT) || Queued(s) > queued) WriteOut(s);
    }
    OfferShortcut(s);
}

void Destroy(void* self) {
    auto* s = static_cast<SocketLine*>(self);
    TakeShortcutBytes(*s);
    DrainBeforeClose(s->fd, s->output, [s] { WriteOut(*s); });
    // A plain close: an inherited connection stays up for the host that handed it over.
    Drop(*s, false);
    telnet_free(s->telnet);
    delete s;
}

const LineOps kSocketOps = {Receive, CanSend, Send,  Flush,  ModemStatus,
                            Control, WaitFds, Ready, Destroy};

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Line AdoptSocket(int fd, std::string& reason) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        reason = errno == ENOTSOCK ? "descriptor " + std::to_string(fd) + " is not a socket"
                                   : Errno(("descriptor " + std::to_string(fd)).c_str());
        return {};
    }
    if (type != SOCK_STREAM) {
        reason = "descriptor " + std::to_string(fd) + " is not a stream socket";
        return {};
    }
    // The caller's connection must never reach a program the door starts.
    int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) {
        reason = Errno("FD_CLOEXEC");
        return {};
    }
    int protocol = 0;
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 &&
        protocol == IPPROTO_TCP) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // we batch our writes
    }

    auto* s = new SocketLine;
    s->telnet = telnet_init(kTelnetOptions, OnTelnetEvent, 0, s);
    if (s->telnet == nullptr) {
        delete s;
        reason = "out of memory for the telnet state";
        return {};
    }
    s->fd = fd;
    telnet_negotiate(s->telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(s->telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(s->telnet, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(s->telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(s->telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    WriteOut(*s);
    s->shownStatus = StatusBits(*s);
    OfferShortcut(*s);
    return Line{&kSocketOps, s, &s->shortcuts};
}

Line AcceptCaller(const std::string& host, const std::string& port, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return {};
    }
    int listener = -1;
    std::string why;
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = Errno("socket");
            continue;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            why = std::string("cannot listen on ") + host + " port " + port + ": " +
                  std::strerror(errno);
            ::close(fd);
        } else if (::listen(fd, 1) != 0) {
            why = Errno("listen");
            ::close(fd);
        } else {
            listener = fd;
        }
    }
    ::freeaddrinfo(found);
    if (listener < 0) {
        reason = why.empty() ? "no address for " + host : why;
        return {};
    }

    int caller = -1;
    while (caller < 0) {
        caller = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (caller >= 0) break;
        if (errno == EINTR) {
            reason = "interrupted";  // SIGTERM, SIGINT or SIGHUP while waiting for a caller
            break;
        }
        if (errno != ECONNABORTED) {  // a caller that left before we took it: wait on
            reason = Errno("accept");
            break;
        }
    }
    ::close(listener);
    if (caller < 0) return {};
    Line line = AdoptSocket(caller, reason);
    if (!line) ::close(caller);
    return line;
}

}  // namespace pc::line

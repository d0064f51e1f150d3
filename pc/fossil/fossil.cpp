// The FOSSIL driver. Its buffers stand between the program and the line as a driver's rings
// stand between a program and its UART: bytes to send go to the line as far as it takes them
// and wait in the output buffer otherwise; received bytes come from the line as far as the
// input buffer has room and wait in the line otherwise, so nothing is lost.
#include "pc/fossil/fossil.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "pc/bios/timer.h"
#include "pc/cpu/cpu.h"
#include "pc/fossil/interface.h"
#include "pc/line/endpoints.h"
#include "pc/memory/memory.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"

namespace pc::fossil {
namespace {

constexpr int kPorts = 8;
constexpr std::uint8_t kLastFunction = fn::kDriverInfo;
constexpr std::uint8_t kDriverRevision = 1;
// At power on: 38400 bit/s, no parity, one stop bit, 8 data bits.
constexpr std::uint8_t kPowerOnSettings = (1 << settings::kRateShift) | settings::kDataBitsMask;
// What the answers of 03h and 01h carry of the line's modem status.
constexpr std::uint8_t kModemInputs =
    modemstatus::kCts | modemstatus::kDsr | modemstatus::kRi | modemstatus::kDcd;
constexpr std::uint8_t kReceiveErrors =
    linestatus::kParity | linestatus::kFraming | linestatus::kBreak;
constexpr std::uint8_t kFlowBits = flow::kObeyXoff | flow::kCtsRts | flow::kSendXoff;
// Received bytes taken from a line in one go.
constexpr std::size_t kPullBytes = 256;
// The driver's name for 1Bh, kept in the ROM segment below the routines' code addresses,
// where nothing else is.
constexpr std::uint16_t kIdSegment = 0xF000;
constexpr std::uint16_t kIdOffset = 0xD000;
constexpr char kId[] = "Emulated PC FOSSIL driver, revision 5";
// The BIOS data area's screen columns and rows - 1 (EGA and later).
constexpr std::uint16_t kBdaSegment = 0x40;
constexpr std::uint16_t kBdaColumns = 0x4A;
constexpr std::uint16_t kBdaRowsMinusOne = 0x84;
constexpr std::uint8_t kDefaultRows = 25;

struct Port {
    Port(std::size_t inBytes, std::size_t outBytes) : in(inBytes), out(outBytes) {}
    line::Line link;      // what is behind the port; empty: nothing attached
    line::ByteQueue in;   // received, not yet taken by the program
    line::ByteQueue out;  // from the program, not yet taken by the line
    std::uint8_t lineSettings = kPowerOnSettings;  // the 00h byte
    std::uint8_t flowBits = 0;                     // as 0Fh set them
    bool dtr = true;  // what the line is told; the host leaves both up for a door
    bool rts = true;
    bool heldByXoff = false;  // the remote sent XOFF
    bool xoffSent = false;    // we sent XOFF and owe an XON
    std::uint8_t errors = 0;  // receive errors since the last status answer
    bool carrier = false;     // DCD as the machine's wait last looked at it
    int fdCount = 0;          // descriptors the line gave at the last WaitFds
};

std::array<std::unique_ptr<Port>, kPorts> g_ports;
std::array<line::RxByte, kPullBytes> g_pulled;  // what a line handed over, on its way in
bool g_loaded = false;
cpu::FarPtr g_previous;  // interrupt 14h as the driver found it

// ---- the line side ----

void TellLine(Port& p, bool dtr, bool rts) {
    p.dtr = dtr;
    p.rts = rts;
    if (p.link) p.link.ops->control(p.link.self, dtr, rts);
}

// A flow character goes ahead of the output buffer, as a driver's UART sends it at once.
void SendAhead(Port& p, std::uint8_t c) {
    if (p.link) p.link.ops->send(p.link.self, c);
}

std::uint8_t ModemBits(const Port& p) {
    std::uint8_t bits = modemstatus::kAlwaysSet;
    if (p.link) {
        bits =
            static_cast<std::uint8_t>(bits | (p.link.ops->modemStatus(p.link.self) & kModemInputs));
        // A far side that takes nothing more holds the transmitter with CTS.
        if (!p.link.ops->canSend(p.link.self))
            bits = static_cast<std::uint8_t>(bits & ~modemstatus::kCts);
    }
    return bits;
}

// A far side that takes nothing refuses the byte anyway: only CTS itself is looked at here.
bool SendingHeld(const Port& p) {
    if ((p.flowBits & flow::kObeyXoff) && p.heldByXoff) return true;
    return (p.flowBits & flow::kCtsRts) &&
           !(p.link.ops->modemStatus(p.link.self) & line::status::kCts);
}

// Sends a byte on the line; false when the line refuses it.
bool SendOne(Port& p, std::uint8_t c) {
    return p.link.ops->send(p.link.self, c) != line::Sent::kRefused;
}

// Hands the output buffer to the line while it takes bytes; true when some went.
bool Pump(Port& p) {
    if (p.out.Empty()) return false;
    if (!p.link) {
        p.out.Clear();  // nothing attached: the bits go nowhere
        return true;
    }
    if (SendingHeld(p)) return false;
    const std::uint8_t* bytes = p.out.Front();
    const std::size_t queued = p.out.Size();
    std::size_t sent = 0;
    while (sent < queued && SendOne(p, bytes[sent])) ++sent;
    p.out.Drop(sent);
    return sent > 0;
}

// RTS and XOFF hold the remote back at three quarters full and let it go below half.
void FollowInput(Port& p) {
    if (p.flowBits == 0 && p.rts && !p.xoffSent) return;  // nothing to follow
    const std::size_t used = p.in.Size();
    const bool full = used >= p.in.capacity / 4 * 3;
    const bool drained = used < p.in.capacity / 2;
    if (!(p.flowBits & flow::kCtsRts)) {
        if (!p.rts) TellLine(p, p.dtr, true);
    } else if (full && p.rts) {
        TellLine(p, p.dtr, false);
    } else if (drained && !p.rts) {
        TellLine(p, p.dtr, true);
    }
    if (!(p.flowBits & flow::kSendXoff)) {
        if (p.xoffSent) {
            p.xoffSent = false;
            SendAhead(p, flow::kXon);
        }
    } else if (full && !p.xoffSent) {
        p.xoffSent = true;
        SendAhead(p, flow::kXoff);
    } else if (drained && p.xoffSent) {
        p.xoffSent = false;
        SendAhead(p, flow::kXon);
    }
}

// Takes what the line has, as far as the input buffer has room; true when bytes came.
bool Pull(Port& p) {
    if (!p.link) return false;
    const std::size_t before = p.in.Size();
    line::RxByte* const got = g_pulled.data();
    for (;;) {
        const std::size_t room = std::min(p.in.Room(), kPullBytes);
        if (room == 0) break;
        const std::size_t n = p.link.ops->receive(p.link.self, got, room);
        std::uint8_t* to = p.in.Back(n);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            p.errors |= got[i].errors & kReceiveErrors;
            const std::uint8_t c = got[i].value;
            if ((p.flowBits & flow::kObeyXoff) && (c == flow::kXoff || c == flow::kXon)) {
                p.heldByXoff = c == flow::kXoff;
                continue;
            }
            to[kept++] = c;
        }
        p.in.Grow(kept);
        if (n < room) break;
    }
    if (p.in.Size() == before) return false;
    FollowInput(p);
    return true;
}

// ---- the answers ----

std::uint16_t Status(Port& p) {
    std::uint8_t line = p.errors;
    p.errors = 0;
    if (!p.in.Empty()) line |= linestatus::kDataReady;
    if (p.out.Room() > 0) line |= linestatus::kRoomToSend;
    if (p.out.Empty()) line |= linestatus::kOutputEmpty;
    return static_cast<std::uint16_t>(line << 8 | ModemBits(p));
}

// A byte into the output buffer, or straight to the line when nothing waits ahead of it;
// false when the buffer is full.
bool Queue(Port& p, std::uint8_t c) {
    if (!p.out.Empty()) Pump(p);
    if (p.out.Empty()) {
        if (!p.link) return true;
        if (!SendingHeld(p) && SendOne(p, c)) return true;
    }
    if (p.out.Room() == 0) return false;
    p.out.Append(&c, 1);
    return true;
}

std::uint8_t TakeByte(Port& p) {
    const std::uint8_t c = p.in.Front()[0];
    p.in.Drop(1);
    FollowInput(p);
    // The program has input to work on, and more may wait behind it: its next release of the
    // time slice comes back at once.
    scheduler::NoteActivity();
    return c;
}

// A waiting call gives the machine over until the line moves, the carrier changes or the
// next tick, with interrupts enabled for the devices that still need them.
void WaitForTheLine() {
    cpu::Sti();
    scheduler::AddWakeup(bios::TimeOfTicks(bios::TickCount() + 1));
    scheduler::Idle();
}

void TransmitWait(Port& p, cpu::Registers& r) {
    const std::uint8_t c = r.Al();
    while (!Queue(p, c)) WaitForTheLine();
    r.ax = Status(p);
}

void ReceiveWait(Port& p, cpu::Registers& r) {
    if (p.in.Empty()) Pull(p);
    while (p.in.Empty()) {
        if (!(ModemBits(p) & modemstatus::kDcd)) {
            r.ax = linestatus::kTimedOut << 8;  // no carrier: nothing more can come
            return;
        }
        WaitForTheLine();
    }
    r.ax = TakeByte(p);
}

void DriverInfo(const Port& p, cpu::Registers& r) {
    std::uint8_t block[info::kBytes] = {};
    const auto word = [&block](std::uint16_t at, std::size_t value) {
        block[at] = static_cast<std::uint8_t>(value);
        block[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    word(info::kSize, info::kBytes);
    block[info::kSpec] = kRevision;
    block[info::kDriverRevision] = kDriverRevision;
    word(info::kIdOffset, kIdOffset);
    word(info::kIdSegment, kIdSegment);
    word(info::kInSize, p.in.capacity);
    word(info::kInFree, p.in.Room());
    word(info::kOutSize, p.out.capacity);
    word(info::kOutFree, p.out.Room());
    const std::uint8_t rows = memory::PeekByte(kBdaSegment, kBdaRowsMinusOne);
    block[info::kScreenWidth] = memory::PeekByte(kBdaSegment, kBdaColumns);
    block[info::kScreenHeight] = rows != 0 ? static_cast<std::uint8_t>(rows + 1) : kDefaultRows;
    block[info::kRate] = p.lineSettings;
    const std::uint16_t n = std::min(r.cx, info::kBytes);
    for (std::uint16_t i = 0; i < n; ++i)
        memory::PokeByte(r.es, static_cast<std::uint16_t>(r.di + i), block[i]);
    r.ax = n;
}

// Interrupt 14h.
void Entry() {
    cpu::Registers& r = cpu::Regs();
    Port* port = r.dx < kPorts ? g_ports[r.dx].get() : nullptr;
    if (port == nullptr) return cpu::Chain(g_previous);  // not ours: the BIOS's, or none
    Port& p = *port;
    switch (r.Ah()) {
        case fn::kSetRate:
            p.lineSettings = r.Al();
            r.ax = Status(p);
            break;
        case fn::kTransmitWait:
            TransmitWait(p, r);
            break;
        case fn::kReceiveWait:
            ReceiveWait(p, r);
            break;
        case fn::kStatus:
            if (!p.out.Empty()) Pump(p);
            if (p.in.Empty()) Pull(p);  // an empty buffer is refilled from what the line holds
            r.ax = Status(p);
            break;
        case fn::kInitialise:
            TellLine(p, true, p.rts);  // DTR is raised
            r.ax = kSignature;
            r.bx = static_cast<std::uint16_t>(kRevision << 8 | kLastFunction);
            break;
        case fn::kDeinitialise:
            // What the program sent reaches the line; DTR stays as it is.
            Pump(p);
            if (p.link) p.link.ops->flush(p.link.self);
            break;
        case fn::kSetDtr:
            TellLine(p, r.Al() != 0, p.rts);
            break;
        case fn::kPurgeOutput:
            p.out.Clear();
            break;
        case fn::kPurgeInput:
            p.in.Clear();
            FollowInput(p);
            break;
        case fn::kTransmitNoWait:
            r.ax = Queue(p, r.Al()) ? 1 : 0;
            break;
        case fn::kPeek:
            if (p.in.Empty()) Pull(p);
            r.ax = p.in.Empty() ? 0xFFFF : p.in.Front()[0];
            break;
        case fn::kFlowControl:
            p.flowBits = r.Al() & kFlowBits;
            if (!(p.flowBits & flow::kObeyXoff)) p.heldByXoff = false;
            FollowInput(p);
            Pump(p);
            break;
        case fn::kDriverInfo:
            Pull(p);
            DriverInfo(p, r);
            break;
        default:
            break;  // a function this driver does not have changes nothing
    }
}

// ---- the machine's wait ----

void Service() {
    for (auto& port : g_ports) {
        if (!port) continue;
        // Input that came, output that moved or a carrier that came or went is something for
        // the program to look at (a line finds its caller gone when it writes, in the wait
        // itself). Input first: an XON in it lets held output go.
        const bool came = Pull(*port);
        const bool moved = Pump(*port);
        const bool carrier = (ModemBits(*port) & modemstatus::kDcd) != 0;
        if (came || moved || carrier != port->carrier) scheduler::NoteActivity();
        port->carrier = carrier;
    }
}

void FlushAndService() {
    FlushLines();
    Service();  // what the lines took in while writing
}

const scheduler::Device kDevice = {Service, FlushAndService, WaitFds, Ready};

bool ParseBytes(std::string_view text, std::size_t& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && value >= kMinBufferBytes && value <= kMaxBufferBytes;
}

}  // namespace

bool ParseSettings(std::string_view text, DriverSettings& s, std::string& problem) {
    s = DriverSettings{};
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view ports = text.substr(0, comma);
    for (std::size_t at = 0; at <= ports.size(); ++at) {
        const std::size_t plus = std::min(ports.find('+', at), ports.size());
        const std::string_view n = ports.substr(at, plus - at);
        if (n.size() != 1 || n[0] < '1' || n[0] > '8') {
            problem = "PORTS must be COM port numbers 1 to 8 joined by + (1, 1+2)";
            return false;
        }
        s.ports = static_cast<std::uint8_t>(s.ports | 1u << (n[0] - '1'));
        at = plus;
    }
    for (std::size_t at = comma; at < text.size();) {
        const std::size_t next = std::min(text.find(',', at + 1), text.size());
        const std::string_view option = text.substr(at + 1, next - at - 1);
        std::size_t* bytes = option.starts_with("rx=")   ? &s.inBytes
                             : option.starts_with("tx=") ? &s.outBytes
                                                         : nullptr;
        if (bytes == nullptr || !ParseBytes(option.substr(3), *bytes)) {
            problem = "rx= and tx= take buffer sizes of " + std::to_string(kMinBufferBytes) +
                      " to " + std::to_string(kMaxBufferBytes) + " bytes";
            return false;
        }
        at = next;
    }
    return true;
}

void Load(const DriverSettings& settings) {
    Unload();
    for (int i = 0; i < kPorts; ++i)
        if (settings.Serves(i))
            g_ports[static_cast<std::size_t>(i)] =
                std::make_unique<Port>(settings.inBytes, settings.outBytes);
    for (std::size_t i = 0; i < sizeof kId; ++i)
        memory::PokeByte(kIdSegment, static_cast<std::uint16_t>(kIdOffset + i),
                         static_cast<std::uint8_t>(kId[i]));
    g_previous = cpu::GetVector(kVector);
    cpu::SetVector(kVector, cpu::CodeAddress(Entry));
    g_loaded = true;
    scheduler::Register(&kDevice);
}

void Attach(int comIndex, line::Line link) {
    Port* p = Serves(comIndex) ? g_ports[static_cast<std::size_t>(comIndex)].get() : nullptr;
    if (p == nullptr) {
        if (link) link.ops->destroy(link.self);
        return;
    }
    if (p->link) p->link.ops->destroy(p->link.self);
    p->link = link;
    TellLine(*p, p->dtr, p->rts);
    p->carrier = (ModemBits(*p) & modemstatus::kDcd) != 0;
}

bool Serves(int comIndex) {
    return g_loaded && comIndex >= 0 && comIndex < kPorts &&
           g_ports[static_cast<std::size_t>(comIndex)] != nullptr;
}

void Unload() {
    if (!g_loaded) return;
    FlushLines();
    for (auto& port : g_ports) {
        if (port && port->link) port->link.ops->destroy(port->link.self);
        port.reset();
    }
    if (cpu::GetVector(kVector) == cpu::CodeAddress(Entry)) cpu::SetVector(kVector, g_previous);
    g_loaded = false;
}

void FlushLines() {
    for (auto& port : g_ports) {
        if (!port || !port->link) continue;
        Pump(*port);
        port->link.ops->flush(port->link.self);
    }
}

int WaitFds(pollfd* fds, int max) {
    int n = 0;
    for (auto& port : g_ports) {
        if (!port) continue;
        port->fdCount = 0;
        if (!port->link || n >= max) continue;
        port->fdCount = port->link.ops->waitFds(port->link.self, fds + n, max - n);
        n += port->fdCount;
    }
    return n;
}

void Ready(const pollfd* fds, int n) {
    int at = 0;
    for (auto& port : g_ports) {
        if (!port || !port->link || port->fdCount == 0) continue;
        if (at + port->fdCount > n) break;
        port->link.ops->ready(port->link.self, fds + at, port->fdCount);
        at += port->fdCount;
    }
}

}  // namespace pc::fossil

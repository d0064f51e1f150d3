// The FOSSIL driver's own calls through interrupt 14h, on a test line whose far side the test
// plays: its buffers, the waiting calls, purges, flow control, DTR, the information block,
// and the calls it passes on for ports it does not serve.
#include "pc/fossil/fossil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/cpu/cpu.h"
#include "pc/fossil/interface.h"
#include "pc/line/pair.h"
#include "pc/machine/machine.h"
#include "pc/memory/memory.h"
#include "pc/modem/modem.h"
#include "pc/scheduler/device.h"
#include "pc/scheduler/scheduler.h"

namespace pc::fossil {
namespace {

constexpr std::size_t kInBytes = 64;
constexpr std::size_t kOutBytes = 32;
constexpr std::uint16_t kCom1 = 0;
constexpr std::uint16_t kCom2 = 1;

// Something that happens on the line while the driver waits: run by the machine's wait.
std::function<void()> g_meanwhile;
int g_services = 0;
void Meanwhile() {
    ++g_services;
    if (g_meanwhile) g_meanwhile();
}
const scheduler::Device kMeanwhile = {Meanwhile, nullptr, nullptr, nullptr};

class Fossil : public ::testing::Test {
  protected:
    // The driver serving COM1, loaded at power on, on a test line.
    void SetUp() override {
        machine::Settings s;
        s.console = false;
        s.copyStandardOutput = false;
        s.clockStart = clock::Compose(1996, 1, 5, 21, 5, 3);
        s.fossil.ports = 1;
        s.fossil.inBytes = kInBytes;
        s.fossil.outBytes = kOutBytes;
        machine::PowerOn(s);
        bios::SetKeySource(-1);
        Attach(kCom1, line::MakePair(far));
        g_meanwhile = nullptr;
        g_services = 0;
        scheduler::Register(&kMeanwhile);
        ASSERT_EQ(Call(fn::kInitialise).ax, kSignature);
    }
    void TearDown() override {
        g_meanwhile = nullptr;
        machine::PowerOff();
    }

    static cpu::Registers Call(std::uint8_t function, std::uint8_t al = 0,
                               std::uint16_t dx = kCom1) {
        cpu::Registers r;
        r.ax = static_cast<std::uint16_t>(function << 8 | al);
        r.dx = dx;
        cpu::Interrupt(kVector, r);
        return r;
    }
    static std::uint8_t LineBits() { return Call(fn::kStatus).Ah(); }
    static std::uint8_t ModemBits() { return Call(fn::kStatus).Al(); }
    static std::string Receive(int n) {
        std::string got;
        for (int i = 0; i < n; ++i) got += static_cast<char>(Call(fn::kReceiveWait).Al());
        return got;
    }
    static void Send(std::string_view bytes) {
        for (char c : bytes) Call(fn::kTransmitWait, static_cast<std::uint8_t>(c));
    }

    // The information block as 1Bh fills a block of `size` bytes of FFh at 2000:0010.
    static std::vector<std::uint8_t> Info(std::uint16_t size, std::uint16_t& answered) {
        for (std::uint16_t i = 0; i < size; ++i) memory::PokeByte(0x2000, 0x10 + i, 0xFF);
        cpu::Registers r;
        r.ax = fn::kDriverInfo << 8;
        r.cx = size;
        r.es = 0x2000;
        r.di = 0x10;
        cpu::Interrupt(kVector, r);
        answered = r.ax;
        std::vector<std::uint8_t> block(size);
        for (std::uint16_t i = 0; i < size; ++i) block[i] = memory::PeekByte(0x2000, 0x10 + i);
        return block;
    }
    static std::uint16_t Word(const std::vector<std::uint8_t>& b, std::uint16_t at) {
        return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    }

    line::PairFar* far = nullptr;
};

TEST(FossilSettings, PortsAndBufferSizes) {
    const struct {
        const char* text;
        bool ok;
        std::uint8_t ports;
        std::size_t in;
        std::size_t out;
    } cases[] = {
        {"1", true, 0x01, kDefaultInBytes, kDefaultOutBytes},
        {"1+2", true, 0x03, kDefaultInBytes, kDefaultOutBytes},
        {"8+3", true, 0x84, kDefaultInBytes, kDefaultOutBytes},
        {"2,rx=8192,tx=64", true, 0x02, 8192, 64},
        {"2,tx=65535", true, 0x02, kDefaultInBytes, 65535},
        {"", false, 0, 0, 0},
        {"0", false, 0, 0, 0},
        {"9", false, 0, 0, 0},
        {"12", false, 0, 0, 0},
        {"1+", false, 0, 0, 0},
        {"1,", false, 0, 0, 0},
        {"1,rx=63", false, 0, 0, 0},
        {"1,rx=65536", false, 0, 0, 0},
        {"1,rx=4k", false, 0, 0, 0},
        {"1,baud=9600", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        DriverSettings s;
        std::string problem;
        EXPECT_EQ(ParseSettings(c.text, s, problem), c.ok) << '"' << c.text << '"';
        if (!c.ok) {
            EXPECT_FALSE(problem.empty()) << '"' << c.text << '"';
            continue;
        }
        EXPECT_EQ(s.ports, c.ports) << c.text;
        EXPECT_EQ(s.inBytes, c.in) << c.text;
        EXPECT_EQ(s.outBytes, c.out) << c.text;
    }
}

TEST_F(Fossil, InitialiseAnswersForServedPortsAndPassesTheRestOn) {
    far->dtr = false;
    const cpu::Registers served = Call(fn::kInitialise);
    EXPECT_EQ(served.ax, 0x1954);
    EXPECT_EQ(served.bx, 0x051B) << "revision 5, functions up to 1Bh";
    EXPECT_TRUE(far->dtr) << "initialising raises DTR";
    for (const std::uint8_t function : {fn::kInitialise, fn::kSetRate, fn::kStatus}) {
        const cpu::Registers other = Call(function, 0x83, kCom2);
        EXPECT_EQ(other.ax, function << 8 | 0x83) << "COM2 is not served: nothing answers";
    }
    Unload();
    EXPECT_EQ(Call(fn::kInitialise).ax, 0x0400) << "unloaded: the vector is as it was";
}

TEST_F(Fossil, StatusShowsBuffersAndTheLinesModemStatus) {
    EXPECT_EQ(LineBits(), linestatus::kRoomToSend | linestatus::kOutputEmpty);
    EXPECT_EQ(ModemBits(),
              modemstatus::kAlwaysSet | modemstatus::kCts | modemstatus::kDsr | modemstatus::kDcd);
    far->Inject("k", line::rxerror::kParity);
    EXPECT_EQ(LineBits(), linestatus::kDataReady | linestatus::kParity | linestatus::kRoomToSend |
                              linestatus::kOutputEmpty);
    EXPECT_EQ(LineBits() & linestatus::kParity, 0) << "an error is reported once";
    far->acceptsBytes = false;
    EXPECT_EQ(ModemBits() & modemstatus::kCts, 0) << "a far side that takes nothing holds CTS";
    far->status = 0;
    EXPECT_EQ(ModemBits(), modemstatus::kAlwaysSet) << "no carrier";
}

TEST_F(Fossil, SetRateAnswersTheStatusAndIsTheInformationBlocksRate) {
    const cpu::Registers r = Call(fn::kSetRate, 0x83);  // 1200 bit/s, 8N1
    EXPECT_EQ(r.Ah(), linestatus::kRoomToSend | linestatus::kOutputEmpty);
    EXPECT_EQ(r.Al() & modemstatus::kDcd, modemstatus::kDcd);
    std::uint16_t answered = 0;
    EXPECT_EQ(Info(info::kBytes, answered)[info::kRate], 0x83);
}

TEST_F(Fossil, BytesLeaveInOrderAndWaitInTheBufferWhileTheLineTakesNone) {
    Send("ab");
    EXPECT_EQ(far->sent, "ab");
    far->acceptsBytes = false;
    int taken = 0;
    while (Call(fn::kTransmitNoWait, static_cast<std::uint8_t>('0' + taken % 10)).ax == 1) ++taken;
    EXPECT_EQ(taken, static_cast<int>(kOutBytes)) << "the output buffer's size";
    EXPECT_EQ(LineBits() & (linestatus::kRoomToSend | linestatus::kOutputEmpty), 0);
    far->acceptsBytes = true;
    scheduler::Service();
    EXPECT_EQ(far->sent, "ab01234567890123456789012345678901");
    EXPECT_EQ(LineBits() & linestatus::kOutputEmpty, linestatus::kOutputEmpty);
}

TEST_F(Fossil, ReceivePeekAndPurgeInput) {
    far->Inject("xyz");
    EXPECT_EQ(Call(fn::kPeek).ax, 'x');
    EXPECT_EQ(Call(fn::kPeek).ax, 'x') << "looking takes nothing";
    const cpu::Registers r = Call(fn::kReceiveWait);
    EXPECT_EQ(r.ax, 'x') << "AH 0 and the byte";
    EXPECT_EQ(Receive(1), "y");
    Call(fn::kPurgeInput);
    EXPECT_EQ(Call(fn::kPeek).ax, 0xFFFF) << "purged";
    EXPECT_EQ(LineBits() & linestatus::kDataReady, 0);
}

TEST_F(Fossil, PurgeOutputDropsWhatTheLineHasNotTaken) {
    far->acceptsBytes = false;
    Send("gone");
    Call(fn::kPurgeOutput);
    far->acceptsBytes = true;
    Send("!");
    scheduler::Service();
    EXPECT_EQ(far->sent, "!");
}

// 01h with a full buffer and 02h with an empty one wait for the line, a tick at a time: the
// machine idles (the virtual clock moves on) rather than spinning.
TEST_F(Fossil, WaitingCallsIdleUntilTheLineMoves) {
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::function<void()> lineMoves;
        std::function<cpu::Registers()> call;
        std::uint16_t mask;  // of AX
        std::uint16_t ax;
    } cases[] = {
        {"02h until a byte comes", [] {}, [this] { far->Inject("k"); },
         [] { return Call(fn::kReceiveWait); }, 0xFFFF, 'k'},
        {"02h until the carrier goes", [] {}, [this] { far->status = 0; },
         [] { return Call(fn::kReceiveWait); }, linestatus::kTimedOutMask << 8,
         linestatus::kTimedOutMask << 8},
        {"01h until there is room",
         [this] {
             far->acceptsBytes = false;
             while (Call(fn::kTransmitNoWait, '.').ax == 1) {
             }
         },
         [this] { far->acceptsBytes = true; }, [] { return Call(fn::kTransmitWait, '!'); },
         linestatus::kRoomToSend << 8, linestatus::kRoomToSend << 8},
    };
    for (const auto& c : cases) {
        c.prepare();
        g_services = 0;
        const std::uint32_t ticks = bios::TickCount();
        g_meanwhile = [&] {
            if (g_services == 10) c.lineMoves();
        };
        const cpu::Registers r = c.call();
        EXPECT_EQ(r.ax & c.mask, c.ax) << c.what;
        EXPECT_GE(bios::TickCount() - ticks, 2u) << c.what << ": the machine idled";
        EXPECT_LE(g_services, 30) << c.what << ": a few passes, not a spin";
        g_meanwhile = nullptr;
    }
    EXPECT_TRUE(far->sent.ends_with("!"));
}

// A line finds its caller gone when it writes, which may be in the machine's wait itself: the
// wait then comes back at once, once, for the program to see it.
TEST_F(Fossil, ACarrierThatGoesEndsTheWaitOnce) {
    const clock::Micros start = clock::Now();
    far->status = 0;
    scheduler::AddWakeup(start + 60 * clock::kSecond);
    scheduler::AddWakeup(start + 120 * clock::kSecond);
    scheduler::Idle();
    EXPECT_EQ(clock::Now(), start) << "the wait came back at once";
    scheduler::Idle();
    EXPECT_EQ(clock::Now(), start + 60 * clock::kSecond) << "nothing new: the wait sleeps";
}

TEST_F(Fossil, ReceiveWithoutCarrierTimesOutAtOnce) {
    far->status = 0;
    const std::uint32_t ticks = bios::TickCount();
    const cpu::Registers r = Call(fn::kReceiveWait);
    EXPECT_EQ(r.Ah() & linestatus::kTimedOutMask, linestatus::kTimedOutMask);
    EXPECT_EQ(bios::TickCount(), ticks);
    far->Inject("late");
    EXPECT_EQ(Call(fn::kReceiveWait).ax, 'l') << "what came before the hang-up is still read";
}

TEST_F(Fossil, InformationBlockCountsTheBuffers) {
    far->acceptsBytes = false;
    Send("abc");
    far->Inject("12345");
    Call(fn::kSetRate, 0xE3);  // 9600 8N1
    std::uint16_t answered = 0;
    const std::vector<std::uint8_t> block = Info(21, answered);
    EXPECT_EQ(answered, info::kBytes);
    EXPECT_EQ(Word(block, info::kSize), info::kBytes);
    EXPECT_EQ(block[info::kSpec], 5);
    EXPECT_EQ(Word(block, info::kInSize), kInBytes);
    EXPECT_EQ(Word(block, info::kInFree), kInBytes - 5) << "the line's bytes are taken in";
    EXPECT_EQ(Word(block, info::kOutSize), kOutBytes);
    EXPECT_EQ(Word(block, info::kOutFree), kOutBytes - 3);
    EXPECT_EQ(block[info::kRate], 0xE3);
    EXPECT_EQ(block[info::kScreenWidth], 80);
    EXPECT_EQ(block[info::kScreenHeight], 25);
    EXPECT_EQ(block[19], 0xFF) << "past the block, the caller's bytes stay";
    EXPECT_EQ(block[20], 0xFF);
    std::string id;
    for (std::uint16_t at = Word(block, info::kIdOffset);; ++at) {
        const std::uint8_t c = memory::PeekByte(Word(block, info::kIdSegment), at);
        if (c == 0 || id.size() > 80) break;
        id += static_cast<char>(c);
    }
    EXPECT_NE(id.find("FOSSIL"), std::string::npos) << id;

    const std::vector<std::uint8_t> part = Info(4, answered);
    EXPECT_EQ(answered, 4) << "no more than the caller's block takes";
    EXPECT_EQ(Word(part, info::kSize), info::kBytes);
}

TEST_F(Fossil, DtrFollowsSetDtrAndDeinitialiseDeliversWithoutDroppingIt) {
    Call(fn::kSetDtr, 0);
    EXPECT_FALSE(far->dtr);
    Call(fn::kSetDtr, 1);
    EXPECT_TRUE(far->dtr);
    far->acceptsBytes = false;
    Send("Poff!");
    far->acceptsBytes = true;
    const int flushes = far->flushes;
    Call(fn::kDeinitialise);
    EXPECT_EQ(far->sent, "Poff!");
    EXPECT_GT(far->flushes, flushes) << "handed on to the far side";
    EXPECT_TRUE(far->dtr);
}

// A modem between the driver and the line hangs up when 06h drops DTR for longer than its
// DTR detect time, as it does behind a UART.
TEST_F(Fossil, AModemBehindThePortHangsUpWhenDtrDrops) {
    modem::ModemModelSettings online;
    online.startOnline = true;
    Attach(kCom1, modem::MakeModem(line::MakePair(far), online));
    ASSERT_EQ(ModemBits() & modemstatus::kDcd, modemstatus::kDcd);
    Send("hi");
    EXPECT_EQ(far->sent, "hi") << "on line: bytes pass";
    Call(fn::kSetDtr, 0);
    // The modem's DTR detect time passes.
    for (const clock::Micros until = clock::Now() + clock::kSecond / 10; clock::Now() < until;) {
        scheduler::AddWakeup(until);
        scheduler::Idle();
    }
    EXPECT_EQ(ModemBits() & modemstatus::kDcd, 0);
    EXPECT_FALSE(far->dtr) << "the modem went on hook";
}

// CTS/RTS: CTS low holds what we send; RTS drops at three quarters of the input buffer and
// rises again below half. Without flow control neither happens.
TEST_F(Fossil, HardwareFlowControl) {
    far->status &= static_cast<std::uint8_t>(~line::status::kCts);
    Send("a");
    EXPECT_EQ(far->sent, "a") << "no flow control: CTS is not looked at";
    Call(fn::kFlowControl, flow::kCtsRts);
    Send("b");
    EXPECT_EQ(far->sent, "a");
    far->status |= line::status::kCts;
    scheduler::Service();
    EXPECT_EQ(far->sent, "ab");

    far->Inject(std::string(kInBytes / 4 * 3 - 1, 'x'));
    scheduler::Service();
    EXPECT_TRUE(far->rts);
    far->Inject("y");
    scheduler::Service();
    EXPECT_FALSE(far->rts) << "three quarters full";
    Receive(static_cast<int>(kInBytes / 4));
    EXPECT_FALSE(far->rts) << "still half full";
    Receive(1);
    EXPECT_TRUE(far->rts) << "below half";
    Call(fn::kFlowControl, 0);
    EXPECT_TRUE(far->rts);
}

// XON/XOFF: the remote's XOFF holds what we send and its XON lets it go, neither reaching the
// input; with receive flow on, XOFF goes out at three quarters full and XON below half.
TEST_F(Fossil, SoftwareFlowControl) {
    Call(fn::kFlowControl, flow::kObeyXoff);
    far->Inject("a\x13");
    scheduler::Service();
    Send("held");
    EXPECT_EQ(far->sent, "");
    far->Inject("\x11z");
    scheduler::Service();
    EXPECT_EQ(far->sent, "held");
    EXPECT_EQ(Receive(2), "az");
    EXPECT_EQ(LineBits() & linestatus::kDataReady, 0);

    far->sent.clear();
    Call(fn::kFlowControl, flow::kSendXoff);
    far->Inject(std::string(kInBytes / 4 * 3, 'x'));
    scheduler::Service();
    EXPECT_EQ(far->sent, "\x13");
    Receive(static_cast<int>(kInBytes / 4) + 1);
    EXPECT_EQ(far->sent, "\x13\x11");
}

}  // namespace
}  // namespace pc::fossil

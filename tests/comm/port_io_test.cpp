// The port I/O layer over the UART layer: timed reads, text reads with terminators, waiting
// for a text, draining, the modem status bits and the option bits.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using comm::AsyncStatus;
using comm::Ops;
namespace option = comm::option;

constexpr std::uint16_t kPartial = option::kPartialReads;
constexpr std::uint16_t kKeep = option::kKeepTerminator;
constexpr std::uint16_t kCase = option::kIgnoreCase;

// The folding runs upwards over the set it changes: '@' reaches 128 through '`', while 128
// brings in '`' only after '`' had its turn, so not '@'.
TEST(TerminatorSets, IgnoreCaseFoldingMatchesBothCases) {
    const struct {
        char in;
        std::string folded;
    } cases[] = {
        {'a', "Aa"},    {'Z', "Zz"},     {'@', "@`\x80"},   {'[', "[{"},
        {'_', "_\x7F"}, {'`', "@`\x80"}, {'\x80', "`\x80"}, {'\r', "\r"},
    };
    for (const auto& c : cases) {
        comm::TerminatorSet set = Terminators(std::string(1, c.in));
        comm::FoldTerminatorCase(set);
        std::string members;
        for (int v = 0; v < 256; ++v)
            if (comm::Contains(set, static_cast<std::uint8_t>(v))) members += static_cast<char>(v);
        std::string expected = c.folded;
        std::sort(expected.begin(), expected.end(),
                  [](char a, char b) { return std::uint8_t(a) < std::uint8_t(b); });
        EXPECT_EQ(members, expected) << "from " << int(std::uint8_t(c.in));
    }
}

TEST_F(CommTest, ReadTextNowTakesATextUpToItsTerminatorOrLength) {
    const struct {
        const char* what;
        std::string input;
        std::uint16_t options;
        std::uint8_t maxLen;
        const char* terminators;
        std::string text;
        std::uint16_t status;
        std::uint16_t left;  // bytes still buffered
    } cases[] = {
        {"neither length nor terminators", "OK\r", kPartial, 0, "", "", 18904, 3},
        {"terminator dropped", "OK\r", kPartial, 0, "\r", "OK", 0, 0},
        {"terminator kept", "OK\r", kPartial | kKeep, 0, "\r", "OK\r", 0, 0},
        {"stops at the first terminator", "A\rB\r", kPartial, 0, "\r", "A", 0, 2},
        {"length", "ABCDE", kPartial, 3, "\r", "ABC", 0, 2},
        {"incomplete text, whole reads only", "OK", 0, 0, "\r", "", 12922, 2},
        {"incomplete text, partial reads", "OK", kPartial, 0, "\r", "OK", 12924, 0},
        {"nothing buffered", "", kPartial, 5, "", "", 12922, 0},
        {"complete text, whole reads only", "OK\r", 0, 0, "\r", "OK", 0, 0},
        {"ignore case", "abXcd", kPartial | kCase, 0, "x", "ab", 0, 2},
        {"case matters", "abXcd", kPartial, 0, "x", "abXcd", 12924, 0},
        {"too long", std::string(256, 'z'), kPartial, 0, "\r", std::string(255, 'z'), 12925, 1},
    };
    for (const auto& c : cases) {
        Open(1024, 256);
        Arrive(c.input);
        port->Options = c.options;
        pc::Text text = "junk";
        comm::ReadTextNow(port, text, c.maxLen, Terminators(c.terminators));
        EXPECT_EQ(text.str(), c.text) << c.what;
        EXPECT_EQ(AsyncStatus, c.status) << c.what;
        EXPECT_EQ(comm::InputCount(port), c.left) << c.what;
        Ops.ClosePort(port);
    }
}

TEST_F(CommTest, ReadTextTimedWaitsForTheWholeText) {
    const struct {
        const char* what;
        std::string input;
        std::uint16_t options;
        std::string text;
        std::uint16_t status;
        bool waited;  // the whole time-out
    } cases[] = {
        {"complete at once", "OK\r", 0, "OK", 0, false},
        {"never completes", "OK", 0, "", 12923, true},
        {"never completes, partial reads", "OK", kPartial, "OK", 12923, true},
        {"nothing at all", "", 0, "", 12923, true},
    };
    for (const auto& c : cases) {
        Open();
        Arrive(c.input);
        port->Options = c.options;
        const pc::clock::Micros before = pc::clock::Now();
        pc::Text text;
        comm::ReadTextTimed(port, text, 0, Terminators("\r"), 18);
        EXPECT_EQ(text.str(), c.text) << c.what;
        EXPECT_EQ(AsyncStatus, c.status) << c.what;
        const pc::clock::Micros waited = pc::clock::Now() - before;
        EXPECT_EQ(waited >= pc::clock::kSecond, c.waited) << c.what << ": " << waited;
        EXPECT_LT(waited, 2 * pc::clock::kSecond) << c.what;
        Ops.ClosePort(port);
    }
}

std::string g_echoed;
void Echo(comm::PortRecord*, std::uint8_t c) {
    g_echoed += static_cast<char>(c);
}

TEST_F(CommTest, WaitForTextMatchesAcrossFalseStarts) {
    constexpr std::uint8_t kParity = pc::line::rxerror::kParity;
    const struct {
        const char* what;
        std::string input;
        std::uint8_t errors;
        const char* text;
        std::uint16_t options;
        std::uint16_t status;
        std::string taken;
    } cases[] = {
        {"a false start on the first letter", "OOK!", 0, "OK", 0, 0, "OOK"},
        {"ends on the first match", "OKK", 0, "OK", 0, 0, "OK"},
        {"restart after a mismatch", "CONNEXCONNECT", 0, "CONNECT", 0, 0, "CONNEXCONNECT"},
        {"a repeated first letter", "AAAB", 0, "AAB", 0, 0, "AAAB"},
        {"a longer repeat", "AAAAAB!", 0, "AAAB", 0, 0, "AAAAAB"},
        {"an overlapping prefix", "ABABABC!", 0, "ABABC", 0, 0, "ABABABC"},
        {"a prefix inside the text", "ABCABCABD!", 0, "ABCABD", 0, 0, "ABCABCABD"},
        {"a mismatch that restarts at nothing", "ABABX", 0, "ABABC", 0, 12923, "ABABX"},
        {"overlap with ignore case", "xaAab!", 0, "aAB", kCase, 0, "xaAab"},
        {"overlap where case matters", "aAAB", 0, "AAB", 0, 0, "aAAB"},
        {"no overlap where case matters", "AaAB", 0, "AAB", 0, 12923, "AaAB"},
        {"ignore case", "xconnect", 0, "CONNECT", kCase, 0, "xconnect"},
        {"case matters", "xconnect", 0, "CONNECT", 0, 12923, "xconnect"},
        {"an empty text never matches", "OK", 0, "", 0, 12923, "OK"},
        {"a line error ends the wait", "O", kParity, "OK", 0, 12902, "O"},
    };
    for (const auto& c : cases) {
        Open();
        Arrive(c.input, c.errors);
        port->Options = c.options;
        g_echoed.clear();
        comm::ReceiveEchoHook = Echo;
        comm::WaitForText(port, c.text, 18);
        comm::InitialisePortIo();
        EXPECT_EQ(AsyncStatus, c.status) << c.what;
        EXPECT_EQ(g_echoed, c.taken) << c.what;
        Ops.ClosePort(port);
    }
}

bool g_abort = false;
bool AbortWhenAsked() {
    return g_abort;
}

TEST_F(CommTest, TimedReadsEndWithTimeOutOrAbort) {
    Open();
    std::uint8_t c = 0;
    Arrive("Z");
    comm::ReadCharTimed(port, c, 18);
    EXPECT_EQ(c, 'Z');
    EXPECT_EQ(AsyncStatus, 0);

    const pc::clock::Micros before = pc::clock::Now();
    comm::ReadCharTimed(port, c, 18);
    EXPECT_EQ(c, 0xFF);
    EXPECT_EQ(AsyncStatus, 12923);
    EXPECT_GE(pc::clock::Now() - before, pc::clock::kSecond);

    g_abort = true;
    port->AbortCheck = AbortWhenAsked;
    comm::ReadCharTimed(port, c, 18);
    EXPECT_EQ(AsyncStatus, 12926);
    comm::PeekCharTimed(port, c, 2, 18);
    EXPECT_EQ(AsyncStatus, 12926);
    comm::TickTimer timer;
    comm::StartTimerTicks(timer, 18);
    EXPECT_TRUE(comm::WaitAborted(port, timer));
    EXPECT_EQ(AsyncStatus, 2926) << "the bare code from WaitAborted itself";
    g_abort = false;

    Arrive("ab");
    comm::PeekCharTimed(port, c, 2, 18);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(comm::InputCount(port), 2);
}

TEST_F(CommTest, DrainOutputHeldByFlowControlTimesOut) {
    Open(5000, 256);
    comm::EnableHardwareFlow(port, 4000, 500, 10);
    Ops.WriteChar(port, 'a');
    comm::DrainOutput(port, 10);
    EXPECT_EQ(AsyncStatus, 0) << "handed to the chip at once";
    EXPECT_TRUE(comm::TransmitterEmpty(port));
    EXPECT_EQ(far->sent, "a");

    far->status &= static_cast<std::uint8_t>(~pc::line::status::kCts);
    pc::uart::Service();
    Ops.WriteChar(port, 'b');
    const pc::clock::Micros before = pc::clock::Now();
    comm::DrainOutput(port, 10);
    EXPECT_EQ(AsyncStatus, 12923);
    EXPECT_EQ(port->OutCount, 1);
    EXPECT_GE(pc::clock::Now() - before, 10 * pc::clock::kSecond / 19);
    EXPECT_TRUE(comm::TransmitterEmpty(port)) << "the byte waits in the ring, not the chip";
    comm::PurgeOutput(port);
    EXPECT_EQ(port->OutCount, 0);
    comm::DrainOutput(port, 10);
    EXPECT_EQ(AsyncStatus, 0);
}

TEST_F(CommTest, CarrierDetectKeepsTheChangeBitsAndTakeModemStatusClearsThem) {
    Open();
    EXPECT_TRUE(comm::CarrierDetect(port));
    far->status &= static_cast<std::uint8_t>(~pc::line::status::kDcd);
    pc::uart::Service();
    const std::uint8_t kDeltaDcd = pc::uart::msr::kDeltaDcd;
    EXPECT_FALSE(comm::CarrierDetect(port));
    EXPECT_FALSE(comm::CarrierDetect(port));
    EXPECT_EQ(port->ModemStatus & kDeltaDcd, kDeltaDcd) << "CarrierDetect keeps the change";
    EXPECT_EQ(comm::TakeModemStatus(port, 0xF0) & kDeltaDcd, kDeltaDcd);
    EXPECT_EQ(port->ModemStatus & 0x0F, 0) << "cleared by TakeModemStatus";
    EXPECT_EQ(port->ModemStatus & 0xF0, pc::uart::msr::kCts | pc::uart::msr::kDsr);
}

TEST_F(CommTest, ModemLinesOneAtATime) {
    Open();
    comm::SetDtr(port, false);
    EXPECT_FALSE(far->dtr);
    EXPECT_TRUE(far->rts);
    comm::SetRts(port, false);
    comm::SetDtr(port, true);
    EXPECT_TRUE(far->dtr);
    EXPECT_FALSE(far->rts);
}

TEST_F(CommTest, OptionCallsNeverTouchTheLayersBit) {
    Open();
    port->Options = option::kLayerOwned;
    comm::ClearPortOptions(port, 0xFFFF);
    EXPECT_EQ(port->Options, option::kLayerOwned);
    port->Options = 0;
    comm::SetPortOptions(port, 0xFFFF);
    EXPECT_EQ(port->Options, 0xEFFF);
    EXPECT_TRUE(comm::PortOptionsSet(port, kPartial | kCase));
    comm::ClearPortOptions(port, kCase);
    EXPECT_FALSE(comm::PortOptionsSet(port, kPartial | kCase));
    EXPECT_TRUE(comm::PortOptionsSet(port, kPartial));
}

TEST_F(CommTest, PurgeInputReleasesTheFlowLines) {
    Open(100, 100);
    comm::EnableHardwareFlow(port, 50, 20, comm::hwflow::kRtsReceive);
    Ops.SetSoftwareFlow(port, true, 50, 20, comm::swflow::kSendXoff);
    Arrive(std::string(60, '.'));
    ASSERT_FALSE(far->rts);
    ASSERT_EQ(far->sent, "\x13");
    comm::PurgeInput(port);
    EXPECT_EQ(comm::InputCount(port), 0);
    EXPECT_TRUE(far->rts);
    EXPECT_TRUE(far->dtr);
    pc::uart::Service();
    EXPECT_EQ(far->sent, "\x13\x11") << "the XON owed";
}

}  // namespace
}  // namespace commtest

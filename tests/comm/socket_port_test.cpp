// COM1 with a caller on a real loopback connection: the listening line accepts the caller,
// and bytes cross the UART driver both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/timers.h"
#include "comm/uart_driver.h"
#include "pc/bios/keyboard.h"
#include "pc/clock/clock.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/scheduler/scheduler.h"
#include "tests/support/caller.h"

namespace comm {
namespace {

// What a telnet peer sends for these bytes: IAC (255) doubled.
std::string TelnetEscaped(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        out += c;
        if (c == '\xff') out += c;
    }
    return out;
}

// What the caller received, telnet commands taken out and doubled IACs undone.
std::string TelnetData(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\xff') {
            out += raw[i];
        } else if (i + 1 < raw.size() && raw[i + 1] == '\xff') {
            out += raw[++i];
        } else {
            i += 2;  // WILL/WONT/DO/DONT and their option
        }
    }
    return out;
}

class SocketPort : public ::testing::Test {
  protected:
    void SetUp() override {
        const int tcpPort = testsupport::FreeTcpPort();
        std::thread dial([&] { caller = std::make_unique<testsupport::Caller>(tcpPort); });
        pc::machine::Settings settings;
        settings.console = false;
        settings.copyStandardOutput = false;
        settings.com[0].line = "listen:127.0.0.1:" + std::to_string(tcpPort);
        std::string error;
        const bool on = pc::machine::PowerOn(settings, error);  // accepts the caller
        dial.join();
        ASSERT_TRUE(on) << error;
        ASSERT_TRUE(caller->Connected());
        pc::runtime::Program() = pc::runtime::ProgramState{};
        InitialiseCommStack();
        UseUartDriver();
        Ops.OpenPort(port, 0, 5000, 5000);
        ASSERT_EQ(AsyncStatus, 0);
    }
    void TearDown() override {
        Ops.ClosePort(port);
        pc::machine::PowerOff();
    }
    std::unique_ptr<testsupport::Caller> caller;
    PortRecord* port = nullptr;
};

TEST_F(SocketPort, BytesCrossBothWaysAndHangingUpDropsCarrier) {
    EXPECT_TRUE(CarrierDetect(port));

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    caller->Send(TelnetEscaped(all));
    std::string got;
    while (got.size() < all.size()) {
        std::uint8_t c = 0;
        ReadCharTimed(port, c, 18);
        ASSERT_EQ(AsyncStatus, 0) << "after " << got.size() << " bytes";
        got += static_cast<char>(c);
    }
    EXPECT_EQ(got, all) << "255 and NUL arrive as they were sent";

    for (char c : all) {
        while (!Ops.CanWrite(port)) pc::scheduler::Idle();
        Ops.WriteChar(port, static_cast<std::uint8_t>(c));
    }
    DrainOutput(port, 18);
    pc::scheduler::Idle();
    ASSERT_TRUE(caller->ReadUntil(all.substr(200)));
    EXPECT_EQ(TelnetData(caller->Received()), all);

    caller->Close();
    WaitTicks(1);
    EXPECT_FALSE(CarrierDetect(port)) << "carrier drops within a tick of the hang-up";
}

// A key the caller types while the program's output still waits in the line: the line reads
// it when it writes, and the wait that follows is over at once, not at its deadline.
TEST_F(SocketPort, AKeyTypedAheadEndsTheNextWait) {
    pc::clock::UseVirtualClock(pc::clock::Compose(1996, 1, 5, 21, 5, 3));
    pc::bios::SetKeySource(-1);  // nothing but the caller can end a wait
    pc::scheduler::AddWakeup(pc::clock::Now() + pc::clock::kSecond);
    pc::scheduler::Idle();  // settles what opening the port left
    pc::scheduler::AddWakeup(pc::clock::Now() + 10 * pc::clock::kSecond);

    caller->Send("y");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in the connection by now
    Ops.WriteChar(port, '>');
    const pc::clock::Micros before = pc::clock::Now();
    pc::scheduler::Idle();
    EXPECT_TRUE(Ops.InputAvailable(port));
    EXPECT_EQ(pc::clock::Now(), before) << "the wait ran on to its wakeup with the key there";
    pc::clock::UseRealClock();
}

// A caller who floods the port faster than the program reads: with the kit's RTS/CTS flow
// control the connection holds the caller back, and every byte arrives, in order.
TEST_F(SocketPort, FloodIsHeldBackWithoutLoss) {
    EnableHardwareFlow(port, 4000, 500, 0x02 | 0x08);
    std::string flood;
    for (int i = 0; i < (1 << 20); ++i) flood += static_cast<char>('a' + i % 26);
    std::thread sender([&] { caller->Send(flood); });
    std::size_t matched = 0;
    bool inOrder = true;
    std::uint16_t most = 0;
    while (matched < flood.size()) {
        std::uint8_t c = 0;
        ReadCharTimed(port, c, 36);
        ASSERT_EQ(AsyncStatus, 0) << "after " << matched << " bytes";
        inOrder = inOrder && c == static_cast<std::uint8_t>(flood[matched]);
        ++matched;
        most = std::max(most, InputCount(port));
    }
    sender.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(port->Overruns, 0);
    EXPECT_LE(most, 5000);
}

}  // namespace
}  // namespace comm

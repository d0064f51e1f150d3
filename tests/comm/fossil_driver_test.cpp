// The FOSSIL layer against the emulated driver on interrupt 14h, with a watcher in front of
// the driver that notes every call the layer makes: which calls go out with which registers,
// the codes raised with and without the 10000 offset, the port table's FOSSIL slots, and the
// buffer counts under the FOSSIL options.
#include "comm/fossil_driver.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pc/fossil/fossil.h"
#include "pc/fossil/interface.h"
#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using comm::AsyncStatus;
using comm::Ops;
using comm::PortRecord;
namespace option = comm::option;
namespace fn = pc::fossil::fn;

constexpr std::size_t kDriverIn = 64;
constexpr std::size_t kDriverOut = 32;

// The watcher: notes each call, AH and, for the calls that take one, AL, and passes it on to
// the driver; it can swallow 00h (a driver that does not answer it) and answer 02h with a
// time-out itself.
std::vector<std::string> g_calls;
pc::cpu::FarPtr g_driver;
bool g_swallowSetRate = false;
bool g_receiveTimesOut = false;
void Watcher() {
    pc::cpu::Registers& r = pc::cpu::Regs();
    const std::uint8_t function = r.Ah();
    const bool takesAl = function == fn::kSetRate || function == fn::kTransmitWait ||
                         function == fn::kSetDtr || function == fn::kTransmitNoWait ||
                         function == fn::kFlowControl;
    char call[8];
    if (takesAl)
        std::snprintf(call, sizeof call, "%02X:%02X", function, r.Al());
    else
        std::snprintf(call, sizeof call, "%02X", function);
    g_calls.emplace_back(call);
    if (g_swallowSetRate && function == fn::kSetRate) return;
    if (g_receiveTimesOut && function == fn::kReceiveWait) {
        r.ax = 0x8700;
        return;
    }
    pc::cpu::Chain(g_driver);
}

std::string Calls() {
    std::string all;
    for (const std::string& c : g_calls) all += (all.empty() ? "" : " ") + c;
    return all;
}

int g_errors = 0;
void CountError(void*, std::uint16_t&) {
    ++g_errors;
}

// The comm stack with the FOSSIL layer chosen, and the driver serving COM1 on a test line.
class FossilLayer : public CommMachine {
  protected:
    void SetUp() override {
        CommMachine::SetUp();
        pc::fossil::DriverSettings s;
        s.ports = 1;
        s.inBytes = kDriverIn;
        s.outBytes = kDriverOut;
        pc::fossil::Load(s);
        pc::fossil::Attach(0, pc::line::MakePair(far));
        g_driver = pc::cpu::GetVector(pc::fossil::kVector);
        pc::cpu::SetVector(pc::fossil::kVector, pc::cpu::CodeAddress(Watcher));
        g_calls.clear();
        g_swallowSetRate = false;
        g_receiveTimesOut = false;
        g_errors = 0;
        comm::InitialiseCommStack();
        comm::UseFossilDriver();
    }
    void TearDown() override {
        if (port != nullptr) Ops.ClosePort(port);
        CommMachine::TearDown();
    }

    void Open() {
        Ops.OpenPort(port, 0, 5000, 5000);
        ASSERT_EQ(AsyncStatus, 0);
        ASSERT_NE(port, nullptr);
        port->ErrorHandler = CountError;
        g_calls.clear();
    }
    void FillDriverOutput(std::size_t n) {
        far->acceptsBytes = false;
        for (std::size_t i = 0; i < n; ++i) Ops.WriteChar(port, 'o');
    }

    pc::line::PairFar* far = nullptr;
    PortRecord* port = nullptr;
};

TEST_F(FossilLayer, OpenInitialisesTheDriverAndTakesTheLineFormatFromIt) {
    Ops.OpenPort(port, 0, 5000, 5000);
    ASSERT_EQ(AsyncStatus, 0);
    EXPECT_EQ(Calls(), "04 1B") << "initialise, then the driver information";
    EXPECT_EQ(port->TableSlot, comm::kFirstFossilSlot);
    EXPECT_EQ(comm::PortTable[comm::kFirstFossilSlot], port);
    EXPECT_EQ(port->Options, 0xA077);
    EXPECT_EQ(port->InSize, 65535);
    EXPECT_EQ(port->OutSize, 65535);
    EXPECT_EQ(port->LocalInput, 0);
    EXPECT_EQ(port->OutputBuffered, 0);
    EXPECT_EQ(port->Baud, 38400) << "the driver's rate as it was set up";
    EXPECT_EQ(port->DataBits, 8);
    EXPECT_EQ(port->StopBits, 1);
}

TEST_F(FossilLayer, NoDriverForThePortIs2950WithNothingAllocated) {
    const std::size_t before = pc::runtime::MemAvail();
    Ops.OpenPort(port, 1, 5000, 5000);  // COM2: not served, nothing answers 04h
    EXPECT_EQ(AsyncStatus, comm::status::kNoFossil);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc::runtime::MemAvail(), before);
}

TEST_F(FossilLayer, NoRoomForTheRecordIs8) {
    pc::runtime::ResetHeap(pc::memory::Bytes() + kHeapStart, 64);
    comm::InstallHeapFailureHook();
    Ops.OpenPort(port, 0, 5000, 5000);
    EXPECT_EQ(AsyncStatus, comm::status::kNoMemory);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc::runtime::MemAvail(), 64u);
    EXPECT_EQ(comm::PortTable[comm::kFirstFossilSlot], nullptr);
}

TEST_F(FossilLayer, PortsTakeSlots9To36And2900WhenNoneIsFree) {
    std::vector<PortRecord*> ports(comm::kPortTableSlots - comm::kFirstFossilSlot + 1);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Ops.OpenPort(ports[i], 0, 10, 10);
        ASSERT_EQ(AsyncStatus, 0) << i;
        EXPECT_EQ(ports[i]->TableSlot, comm::kFirstFossilSlot + static_cast<int>(i));
    }
    const std::size_t before = pc::runtime::MemAvail();
    Ops.OpenPort(port, 0, 10, 10);
    EXPECT_EQ(AsyncStatus, comm::status::kNoSlot);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(pc::runtime::MemAvail(), before) << "the record went back";
    for (int slot = 1; slot < comm::kFirstFossilSlot; ++slot)
        EXPECT_EQ(comm::PortTable[slot], nullptr) << "UART slot " << slot;
    for (PortRecord*& p : ports) Ops.ClosePort(p);
}

// The layer's answers to the cases its callers rely on, each with the driver calls it made.
TEST_F(FossilLayer, LineFormatFlowAndLookAheadCalls) {
    Open();
    Ops.SetLineFormat(port, 2400, 2, 7, 1);  // the recorded rate below: 2400
    ASSERT_EQ(AsyncStatus, 0);
    const struct {
        const char* what;
        std::function<void()> act;
        std::uint16_t status;
        const char* calls;
    } cases[] = {
        {"57600 has no rate code: nothing sent", [&] { Ops.SetLineFormat(port, 57600, 0, 8, 1); },
         8903, ""},
        {"mark parity", [&] { Ops.SetLineFormat(port, 9600, 3, 8, 1); }, 8907, ""},
        {"baud 0 sends the recorded rate (2400) with the new format",
         [&] { Ops.SetLineFormat(port, 0, 1, 8, 2); }, 0, "00:AF"},
        {"19200 even 7 1", [&] { Ops.SetLineFormat(port, 19200, 2, 7, 1); }, 0, "00:1A"},
        {"position 2 cannot be seen",
         [&] {
             std::uint8_t c = 0;
             Ops.PeekBufferedChar(port, c, 2);
             EXPECT_EQ(c, 0xFF);
         },
         18904, ""},
        {"the kit's hardware flow", [&] { comm::EnableHardwareFlow(port, 4000, 500, 10); }, 0,
         "0F:02"},
        {"hardware flow needs RTS and CTS",
         [&] { Ops.SetHardwareFlow(port, true, 4000, 500, 0x02); }, 8904, ""},
        {"software flow on beside hardware flow",
         [&] { Ops.SetSoftwareFlow(port, true, 0, 0, comm::swflow::kObeyXoff); }, 0, "0F:03"},
        {"software flow off again", [&] { Ops.SetSoftwareFlow(port, false, 0, 0, 0); }, 0, "0F:02"},
        {"DrainOutput with the driver's buffer full returns at once",
         [&] {
             FillDriverOutput(5);
             g_calls.clear();
             comm::DrainOutput(port, 10);
         },
         0, ""},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        const std::uint32_t ticks = pc::bios::TickCount();
        c.act();
        EXPECT_EQ(AsyncStatus, c.status) << c.what;
        EXPECT_EQ(Calls(), c.calls) << c.what;
        EXPECT_EQ(pc::bios::TickCount(), ticks) << c.what << ": nothing waits";
    }
    EXPECT_EQ(port->Baud, 19200);
    EXPECT_EQ(port->Parity, 2);
    EXPECT_EQ(Ops.QueryHardwareFlow(port), 1);
    EXPECT_EQ(Ops.QuerySoftwareFlow(port), 0);
    EXPECT_EQ(g_errors, 4) << "8903, 8907, 18904 and 8904 went through the error path";
}

TEST_F(FossilLayer, AnUnansweredSetRateIs8900AndChangesNothing) {
    Open();
    g_swallowSetRate = true;
    Ops.SetLineFormat(port, 9600, 0, 8, 1);
    EXPECT_EQ(AsyncStatus, comm::status::kFossilLineRefused);
    EXPECT_EQ(port->Baud, 38400);
}

TEST_F(FossilLayer, OpenWithABadLineFreesTheRecordAndItsSlot) {
    const std::size_t before = pc::runtime::MemAvail();
    Ops.OpenPortWithLine(port, 0, 57600, 0, 8, 1, 0, 0, 0);
    EXPECT_EQ(AsyncStatus, comm::status::kBadBaud);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(comm::PortTable[comm::kFirstFossilSlot], nullptr);
    EXPECT_EQ(pc::runtime::MemAvail(), before);
    EXPECT_EQ(Calls(), "04 1B") << "the driver stays initialised";

    Ops.OpenPortWithLine(port, 0, 9600, 0, 8, 1, 0, 0, 0x1077);
    ASSERT_EQ(AsyncStatus, 0);
    EXPECT_EQ(port->Options, 0x0077) << "bit 1000h stays the layer's";
    EXPECT_EQ(port->Baud, 9600);
}

TEST_F(FossilLayer, ReadsAndTheirCodes) {
    Open();
    far->Inject("ab");
    std::uint8_t c = 0;
    Ops.PeekBufferedChar(port, c, 1);
    EXPECT_EQ(c, 'a');
    Ops.ReadChar(port, c);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(Calls(), "0C 03 02") << "a read looks at the status first";

    g_receiveTimesOut = true;
    Ops.ReadChar(port, c);
    EXPECT_EQ(c, 0xFF);
    EXPECT_EQ(AsyncStatus, 12923) << "the driver's time-out status";
    g_receiveTimesOut = false;
    Ops.ReadChar(port, c);  // 'b' is still there: the driver never saw the call
    EXPECT_EQ(c, 'b');

    c = 'k';
    Ops.ReadChar(port, c);
    EXPECT_EQ(AsyncStatus, 12922) << "nothing to read, through the error path";
    EXPECT_EQ(c, 'k') << "left as it was";
    Ops.PeekBufferedChar(port, c, 1);
    EXPECT_EQ(AsyncStatus, 12922);
    EXPECT_EQ(c, 'k');
}

TEST_F(FossilLayer, WritesWaitOrNotAsTheOptionsSay) {
    Open();
    Ops.WriteChar(port, 'w');
    ASSERT_EQ(Calls(), "01:77") << "the default options transmit with wait";
    comm::ClearPortOptions(port, option::kFossilTransmitWait);
    g_calls.clear();
    Ops.WriteChar(port, 'n');
    EXPECT_EQ(Calls(), "0B:6E");
    EXPECT_EQ(far->sent, "wn");
    FillDriverOutput(kDriverOut);
    EXPECT_EQ(AsyncStatus, 0);
    Ops.WriteChar(port, 'x');
    EXPECT_EQ(AsyncStatus, 12921) << "the driver did not take it";
    EXPECT_FALSE(Ops.CanWrite(port));
}

// OutFree and OutUsed as the options 4000h (the driver's free count as it is) and 8000h (a
// driver that counts one byte short) read them; the input counts are the driver's own.
TEST_F(FossilLayer, BufferCountsUnderTheFreeCountOptions) {
    Open();
    far->Inject("12345");
    const struct {
        std::size_t queued;  // bytes in the driver's 32-byte output buffer
        std::uint16_t options;
        std::uint16_t outFree;
        std::uint16_t outUsed;
    } cases[] = {
        {1, 0x8000, 65535, 0}, {1, 0xC000, 32, 0},  {1, 0x4000, 31, 1},   {1, 0x0000, 65535, 1},
        {2, 0x8000, 65535, 2}, {3, 0x8000, 0, 3},  // 29 of 32 free is 90 per cent: not above it
        {3, 0x4000, 29, 3},    {10, 0x8000, 0, 10}, {10, 0xC000, 22, 10},
    };
    std::size_t queued = 0;
    for (const auto& c : cases) {
        FillDriverOutput(c.queued - queued);
        queued = c.queued;
        port->Options = static_cast<std::uint16_t>((port->Options & 0x0FFF) | c.options);
        std::uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
        Ops.QueryBufferCounts(port, inFree, outFree, inUsed, outUsed);
        const std::string cell =
            std::to_string(c.queued) + " queued, options " + std::to_string(c.options);
        EXPECT_EQ(outFree, c.outFree) << cell;
        EXPECT_EQ(outUsed, c.outUsed) << cell;
        EXPECT_EQ(inUsed, 5) << cell;
        EXPECT_EQ(inFree, kDriverIn - 5) << cell;
    }
    EXPECT_EQ(comm::InputCount(port), 5);
}

TEST_F(FossilLayer, WhatTheInterfaceCannotSayIs18911) {
    Open();
    bool dtr = false, rts = false;
    Ops.GetModemControl(port, dtr, rts);
    EXPECT_EQ(AsyncStatus, 18911);
    EXPECT_TRUE(dtr);
    EXPECT_TRUE(rts);
    Ops.SendLineBreak(port);
    EXPECT_EQ(AsyncStatus, 18911);
    Ops.SetFlowChars(port, 'q', 's', true);
    EXPECT_EQ(AsyncStatus, 18911);
    EXPECT_EQ(port->XonChar, 0x11);
    EXPECT_EQ(g_errors, 3);
    Ops.SetPortResources(0, 0x2E8, 5, 0);
    EXPECT_EQ(AsyncStatus, 18911);
    EXPECT_EQ(g_errors, 3) << "set directly: no port, no error path";
    EXPECT_EQ(comm::ComBase[0], 0x3F8);
    EXPECT_EQ(Calls(), "") << "none of them reaches the driver";
}

TEST_F(FossilLayer, DtrPurgesAndClose) {
    Open();
    comm::SetDtr(port, false);
    EXPECT_FALSE(far->dtr);
    comm::SetRts(port, true);  // RTS is the driver's; the record keeps the request
    EXPECT_EQ(port->ModemControl, 0x02);
    comm::SetDtr(port, true);
    EXPECT_EQ(Calls(), "06:00 06:00 06:01");
    g_calls.clear();
    comm::PurgeInput(port);
    comm::PurgeOutput(port);
    EXPECT_EQ(Calls(), "0A 09");

    FillDriverOutput(4);
    far->acceptsBytes = true;
    g_calls.clear();
    const int slot = port->TableSlot;
    Ops.ClosePort(port);
    EXPECT_EQ(Calls(), "05");
    EXPECT_EQ(far->sent, "oooo") << "deinitialising delivers the driver's buffer";
    EXPECT_TRUE(far->dtr) << "and leaves DTR up";
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(comm::PortTable[slot], nullptr);
}

TEST_F(FossilLayer, TheExitStepClosesAFossilPortThroughItsOwnLayer) {
    Open();
    const int slot = port->TableSlot;
    comm::UseUartDriver();
    pc::runtime::RunExitChain();
    EXPECT_EQ(Calls(), "05");
    EXPECT_EQ(comm::PortTable[slot], nullptr);
    port = nullptr;  // closed by the exit step
}

// The kit's save-detach-restore-attach around a DOS shell touches nothing on a FOSSIL port.
TEST_F(FossilLayer, InterruptAndUartStateOperationsDoNothing) {
    Open();
    comm::UartSaveArea area;
    Ops.SaveUartState(port, area);
    Ops.DetachInterrupt(port, true);
    Ops.RestoreUartState(port, area);
    Ops.AttachInterrupt(port, true);
    Ops.KickTransmitter(port);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(pc::cpu::GetVector(pc::fossil::kVector), pc::cpu::CodeAddress(Watcher));
}

}  // namespace
}  // namespace commtest

// The table of device operations before a layer is chosen, port and interrupt slots, failed
// allocations, the error path and the exit step that closes what is still open.
#include <functional>
#include <vector>

#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using comm::AsyncStatus;
using comm::Ops;
using comm::PortRecord;

TEST_F(CommMachine, EverySlotButTheErrorPathAnswers8905BeforeALayerIsChosen) {
    comm::InitialiseDispatch();
    PortRecord record;
    PortRecord* port = &record;
    PortRecord* none = nullptr;
    std::int32_t baud = 0;
    std::uint8_t b = 0, p = 0, d = 0;
    bool x = false, y = false;
    std::uint16_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    comm::UartSaveArea area;
    // Each call returns its result, or false for an operation without one.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"OpenPortWithLine",
         [&] { return Ops.OpenPortWithLine(none, 0, 2400, 0, 8, 1, 99, 99, 0), false; }},
        {"OpenPort", [&] { return Ops.OpenPort(none, 0, 99, 99), false; }},
        {"ClosePort", [&] { return Ops.ClosePort(port), false; }},
        {"SetLineFormat", [&] { return Ops.SetLineFormat(port, 2400, 0, 8, 1), false; }},
        {"GetLineFormat", [&] { return Ops.GetLineFormat(port, baud, p, d, b, true), false; }},
        {"SetModemControl", [&] { return Ops.SetModemControl(port, true, true), false; }},
        {"GetModemControl", [&] { return Ops.GetModemControl(port, x, y), false; }},
        {"ReadChar", [&] { return Ops.ReadChar(port, b), false; }},
        {"PeekBufferedChar", [&] { return Ops.PeekBufferedChar(port, b, 1), false; }},
        {"WriteChar", [&] { return Ops.WriteChar(port, 'A'), false; }},
        {"KickTransmitter", [&] { return Ops.KickTransmitter(port), false; }},
        {"InputAvailable", [&] { return Ops.InputAvailable(port); }},
        {"CanWrite", [&] { return Ops.CanWrite(port); }},
        {"SendLineBreak", [&] { return Ops.SendLineBreak(port), false; }},
        {"AttachInterrupt", [&] { return Ops.AttachInterrupt(port, true), false; }},
        {"DetachInterrupt", [&] { return Ops.DetachInterrupt(port, true), false; }},
        {"SaveUartState", [&] { return Ops.SaveUartState(port, area), false; }},
        {"RestoreUartState", [&] { return Ops.RestoreUartState(port, area), false; }},
        {"ReadLineStatus", [&] { return Ops.ReadLineStatus(port) != 0; }},
        {"ReadModemStatus", [&] { return Ops.ReadModemStatus(port) != 0; }},
        {"SetHardwareFlow", [&] { return Ops.SetHardwareFlow(port, true, 40, 20, 10), false; }},
        {"QueryHardwareFlow", [&] { return Ops.QueryHardwareFlow(port) != 0; }},
        {"SetSoftwareFlow", [&] { return Ops.SetSoftwareFlow(port, true, 40, 20, 3), false; }},
        {"QuerySoftwareFlow", [&] { return Ops.QuerySoftwareFlow(port) != 0; }},
        {"SetFlowChars", [&] { return Ops.SetFlowChars(port, 1, 2, true), false; }},
        {"QueryBufferCounts", [&] { return Ops.QueryBufferCounts(port, w1, w2, w3, w4), false; }},
        {"DiscardBuffers", [&] { return Ops.DiscardBuffers(port, true, true), false; }},
        {"SetPortResources", [&] { return Ops.SetPortResources(0, 0x3F8, 4, 0), false; }},
        {"WriteCharHook", [&] { return Ops.WriteCharHook(port, 'A'), false; }},
    };
    ASSERT_EQ(calls.size(), 29u);
    for (const auto& [name, call] : calls) {
        AsyncStatus = 0;
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(AsyncStatus, comm::status::kNoDevice) << name;
    }
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(comm::ComBase[0], 0x3F8) << "the default SetPortResources changed nothing";

    Ops.RaisePortError(port, 12345);
    EXPECT_EQ(AsyncStatus, 12345) << "slot 18 is the error path itself";
}

// The error handler sees each error with 10000 added; what it does to its copy is not used.
std::vector<std::uint16_t> g_seen;
void RecordAndChange(void* userData, std::uint16_t& code) {
    g_seen.push_back(code);
    code = 1;
    *static_cast<int*>(userData) += 1;
}

TEST_F(CommTest, PortErrorsReachTheHandlerWith10000Added) {
    Open();
    g_seen.clear();
    int calls = 0;
    port->ErrorHandler = RecordAndChange;
    port->UserData = &calls;
    std::uint8_t c = 0;
    Ops.ReadChar(port, c);
    EXPECT_EQ(AsyncStatus, 2922) << "the bare code after the error path";
    Ops.SetLineFormat(port, 9, 0, 8, 1);
    EXPECT_EQ(AsyncStatus, 18903);
    EXPECT_EQ(AsyncStatus % 10000, comm::status::kBadBaud);
    EXPECT_EQ(g_seen, (std::vector<std::uint16_t>{12922, 18903}));
    EXPECT_EQ(calls, 2) << "UserData reaches the handler";
}

// COM1..COM8 at their table addresses, each on its own test line.
constexpr int kComPorts = 8;

TEST_F(CommTest, ANinthUartPortFindsNoSlotWhileFossilSlotsAreFree) {
    for (int i = 1; i < kComPorts; ++i) Fit(comm::ComBase[i], comm::ComIrq[i]);
    PortRecord* ports[kComPorts] = {};
    for (int i = 0; i < kComPorts; ++i) {
        Ops.OpenPort(ports[i], static_cast<std::uint8_t>(i), 64, 64);
        ASSERT_EQ(AsyncStatus, 0) << "COM" << i + 1;
        EXPECT_EQ(ports[i]->TableSlot, i + 1);
        EXPECT_EQ(ports[i]->IrqSlot, i + 1);
    }
    const std::size_t before = pc::runtime::MemAvail();
    PortRecord* ninth = nullptr;
    Ops.OpenPort(ninth, 0, 64, 64);
    EXPECT_EQ(AsyncStatus, comm::status::kNoSlot);
    EXPECT_EQ(ninth, nullptr);
    EXPECT_EQ(pc::runtime::MemAvail(), before) << "the failed open freed what it took";
    for (int slot = comm::kFirstFossilSlot; slot <= comm::kPortTableSlots; ++slot)
        EXPECT_EQ(comm::PortTable[slot], nullptr) << "slot " << slot;

    Ops.ClosePort(ports[2]);
    EXPECT_EQ(ports[2], nullptr);
    EXPECT_EQ(comm::PortTable[3], nullptr);
    Ops.OpenPort(ninth, 2, 64, 64);
    ASSERT_EQ(AsyncStatus, 0);
    EXPECT_EQ(ninth->TableSlot, 3) << "a closed port's slot is the first candidate";
    EXPECT_EQ(ninth->IrqSlot, 3);
}

TEST_F(CommTest, AFailedAllocationReports8AndLeavesTheHeapAsItWas) {
    constexpr std::uint16_t kRing = 1000;
    constexpr std::size_t kRecord = (sizeof(PortRecord) + 7) / 8 * 8;
    const struct {
        const char* what;
        std::size_t heapBytes;
    } cases[] = {
        {"no room for the record", kRecord - 8},
        {"no room for the input ring", kRecord + kRing / 2},
        {"no room for the output ring", kRecord + kRing + kRing / 2},
    };
    for (const auto& c : cases) {
        pc::runtime::ResetHeap(pc::memory::Bytes() + kHeapStart, c.heapBytes);
        comm::InstallHeapFailureHook();
        const std::size_t before = pc::runtime::MemAvail();
        port = nullptr;
        Ops.OpenPort(port, 0, kRing, kRing);
        EXPECT_EQ(AsyncStatus, comm::status::kNoMemory) << c.what;
        EXPECT_EQ(port, nullptr) << c.what;
        EXPECT_EQ(pc::runtime::MemAvail(), before) << c.what;
        EXPECT_EQ(pc::runtime::MaxAvail(), before) << c.what << ": one free block again";
        EXPECT_EQ(comm::PortTable[1], nullptr) << c.what;
    }
}

// The exit step: ports still open are closed through their own records' close, whatever
// the table of operations holds by then, and the chain goes on to what came before.
std::vector<PortRecord**> g_closedRefs;
std::vector<bool> g_tableEmptyAtEarlierExit;

void RecordingClose(PortRecord*& port) {
    g_closedRefs.push_back(&port);
    comm::uart::ClosePort(port);
}
void NotThisClose(PortRecord*&) {
    ADD_FAILURE() << "the active layer's close ran at exit";
}
void EarlierExitProcedure() {
    bool empty = true;
    for (PortRecord* p : comm::PortTable) empty = empty && p == nullptr;
    g_tableEmptyAtEarlierExit.push_back(empty);
}

TEST_F(CommTest, AtExitEveryOpenPortIsClosedByItsOwnClose) {
    pc::runtime::Program() = pc::runtime::ProgramState{};
    pc::runtime::Program().exitProc = EarlierExitProcedure;
    comm::InitialiseCommStack();
    pc::line::PairFar* com2 = Fit(comm::ComBase[1], comm::ComIrq[1]);
    PortRecord* first = nullptr;
    PortRecord* second = nullptr;
    Ops.OpenPort(first, 0, 64, 64);
    Ops.OpenPort(second, 1, 64, 64);
    ASSERT_NE(second, nullptr);
    second->CloseHandler = RecordingClose;
    Ops.ClosePort = NotThisClose;
    g_closedRefs.clear();
    g_tableEmptyAtEarlierExit.clear();
    ASSERT_TRUE(far->dtr && com2->dtr);

    pc::runtime::RunExitChain();

    EXPECT_EQ(g_closedRefs, (std::vector<PortRecord**>{&comm::PortTable[2]}))
        << "the record's close, given its table slot";
    EXPECT_EQ(comm::PortTable[1], nullptr);
    EXPECT_EQ(comm::PortTable[2], nullptr);
    EXPECT_FALSE(far->dtr) << "closed with the default options, which drop DTR";
    EXPECT_FALSE(com2->dtr);
    EXPECT_EQ(g_tableEmptyAtEarlierExit, std::vector<bool>{true})
        << "the earlier exit procedure runs once, after the ports are closed";
}

TEST(CommUtility, HexWordGivesFourUpperCaseDigits) {
    EXPECT_EQ(comm::HexWord(0x0000), "0000");
    EXPECT_EQ(comm::HexWord(0xBEEF), "BEEF");
    EXPECT_EQ(comm::HexWord(0x0A1F), "0A1F");
}

}  // namespace
}  // namespace commtest

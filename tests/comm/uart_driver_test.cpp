// The UART layer against the register model: receiving with line errors and a full ring,
// both kinds of flow control, the chip probe, rate and format, and what closing leaves.
#include <string>

#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using comm::AsyncStatus;
using comm::Ops;
namespace reg = pc::uart::reg;
namespace lsr = pc::uart::lsr;
namespace mcr = pc::uart::mcr;

struct Received {
    char c;
    std::uint16_t status;
    friend bool operator==(const Received&, const Received&) = default;
};
std::ostream& operator<<(std::ostream& os, const Received& r) {
    return os << "'" << r.c << "'/" << r.status;
}

Received Next(comm::PortRecord* port) {
    std::uint8_t c = 0;
    Ops.ReadChar(port, c);
    return {static_cast<char>(c), AsyncStatus};
}

TEST_F(CommTest, ALineErrorIsReportedOnceByTheNextReadWithTheByteDelivered) {
    const struct {
        const char* what;
        std::uint8_t errors;
        std::uint16_t status;
    } cases[] = {
        {"parity", pc::line::rxerror::kParity, 12902},
        {"framing", pc::line::rxerror::kFraming, 12903},
    };
    Open();
    for (const auto& c : cases) {
        Arrive("A", c.errors);
        Arrive("B");
        EXPECT_EQ(Next(port), (Received{'A', c.status})) << c.what;
        EXPECT_EQ(Next(port), (Received{'B', 0})) << c.what;
    }
}

TEST_F(CommTest, AReceiverOverrunIsReportedWithTheByteThatSurvived) {
    Fit(0x2F8, 3, pc::uart::Type::k16450, &uart);
    Ops.OpenPort(port, 1, 64, 64);
    ASSERT_EQ(AsyncStatus, 0);
    {
        // Two bytes while interrupts are off: the second overwrites the first.
        pc::cpu::InterruptsDisabled cli;
        pc::uart::InjectReceived(uart, {'X', 0});
        pc::uart::InjectReceived(uart, {'A', 0});
    }
    ASSERT_EQ(port->InCount, 1);
    EXPECT_EQ(Next(port), (Received{'A', 12901}));
    EXPECT_EQ(Next(port), (Received{static_cast<char>(0xFF), 2922}));
}

TEST_F(CommTest, AFullInputRingCountsWhatItDrops) {
    Open(10, 10);
    Arrive("abcdefghijkl");
    EXPECT_EQ(port->InCount, 10);
    EXPECT_EQ(port->Overruns, 2);
    EXPECT_EQ(Next(port), (Received{'a', 12921})) << "the oldest byte, and the loss";
    EXPECT_EQ(Next(port), (Received{'b', 0}));
    EXPECT_EQ(port->Overruns, 0);
    // The ring wraps: its storage is reused in order.
    Arrive("mn");
    EXPECT_EQ(ReadAll(), "cdefghijmn");
}

TEST_F(CommTest, PeekLooksAheadAcrossTheRingsEnd) {
    Open(10, 10);
    Arrive("0123456");
    EXPECT_EQ(ReadAll(), "0123456");
    Arrive("abcdef");  // wraps after "abc"
    const struct {
        std::uint16_t position;
        std::uint8_t c;
        std::uint16_t status;
    } cases[] = {{1, 'a', 0}, {4, 'd', 0}, {6, 'f', 0}, {7, 0xFF, 2922}};
    for (const auto& c : cases) {
        std::uint8_t got = 0;
        Ops.PeekBufferedChar(port, got, c.position);
        EXPECT_EQ(got, c.c) << "position " << c.position;
        EXPECT_EQ(AsyncStatus, c.status) << "position " << c.position;
    }
    EXPECT_EQ(port->InCount, 6) << "peeking takes nothing";
    EXPECT_EQ(Next(port), (Received{'a', 0}));
}

TEST_F(CommTest, XonAndXoffFromTheRemoteHoldTheTransmitterAndNeverReachTheRing) {
    Open();
    Ops.SetSoftwareFlow(port, true, 0, 0, comm::swflow::kObeyXoff);
    Arrive("\x13");
    EXPECT_EQ(Ops.QuerySoftwareFlow(port), 2);
    Ops.WriteChar(port, 'a');
    Ops.WriteChar(port, 'b');
    pc::uart::Service();
    EXPECT_EQ(far->sent, "");
    EXPECT_EQ(port->OutCount, 2);
    EXPECT_EQ(port->TxBlocked, 2);

    Arrive("x\x11y");
    EXPECT_EQ(far->sent, "ab");
    EXPECT_EQ(port->OutCount, 0);
    EXPECT_EQ(Ops.QuerySoftwareFlow(port), 1);
    EXPECT_EQ(ReadAll(), "xy");

    // Held again, then let go from our side: each byte leaves once.
    Arrive("\x13");
    Ops.WriteChar(port, 'c');
    Ops.WriteChar(port, 'd');
    Ops.SetFlowChars(port, 'Q', 'Q', true);
    pc::uart::Service();  // the machine idles: the bytes have their character time
    EXPECT_EQ(far->sent, "abcd");
    EXPECT_EQ(port->XonChar, 0x11) << "equal flow characters change nothing";
    EXPECT_EQ(port->XoffChar, 0x13);
}

TEST_F(CommTest, WeSendXoffAsTheRingFillsAndXonWhenItDrains) {
    Open(100, 100);
    Ops.SetSoftwareFlow(port, true, 50, 20, comm::swflow::kSendXoff);
    Arrive(std::string(50, '.'));
    EXPECT_EQ(far->sent, "");
    Arrive(".");
    EXPECT_EQ(far->sent, "\x13");
    EXPECT_EQ(Ops.QuerySoftwareFlow(port), 3);
    for (int i = 0; i < 31; ++i) Next(port);
    EXPECT_EQ(far->sent, "\x13") << "20 bytes left: not below the resume level";
    Next(port);
    pc::uart::Service();
    EXPECT_EQ(far->sent, "\x13\x11");
}

TEST_F(CommTest, RtsDropsAtTheStopLevelAndRisesBelowTheResumeLevel) {
    Open(5000, 256);
    comm::EnableHardwareFlow(port, 4000, 500, 10);
    ASSERT_EQ(AsyncStatus, 0);
    Arrive(std::string(4000, 'x'));
    EXPECT_TRUE(far->rts) << "4000 bytes buffered";
    Arrive("y");
    EXPECT_FALSE(far->rts) << "the byte after the stop level";
    EXPECT_TRUE(far->dtr);
    EXPECT_EQ(Ops.QueryHardwareFlow(port), 3);
    for (int i = 0; i < 3501; ++i) Next(port);
    EXPECT_EQ(port->InCount, 500);
    EXPECT_FALSE(far->rts);
    Next(port);
    EXPECT_TRUE(far->rts) << "499 bytes left";
    EXPECT_EQ(Ops.QueryHardwareFlow(port), 1);
}

TEST_F(CommTest, CtsLowHoldsTransmissionUntilAModemStatusInterrupt) {
    Open(5000, 256);
    comm::EnableHardwareFlow(port, 4000, 500, 10);
    far->status &= static_cast<std::uint8_t>(~pc::line::status::kCts);
    pc::uart::Service();
    Ops.WriteChar(port, 'h');
    Ops.WriteChar(port, 'i');
    pc::uart::Service();
    EXPECT_EQ(far->sent, "");
    EXPECT_EQ(Ops.QueryHardwareFlow(port), 2);
    far->status |= pc::line::status::kCts;
    pc::uart::Service();
    EXPECT_EQ(far->sent, "hi");
    EXPECT_EQ(port->OutCount, 0);
}

TEST_F(CommTest, WithoutTheOutputRingAWriteGoesToTheChipOrFailsWhileItIsFull) {
    Open();
    port->OutputBuffered = 0;
    far->acceptsBytes = false;
    Ops.WriteChar(port, 'a');
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_FALSE(Ops.CanWrite(port)) << "'a' waits in the holding register";
    Ops.WriteChar(port, 'b');
    EXPECT_EQ(AsyncStatus, 12921) << "'b' has nowhere to go";
    far->acceptsBytes = true;
    pc::uart::Service();
    EXPECT_TRUE(Ops.CanWrite(port));
    Ops.WriteChar(port, 'c');
    EXPECT_EQ(AsyncStatus, 0);
    pc::uart::Service();
    EXPECT_EQ(far->sent, "ac");
    EXPECT_EQ(port->OutCount, 0) << "the ring is not used";
}

TEST_F(CommMachine, ProbeTellsEachUartType) {
    const struct {
        pc::uart::Type type;
        std::uint8_t probed;
    } cases[] = {
        {pc::uart::Type::k8250B, comm::uarttype::k8250B},
        {pc::uart::Type::k16450, comm::uarttype::k16450},
        {pc::uart::Type::k16550, comm::uarttype::k16550},
        {pc::uart::Type::k16550A, comm::uarttype::k16550A},
    };
    for (const auto& c : cases) {
        pc::uart::RemoveAll();
        Fit(kCom1, kCom1Irq, c.type);
        const char* name = pc::uart::Describe(c.type).name.data();
        EXPECT_EQ(comm::ProbeUartType(kCom1, true), c.probed) << name;
        EXPECT_FALSE(comm::FifoEnabled(kCom1)) << name << ": a FIFO that was off stays off";
    }
    EXPECT_EQ(comm::ProbeUartType(0x2F8, true), comm::uarttype::kNone) << "nothing there";
}

TEST_F(CommMachine, ProbeLeavesAFifoThatWasOnOnAtTriggerFourteen) {
    pc::uart::Uart* uart = nullptr;
    Fit(kCom1, kCom1Irq, pc::uart::Type::k16550A, &uart);
    comm::SetFifo(kCom1, true, 4);
    ASSERT_TRUE(comm::FifoEnabled(kCom1));
    EXPECT_EQ(comm::ProbeUartType(kCom1, true), comm::uarttype::k16550A);
    EXPECT_TRUE(comm::FifoEnabled(kCom1));
    // Below the trigger level the FIFO reports a character time-out, at it received data.
    SetReg(kCom1, reg::kIer, pc::uart::ier::kReceivedData);
    for (char c : std::string("abcd")) pc::uart::InjectReceived(uart, {std::uint8_t(c), 0});
    EXPECT_EQ(Reg(kCom1, reg::kIir) & 0x0F, pc::uart::iir::kCharacterTimeout) << "4 < 14";
    for (char c : std::string("efghijklmn")) pc::uart::InjectReceived(uart, {std::uint8_t(c), 0});
    EXPECT_EQ(Reg(kCom1, reg::kIir) & 0x0F, pc::uart::iir::kReceivedData) << "14 bytes";
}

TEST_F(CommTest, RateAndFormatProgramTheDivisorAndLineControl) {
    const struct {
        std::int32_t baud;
        std::uint8_t parity, dataBits, stopBits;
        std::uint16_t divisor;
        std::uint8_t lineControl;
    } cases[] = {
        {2400, 0, 8, 1, 48, 0x03},
        {38400, 2, 7, 1, 3, 0x1A},
        {115200, 1, 8, 2, 1, 0x0F},
        {300, 4, 5, 1, 384, 0x38},
    };
    Open();
    for (const auto& c : cases) {
        Ops.SetLineFormat(port, c.baud, c.parity, c.dataBits, c.stopBits);
        EXPECT_EQ(AsyncStatus, 0) << c.baud;
        EXPECT_EQ(Divisor(kCom1), c.divisor) << c.baud;
        EXPECT_EQ(Reg(kCom1, reg::kLcr), c.lineControl) << c.baud;
        port->Baud = 0;
        port->Parity = port->DataBits = port->StopBits = 0;
        std::int32_t baud = 0;
        std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
        Ops.GetLineFormat(port, baud, parity, dataBits, stopBits, true);
        EXPECT_EQ(baud, c.baud);
        EXPECT_EQ(parity, c.parity) << c.baud;
        EXPECT_EQ(dataBits, c.dataBits) << c.baud;
        EXPECT_EQ(stopBits, c.stopBits) << c.baud;
        EXPECT_EQ(port->Baud, c.baud) << "read back into the record too";
    }
    SetDivisor(kCom1, 0);
    std::int32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    Ops.GetLineFormat(port, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(baud, 115200) << "a divisor of 0";
}

TEST_F(CommTest, RatesOutsideTenTo115200ChangeNothing) {
    Open();
    Ops.SetLineFormat(port, 2400, 0, 8, 1);
    for (std::int32_t baud : {9, 115201, -2400}) {
        Ops.SetLineFormat(port, baud, 2, 7, 2);
        EXPECT_EQ(AsyncStatus, 18903) << baud;
        EXPECT_EQ(Divisor(kCom1), 48) << baud;
        EXPECT_EQ(Reg(kCom1, reg::kLcr), 0x03) << baud;
        EXPECT_EQ(port->Baud, 2400) << baud;
        EXPECT_EQ(port->DataBits, 8) << baud;
    }
    Ops.SetLineFormat(port, 0, 2, 7, 2);
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(Divisor(kCom1), 48) << "rate 0 keeps the rate";
    EXPECT_EQ(Reg(kCom1, reg::kLcr), 0x1E);
}

TEST_F(CommTest, OpenPortWithLineSetsRateOptionsAndLines) {
    const struct {
        const char* what;
        std::int32_t baud;
        std::uint16_t options;
        std::uint16_t status;
        bool lines;
    } cases[] = {
        {"lines raised", 2400, 0x0047, 0, true},
        {"lines lowered", 2400, 0x0007, 0, false},
        {"a rate it refuses", 9, 0x0047, 18903, true},
    };
    for (const auto& c : cases) {
        const std::size_t before = pc::runtime::MemAvail();
        Ops.OpenPortWithLine(port, 0, c.baud, 0, 8, 1, 256, 256, c.options | 0x1000);
        EXPECT_EQ(AsyncStatus, c.status) << c.what;
        EXPECT_EQ(far->dtr, c.lines) << c.what;
        EXPECT_EQ(far->rts, c.lines) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(port, nullptr) << c.what;
            EXPECT_EQ(comm::PortTable[1], nullptr) << c.what;
            EXPECT_EQ(pc::runtime::MemAvail(), before) << c.what;
            continue;
        }
        ASSERT_NE(port, nullptr) << c.what;
        EXPECT_EQ(Divisor(kCom1), 48) << c.what;
        EXPECT_EQ(port->Options, c.options) << c.what << ": 0x1000 stays the layer's";
        comm::SetDtr(port, true);
        comm::SetRts(port, true);
        Ops.ClosePort(port);
    }
}

TEST_F(CommTest, ALineBreakLeavesTheLineControlAsItWas) {
    Open();
    Ops.SetLineFormat(port, 2400, 2, 7, 1);
    Ops.SendLineBreak(port);
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(Reg(kCom1, reg::kLcr), 0x1A);
    EXPECT_EQ(far->sent, std::string(1, '\0')) << "the byte before the break";
}

TEST_F(CommTest, ClosingRestoresTheUartAsFoundAndDropsDtrOnlyWhenAsked) {
    const struct {
        const char* what;
        std::uint16_t options;
        bool dtrAfter;
        std::uint8_t mcrAfter;
    } cases[] = {
        {"the kit's options", comm::option::kUartDefault & ~comm::option::kDropLinesOnClose, true,
         mcr::kDtr | mcr::kRts | mcr::kOut2},
        {"the defaults", comm::option::kUartDefault, false, 0},
    };
    // The host leaves the port at 9600 bit/s, 8N1, with DTR, RTS and OUT2 up.
    const pc::cpu::FarPtr hostVector = pc::cpu::GetVector(0x0C);
    for (const auto& c : cases) {
        SetDivisor(kCom1, 12);
        SetReg(kCom1, reg::kLcr, 0x03);
        SetReg(kCom1, reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
        Open();
        EXPECT_NE(pc::cpu::GetVector(0x0C), hostVector) << c.what << ": our entry is in";
        comm::ClearPortOptions(port, 0xFFFF);
        comm::SetPortOptions(port, c.options);
        Ops.SetLineFormat(port, 2400, 2, 7, 1);
        comm::SetRts(port, false);
        EXPECT_FALSE(far->rts);
        Ops.ClosePort(port);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(far->dtr, c.dtrAfter) << c.what;
        EXPECT_EQ(far->rts, c.dtrAfter) << c.what << ": RTS as at open";
        EXPECT_EQ(Reg(kCom1, reg::kMcr), c.mcrAfter) << c.what;
        EXPECT_EQ(Divisor(kCom1), 12) << c.what;
        EXPECT_EQ(Reg(kCom1, reg::kLcr), 0x03) << c.what;
        EXPECT_EQ(Reg(kCom1, reg::kIer), 0) << c.what;
        EXPECT_EQ(pc::cpu::GetVector(0x0C), hostVector) << c.what;
        EXPECT_EQ(comm::PortTable[1], nullptr) << c.what;
    }
}

TEST_F(CommMachine, Com3TakesItsResourcesByMachineType) {
    const struct {
        pc::bios::MachineClass machine;
        std::uint16_t base;
        std::uint8_t irq, vector;
    } cases[] = {
        {pc::bios::MachineClass::kAt, 0x3E8, 4, 0x0C},
        {pc::bios::MachineClass::kPs2, 0x3220, 3, 0x0B},
    };
    for (const auto& c : cases) {
        PowerUp(kFriday2105);
        pc::bios::ResetRom(c.machine);
        comm::InitialiseCommStack();
        Fit(c.base, c.irq);
        comm::PortRecord* port = nullptr;
        Ops.OpenPort(port, 2, 64, 64);
        ASSERT_EQ(AsyncStatus, 0) << c.base;
        EXPECT_EQ(comm::IsPs2Machine(), c.machine == pc::bios::MachineClass::kPs2);
        EXPECT_EQ(port->BaseAddress, c.base);
        EXPECT_EQ(port->Irq, c.irq);
        EXPECT_EQ(port->Vector, c.vector);
        Ops.ClosePort(port);
        pc::uart::RemoveAll();
    }
}

}  // namespace
}  // namespace commtest

// The kit with a caller on COM1: the port policy, the port side of the output core and the
// supervised wait, on the emulated UART with a test line whose far side the test plays.
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/exit_handler.h"
#include "kit/lifecycle/startup.h"
#include "kit/output/output.h"
#include "kit/output/screen_file.h"
#include "pc/cpu/cpu.h"
#include "pc/fossil/fossil.h"
#include "pc/io/io.h"
#include "pc/line/pair.h"
#include "pc/uart/uart.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

using kittest::HostTest;
namespace line = pc::line;

class RemoteCall : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        drop = kittest::RemoteDrop();
        pc::Set(drop, drop::TimeLeft, std::int16_t{45});
    }
    void TearDown() override {
        pc::uart::RemoveAll();
        HostTest::TearDown();
    }
    line::PairFar* Caller(std::uint16_t base = 0x3F8, int irq = 4,
                          pc::uart::Uart** chip = nullptr) {
        line::PairFar* far = nullptr;
        pc::uart::Uart* uart =
            pc::uart::Install(base, irq, pc::uart::Type::k16550A, line::MakePair(far));
        EXPECT_NE(uart, nullptr);
        if (chip) *chip = uart;
        return far;
    }
    void WriteHostFiles() {
        Put("PCEDOOR.DA0", drop);
        Put("EXPRESS.CF0", config);
    }
    int RunDoor(const std::vector<std::string>& args, const std::function<void()>& body) {
        WriteHostFiles();
        return Run(args, [&] {
            InitialiseUnits();
            KitStartup();
            body();
        });
    }

    DropFileRecord drop;
    HostConfigRecord config;
};

TEST_F(RemoteCall, CallerKeysAndCursorSequences) {
    line::PairFar* far = Caller();
    const struct {
        const char* sent;
        int key;
    } cases[] = {
        {"\x1b[A", 200}, {"\x1b[a", 200}, {"\x1b[B", 208}, {"\x1b[C", 205}, {"\x1b[D", 203},
        {"\x1b[H", 199}, {"\x1b[K", 207}, {"\x1b[Z", 'Z'}, {"\x1bx", 'x'},  {"\x1b", 27},
    };
    int code = RunDoor({}, [&] {
        for (const auto& c : cases) {
            far->Inject(c.sent);
            EXPECT_EQ(GetKey(), c.key) << c.sent + 1;
            EXPECT_TRUE(Door.LastKeyRemote);
        }
        far->Inject(std::string_view("\0k", 2));
        EXPECT_EQ(GetKey(), 'k') << "a NUL from the caller is no key";
    });
    EXPECT_EQ(code, 0);
}

TEST_F(RemoteCall, EverythingWrittenReachesTheCallerAndTheLineStaysUp) {
    line::PairFar* far = Caller();
    int code = RunDoor({}, [&] {
        WriteLine("Hello \xff there");
        GotoXY(11, 6);
        SetForeground(3);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(far->sent, "Hello \xff there\r\n\x1b[6;11H\x1b[0;36m") << "an ANSI caller";
    EXPECT_TRUE(far->dtr) << "closing leaves DTR up for the host";
    EXPECT_TRUE(far->rts);
    EXPECT_EQ(comm::PortTable[1], nullptr) << "the port was closed";
}

// A screen file goes to the caller one character at a time: codes in it stand as they are,
// a lone CR or a CR LF becomes the kit's line end, Ctrl-Z ends it after a last line end, and
// only quiet mode takes anything out (its bells).
TEST_F(RemoteCall, ScreenFileReachesTheCallerAsItStands) {
    const std::string screen =
        "\x1b[1;31mA|12@USERNAME@\a\r\nB\rC\r\n\a\x1a"
        "D";
    const struct {
        bool quiet;
        const char* sent;
    } cases[] = {
        {false, "\x1b[1;31mA|12@USERNAME@\a\r\nB\r\nC\r\n\a\r\n"},
        {true, "\x1b[1;31mA|12@USERNAME@\r\nB\r\nC\r\n\r\n"},
    };
    testsupport::WriteBytes(dir / "SCREEN", screen);
    for (const auto& c : cases) {
        line::PairFar* far = Caller();
        Door = DoorState{};
        int code = RunDoor({}, [&] {
            Door.QuietMode = c.quiet;
            DisplayFile("SCREEN", false);
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(far->sent, c.sent) << "quiet " << c.quiet;
        pc::uart::RemoveAll();
    }
}

// The receive trigger of COM1's FIFO in effect: the bytes it holds before it reports
// received data rather than a character time-out (1 with the FIFO off). Interrupts stay off
// meanwhile, so that no handler takes the bytes.
int Com1ReceiveTrigger(pc::uart::Uart* chip) {
    namespace reg = pc::uart::reg;
    const auto at = [](std::uint16_t r) { return static_cast<std::uint16_t>(0x3F8 + r); };
    pc::cpu::InterruptsDisabled cli;
    const std::uint8_t ier = pc::io::In(at(reg::kIer));
    pc::io::Out(at(reg::kIer), ier | pc::uart::ier::kReceivedData);
    int held = 0;
    do {
        pc::uart::InjectReceived(chip, {'x', 0});
        ++held;
    } while ((pc::io::In(at(reg::kIir)) & 0x0F) != pc::uart::iir::kReceivedData && held < 16);
    while (pc::io::In(at(reg::kLsr)) & pc::uart::lsr::kDataReady) pc::io::In(at(reg::kData));
    pc::io::Out(at(reg::kIer), ier);
    return held;
}

// The door asks for receive trigger 8 when the host left the FIFO off, and closing gives the
// host its FIFO back as found: off, or on (at trigger 8: the host's own cannot be read back).
TEST_F(RemoteCall, TheFifoDuringTheCallAndAsTheHostFindsItAfter) {
    const struct {
        const char* what;
        std::uint8_t hostFcr;
        int triggerInCall;
        bool onAfter;
        int triggerAfter;
    } cases[] = {
        {"left off", 0x00, 8, false, 1},
        {"left on at trigger 4", 0x41, 14, true, 8},
    };
    for (const auto& c : cases) {
        pc::uart::Uart* chip = nullptr;
        Caller(0x3F8, 4, &chip);
        pc::io::Out(0x3FA, c.hostFcr);
        Door = DoorState{};
        int triggerInCall = 0;
        EXPECT_EQ(RunDoor({}, [&] { triggerInCall = Com1ReceiveTrigger(chip); }), 0) << c.what;
        EXPECT_EQ(triggerInCall, c.triggerInCall) << c.what;
        EXPECT_EQ(comm::FifoEnabled(0x3F8), c.onAfter) << c.what;
        EXPECT_EQ(Com1ReceiveTrigger(chip), c.triggerAfter) << c.what;
        pc::uart::RemoveAll();
    }
}

TEST_F(RemoteCall, CarrierLostWhileWritingEndsWith99) {
    line::PairFar* far = Caller();
    int code = RunDoor({}, [&] {
        WriteText("first");
        far->status &= static_cast<std::uint8_t>(~line::status::kDcd);
        pc::uart::Service();
        WriteText("second");
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(far->sent, "first");
    EXPECT_NE(Screen().find("No carrier..., Exiting with error level 99."), std::string::npos);
    EXPECT_EQ(Bytes("PCEDOOR.DA0")[1317], 45) << "the drop file is still written back";
}

// The report's first write finds no carrier: the door ends with 99 and the runtime error is
// not reported a second time by the runtime.
TEST_F(RemoteCall, CarrierLostBeforeARuntimeErrorReport) {
    line::PairFar* far = Caller();
    int code = RunDoor({}, [&] {
        far->status &= static_cast<std::uint8_t>(~line::status::kDcd);
        pc::uart::Service();
        pc::runtime::RunError(2);
    });
    EXPECT_EQ(code, 99);
    EXPECT_NE(Screen().find("No carrier..., Exiting with error level 99."), std::string::npos);
    EXPECT_EQ(pc::runtime::UnclearedErrorText(), "");
    EXPECT_EQ(Bytes("PCEDOOR.DA0")[1317], 45) << "the drop file is still written back";
}

TEST_F(RemoteCall, NoCarrierAtStartUnlessCarrierCheckIsOff) {
    line::PairFar* far = Caller();
    far->status &= static_cast<std::uint8_t>(~line::status::kDcd);
    EXPECT_EQ(RunDoor({}, [] {}), 99);
    EXPECT_NE(Screen().find("No carrier...\nError code: 99"), std::string::npos) << Screen();
    EXPECT_EQ(far->sent, "") << "the caller sees nothing of it";

    Door = DoorState{};
    pc::video::Reset();
    int code = RunDoor({"-C"}, [&] { WriteText("still here"); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(far->sent, "still here");
}

TEST_F(RemoteCall, NonStandardResourcesOnlyWithBothSet) {
    pc::Set(drop, drop::ComPort, std::uint8_t{2});
    pc::Set(config, config::PortIrq, std::uint8_t{5});
    pc::Set(config, config::PortBase, std::uint16_t{0x2E8});
    line::PairFar* far = Caller(0x2E8, 5);
    int code = RunDoor({}, [&] {
        EXPECT_EQ(comm::ComBase[1], 0x2E8);
        EXPECT_EQ(comm::ComIrq[1], 5);
        EXPECT_EQ(comm::ComVector[1], 0x0D);
        WriteText("on 2E8h");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(far->sent, "on 2E8h");

    pc::Set(config, config::PortBase, std::uint16_t{0});  // only the IRQ: standard resources
    Door = DoorState{};
    EXPECT_EQ(RunDoor({}, [] {}), 202) << "COM2 at 2F8h has no UART on this machine";
}

TEST_F(RemoteCall, IrqOutsideTheVectorTableFailsTheOpen) {
    pc::Set(drop, drop::ComPort, std::uint8_t{2});
    pc::Set(config, config::PortIrq, std::uint8_t{1});
    pc::Set(config, config::PortBase, std::uint16_t{0x2E8});
    Caller(0x2E8, 1);
    EXPECT_EQ(RunDoor({}, [] {}), 200) << "a bad argument (8904)";
}

// A drop file that asks for FOSSIL gets the driver's port: the configuration's resources are
// the UART's business and stand aside (even an IRQ the vector table has no entry for), every
// character is sent with transmit-with-wait, and the close leaves the line up.
TEST_F(RemoteCall, OverFossilThePortIsTheDrivers) {
    pc::Set(drop, drop::CommType, std::uint8_t{3});
    pc::Set(drop, drop::ComPort, std::uint8_t{2});
    pc::Set(config, config::PortIrq, std::uint8_t{1});
    pc::Set(config, config::PortBase, std::uint16_t{0x2E8});
    pc::fossil::DriverSettings serving;
    serving.ports = 0x02;  // COM2
    pc::fossil::Load(serving);
    line::PairFar* far = nullptr;
    pc::fossil::Attach(1, line::MakePair(far));
    int code = RunDoor({}, [&] {
        EXPECT_FALSE(Door.DirectUart);
        EXPECT_EQ(Door.Port->TableSlot, comm::kFirstFossilSlot);
        EXPECT_EQ(comm::ComBase[1], 0x2F8) << "the resources were not changed";
        EXPECT_EQ(Door.Port->Options, 0xA057) << "A000h set, 20h (drop the lines) cleared";
        WriteText("over FOSSIL");
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(far->sent, "over FOSSIL");
    EXPECT_TRUE(far->dtr) << "closing leaves DTR up for the host";
    EXPECT_EQ(comm::PortTable[comm::kFirstFossilSlot], nullptr) << "the port was closed";
}

// The caller hangs up while the runtime error is being reported: the report's first write
// finds no carrier, and the comm stack's own exit step closes the port.
TEST_F(RemoteCall, CarrierLostDuringTheErrorReport) {
    line::PairFar* far = Caller();
    int code = RunDoor({}, [&] {
        far->status &= static_cast<std::uint8_t>(~line::status::kDcd);
        pc::uart::Service();
        pc::runtime::RunError(2);
    });
    EXPECT_EQ(code, 99);
    EXPECT_EQ(comm::PortTable[1], nullptr) << "closed at exit";
    EXPECT_TRUE(far->dtr);
    auto written = Bytes("PCEDOOR.DA0");
    EXPECT_EQ(written[1317], 45) << "the drop file went back before the report";
}

}  // namespace
}  // namespace kit

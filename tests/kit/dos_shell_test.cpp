// Alt-J in the kit, with a caller on COM1's emulated UART and a child that runs in the test:
// the texts on both sides, the kit's PROMPT, and the port taken off its interrupt (or, in
// local mode, left alone) around the child.
#include "kit/input/dos_shell.h"

#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/startup.h"
#include "kit/output/output.h"
#include "pc/cpu/cpu.h"
#include "pc/dos/exec.h"
#include "pc/io/io.h"
#include "pc/line/pair.h"
#include "pc/uart/chip.h"
#include "pc/uart/uart.h"
#include "shell/dos_shell.h"
#include "shell/environment.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

namespace line = pc::line;
constexpr std::uint16_t kCom1 = 0x3F8;
constexpr std::uint16_t kIer = kCom1 + pc::uart::reg::kIer;
constexpr std::uint16_t kMcr = kCom1 + pc::uart::reg::kMcr;
constexpr std::uint8_t kOut2 = pc::uart::mcr::kOut2;
constexpr std::uint8_t kCom1Vector = 0x0C;

class ShellToDosTest : public kittest::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        drop = kittest::RemoteDrop();
        std::ofstream(dir / "COMMAND.COM") << "";  // stands for the command processor
        pc::uart::Install(0x3F8, 4, pc::uart::Type::k16550A, line::MakePair(far));
    }
    void TearDown() override {
        pc::dos::SetInProcessChild({});
        pc::uart::RemoveAll();
        HostTest::TearDown();
    }
    line::PairFar* far = nullptr;
    DropFileRecord drop;
    HostConfigRecord config;
};

// Remote mode: the UART state saved, its interrupt off and the vector the host had while the
// child runs; everything back afterwards, and nothing of what the caller sent meanwhile
// reaches the door. Local mode: the port is left as it is.
TEST_F(ShellToDosTest, PortSuspendedAroundTheChild) {
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local mode" : "remote");
        far->sent.clear();
        Put("PCEDOOR.DA0", drop);
        Put("EXPRESS.CF0", config);
        struct {
            std::uint8_t ier = 0xFF, mcr = 0;
            pc::cpu::FarPtr vector;
            std::string tail, prompt;
        } during;
        pc::cpu::FarPtr attached, hostVector;
        std::uint8_t ierAttached = 0;
        pc::dos::SetInProcessChild([&](const pc::dos::ChildRequest& r) -> std::uint16_t {
            during.ier = pc::io::In(kIer);
            during.mcr = pc::io::In(kMcr);
            during.vector = pc::cpu::GetVector(kCom1Vector);
            during.tail = r.tail;
            for (const std::string& e : r.environment)
                if (e.rfind("PROMPT=", 0) == 0) during.prompt = e.substr(7);
            far->Inject("typed in the meantime");
            pc::uart::ServiceUnread();  // the line goes on while the child runs
            return 0;
        });
        int code = Run({}, [&] {
            InitialiseUnits();
            hostVector = pc::cpu::GetVector(kCom1Vector);
            KitStartup();
            attached = pc::cpu::GetVector(kCom1Vector);
            ierAttached = pc::io::In(kIer);
            Door.LocalMode = local;  // as if the door ran locally with the port there
            ShellToDos();
            EXPECT_EQ(pc::cpu::GetVector(kCom1Vector), attached);
            EXPECT_EQ(pc::io::In(kIer) & ~0x02, ierAttached & ~0x02)
                << "(the transmitter's own aside)";
            EXPECT_TRUE(pc::io::In(kMcr) & kOut2);
            if (!local) {
                far->Inject("x");
                EXPECT_EQ(GetKey(), 'x') << "the first key after the shell is the next one typed";
            }
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(during.tail, "");
        EXPECT_EQ(during.prompt, "Type \"EXIT\" to return to TAVRiN Version 2.67$_$p$g");
        if (local) {
            EXPECT_EQ(during.vector, attached) << "local mode detaches nothing";
            EXPECT_EQ(during.ier, ierAttached);
        } else {
            EXPECT_EQ(during.vector, hostVector) << "the vector as the host left it";
            EXPECT_EQ(during.ier, 0);
            EXPECT_FALSE(during.mcr & kOut2);
            EXPECT_NE(far->sent.find("SysOp has left the building..."), std::string::npos);
            EXPECT_NE(far->sent.find("Thnx for waiting."), std::string::npos);
            EXPECT_LT(far->sent.find("SysOp has left"), far->sent.find("Thnx"));
        }
        shell::ResetEnvTable();
    }
}

// A shell that cannot run (no command processor anywhere) is not reported: the departure line
// is followed by the welcome back, and the port is resumed.
TEST_F(ShellToDosTest, FailingShellIsNotReported) {
    std::filesystem::remove(dir / "COMMAND.COM");
    std::filesystem::create_directories(dir.path() / "SUB");
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", config);
    ::setenv("COMSPEC", "NOWHERE.COM", 1);
    bool ran = false;
    pc::dos::SetInProcessChild([&](const pc::dos::ChildRequest&) -> std::uint16_t {
        ran = true;
        return 0;
    });
    int code = Run({}, [&] {
        InitialiseUnits();
        KitStartup();
        std::filesystem::current_path(dir.path() / "SUB");  // no COMMAND.COM on the way
        const pc::cpu::FarPtr attached = pc::cpu::GetVector(kCom1Vector);
        ShellToDos();
        EXPECT_EQ(pc::cpu::GetVector(kCom1Vector), attached);
        comm::DrainOutput(Door.Port, 18);
    });
    ::unsetenv("COMSPEC");
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(ran);
    EXPECT_NE(far->sent.find("SysOp has left the building...Thnx for waiting."), std::string::npos)
        << far->sent;
}

}  // namespace
}  // namespace kit

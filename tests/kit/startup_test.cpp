#include "kit/lifecycle/startup.h"

#include "kit/lifecycle/host_files.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

using kittest::HostTest;

const std::vector<std::string> kHelp = {
    "",
    " Valid command line switches for all doors written with TAVRiN Version 2.67",
    "",
    " -A  Force no ANSI color switch",
    " -C  Force no carrier checking switch",
    " -D  Force no direct screen writes switch",
    " -L  Force local mode switch",
    " -I  Force internal ansi emulation switch",
    " -N  Node number switch",
    " -T  Time limit override switch",
    " -Q  Local quiet mode switch",
    " -?  This help screen switch",
};

std::vector<std::string> SwitchErrorLines(const char* explanation, int code) {
    return {"", "TAVRiN 2.67: Abnormal termination.",
            "ERROR #" + std::to_string(code) + " " + explanation, "",
            "Use /? or -? for help with command line switches..."};
}

class Switches : public HostTest {
  protected:
    int Start(const std::vector<std::string>& args) {
        return Run(args, [] {
            InitialiseUnits();
            KitStartup();
        });
    }
    std::vector<std::string> Rows(std::size_t n) {
        std::vector<std::string> rows;
        for (std::size_t i = 1; i <= n; ++i) rows.push_back(Row(static_cast<int>(i)));
        return rows;
    }
};

TEST_F(Switches, ExitCodesAndMessages) {
    const auto error1 = SwitchErrorLines("Unknown or incorrect argument on command line.", 1);
    const auto error2 =
        SwitchErrorLines("Invalid or missing value in -N:x. \"x\" should be 0..9", 2);
    const std::vector<std::string> none;
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const std::vector<std::string>& screen;
    } cases[] = {
        {{}, 0, none},
        {{"-?"}, 0, kHelp},
        {{"/?"}, 0, kHelp},
        {{"-?", "-N12"}, 0, kHelp},  // parameters are handled in order
        {{"-N12", "-?"}, 2, error2},
        {{"-N"}, 2, error2},
        {{"-N12"}, 2, error2},
        {{"/n5"}, 0, none},
        {{"-NX"}, 0, none},
        {{"-X", "/Z"}, 0, none},
        {{"X"}, 1, error1},
        {{"-"}, 1, error1},
        {{"-Q", "x"}, 1, error1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        pc::video::Reset();
        Door = DoorState{};
        EXPECT_EQ(Start(c.args), c.exitCode);
        if (!c.screen.empty()) {
            EXPECT_EQ(Rows(c.screen.size()), c.screen);
        }
    }
}

TEST_F(Switches, HelpEndsWithTheKitRule) {
    Start({"-?"});
    const std::string rule = Row(13);
    EXPECT_EQ(rule.size(), 79u);
    EXPECT_EQ(rule.find("[ TAVRiN 2.67 door kit (1996) ]"), 24u);
    EXPECT_EQ(rule.substr(0, 24), std::string(24, '\xC4'));
}

TEST_F(Switches, FirstPassSetsNodeAndQuietOnly) {
    Start({"-q", "/N5", "-a"});
    EXPECT_EQ(Door.NodeDigit, 5);
    EXPECT_TRUE(Door.QuietMode);
    Door = DoorState{};
    Start({"-NX"});
    EXPECT_EQ(Door.NodeDigit, 0);
}

TEST_F(Switches, NodeDigitNamesTheHostFiles) {
    for (int node : {0, 3, 9}) {
        Door = DoorState{};
        const std::string n = std::to_string(node);
        Put("PCEDOOR.DA" + n, kittest::SampleDrop());
        Put("EXPRESS.CF" + n, HostConfigRecord{});
        Start(node == 0 ? std::vector<std::string>{} : std::vector<std::string>{"-N" + n});
        EXPECT_TRUE(Door.DropFileRead) << node;
        EXPECT_TRUE(Door.HostConfigRead) << node;
        EXPECT_EQ(DropFileName(), "PCEDOOR.DA" + n);
        EXPECT_EQ(HostConfigName(), "EXPRESS.CF" + n);
    }
}

TEST_F(Switches, HostDirectoryFromTheEnvironment) {
    const struct {
        const char* value;
        const char* hostDir;
    } cases[] = {{"C:\\PCX", "C:\\PCX\\"}, {"C:\\PCX\\", "C:\\PCX\\"}, {"", ""}, {nullptr, ""}};
    for (const auto& c : cases) {
        Door = DoorState{};
        if (c.value)
            setenv("PCEXPRESS", c.value, 1);
        else
            unsetenv("PCEXPRESS");
        Start({});
        EXPECT_EQ(Door.HostDir, c.hostDir) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(Switches, HostFilesUnderTheHostDirectory) {
    std::filesystem::create_directory(dir / "pcx");
    testsupport::WriteBytes(dir / "pcx/pcedoor.da0", kittest::SampleDrop().bytes);
    setenv("PCEXPRESS", (dir / "pcx").c_str(), 1);
    Start({});
    EXPECT_TRUE(Door.DropFileRead) << "found without regard to case";
    EXPECT_EQ(pc::Get(Door.Drop, drop::UserName), "Mira Halvorsen");
}

TEST_F(Switches, ModeDecision) {
    auto remoteDrop = kittest::SampleDrop();
    pc::Set(remoteDrop, drop::LocalLogon, false);
    pc::Set(remoteDrop, drop::AnsiGraphics, true);
    const struct {
        bool dropFile, config;
        std::vector<std::string> args;
        bool local, ansi, carrierCheck, timeLimit;
    } cases[] = {
        // no configuration: local although the drop file says remote
        {true, false, {}, true, true, false, true},
        // "-L" overrides a remote drop file; "-A" and "-T" override it too
        {true, true, {"-L"}, true, true, false, true},
        {true, true, {"-L", "-A", "-T"}, true, false, false, false},
        // no drop file: no call time to count down
        {false, false, {}, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::filesystem::remove(dir / "PCEDOOR.DA0");
        std::filesystem::remove(dir / "EXPRESS.CF0");
        if (c.dropFile) Put("PCEDOOR.DA0", remoteDrop);
        if (c.config) Put("EXPRESS.CF0", HostConfigRecord{});
        Door = DoorState{};
        EXPECT_EQ(Start(c.args), 0);
        EXPECT_EQ(Door.LocalMode, c.local);
        EXPECT_EQ(Door.AnsiOn, c.ansi);
        EXPECT_EQ(Door.CarrierCheck, c.carrierCheck);
        EXPECT_EQ(Door.TimeLimitOn, c.timeLimit);
    }
}

TEST_F(Switches, RemoteModeWithoutASerialPortFailsToOpen) {
    auto remoteDrop = kittest::RemoteDrop();
    Put("PCEDOOR.DA0", remoteDrop);
    Put("EXPRESS.CF0", HostConfigRecord{});
    EXPECT_EQ(Start({}), 202) << "no UART at the COM port";
    EXPECT_EQ(Row(2), "Failed to open port...");
    EXPECT_EQ(Row(3), "Error code: 202");
    pc::Set(remoteDrop, drop::CommType, std::uint8_t{3});
    Put("PCEDOOR.DA0", remoteDrop);
    Door = DoorState{};
    EXPECT_EQ(Start({}), 134) << "no FOSSIL driver";
    pc::Set(remoteDrop, drop::CommType, std::uint8_t{0});
    pc::Set(remoteDrop, drop::ComPort, std::uint8_t{9});
    Put("PCEDOOR.DA0", remoteDrop);
    Door = DoorState{};
    EXPECT_EQ(Start({}), 200) << "no such COM port: a bad argument (8904)";
}

TEST_F(Switches, DefaultPaletteOnlyWithoutAConfiguration) {
    Start({});
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[0]), "\x1b[0;37m");
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[1]), "\x1b[0;1;34m");
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[2]), "\x1b[0;1;37m");
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[3]), "\x1b[0;34m");
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[4]), "\x1b[0;1;33m");
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[5]), "\x1b[0;1;36m");
    Door = DoorState{};
    Put("EXPRESS.CF0", HostConfigRecord{});
    Start({});
    EXPECT_TRUE(Door.HostConfigRead);
    EXPECT_EQ(pc::Get(Door.HostConfig, config::ColourPalette[0]), "");
}

TEST_F(Switches, MonochromeScreenGivesAMonochromeBar) {
    pc::video::Reset(pc::video::Adapter::kMono);
    Start({});
    EXPECT_TRUE(Door.Monochrome);
    EXPECT_EQ(Door.StatusBar.normalColour, 0);
    EXPECT_EQ(Door.StatusBar.highlightColour, 0);
    EXPECT_EQ(Door.StatusBar.background, 15);
}

}  // namespace
}  // namespace kit

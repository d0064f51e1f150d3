#include "pc/machine/machine.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

#include "pc/bios/keyboard.h"

namespace pc::machine {
namespace {

class Machine : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* v : {"TAVRIN_CLOCK", "TAVRIN_VIDEO", "TAVRIN_CONSOLE", "TAVRIN_DRIVE_C",
                              "TAVRIN_DRIVE_x", "TAVRIN_SCREEN_DUMP", "TAVRIN_DOS_FAULT"})
            unsetenv(v);
    }
};

TEST_F(Machine, SettingsFromTheEnvironment) {
    setenv("TAVRIN_CLOCK", "1996-01-05T21:05:03", 1);
    setenv("TAVRIN_VIDEO", "mono", 1);
    setenv("TAVRIN_CONSOLE", "none", 1);
    setenv("TAVRIN_DRIVE_x", "/srv/bbs", 1);
    setenv("TAVRIN_SCREEN_DUMP", "/tmp/screen", 1);
    Settings s;
    std::string error;
    ASSERT_TRUE(ReadSettings(s, error)) << error;
    EXPECT_EQ(s.clockStart, clock::Compose(1996, 1, 5, 21, 5, 3));
    EXPECT_TRUE(s.monochrome);
    EXPECT_FALSE(s.console);
    ASSERT_EQ(s.drives.size(), 1u);
    EXPECT_EQ(s.drives[0].first, 'X');
    EXPECT_EQ(s.drives[0].second, "/srv/bbs");
    EXPECT_EQ(s.screenDump, "/tmp/screen");
}

TEST_F(Machine, MalformedSettingsNameThemselves) {
    const struct { const char* name; const char* value; } cases[] = {
        {"TAVRIN_CLOCK", "tomorrow"}, {"TAVRIN_VIDEO", "cga"}, {"TAVRIN_CONSOLE", "yes"},
        {"TAVRIN_DRIVE_C", ""}, {"TAVRIN_DOS_FAULT", "open:NODE.CFG"}};
    for (const auto& c : cases) {
        TearDown();
        setenv(c.name, c.value, 1);
        Settings s;
        std::string error;
        EXPECT_FALSE(ReadSettings(s, error)) << c.name;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
}

// The DOS faults of the settings hold from power on; the next power on without them ends them.
TEST_F(Machine, DosFaultsFromTheSettings) {
    setenv("TAVRIN_DOS_FAULT", "open:node.cfg:5,write:*:full", 1);
    Settings s;
    std::string error;
    ASSERT_TRUE(ReadSettings(s, error)) << error;
    ASSERT_EQ(s.dosFaults.size(), 2u);
    EXPECT_TRUE(s.dosFaults[1].diskFull);
    s.console = false;
    PowerOn(s);
    std::uint16_t h = 0;
    EXPECT_EQ(dos::Open("/no/such/dir/NODE.CFG", dos::mode::kRead, h), dos::error::kAccessDenied);
    PowerOff();
    Settings none;
    none.console = false;
    PowerOn(none);
    EXPECT_EQ(dos::Open("/no/such/dir/NODE.CFG", dos::mode::kRead, h), dos::error::kPathNotFound);
    PowerOff();
}

TEST_F(Machine, IdleOnAVirtualClockJumpsToTheWakeup) {
    Settings s;
    s.console = false;
    s.clockStart = clock::Compose(1996, 1, 5, 23, 59, 0);
    PowerOn(s);
    bios::SetKeySource(-1);
    AddWakeup(clock::Now() + 120 * clock::kSecond);
    AddWakeup(clock::Now() + 60 * clock::kSecond);
    Idle();
    EXPECT_EQ(clock::Local().day, 6) << "the earliest wakeup, a minute on";
    EXPECT_EQ(clock::Local().minute, 0);
    Idle();
    EXPECT_EQ(clock::Local().minute, 1);
    Delay(250);
    EXPECT_EQ(clock::Local().hundredths, 25);
    PowerOff();
}

// The key wait arms its deadlines for every key: a caller who pastes a long text must not
// make them pile up until they pass.
TEST_F(Machine, ADeadlineArmedAgainIsHeldOnce) {
    Settings s;
    s.console = false;
    PowerOn(s);
    const clock::Micros at = clock::Now() + 180 * clock::kSecond;
    AddWakeup(at);
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100000; ++i) AddWakeup(at);
    EXPECT_LT(mallinfo2().uordblks, before + 4096);
    PowerOff();
}

}  // namespace
}  // namespace pc::machine

#include "pc/machine/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pc::machine {
namespace {

class Machine : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* v : {"TAVRIN_CLOCK", "TAVRIN_VIDEO", "TAVRIN_CONSOLE", "TAVRIN_DRIVE_C",
                              "TAVRIN_DRIVE_x", "TAVRIN_SCREEN_DUMP", "TAVRIN_ATTACH"})
            unsetenv(v);
    }
};

TEST_F(Machine, SettingsFromTheEnvironment) {
    setenv("TAVRIN_CLOCK", "1996-01-05T21:05:03", 1);
    setenv("TAVRIN_VIDEO", "mono", 1);
    setenv("TAVRIN_CONSOLE", "none", 1);
    setenv("TAVRIN_DRIVE_x", "/srv/bbs", 1);
    setenv("TAVRIN_SCREEN_DUMP", "/tmp/screen", 1);
    setenv("TAVRIN_ATTACH", "/run/bbs/node1.sock", 1);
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
    EXPECT_EQ(s.attach, "/run/bbs/node1.sock");
}

TEST_F(Machine, MalformedSettingsNameThemselves) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"TAVRIN_CLOCK", "tomorrow"},
                 {"TAVRIN_VIDEO", "cga"},
                 {"TAVRIN_CONSOLE", "yes"},
                 {"TAVRIN_DRIVE_C", ""}};
    for (const auto& c : cases) {
        TearDown();
        setenv(c.name, c.value, 1);
        Settings s;
        std::string error;
        EXPECT_FALSE(ReadSettings(s, error)) << c.name;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace pc::machine

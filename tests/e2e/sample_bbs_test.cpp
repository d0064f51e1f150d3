// The sample BBS as `make run` shows it, held against a recorded screen.
#include "tests/support/sample_bbs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Slurp(const std::string& path) {
    auto bytes = testsupport::ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

class SampleBbs : public ::testing::Test {
  protected:
    // BuildSampleBbs reports failure as text, so an empty string means the BBS was built; a fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir.path(), {}, MKHOST),
                  "");
    }
    testsupport::ProcessResult RunDoor(const std::string& keys) {
        testsupport::ProcessSetup setup;
        setup.argv = {VORNWHO};
        setup.cwd = dir.path().string();
        // The fixed start time keeps times on the screen the same from run to run, without which a
        // byte-for-byte recording could not match.
        setup.env = {{"TAVRIN_CLOCK", "1996-01-05T21:05:03"},
                     {"TAVRIN_SCREEN_DUMP", dir / "screen.dump"}};
        setup.input = keys;
        return testsupport::RunProcess(setup);
    }
    testsupport::TempDir dir;
};

// To record the screen anew after a deliberate change of the sample or the door:
// TAVRIN_RECORD_GOLDEN=1 build/tests/e2e_tests --gtest_filter=SampleBbs.*
TEST_F(SampleBbs, WhoScreenMatchesTheRecording) {
    auto r = RunDoor("x");
    // Fatal, so that a door that failed can neither replace the recording below nor be compared
    // with it.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string golden = SOURCE_DIR "/tests/e2e/golden/sample_who.dump";
    const std::string screen = Slurp(dir / "screen.dump");
    if (std::getenv("TAVRIN_RECORD_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << screen;
        // A recording run ends as skipped, not passed, since nothing was compared.
        GTEST_SKIP() << "recorded " << golden;
    }
    EXPECT_EQ(screen, Slurp(golden));
}

TEST_F(SampleBbs, TimeLeftGoesBackToTheDropFile) {
    // Read before the run because the door writes back to this same file; comparing all its bytes
    // also catches changes outside the time field.
    const auto before = testsupport::ReadBytes(dir / "PCEDOOR.DA0");
    ASSERT_EQ(RunDoor("x").exitCode, 0);
    EXPECT_EQ(testsupport::ReadBytes(dir / "PCEDOOR.DA0"), before)
        << "no time passed on the virtual clock: 45 minutes are still left";
}

}  // namespace

// A test machine under the kit: virtual clock, no sysop terminal, an in-memory screen, a
// fresh DoorState, and a temporary directory as the current directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "kit/console/local_screen.h"
#include "kit/lifecycle/door_state.h"
#include "pc/bios/keyboard.h"
#include "pc/clock/clock.h"
#include "pc/machine/machine.h"
#include "pc/runtime/program.h"
#include "pc/video/video.h"
#include "tests/support/door_machine.h"
#include "tests/support/printers.h"
#include "tests/support/temp_dir.h"

namespace kittest {

using testsupport::kFriday2105;

// Ends the test program with a message when the code under test has not come back within a
// minute: a file operation that waits (for a lock, for a FIFO's writer) would hang the suite.
struct FailIfStuck {
    FailIfStuck() {
        std::signal(SIGALRM, [](int) {
            static const char kMessage[] = "\nstuck for a minute: something waits\n";
            (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            ::_exit(1);
        });
        ::alarm(60);
    }
    ~FailIfStuck() {
        ::alarm(0);
        std::signal(SIGALRM, SIG_DFL);
    }
    FailIfStuck(const FailIfStuck&) = delete;
    FailIfStuck& operator=(const FailIfStuck&) = delete;
};

class KitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.Enter();
        PowerOnAfresh();
    }
    void TearDown() override { pc::machine::PowerOff(); }

    // A machine and a door state as at power on; the directory stays.
    void PowerOnAfresh() { testsupport::PowerOnDoorMachine(); }

    // Runs a piece of the program as the program's entry does: the body, then the exit
    // chain. Returns the exit code.
    int Run(const std::vector<std::string>& args, const std::function<void()>& body) {
        std::vector<const char*> argv{"door"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        pc::runtime::SetCommandLine(static_cast<int>(argv.size()), argv.data());
        pc::runtime::Program() = pc::runtime::ProgramState{};
        try {
            body();
        } catch (const pc::runtime::ProgramEnd&) {
        }
        pc::runtime::RunExitChain();
        return pc::runtime::Program().exitCode;
    }

    // The characters of one screen row (1-based), trailing blanks removed.
    static std::string Row(int row) {
        std::string s;
        for (int col = 0; col < pc::video::kColumns; ++col)
            s += static_cast<char>(pc::video::CellAt(col, row - 1).ch);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    static std::uint8_t Attr(int column, int row) {
        return pc::video::CellAt(column - 1, row - 1).attr;
    }
    // All rows joined by newlines, trailing blank rows removed.
    static std::string Screen() {
        std::string s;
        for (int row = 1; row <= pc::video::Rows(); ++row) s += Row(row) + "\n";
        return s.substr(0, s.find_last_not_of('\n') + 1);
    }

    testsupport::TempDir dir;
};

}  // namespace kittest

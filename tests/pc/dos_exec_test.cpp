// EXEC of a host program: the descriptors the child is given, and the command processor's
// prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "pc/dos/dos.h"
#include "pc/dos/exec.h"
#include "pc/dos/memory.h"
#include "pc/machine/machine.h"
#include "pc/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace pc::dos {
namespace {

namespace fs = std::filesystem;

class DosExec : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::Settings settings;
        settings.console = false;
        settings.copyStandardOutput = false;
        settings.drives = {{'C', dir.path().string()}};
        machine::PowerOn(settings);
    }
    void TearDown() override { machine::PowerOff(); }

    // An EXEC parameter block with an empty command tail, in a block of its own.
    std::uint16_t Block() {
        std::uint16_t segment = 0, largest = 0;
        EXPECT_EQ(AllocateMemory(2, segment, largest), 0);
        memory::PokeWord(segment, execblock::kEnvironment, 0);
        memory::PokeWord(segment, execblock::kCommandTail, 16);
        memory::PokeWord(segment, execblock::kCommandTail + 2, segment);
        memory::PokeByte(segment, 16, 0);
        memory::PokeByte(segment, 17, 0x0D);
        return segment;
    }

    testsupport::TempDir dir;
};

// The child's descriptors are what the job file table holds: the console (or a redirected
// file) as 0, 1 and 2, and a DOS file the program opened as its handle, unless opened with
// no-inherit (the swapping exec frees those slots for its children). Nothing else of the
// program's reaches it, not even a socket left without close-on-exec; AUX and PRN give it
// nothing.
TEST_F(DosExec, ChildGetsOnlyItsStandardHandles) {
    const fs::path script = dir.path() / "LIST.EXE";
    std::ofstream(script) << "#!/bin/sh\nexec ls -l /proc/self/fd\n";
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    std::ofstream(dir.path() / "DATA.DAT") << "data";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    SetConsole(input, out[1]);
    int leaked[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaked), 0);  // no close-on-exec
    std::uint16_t file = 0, kept = 0;
    ASSERT_EQ(Open("C:\\DATA.DAT", mode::kRead, file), 0);
    ASSERT_EQ(Open("C:\\DATA.DAT", mode::kRead | mode::kNoInherit, kept), 0);

    ASSERT_EQ(Exec("C:\\LIST.EXE", Block(), 0), 0);
    EXPECT_EQ(ReturnCode(), 0);
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    ::close(input);
    ::close(leaked[0]);
    ::close(leaked[1]);

    std::map<int, std::string> fds;
    const std::regex line(" ([0-9]+) -> ([^\n]*)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
         it != std::sregex_iterator(); ++it)
        fds[std::stoi((*it)[1])] = (*it)[2];
    ASSERT_EQ(fds.size(), 5u) << listing;  // 0, 1, 2, the DOS file and the directory ls reads
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[file], fs::canonical(dir.path() / "DATA.DAT").string());
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    EXPECT_EQ(fds[2], fds[1]);
    EXPECT_NE(fds[3].find("/fd"), std::string::npos) << "ls's own: " << fds[3];
}

int g_ownTerminal = -1;

// A terminal of the child's own (the sysop console's pseudo-terminal): the child has it as its
// standard handles and leads a new session with it as its controlling terminal, so that
// Ctrl-C and job control work there.
TEST_F(DosExec, AChildOnATerminalOfItsOwnLeadsItsSession) {
    const fs::path script = dir.path() / "LEAD.EXE";
    std::ofstream(script) << "#!/bin/sh\n"
                             "set -- $(cat /proc/$$/stat)\n"  // pid (comm) state ppid pgrp sid tty
                             "[ \"$6\" = $$ ] && echo LEADER\n"
                             "[ \"$7\" != 0 ] && echo CONTROLLED\n"
                             "exit 0\n";
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    int master = -1;
    ASSERT_EQ(openpty(&master, &g_ownTerminal, nullptr, nullptr, nullptr), 0);
    ChildMachine machine;
    machine.release = [] { return ChildTerminal{g_ownTerminal, true}; };
    SetChildMachine(machine);
    SetConsole(g_ownTerminal, g_ownTerminal);

    ASSERT_EQ(Exec("C:\\LEAD.EXE", Block(), 0), 0);
    EXPECT_EQ(ReturnCode(), 0);
    std::string out;
    char buffer[256];
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 100) == 1;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(out.find("LEADER"), std::string::npos) << out;
    EXPECT_NE(out.find("CONTROLLED"), std::string::npos) << out;
    close(master);
    close(g_ownTerminal);
}

// A program the host cannot run is an invalid format; a missing one is not found.
TEST_F(DosExec, WhatCannotRun) {
    std::ofstream(dir.path() / "GAME.EXE") << "MZ";
    EXPECT_EQ(Exec("C:\\GAME.EXE", Block(), 0), error::kInvalidFormat);
    EXPECT_EQ(Exec("C:\\NONE.EXE", Block(), 0), error::kFileNotFound);
}

// PROMPT's codes in each shell's terms.
TEST(DosPrompt, TranslatedForTheShell) {
    const struct {
        const char* shell;
        const char* prompt;
        const char* expected;
    } cases[] = {
        {"sh", "Type \"EXIT\"$_$p$g", "Type \"EXIT\"\n${PWD}>"},
        {"dash", "$l$b$q$$ `x`", "<|=\\$ \\`x\\`"},
        {"bash", "$p$g $$\\", "${PWD}> \\044\\134"},
        {"bash", "$t", "\\t"},
        {"zsh", "$p$g 100%", "%/> 100%%"},
        {"sh", "$e[1m$h$x", "\x1b[1m\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " " + c.prompt);
        EXPECT_EQ(TranslatePrompt(c.prompt, c.shell), c.expected);
    }
}

}  // namespace
}  // namespace pc::dos

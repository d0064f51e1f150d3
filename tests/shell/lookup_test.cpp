// Program lookup, paths and redirection on drive C: (the test's directory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pc/cpu/cpu.h"
#include "tests/shell/shell_fixture.h"

namespace shell {
namespace {

namespace dos = pc::dos;
using shelltest::ShellTest;
namespace fs = std::filesystem;

std::string Cwd() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

class Lookup : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        Put("DOORS/VN.EXE");
        Put("DOORS/RO.TXT");
        fs::permissions(dir.path() / "DOORS/RO.TXT", fs::perms::owner_read);
        MakeDir("SUB");
    }
};

// Every flag and every error of CheckPath, and the canonical name it gives; the current
// directory (the process's and drive C:'s) is never left changed.
TEST_F(Lookup, CheckPathFlagsAndErrors) {
    fs::create_directories(dir.path() / "GONE");
    dos::MapDrive('D', (dir.path() / "GONE").string());  // a drive whose directory went away
    fs::remove(dir.path() / "GONE");
    const std::string longDir = "C:\\" + std::string(70, 'A') + "\\X.TXT";
    const struct {
        const char* name;
        bool keepName;
        std::int16_t result;
        const char* full;
    } cases[] = {
        {"C:\\DOORS\\VN.EXE", false, 0x203E, "C:\\DOORS\\VN.EXE"},
        {"  doors\\VN.EXE", false, 0x202E, "C:\\DOORS\\VN.EXE"},
        {"C:\\DOORS\\RO.TXT", false, 0x213E, "C:\\DOORS\\RO.TXT"},
        {"C:\\DOORS\\MISSING.TXT", false, 0x001E, "C:\\DOORS\\MISSING.TXT"},
        {"C:\\DOORS\\*.EXE", false, 0x001F, "C:\\DOORS\\*.EXE"},
        {"C:\\DOORS\\LONGNAME1.EXTRA", false, 0x001E, "C:\\DOORS\\LONGNAME.EXT"},
        {"C:\\SUB", false, 0x1018, "C:\\SUB\\"},
        {"C:\\SUB", true, 0x001C, "C:\\SUB"},
        {"C:\\", false, 0x1018, "C:\\"},
        {"C:\\DOORS\\..", false, 0x1018, "C:\\"},
        {"C:\\DOORS\\.", false, 0x1018, "C:\\DOORS\\"},
        {"SUB\\", false, 0x1008, "C:\\SUB\\"},
        {"VN.EXE", false, 0x0006, "C:\\VN.EXE"},
        {"C:\\NOPE\\X.TXT", false, -2, ""},
        {"Q:\\X.TXT", false, -1, ""},
        {"@:X.TXT", false, -4, ""},
        {"C:\\DOORS\\.PROFILE", false, -3, ""},
        {longDir.c_str(), false, -5, ""},
        {"D:\\X.TXT", false, -6, ""},
    };
    const std::string cwd = Cwd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Text name(c.name);
        PathParts parts;
        EXPECT_EQ(CheckPath(name, c.keepName, parts), c.result);
        EXPECT_EQ(name.view(), c.full);
        EXPECT_EQ(Cwd(), cwd);
        std::string drive;
        EXPECT_EQ(dos::GetCurrentDirectory(3, drive), 0);
        EXPECT_EQ(drive, "");
    }
    EXPECT_EQ(pc::cpu::GetVector(0x24), pc::cpu::FarPtr{})
        << "the old critical-error handler is back";
}

// A device error where the name is looked up comes back as -6, never as a critical error.
TEST_F(Lookup, CriticalErrorDuringTheSearch) {
    std::vector<dos::Fault> faults;
    std::string problem;
    ASSERT_TRUE(dos::ParseFaults("find:VN.EXE:21", faults, problem));
    dos::SetFaults(faults);
    Text name("C:\\DOORS\\VN.EXE");
    PathParts parts;
    EXPECT_EQ(CheckPath(name, false, parts), -6);
    EXPECT_TRUE(name.empty());
}

// ".COM" before ".EXE" before ".BAT" in each directory, the current one first, then each
// PATH element in its order (a missing one passed over).
TEST_F(Lookup, FindProgramOrder) {
    const struct {
        const char* name;
        std::vector<const char*> files;
        const char* program;
        std::int16_t kind;
        const char* found;
    } cases[] = {
        {"current directory first", {"PROG.BAT", "BIN1/PROG.COM"}, "PROG", 2, "C:\\PROG.BAT"},
        {".COM before .EXE before .BAT",
         {"BIN1/PROG.BAT", "BIN1/PROG.EXE", "BIN1/PROG.COM"},
         "prog",
         1,
         "C:\\BIN1\\prog.COM"},
        {".EXE before .BAT", {"BIN1/PROG.BAT", "BIN1/PROG.EXE"}, "PROG", 1, "C:\\BIN1\\PROG.EXE"},
        {"PATH order before extensions",
         {"BIN1/PROG.BAT", "BIN2/PROG.COM"},
         "PROG",
         2,
         "C:\\BIN1\\PROG.BAT"},
        {"an extension as given",
         {"BIN2/PROG.BAT", "BIN2/PROG.COM"},
         "PROG.BAT",
         2,
         "C:\\BIN2\\PROG.BAT"},
        {"any other extension is a program", {"BIN2/PROG.PL"}, "PROG.PL", 1, "C:\\BIN2\\PROG.PL"},
        {"a directory is no program", {"BIN1/PROG.COM/x"}, "PROG", 0, "PROG"},
        {"a directory given: no PATH", {"BIN1/PROG.COM"}, "C:\\SUB\\PROG", 0, "C:\\SUB\\PROG"},
        {"not found", {}, "PROG", 0, "PROG"},
        {"a wildcard", {"PROG.COM"}, "PR?G", -3, "PR?G"},
        {"no name", {}, "C:\\SUB\\", -3, "C:\\SUB\\"},
        {"a CheckPath error", {}, "Q:PROG", -1, "Q:PROG"},
    };
    ::setenv("PATH", "C:\\NOPE;;C:\\BIN1;C:\\BIN2\\", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* d : {"PROG.BAT", "PROG.COM", "BIN1", "BIN2"})
            fs::remove_all(dir.path() / d);
        for (const char* f : c.files) Put(f);
        Text name(c.program);
        EXPECT_EQ(FindProgram(name), c.kind);
        if (c.kind > 0) {
            EXPECT_EQ(name.view(), c.found);
        }
    }
    Text empty;
    EXPECT_EQ(FindProgram(empty), -7) << "no command processor known";
    CommandProcessorName = "C:\\COMMAND.COM";
    EXPECT_EQ(FindProgram(empty), 3);
}

// COMSPEC's name and its own switch (with one space added), ahead of "/C " and the command;
// a COMSPEC that names nothing falls back to the machine's COMMAND.COM.
TEST_F(Lookup, CommandProcessorFromComspec) {
    Put("DOS/CMD.EXE");
    ::setenv("COMSPEC", "  C:\\DOS\\CMD.EXE /E:1024", 1);
    ResolveCommandProcessor();
    EXPECT_EQ(CommandProcessorName.view(), "C:\\DOS\\CMD.EXE");
    EXPECT_EQ(CommandProcessorArgs.view(), "/E:1024 ");
    std::string tail;
    dos::SetInProcessChild([&](const dos::ChildRequest& r) -> std::uint16_t {
        tail = r.tail;
        return 0;
    });
    EXPECT_EQ(SwapExec("", "/C dir", swapto::kFile, true, false), 0);
    EXPECT_EQ(tail, "/E:1024 /C dir");

    InitialiseSwapExec();
    ::setenv("COMSPEC", "C:\\DOS\\NONE.EXE", 1);
    ResolveCommandProcessor();
    EXPECT_EQ(CommandProcessorName.view(), "C:\\COMMAND.COM");
    EXPECT_TRUE(CommandProcessorArgs.empty());
    ::unsetenv("COMSPEC");
    InitialiseSwapExec();
    ResolveCommandProcessor();
    EXPECT_EQ(CommandProcessorName.view(), "C:\\COMMAND.COM") << "the DOS environment's COMSPEC";
}

// TMP, then TEMP, then the current directory, then the root: the first that is a directory
// and not read-only.
TEST_F(Lookup, SwapDirectoryFallsThrough) {
    MakeDir("RO");
    MakeDir("TEMPDIR");
    fs::permissions(dir.path() / "RO", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        const char* tmp;
        const char* temp;
        const char* cwd;
        const char* found;
    } cases[] = {
        {"C:\\TEMPDIR", "C:\\SUB", "", "C:\\TEMPDIR\\"},
        {"C:\\RO", "C:\\TEMPDIR", "", "C:\\TEMPDIR\\"},
        {"C:\\MISSING", "", "SUB", "C:\\SUB\\"},
        {"C:\\RO", "C:\\MISSING", "RO", "C:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tmp) + " " + c.temp + " " + c.cwd);
        ::setenv("TMP", c.tmp, 1);
        ::setenv("TEMP", c.temp, 1);
        fs::current_path(dir.path() / c.cwd);
        Text found;
        EXPECT_TRUE(FindSwapDir(found));
        EXPECT_EQ(found.view(), c.found);
    }
    fs::current_path(dir.path());
}

// Redirections at the end of a parameter line, and their errors.
TEST_F(Lookup, ParseRedirection) {
    const struct {
        const char* line;
        bool ok;
        const char* rest;
        const char* in;
        const char* out;
        const char* err;
    } cases[] = {
        {"word <IN.TXT >OUT.TXT", true, "word ", "IN.TXT", "OUT.TXT", ""},
        {"word >>LOG.TXT", true, "word ", "", ">LOG.TXT", ""},
        {"x >&ERR.TXT", true, "x ", "", "", "ERR.TXT"},
        {"x >&>ERR.TXT > OUT.TXT", true, "x ", "", "OUT.TXT", ">ERR.TXT"},
        {"x <IN.TXT rest after", true, "x ", "IN.TXT", "", ""},
        {"x <A.TXT <B.TXT", false, "", "", "", ""},
        {"x >", false, "", "", "", ""},
        {"x > |y", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Text line(c.line);
        Redirections names{};
        const bool ok = ParseRedirection(line, line.view().find_first_of("<>"), names);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(line.view(), c.rest);
            EXPECT_EQ(RedirectionName(names[0]).view(), c.in);
            EXPECT_EQ(RedirectionName(names[1]).view(), c.out);
            EXPECT_EQ(RedirectionName(names[2]).view(), c.err);
        }
        ReleaseRedirections(names);
    }
}

// The kit's environment copy: built at the first PutEnv, names stored in upper case and
// matched in any case, a deletion, and a name that is only the start of another.
TEST_F(Lookup, PutEnvAndGetEnv) {
    ::setenv("path", "lower", 1);
    EXPECT_EQ(GetEnv("path").view(), "lower") << "from the process environment before the table";
    PutEnv("NOEQUALS");
    ASSERT_NE(EnvTable.Entries, nullptr) << "built even by a text without =";
    const std::int16_t built = EnvTable.Count;
    PutEnv("Path=C:\\BIN");
    EXPECT_EQ(EnvTable.Count, built) << "replaced, not added";
    EXPECT_EQ(GetEnv("PATH").view(), "C:\\BIN");
    EXPECT_EQ(GetEnv("PAT").view(), "") << "the character after the name must be =";
    bool upper = false;
    for (std::int16_t i = 0; i < EnvTable.Count; ++i)
        upper = upper || EnvEntry(i) == "PATH=C:\\BIN";
    EXPECT_TRUE(upper);
    PutEnv("PROMPT=$p$g");
    EXPECT_EQ(EnvTable.Count, built + 1);
    PutEnv("PROMPT=");
    EXPECT_EQ(GetEnv("PROMPT").view(), "");
    EXPECT_EQ(EnvTable.Count, built + 1) << "a deleted entry stays as a null one";
    PutEnv("GONE=");
    EXPECT_EQ(EnvTable.Count, built + 1) << "deleting what is not there adds nothing";
    ::setenv("LATER", "x", 1);
    EXPECT_EQ(GetEnv("LATER").view(), "") << "the process environment is not looked at any more";
    ::unsetenv("LATER");
    ::unsetenv("path");

    // The child's environment block lacks the deleted variable.
    Put("CHILD.EXE");
    std::vector<std::string> environment;
    dos::SetInProcessChild([&](const dos::ChildRequest& r) -> std::uint16_t {
        environment = r.environment;
        return 0;
    });
    EXPECT_EQ(SwapExec("CHILD.EXE", "", swapto::kFile, true, true), 0);
    EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                            [](const std::string& e) { return e.rfind("PROMPT", 0) == 0; }),
              0);
    EXPECT_NE(std::find(environment.begin(), environment.end(), "PATH=C:\\BIN"), environment.end());
}

}  // namespace
}  // namespace shell

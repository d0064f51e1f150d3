// A machine for the DOS shell's units: a temporary directory as drive C: and as the current
// directory, EMS, XMS and the DOS version as a test asks, the comm stack's heap-failure hook,
// and the exec unit and the kit's environment copy as at program start. The variables the
// units read (COMSPEC, PATH, TMP, TEMP) are the test's to set and are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "comm/port.h"
#include "pc/dos/dos.h"
#include "pc/dos/exec.h"
#include "pc/dos/memory.h"
#include "pc/machine/machine.h"
#include "shell/environment.h"
#include "shell/lookup.h"
#include "shell/swap_exec.h"
#include "tests/support/temp_dir.h"

namespace shelltest {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"COMSPEC", "PATH", "TMP", "TEMP", "SHELL"}) {
            const char* v = std::getenv(name);
            saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        ::unsetenv("COMSPEC");
        ::unsetenv("TMP");
        ::unsetenv("TEMP");
        ::setenv("PATH", "", 1);
        dir.Enter();
        PowerOn();
    }
    void TearDown() override {
        pc::dos::SetInProcessChild({});
        pc::machine::PowerOff();
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void PowerOn(std::uint32_t emsKb = 0, std::uint32_t xmsKb = 0,
                 pc::dos::Version version = pc::dos::Version{}) {
        pc::machine::PowerOff();
        pc::machine::Settings settings;
        settings.console = false;
        settings.copyStandardOutput = false;
        settings.clockStart = 0;
        settings.drives = {{'C', dir.path().string()}};
        settings.emsKilobytes = emsKb;
        settings.xmsKilobytes = xmsKb;
        settings.dosVersion = version;
        pc::machine::PowerOn(settings);
        comm::InstallHeapFailureHook();
        shell::InitialiseSwapExec();
        shell::ResetEnvTable();
    }
    // A file below the drive's root, with its directories.
    void Put(const std::string& name, const std::string& content = "x", bool executable = false) {
        const fs::path path = dir.path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    }
    void MakeDir(const std::string& name) { fs::create_directories(dir.path() / name); }

    testsupport::TempDir dir;
    std::map<std::string, std::optional<std::string>> saved;
};

}  // namespace shelltest

// What the fuzz targets share: a failed check that libFuzzer reports as a crash, a scratch
// directory for host and screen files, and the machine powered on as the kit's tests power it
// (virtual clock, no sysop terminal, no key source).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pc/runtime/program.h"
#include "tests/support/door_machine.h"

namespace fuzz {

// Bytes of the input, read as the steps need them; zeros once it is used up.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool Done() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::string_view Bytes(std::size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::string_view s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
};

// A property the target checks has failed: libFuzzer keeps the input that did it.
[[noreturn]] inline void Fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void Check(bool ok, std::string_view what) {
    if (!ok) Fail(what);
}

// One directory for the whole run, emptied before each input and removed when the process
// ends. The current directory stays as it is: libFuzzer writes new inputs into corpus
// directories named relative to it.
class ScratchDir {
  public:
    static ScratchDir& Get() {
        static ScratchDir* dir = new ScratchDir;  // still there for the exit handler
        return *dir;
    }
    const std::filesystem::path& path() const { return path_; }
    void Empty() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            std::filesystem::remove_all(entry.path());
    }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  private:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch directory");
        path_ = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Get().path_, ec);
        });
    }
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The machine as a door finds it, with the kit's state fresh; PowerOff ends it.
inline void PowerOn(bool monochrome = false) {
    testsupport::PowerOnDoorMachine(monochrome);
}

// Runs a piece of the program as its entry does (the body, then the exit chain) and returns
// the exit code.
template <typename Body>
int RunProgram(Body body) {
    pc::runtime::Program() = pc::runtime::ProgramState{};
    try {
        body();
    } catch (const pc::runtime::ProgramEnd&) {
    }
    pc::runtime::RunExitChain();
    return pc::runtime::Program().exitCode;
}

}  // namespace fuzz

#include "pc/runtime/program.h"

#include <cstdio>
#include <vector>

namespace pc::runtime {

ProgramState detail::g_program;

namespace {

using detail::g_program;

std::vector<std::string> g_args;

std::uint16_t Crc16(std::string_view s) {
    std::uint16_t crc = 0xFFFF;  // CRC-16/CCITT-FALSE
    for (unsigned char c : s) {
        crc = static_cast<std::uint16_t>(crc ^ (c << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace

ErrorLocation LocationOf(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    return {Crc16(file), static_cast<std::uint16_t>(where.line())};
}

void Halt(int code) {
    // A plain end: a runtime error that was pending is not reported any more.
    g_program.exitCode = code;
    g_program.errorAddr.reset();
    throw ProgramEnd{};
}

void RunError(std::uint8_t code, std::source_location where) {
    g_program.exitCode = code;
    g_program.errorAddr = LocationOf(where);
    throw ProgramEnd{};
}

std::uint16_t IoResult() {
    std::uint16_t r = g_program.inOutRes;
    g_program.inOutRes = 0;
    return r;
}

void RaiseIoError(std::source_location where) {
    auto code = static_cast<std::uint8_t>(g_program.inOutRes);
    g_program.inOutRes = 0;
    RunError(code, where);
}

void SetInOutRes(std::uint16_t code) {
    g_program.inOutRes = code;
}

void RunExitChain() {
    while (ExitProcedure p = g_program.exitProc) {
        g_program.exitProc = nullptr;
        try {
            p();
        } catch (const ProgramEnd&) {
            // ended again inside an exit procedure: the chain goes on with what it left
        }
    }
}

void SetCommandLine(int argc, const char* const* argv) {
    g_args.assign(argv, argv + argc);
}

int ParamCount() {
    return g_args.empty() ? 0 : static_cast<int>(g_args.size()) - 1;
}

std::string ParamStr(int i) {
    if (i < 0 || i >= static_cast<int>(g_args.size())) return {};
    return g_args[static_cast<std::size_t>(i)];
}

std::string UnclearedErrorText() {
    if (!g_program.errorAddr) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "Runtime error %d at %04X:%04X.", g_program.exitCode,
                  g_program.errorAddr->segment, g_program.errorAddr->offset);
    return buf;
}

}  // namespace pc::runtime

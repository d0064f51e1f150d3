// sysop-console PATH [--take-over]: watch and steer a door that publishes its local screen
// and keyboard at PATH (the door's TAVRIN_ATTACH setting), from any terminal.
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/attach/console.h"

namespace {

constexpr const char* kUsage =
    "usage: sysop-console PATH [--take-over]\n"
    "Attaches this terminal to the door whose TAVRIN_ATTACH setting is PATH: its local screen\n"
    "with the status bar, and your keys typed at its keyboard.\n"
    "  --take-over  detach the console that is attached already\n"
    "Ctrl-] d detaches (the door goes on running); Ctrl-] Ctrl-] types Ctrl-].\n"
    "Alt-J typed here runs the sysop's DOS shell on this terminal; Ctrl-] d leaves it running\n"
    "for the next console to attach.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool takeOver = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--take-over") == 0) {
            takeOver = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (path.empty() && argv[i][0] != '-') {
            path = argv[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (path.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return pc::attach::RunConsole(path, takeOver);
}

#include <cstdlib>
#include <string>

#include "pc/clock/clock.h"
#include "pc/dos/dos.h"
#include "pc/dos/internal.h"

extern char** environ;

namespace pc::dos {
namespace {

// A host PATH (":" between absolute directories) in DOS form: ";" between them, and each
// directory on a drive of the table by its drive letter. A PATH that is in DOS form already
// (it has ";" or "\\" in it) stays as it is.
std::string DosSearchPath(std::string_view hostPath) {
    if (hostPath.find(';') != std::string_view::npos ||
        hostPath.find('\\') != std::string_view::npos)
        return std::string(hostPath);
    std::string out;
    std::size_t start = 0;
    while (start <= hostPath.size()) {
        std::size_t end = hostPath.find(':', start);
        if (end == std::string_view::npos) end = hostPath.size();
        std::string element(hostPath.substr(start, end - start));
        std::string below;
        const int drive = element.empty() ? -1 : DriveOfHostPath(element, &below);
        if (drive >= 0) element = std::string(1, static_cast<char>('A' + drive)) + ":\\" + below;
        if (!out.empty() || start > 0) out += ';';
        out += element;
        start = end + 1;
    }
    return out;
}

std::string CommandProcessorName() {
    const std::uint8_t drive = CurrentDrive();
    std::string name =
        drive == kNoDrive ? "" : std::string(1, static_cast<char>('A' + drive)) + ":";
    return name + "\\" + kCommandProcessorName;
}

}  // namespace

std::vector<std::string> EnvironmentStrings() {
    std::vector<std::string> strings;
    bool comspec = false;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (entry.compare(0, 5, "PATH=") == 0) entry = "PATH=" + DosSearchPath(entry.substr(5));
        if (entry.compare(0, 8, "COMSPEC=") == 0) comspec = true;
        strings.push_back(entry);
    }
    if (!comspec) strings.push_back("COMSPEC=" + CommandProcessorName());
    return strings;
}

std::string GetEnv(std::string_view name) {
    if (name == "PATH") {
        const char* value = std::getenv("PATH");
        return value ? DosSearchPath(value) : "";
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (!value && name == "COMSPEC") return CommandProcessorName();
    return value ? value : "";
}

Date GetDate() {
    clock::DateTime t = clock::Local();
    return {t.year, t.month, t.day, t.weekday};
}

Time GetTime() {
    clock::DateTime t = clock::Local();
    return {t.hour, t.minute, t.second, t.hundredths};
}

std::uint8_t Multiplex(std::uint16_t ax) {
    return ax == 0x1680 ? 0 : static_cast<std::uint8_t>(ax);
}

}  // namespace pc::dos

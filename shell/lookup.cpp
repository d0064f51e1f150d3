#include "shell/lookup.h"

#include <cctype>
#include <cstring>
#include <string>

#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/runtime/heap.h"
#include "shell/environment.h"

namespace shell {
namespace {

namespace dos = pc::dos;

constexpr std::uint8_t kCriticalErrorVector = 0x24;
constexpr std::size_t kMaxDirectoryPart = 66;
constexpr std::size_t kMaxProgramName = 80;
constexpr std::size_t kMaxSwapCandidate = 80;
constexpr char kDelimiters[] = ";,=+/\"[]|<> \t";

bool g_criticalError = false;

// The temporary critical-error handler: it notes the error and tells DOS to ignore it.
void NoteCriticalError() {
    g_criticalError = true;
    dos::AnswerCriticalError(dos::action::kIgnore);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsSlash(char c) {
    return c == '\\' || c == '/';
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string WithTrailingSlash(const std::string& dir) {
    return dir.empty() ? "\\" : "\\" + dir + "\\";
}

std::int16_t Check(Text& name, bool keepName, PathParts& parts) {
    using namespace checkpath;
    std::string s(name.view());
    std::size_t lead = 0;
    while (lead < s.size() && IsBlank(s[lead])) ++lead;
    s.erase(0, lead);
    std::int16_t r = 0;

    // The drive: given, or the current one.
    std::uint8_t dosDrive = 0;
    std::string drive;
    if (s.size() >= 2 && s[1] == ':') {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        if (c < 0x41 || c > 0x5F) return kDriveOutOfRange;
        r |= kDrive;
        dosDrive = static_cast<std::uint8_t>(c - 'A' + 1);
        drive = {c, ':'};
        s.erase(0, 2);
    } else if (const std::uint8_t current = dos::CurrentDrive(); current != dos::kNoDrive) {
        drive = {static_cast<char>('A' + current), ':'};
    }
    std::string remembered;
    if (dos::GetCurrentDirectory(dosDrive, remembered) != dos::error::kNone) return kInvalidDrive;

    // The directory part and the last component.
    const std::size_t cut = s.find_last_of("\\/");
    std::string directory = cut == std::string::npos ? "" : s.substr(0, cut + 1);
    std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
    if (directory.size() > kMaxDirectoryPart) return kDirectoryTooLong;
    if (!directory.empty()) r |= kDirectory;
    if (!last.empty() && last.find_first_not_of('.') == std::string::npos) {
        // Only dots: "." the directory itself, ".." its parent, each further dot one more up.
        std::string up = last.size() == 1 ? "." : "..";
        for (std::size_t k = 3; k <= last.size(); ++k) up += "\\..";
        directory += up;
        if (directory.size() > kMaxDirectoryPart) return kDirectoryTooLong;
        r |= kDirectory;
        last.clear();
    } else if (!last.empty() && last[0] == '.') {
        return kInvalidName;
    }

    // Name and extension.
    const std::size_t dot = last.find('.');
    const std::string fileName = last.substr(0, std::min<std::size_t>(dot, 8));
    const std::string extension = dot == std::string::npos ? "" : last.substr(dot, 4);
    if (!fileName.empty()) r |= kName;
    if (dot != std::string::npos) r |= kExtension;
    if ((fileName + extension).find_first_of("?*") != std::string::npos) r |= kWildcards;

    // The directory as DOS has it, found by going there and back.
    std::string canonical = WithTrailingSlash(remembered);
    if (!directory.empty()) {
        std::string target = directory;
        const bool root = target.size() == 1;
        if (!root && IsSlash(target.back())) target.pop_back();
        // A drive's own names: "\\DIR" is from the root of the drive the name is on.
        if ((r & kDrive) || IsSlash(directory.front())) target = drive + target;
        const std::string back = drive + "\\" + remembered;
        if (dos::SetCurrentDirectory(target) != dos::error::kNone) return kNoDirectory;
        std::string now;
        const bool read = dos::GetCurrentDirectory(dosDrive, now) == dos::error::kNone;
        dos::SetCurrentDirectory(back);
        if (!read) return kNoDirectory;
        canonical = WithTrailingSlash(now);
    }

    std::string nameOut = fileName;
    std::string extensionOut = extension;
    if (!(r & kWildcards)) {
        if (!fileName.empty() || !extension.empty()) {
            dos::FindData found;
            const std::uint16_t search =
                dos::attr::kHidden | dos::attr::kSystem | dos::attr::kDirectory;
            if (dos::FindFirst(drive + canonical + fileName + extension, search, found) ==
                dos::error::kNone) {
                const auto attributes = static_cast<std::int16_t>(found.attributes << 8);
                if (!(found.attributes & dos::attr::kDirectory)) {
                    r = static_cast<std::int16_t>(r | kExists | attributes);
                } else if (!keepName) {
                    canonical += fileName + extension + "\\";
                    nameOut.clear();
                    extensionOut.clear();
                    r = static_cast<std::int16_t>((r & (kDrive | kWildcards)) | kDirectory |
                                                  attributes);
                }
            }
        } else if (canonical == "\\") {
            r |= kDirectoryAttribute;
        } else {
            std::uint16_t attributes = 0;
            if (dos::GetAttributes(drive + canonical.substr(0, canonical.size() - 1), attributes) !=
                dos::error::kNone)
                return kNoDirectory;
            r = static_cast<std::int16_t>(r | ((attributes << 8) & kAttributeMask));
        }
    }
    parts.Drive = drive;
    parts.Directory = canonical;
    parts.Name = nameOut;
    parts.Extension = extensionOut;
    name = Text(drive + canonical + nameOut + extensionOut);
    return r;
}

// Step 3 of FindProgram on a checked name: as given with an extension, else with ".COM",
// ".EXE", ".BAT" in turn.
std::int16_t TryExtensions(Text& name, std::int16_t r) {
    using namespace checkpath;
    if (r & kExtension) {
        const std::size_t dot = name.view().rfind('.');
        const bool batch = Upper(name.view().substr(dot)) == ".BAT";
        return (r & kExists) ? (batch ? kind::kBatch : kind::kProgram) : kind::kNotFound;
    }
    static constexpr std::string_view kExtensions[] = {".COM", ".EXE", ".BAT"};
    for (std::string_view extension : kExtensions) {
        Text candidate = name + extension;
        PathParts parts;
        const std::int16_t found = CheckPath(candidate, true, parts);
        if (found >= 0 && (found & kExists) && !(found & kDirectoryAttribute)) {
            candidate.Truncate(kMaxProgramName);
            name = candidate;
            return extension == ".BAT" ? kind::kBatch : kind::kProgram;
        }
    }
    return kind::kNotFound;
}

}  // namespace

Text CommandProcessorName;
LenString<128> CommandProcessorArgs;

bool IsDelimiter(char c) {
    return c != '\0' && std::strchr(kDelimiters, c) != nullptr;
}

std::int16_t CheckPath(Text& name, bool keepName, PathParts& parts) {
    parts = PathParts{};
    const pc::cpu::FarPtr old = pc::cpu::GetVector(kCriticalErrorVector);
    g_criticalError = false;
    pc::cpu::SetVector(kCriticalErrorVector, pc::cpu::CodeAddress(NoteCriticalError));
    std::int16_t r = Check(name, keepName, parts);
    pc::cpu::SetVector(kCriticalErrorVector, old);
    if (g_criticalError) r = checkpath::kCriticalError;
    if (r < 0) name.Clear();
    return r;
}

std::int16_t FindProgram(Text& name) {
    using namespace checkpath;
    if (name.empty())
        return CommandProcessorName.empty() ? kind::kNoCommandProcessor : kind::kCommandProcessor;
    Text full = name;
    PathParts parts;
    const std::int16_t r = CheckPath(full, true, parts);
    if (r < 0) return r;
    if ((r & kWildcards) || !(r & kName)) return kInvalidName;
    std::int16_t found = TryExtensions(full, r);
    if (found > 0) name = full;
    if (found > 0 || (r & (kDrive | kDirectory))) return found;

    const Text path = GetEnv("PATH");
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.view().find(';', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.view().substr(start, end - start);
        start = end + 1;
        if (element.empty()) continue;
        Text candidate(element);
        if (!IsSlash(element.back())) candidate += '\\';
        candidate += parts.Name.view();
        candidate += parts.Extension.view();
        PathParts candidateParts;
        const std::int16_t checked = CheckPath(candidate, true, candidateParts);
        if (checked < 0) continue;  // a directory that is not there, a drive that is not
        found = TryExtensions(candidate, checked);
        if (found > 0) {
            name = candidate;
            return found;
        }
    }
    return kind::kNotFound;
}

void ResolveCommandProcessor() {
    if (!CommandProcessorName.empty()) return;
    const Text comspec = GetEnv("COMSPEC");
    CommandProcessorArgs.Clear();
    if (!comspec.empty()) {
        std::string_view text = comspec.view();
        while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
        std::size_t split = 0;
        while (split < text.size() && !IsDelimiter(text[split])) ++split;
        Text name(text.substr(0, split));
        std::string_view args = text.substr(split);
        if (args.size() > 128) args = args.substr(0, 128);
        while (!args.empty() && IsBlank(args.front())) args.remove_prefix(1);
        CommandProcessorArgs = LenString<128>(args);
        if (!CommandProcessorArgs.empty()) CommandProcessorArgs += ' ';
        if (FindProgram(name) > 0) {
            CommandProcessorName = name;
            return;
        }
    }
    Text name("COMMAND.COM");
    CommandProcessorArgs.Clear();
    CommandProcessorName = FindProgram(name) > 0 ? name : Text();
}

bool FindSwapDir(Text& directory) {
    Text candidates[4] = {GetEnv("TMP"), GetEnv("TEMP"), Text(".\\"), Text("\\")};
    for (Text& candidate : candidates) {
        candidate.Truncate(kMaxSwapCandidate);
        if (candidate.empty()) continue;
        PathParts parts;
        const std::int16_t r = CheckPath(candidate, false, parts);
        if (r >= 0 && (r & checkpath::kDirectoryAttribute) &&
            !(r & checkpath::kReadOnlyAttribute)) {
            directory = candidate;
            return true;
        }
    }
    return false;
}

bool ParseRedirection(Text& line, std::size_t start, Redirections& names) {
    const std::string_view l = line.view();
    std::size_t i = start;
    for (;;) {
        int handle = 0;
        bool append = false;
        if (i < l.size() && l[i] == '<') {
            ++i;
        } else if (i < l.size() && l[i] == '>') {
            ++i;
            handle = 1;
            if (i < l.size() && l[i] == '&') {
                handle = 2;
                ++i;
            }
            if (i < l.size() && l[i] == '>') {
                append = true;
                ++i;
            }
        } else {
            return false;
        }
        while (i < l.size() && IsBlank(l[i])) ++i;
        std::size_t end = i;
        while (end < l.size() && !IsDelimiter(l[end])) ++end;
        if (end == i || names[static_cast<std::size_t>(handle)] != nullptr) return false;
        const std::string text = (append ? ">" : "") + std::string(l.substr(i, end - i));
        auto* block = static_cast<std::uint8_t*>(pc::runtime::GetMem(text.size() + 1));
        if (!block) return false;
        block[0] = static_cast<std::uint8_t>(text.size());
        std::memcpy(block + 1, text.data(), text.size());
        names[static_cast<std::size_t>(handle)] = block;
        i = end;
        while (i < l.size() && IsBlank(l[i])) ++i;
        if (i >= l.size() || (l[i] != '<' && l[i] != '>')) break;
    }
    line.Truncate(start);
    return true;
}

void ReleaseRedirections(Redirections& names) {
    for (std::uint8_t*& block : names) {
        if (block) pc::runtime::FreeMem(block, std::size_t{block[0]} + 1);
        block = nullptr;
    }
}

Text RedirectionName(const std::uint8_t* block) {
    return block ? Text(std::string_view(reinterpret_cast<const char*>(block + 1), block[0]))
                 : Text();
}

}  // namespace shell

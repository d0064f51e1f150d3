// DOS names to host paths: the drive table, "\" and "/" as separators, and a lookup of every
// component without regard to case, since DOS programs spell one file in many ways
// (PCEDOOR.DA0, pcedoor.da0) and the host's file system tells them apart.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/dos/internal.h"

namespace pc::dos {
namespace {

std::array<std::string, 26> g_drives;  // host directory per drive letter, empty = unmapped
std::array<bool, 26> g_remote{};
std::array<std::string, 26> g_driveCwd;  // below the drive's root, DOS form

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        std::size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        if (i > start) parts.emplace_back(path.substr(start, i - start));
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    return path;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Lookup { kFound, kMissing, kNoDirectory };

// Finds `component` in `directory`: the exact spelling if it exists (and is a directory when
// one is needed), else the case-insensitive matches, of which the first in byte order wins so
// that the same name always finds the same file.
Lookup FindComponent(const std::string& directory, const std::string& component, bool needDirectory,
                     std::string& found) {
    std::string exact = directory + (directory == "/" ? "" : "/") + component;
    struct stat st {};
    if (::stat(exact.c_str(), &st) == 0 && (!needDirectory || S_ISDIR(st.st_mode))) {
        found = component;
        return Lookup::kFound;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? Lookup::kNoDirectory : Lookup::kMissing;
    std::vector<std::string> matches;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != component && EqualNoCase(entryName, component))
            matches.emplace_back(entryName);
    }
    ::closedir(dir);
    std::sort(matches.begin(), matches.end());
    for (const std::string& match : matches) {
        std::string path = directory + (directory == "/" ? "" : "/") + match;
        if (!needDirectory || IsDirectory(path)) {
            found = match;
            return Lookup::kFound;
        }
    }
    return Lookup::kMissing;
}

}  // namespace

void MapDrive(char letter, std::string hostDirectory) {
    int c = std::toupper(static_cast<unsigned char>(letter));
    if (c < 'A' || c > 'Z') return;
    while (hostDirectory.size() > 1 && hostDirectory.back() == '/') hostDirectory.pop_back();
    g_drives[static_cast<std::size_t>(c - 'A')] = std::move(hostDirectory);
    g_driveCwd[static_cast<std::size_t>(c - 'A')].clear();
}

void ClearDriveTable() {
    for (std::string& drive : g_drives) drive.clear();
    for (std::string& cwd : g_driveCwd) cwd.clear();
    g_remote.fill(false);
}

void MarkDriveRemote(char letter, bool remote) {
    int c = std::toupper(static_cast<unsigned char>(letter));
    if (c >= 'A' && c <= 'Z') g_remote[static_cast<std::size_t>(c - 'A')] = remote;
}

const std::string& DriveDirectory(int drive) {
    static const std::string kNone;
    return drive >= 0 && drive < 26 ? g_drives[static_cast<std::size_t>(drive)] : kNone;
}

bool DriveRemote(int drive) {
    return drive >= 0 && drive < 26 && g_remote[static_cast<std::size_t>(drive)];
}

std::string& DriveCurrentDirectory(int drive) {
    return g_driveCwd[static_cast<std::size_t>(drive)];
}

int DriveOfHostPath(const std::string& hostPath, std::string* below) {
    int best = -1;
    std::size_t bestLength = 0;
    for (int d = 0; d < 26; ++d) {
        const std::string& dir = g_drives[static_cast<std::size_t>(d)];
        if (dir.empty()) continue;
        const bool inside =
            hostPath == dir || dir == "/" ||
            (hostPath.size() > dir.size() && hostPath.compare(0, dir.size(), dir) == 0 &&
             hostPath[dir.size()] == '/');
        if (inside && (best < 0 || dir.size() > bestLength)) {
            best = d;
            bestLength = dir.size();
        }
    }
    if (best >= 0 && below) {
        const std::string& dir = g_drives[static_cast<std::size_t>(best)];
        std::string rest =
            hostPath.size() > dir.size() ? hostPath.substr(dir == "/" ? 1 : dir.size() + 1) : "";
        std::replace(rest.begin(), rest.end(), '/', '\\');
        *below = rest;
    }
    return best;
}

bool IsMachineCommandProcessor(const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos ||
        !EqualNoCase(hostPath.substr(slash + 1), kCommandProcessorName))
        return false;
    const std::string directory = slash == 0 ? "/" : hostPath.substr(0, slash);
    bool root = directory == "/";
    for (const std::string& drive : g_drives) root = root || (!drive.empty() && drive == directory);
    struct stat st {};
    return root && ::stat(hostPath.c_str(), &st) != 0;
}

std::uint16_t HostPath(std::string_view name, std::string& hostPath) {
    if (name.empty()) return Fail(error::kPathNotFound);

    // The components of the starting directory, and how far ".." may climb: a drive's root is
    // the top of that drive, as "\.." is on DOS.
    std::vector<std::string> parts;
    std::size_t floor = 0;
    std::string_view rest = name;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        const std::string& drive = g_drives[static_cast<std::size_t>(
            std::toupper(static_cast<unsigned char>(name[0])) - 'A')];
        if (drive.empty()) return Fail(error::kInvalidDrive);
        // "D:NAME" is relative to the drive's current directory: the working directory on
        // the current drive, the drive's own record on any other.
        const int index = std::toupper(static_cast<unsigned char>(name[0])) - 'A';
        parts = Split(drive);
        floor = parts.size();
        rest = name.substr(2);
        if (rest.empty() || !IsSeparator(rest[0])) {
            std::array<char, 4096> cwd{};
            std::string below;
            if (::getcwd(cwd.data(), cwd.size()) && DriveOfHostPath(cwd.data(), &below) == index) {
                parts = Split(cwd.data());
            } else {
                for (const std::string& part : Split(g_driveCwd[static_cast<std::size_t>(index)]))
                    parts.push_back(part);
            }
        }
    } else if (!IsSeparator(name[0])) {
        std::array<char, 4096> cwd{};
        if (!::getcwd(cwd.data(), cwd.size())) return Fail(error::kPathNotFound);
        parts = Split(cwd.data());
    }

    std::vector<std::string> components = Split(rest);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        bool last = i + 1 == components.size();
        if (component == ".") continue;
        if (component == "..") {
            if (parts.size() > floor) parts.pop_back();
            continue;
        }
        std::string found;
        switch (FindComponent(Join(parts), component, !last, found)) {
            case Lookup::kFound:
                parts.push_back(found);
                break;
            case Lookup::kMissing:
                if (!last) return Fail(error::kPathNotFound);
                parts.push_back(component);  // to be created as spelled
                break;
            case Lookup::kNoDirectory:
                return Fail(error::kPathNotFound);
        }
    }
    // A name that ends in "." or ".." must still name an existing directory.
    if (!components.empty() && (components.back() == "." || components.back() == "..") &&
        !IsDirectory(Join(parts)))
        return Fail(error::kPathNotFound);
    hostPath = Join(parts);
    return error::kNone;
}

}  // namespace pc::dos

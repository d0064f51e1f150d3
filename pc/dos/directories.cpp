// The current directory of each drive (19h, 47h, 3Bh), find-first (4Eh) and attributes
// (4301h), the remote-drive test (440Ah), the critical-error interrupt (24h), FCB parsing
// (29h) and the DOS version (30h).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/dos/internal.h"
#include "pc/memory/memory.h"

namespace pc::dos {
namespace {

constexpr std::uint8_t kCriticalErrorVector = 0x24;
// Critical error codes in DI (the low byte), as INT 24h gives them.
constexpr std::uint16_t kDriveNotReady = 0x02;
constexpr std::uint16_t kGeneralFailure = 0x0C;
constexpr std::uint16_t kFirstDeviceError = 19;  // DOS error 19 is critical error code 0

// statfs(2) magic numbers of the network file systems a door directory may lie on.
constexpr long kNetworkFileSystems[] = {
    0x6969,                         // NFS
    0xFF534D42,                     // CIFS
    0xFE534D42,                     // SMB2
    0x517B,                         // SMB
    0x564C,                         // NCP (NetWare)
    0x65735546,                     // FUSE (sshfs and the like)
    0x73757245,                     // Coda
    0x5346414F,                     // AFS
    0x01021997,                     // 9P
    static_cast<long>(0x47504653),  // GPFS
};

CriticalError g_critical;
std::uint8_t g_answer = action::kFail;
Version g_version;

std::string HostCwd() {
    std::array<char, 4096> cwd{};
    return ::getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) : std::string();
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The drive a DOS name is on: its letter's, else the current drive.
std::uint8_t DriveOfName(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(name[0])) - 'A');
    return CurrentDrive();
}

std::string LastComponentOf(std::string_view name) {
    while (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.remove_suffix(1);
    const std::size_t cut = name.find_last_of("\\/:");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool IsSeparatorChar(char c) {
    return c == ':' || c == '.' || c == ';' || c == ',' || c == '=' || c == '+' || c == ' ' ||
           c == '\t';
}

// Where a name in an FCB ends (function 29h's terminators).
bool IsTerminator(char c) {
    return static_cast<unsigned char>(c) < 0x21 || std::strchr(":.;,=+/\"[]<>|", c) != nullptr;
}

}  // namespace

std::uint16_t RaiseCriticalError(std::uint16_t dosError, std::uint8_t drive) {
    g_critical.ah = 0x00;  // a disk error while reading
    g_critical.drive = drive == kNoDrive ? 0 : drive;
    g_critical.code = dosError >= kFirstDeviceError
                          ? static_cast<std::uint16_t>(dosError - kFirstDeviceError)
                          : kGeneralFailure;
    g_answer = action::kFail;
    cpu::Interrupt(kCriticalErrorVector);
    // Whatever the handler answered, the call does not go on as if nothing happened: ignore
    // and fail both end it with "fail on INT 24"; retry and abort are taken as fail.
    return Fail(error::kFailOnInt24);
}

const CriticalError& PendingCriticalError() {
    return g_critical;
}

void AnswerCriticalError(std::uint8_t answer) {
    g_answer = answer;
}

std::uint8_t CurrentDrive() {
    const int drive = DriveOfHostPath(HostCwd());
    return drive < 0 ? kNoDrive : static_cast<std::uint8_t>(drive);
}

std::uint16_t GetCurrentDirectory(std::uint8_t drive, std::string& path) {
    const std::uint8_t current = CurrentDrive();
    const std::uint8_t d = drive == 0 ? current : static_cast<std::uint8_t>(drive - 1);
    if (d == kNoDrive) {
        const std::string cwd = HostCwd();
        if (cwd.empty()) return RaiseCriticalError(kFirstDeviceError + kDriveNotReady, d);
        path = cwd.substr(1);
        std::replace(path.begin(), path.end(), '/', '\\');
        return error::kNone;
    }
    if (d >= 26 || DriveDirectory(d).empty()) return Fail(error::kInvalidDrive);
    if (const Fault* fault = FindFault(FileOp::kChdir, DriveDirectory(d))) {
        if (IsDeviceError(fault->error)) return RaiseCriticalError(fault->error, d);
        return FailAsInjected(*fault);
    }
    if (!IsDirectory(DriveDirectory(d)))
        return RaiseCriticalError(kFirstDeviceError + kDriveNotReady, d);
    if (d == current) {
        std::string below;
        DriveOfHostPath(HostCwd(), &below);
        path = below;
        return error::kNone;
    }
    std::string& cwd = DriveCurrentDirectory(d);
    std::string host;
    if (!cwd.empty() && (HostPath(std::string(1, static_cast<char>('A' + d)) + ":\\" + cwd, host) ||
                         !IsDirectory(host)))
        cwd.clear();  // the directory went away: DOS would find the root
    path = cwd;
    return error::kNone;
}

std::uint16_t SetCurrentDirectory(std::string_view name) {
    if (name.empty()) return Fail(error::kPathNotFound);
    const std::uint8_t drive = DriveOfName(name);
    if (const Fault* fault = FindFault(FileOp::kChdir, LastComponentOf(name))) {
        if (IsDeviceError(fault->error)) return RaiseCriticalError(fault->error, drive);
        return FailAsInjected(*fault);
    }
    std::string host;
    if (std::uint16_t err = HostPath(name, host)) return err;
    if (!IsDirectory(host)) return Fail(error::kPathNotFound);
    if (drive != kNoDrive && drive != CurrentDrive()) {
        std::string below;
        if (DriveOfHostPath(host, &below) != drive) return Fail(error::kPathNotFound);
        DriveCurrentDirectory(drive) = below;
        return error::kNone;
    }
    if (::chdir(host.c_str()) != 0) return Fail(error::kPathNotFound);
    return error::kNone;
}

std::uint16_t FindFirst(std::string_view name, std::uint16_t attributes, FindData& found) {
    const std::uint8_t drive = DriveOfName(name);
    if (const Fault* fault = FindFault(FileOp::kFind, name)) {
        if (IsDeviceError(fault->error)) return RaiseCriticalError(fault->error, drive);
        return FailAsInjected(*fault);
    }
    std::string host;
    if (std::uint16_t err = HostPath(name, host)) return err == error::kPathNotFound ? err : err;
    const std::size_t slash = host.rfind('/');
    const std::string directory = slash == 0 ? "/" : host.substr(0, slash);
    // The directory must be readable for a search, as a disk's directory sectors must.
    if (DIR* dir = ::opendir(directory.c_str())) {
        ::closedir(dir);
    } else {
        if (errno == EACCES || errno == EIO)
            return RaiseCriticalError(kFirstDeviceError + kGeneralFailure, drive);
        return Fail(error::kPathNotFound);
    }
    if (IsMachineCommandProcessor(host)) {
        found = FindData{attr::kArchive | attr::kReadOnly, 0, kCommandProcessorName};
        return error::kNone;
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return Fail(error::kFileNotFound);
    std::uint16_t a = 0;
    if (std::uint16_t err = GetAttributes(name, a)) return err;
    if ((a & attr::kDirectory) && !(attributes & attr::kDirectory))
        return Fail(error::kFileNotFound);
    found.attributes = static_cast<std::uint8_t>(a);
    found.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint32_t>(st.st_size);
    found.name = host.substr(slash + 1);
    return error::kNone;
}

std::uint16_t SetAttributes(std::string_view name, std::uint16_t attributes) {
    if (attributes & (attr::kDirectory | attr::kVolumeLabel)) return Fail(error::kAccessDenied);
    std::string host;
    if (std::uint16_t err = HostPath(name, host)) return err;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return Fail(error::kFileNotFound);
    if (!S_ISREG(st.st_mode)) return Fail(error::kAccessDenied);
    mode_t mode = st.st_mode & 07777;
    if (attributes & attr::kReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        mode |= S_IWUSR;
    if (::chmod(host.c_str(), mode) != 0) return Fail(error::kAccessDenied);
    return error::kNone;
}

bool OnRemoteDrive(std::string_view name, int fd) {
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])) &&
        DriveRemote(std::toupper(static_cast<unsigned char>(name[0])) - 'A'))
        return true;
    std::string host;
    if (HostPath(name, host) == error::kNone && DriveRemote(DriveOfHostPath(host))) return true;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    for (long magic : kNetworkFileSystems)
        if (static_cast<long>(fs.f_type) == magic) return true;
    return false;
}

std::uint8_t ParseFilename(std::string_view text, std::uint8_t flags, std::uint16_t segment,
                           std::uint16_t offset, std::size_t& used) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skipBlanks();
    if ((flags & 0x01) && i < text.size() && IsSeparatorChar(text[i])) {
        ++i;
        skipBlanks();
    }
    std::uint8_t* fcb = memory::Bytes() + memory::Linear(segment, offset);
    std::uint8_t result = 0;
    // The drive.
    if (i + 1 < text.size() && text[i + 1] == ':' &&
        std::isalpha(static_cast<unsigned char>(text[i]))) {
        const int d = std::toupper(static_cast<unsigned char>(text[i])) - 'A';
        fcb[0] = static_cast<std::uint8_t>(d + 1);
        if (DriveDirectory(d).empty()) result = 0xFF;
        i += 2;
    } else if (!(flags & 0x02)) {
        fcb[0] = 0;  // the default drive
    }
    // A field of the name: up to `width` characters, "*" filling the rest with "?".
    auto field = [&](std::uint8_t* out, std::size_t width, bool keep) {
        std::size_t n = 0;
        bool given = false;
        while (i < text.size() && !IsTerminator(text[i])) {
            given = true;
            char c = text[i++];
            if (c == '*') {
                while (n < width) out[n++] = '?';
                continue;
            }
            if (n < width)
                out[n++] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (!given && keep) return;
        while (n < width) out[n++] = ' ';
    };
    field(fcb + 1, 8, (flags & 0x04) != 0);
    if (i < text.size() && text[i] == '.') {
        ++i;
        field(fcb + 9, 3, false);
    } else if (!(flags & 0x08)) {
        std::memset(fcb + 9, ' ', 3);
    }
    for (int k = 1; k < 12; ++k)
        if (fcb[k] == '?' && result != 0xFF) result = 1;
    used = i;
    return result;
}

Version GetVersion() {
    return g_version;
}

void SetVersion(Version version) {
    g_version = version;
}

bool ParseVersion(std::string_view text, Version& version) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2 || text.size() - dot - 1 != 2)
        return false;
    unsigned major = 0, minor = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (k == dot) continue;
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
        (k < dot ? major : minor) =
            (k < dot ? major : minor) * 10 + static_cast<unsigned>(text[k] - '0');
    }
    if (major < 2 || major > 9) return false;
    version = Version{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
    return true;
}

}  // namespace pc::dos

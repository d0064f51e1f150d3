// DOS services of the emulated machine: files with access and sharing modes, attributes,
// names, the environment, date and time. Every call returns a DOS error code (0 = success),
// as interrupt 21h does in AX with the carry flag set.
//
// Names are DOS names: "\" or "/" separate components, a leading "X:" selects a drive through
// the drive table, and every component is looked up without regard to case. A name that is
// neither (a plain host path such as /srv/bbs/PCEDOOR.DA0) passes through unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pc::dos {

namespace error {
inline constexpr std::uint16_t kNone = 0;
inline constexpr std::uint16_t kInvalidFunction = 1;
inline constexpr std::uint16_t kFileNotFound = 2;
inline constexpr std::uint16_t kPathNotFound = 3;
inline constexpr std::uint16_t kTooManyOpenFiles = 4;
inline constexpr std::uint16_t kAccessDenied = 5;
inline constexpr std::uint16_t kInvalidHandle = 6;
inline constexpr std::uint16_t kInvalidAccessCode = 12;
inline constexpr std::uint16_t kArenaTrashed = 7;
inline constexpr std::uint16_t kNotEnoughMemory = 8;
inline constexpr std::uint16_t kInvalidBlock = 9;
inline constexpr std::uint16_t kInvalidFormat = 11;
inline constexpr std::uint16_t kInvalidDrive = 15;
inline constexpr std::uint16_t kNoMoreFiles = 18;
inline constexpr std::uint16_t kWriteFault = 29;
inline constexpr std::uint16_t kReadFault = 30;
inline constexpr std::uint16_t kSharingViolation = 32;  // extended error only
inline constexpr std::uint16_t kLockViolation = 33;     // extended error only
inline constexpr std::uint16_t kFileExists = 80;
inline constexpr std::uint16_t kFailOnInt24 = 83;  // a critical error its handler failed
}  // namespace error

// The open-mode byte (interrupt 21h function 3Dh, AL).
namespace mode {
inline constexpr std::uint8_t kAccessMask = 0x07;
inline constexpr std::uint8_t kRead = 0x00;
inline constexpr std::uint8_t kWrite = 0x01;
inline constexpr std::uint8_t kReadWrite = 0x02;
inline constexpr std::uint8_t kShareMask = 0x70;
inline constexpr std::uint8_t kCompatibility = 0x00;
inline constexpr std::uint8_t kDenyAll = 0x10;
inline constexpr std::uint8_t kDenyWrite = 0x20;
inline constexpr std::uint8_t kDenyRead = 0x30;
inline constexpr std::uint8_t kDenyNone = 0x40;
inline constexpr std::uint8_t kNoInherit = 0x80;
}  // namespace mode

namespace attr {
inline constexpr std::uint16_t kReadOnly = 0x01;
inline constexpr std::uint16_t kHidden = 0x02;
inline constexpr std::uint16_t kSystem = 0x04;
inline constexpr std::uint16_t kVolumeLabel = 0x08;
inline constexpr std::uint16_t kDirectory = 0x10;
inline constexpr std::uint16_t kArchive = 0x20;
}  // namespace attr

enum class SeekOrigin : std::uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

// Handles 0..4 are the standard devices; files get the lowest free slot of the running
// process's job file table (its PSP's handle table: 20 slots), as DOS hands handles out.
inline constexpr int kMaxHandles = 20;

// Opens an existing file. Sharing is enforced against every other open of the same file, in
// this process or any other process on the host that opens through this machine, by the DOS
// sharing rules; a conflict fails with kAccessDenied (extended error kSharingViolation). So
// does another program's lock over the whole file (fcntl, lockf, OFD) or its exclusive
// flock: an open never waits. A FIFO, a socket or a device is no file (kFileNotFound).
std::uint16_t Open(std::string_view name, std::uint8_t openMode, std::uint16_t& handle);
// Creates a file or truncates an existing one; the handle is open for reading and writing in
// compatibility mode. `ownerOnly`: a new file is the creator's alone on the host (mode 0600).
std::uint16_t Create(std::string_view name, std::uint16_t attributes, std::uint16_t& handle,
                     bool ownerOnly = false);
// Function 5Ah: creates a file under a name DOS makes up in `directory` (which ends in "\"
// or "/"); `fullName` is the directory followed by that name. The file is the creator's
// alone on the host (mode 0600).
std::uint16_t CreateUnique(std::string_view directory, std::uint16_t attributes,
                           std::string& fullName, std::uint16_t& handle);
// A short count at the end of the file is not an error; 0 means end of file. Reads smaller
// than 16 KiB from a file are served from a read-ahead of 16 KiB, one host read for many of
// them. Its bytes are given as they were when it was filled: a change another program makes
// to them is seen once they are used up (at most 16 KiB later), a change beyond them at once,
// and the end of the file is looked at afresh by every read that reaches it (so what another
// program appends is there). A seek drops the handle's read-ahead; a write drops those of
// every handle of this process on the file, so that they see it as DOS would.
std::uint16_t Read(std::uint16_t handle, std::span<std::uint8_t> buffer, std::uint16_t& count);
// A full disk gives a short count, not an error, as DOS does. Writing no bytes sets the file's
// size to the current position (truncating or extending it), as function 40h with CX = 0 does.
std::uint16_t Write(std::uint16_t handle, std::span<const std::uint8_t> data, std::uint16_t& count);
// A position below 0 or above 2^31 - 1 fails with kInvalidFunction and leaves the position.
std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                   std::uint32_t& position);
std::uint16_t Close(std::uint16_t handle);
std::uint16_t GetAttributes(std::string_view name, std::uint16_t& attributes);
// Function 4301h: read-only is the one attribute the host keeps (no write permission bits);
// hidden, system and archive are accepted and not kept.
std::uint16_t SetAttributes(std::string_view name, std::uint16_t attributes);
std::uint16_t Delete(std::string_view name);
// The extended error of the last failed call (interrupt 21h function 59h).
std::uint16_t ExtendedError();

// The host path a DOS name stands for: each component matched without regard to case; a
// last component that does not exist keeps its spelling. Fails with kPathNotFound when a
// directory on the way does not exist, kInvalidDrive for an unmapped drive letter.
std::uint16_t HostPath(std::string_view name, std::string& hostPath);

// What a DOS name stands for on the host, for a report of a setup: the host path and what is
// there, looked at without opening it (a FIFO's open would wait). Fails as HostPath does.
enum class HostKind : std::uint8_t { kNothing, kFile, kDirectory, kOther };
struct HostFacts {
    std::string path;
    HostKind kind = HostKind::kNothing;
    std::uint64_t size = 0;  // a file's
};
std::uint16_t Inspect(std::string_view name, HostFacts& facts);

// Drive table: drive letter (A..Z) -> host directory. Empty by default.
void MapDrive(char letter, std::string hostDirectory);
void ClearDriveTable();

// The DOS environment, made from the host process's environment: every variable as it is,
// except that PATH takes DOS form (";" between its elements instead of ":"), and COMSPEC, when
// the host has none, names the machine's command processor.
std::vector<std::string> EnvironmentStrings();
// A variable of it; "" when there is none.
std::string GetEnv(std::string_view name);

struct Date {
    int year, month, day, weekday;
};
struct Time {
    int hour, minute, second, hundredths;
};
Date GetDate();
Time GetTime();

// Interrupt 2Fh, the multiplex interrupt. Function 1680h releases the virtual machine's time
// slice; the machine has already idled on the multitasker's call, so it returns at once
// with AL = 0 (supported).
std::uint8_t Multiplex(std::uint16_t ax);

// Closes every handle this process opened (used when the machine powers off and in tests).
void CloseAllHandles();

// The console behind handles 0 (input) and 1, 2 (output): the sysop's terminal, or whatever
// stands in for it (-1: none). Handles 3 (AUX) and 4 (PRN) have no device on this machine.
void SetConsole(int inFd, int outFd);
// Function 45h: a new handle for the same open file.
std::uint16_t DuplicateHandle(std::uint16_t handle, std::uint16_t& newHandle);
// Function 46h: `target` is closed and becomes another handle for the same open file.
std::uint16_t ForceDuplicateHandle(std::uint16_t handle, std::uint16_t target);
// Function 440Ah: DX of the IOCTL, bit 15 set for a file on a remote (network) drive: a drive
// marked remote in the drive table, or a host directory on a network file system.
std::uint16_t IsRemoteHandle(std::uint16_t handle, std::uint16_t& dx);
// The host descriptor behind an entry of the system file table, as a job file table slot
// names it (-1: none), and whether a child may inherit it; for the program execution.
int HostDescriptor(std::uint16_t entry, bool& inheritable);

// --- Directories ----------------------------------------------------------------------------
//
// Each drive has its current directory, as DOS keeps one per drive; the current drive's is the
// process's working directory. Where the working directory lies on no mapped drive (a plain
// host path), there is no current drive letter: names without a drive are the host's, and
// the current directory is the host path without its leading "/".

// Function 19h: the current drive, 0 = A; kNoDrive when the working directory lies on no
// drive of the table.
inline constexpr std::uint8_t kNoDrive = 0xFF;
std::uint8_t CurrentDrive();
// Function 47h: the current directory of a drive (0 = the current one, 1 = A), without a
// drive letter or a leading backslash, components separated by "\" ("" for the root). A
// drive that is not in the table is an invalid drive (15); one whose host directory has gone
// raises the critical error (drive not ready) first.
std::uint16_t GetCurrentDirectory(std::uint8_t drive, std::string& path);
// Function 3Bh: changes the current directory of the drive the name is on.
std::uint16_t SetCurrentDirectory(std::string_view name);
// Marks a drive of the table as remote, as a network redirector's drives are (440Ah).
void MarkDriveRemote(char letter, bool remote);

// What find-first (4Eh) found: the DOS name's attribute, size and the name as on the host.
struct FindData {
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;
    std::string name;
};
// Function 4Eh without wildcards in the last component: the entry itself, when its attributes
// pass `attributes` (hidden, system and directory entries are found only when asked for; on
// this host none is hidden or system). A directory that cannot be read raises the critical
// error first.
std::uint16_t FindFirst(std::string_view name, std::uint16_t attributes, FindData& found);

// --- The critical-error interrupt (24h) ------------------------------------------------------
//
// A DOS call that meets a device error (a drive not ready, a directory that cannot be read, a
// fault set up for tests with a code from 19 to 31) raises interrupt 24h before it fails. The
// handler reads what happened and answers with an action; without a handler the call fails.
namespace action {
inline constexpr std::uint8_t kIgnore = 0;
inline constexpr std::uint8_t kRetry = 1;
inline constexpr std::uint8_t kAbort = 2;
inline constexpr std::uint8_t kFail = 3;
}  // namespace action
struct CriticalError {
    std::uint8_t ah = 0;     // bit 7 clear: a disk error; bits 0-2 the area and direction
    std::uint8_t drive = 0;  // AL: 0 = A
    std::uint16_t code = 0;  // DI: 0 write protect .. 0Ch general failure
};
// For the handler of vector 24h.
const CriticalError& PendingCriticalError();
void AnswerCriticalError(std::uint8_t action);

// --- Parsing a file name into an FCB (29h) ---------------------------------------------------

// Parses `text` into the drive, name and extension of an FCB (12 bytes at segment:offset),
// as function 29h with AL = `flags` does (bit 0: skip leading separators; bits 1-3: leave
// the drive, name, extension when not given). `used` is how many characters were taken. The
// result is AL: 0 no wildcards, 1 wildcards, FFh an invalid drive.
std::uint8_t ParseFilename(std::string_view text, std::uint8_t flags, std::uint16_t segment,
                           std::uint16_t offset, std::size_t& used);

// --- The DOS version -------------------------------------------------------------------------

struct Version {
    std::uint8_t major = 5;
    std::uint8_t minor = 0;
};
// Function 30h, as the machine's setting makes it (TAVRIN_DOS).
Version GetVersion();
void SetVersion(Version version);
// "3.30" and the like; false when it is not a version.
bool ParseVersion(std::string_view text, Version& version);

// Faults set up for tests (TAVRIN_DOS_FAULT): a chosen file operation on a chosen file fails
// with a chosen DOS error, every time it is called, so that read-only files, sharing
// violations and a full disk can be had without the host's permissions or mounts.
enum class FileOp : std::uint8_t {
    kOpen,
    kCreate,
    kRead,
    kWrite,
    kSeek,
    kClose,
    kDelete,
    kFind,   // find-first (4Eh)
    kChdir,  // the current directory (3Bh, 47h)
};

struct Fault {
    FileOp op = FileOp::kOpen;
    std::string name;         // the last component of the file's name, any case; "*": any file
    std::uint16_t error = 0;  // the DOS error the operation fails with
    bool diskFull = false;    // a write that stores nothing and reports 0 bytes, as DOS does
};

// Reads OP:NAME:ERROR[,OP:NAME:ERROR...], OP one of open, create, read, write, seek, close,
// delete, find, chdir (NAME: the last component of the directory), ERROR a DOS error code in
// decimal (1..255) or, for write, "full". False with what is wrong.
bool ParseFaults(std::string_view text, std::vector<Fault>& faults, std::string& problem);
// From now on the operations these faults name fail; an empty list ends all faults.
void SetFaults(std::vector<Fault> faults);

}  // namespace pc::dos

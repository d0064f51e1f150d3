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
inline constexpr std::uint16_t kInvalidDrive = 15;
inline constexpr std::uint16_t kNoMoreFiles = 18;
inline constexpr std::uint16_t kWriteFault = 29;
inline constexpr std::uint16_t kReadFault = 30;
inline constexpr std::uint16_t kSharingViolation = 32;  // extended error only
inline constexpr std::uint16_t kLockViolation = 33;     // extended error only
inline constexpr std::uint16_t kFileExists = 80;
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

// Handles 0..4 are the standard devices; files get the lowest free handle from 5 up, at most
// kMaxHandles in all, as a DOS process's handle table allows.
inline constexpr int kMaxHandles = 20;

// Opens an existing file. Sharing is enforced against every other open of the same file, in
// this process or any other process on the host that opens through this machine, by the DOS
// sharing rules; a conflict fails with kAccessDenied (extended error kSharingViolation). So
// does another program's lock over the whole file (fcntl, lockf, OFD) or its exclusive
// flock: an open never waits. A FIFO, a socket or a device is no file (kFileNotFound).
std::uint16_t Open(std::string_view name, std::uint8_t openMode, std::uint16_t& handle);
// Creates a file or truncates an existing one; the handle is open for reading and writing in
// compatibility mode.
std::uint16_t Create(std::string_view name, std::uint16_t attributes, std::uint16_t& handle);
// A short count at the end of the file is not an error; 0 means end of file.
std::uint16_t Read(std::uint16_t handle, std::span<std::uint8_t> buffer, std::uint16_t& count);
// A full disk gives a short count, not an error, as DOS does. Writing no bytes sets the file's
// size to the current position (truncating or extending it), as function 40h with CX = 0 does.
std::uint16_t Write(std::uint16_t handle, std::span<const std::uint8_t> data,
                    std::uint16_t& count);
// A position below 0 or above 2^31 - 1 fails with kInvalidFunction and leaves the position.
std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                   std::uint32_t& position);
std::uint16_t Close(std::uint16_t handle);
std::uint16_t GetAttributes(std::string_view name, std::uint16_t& attributes);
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

// The environment as the program's DOS environment block holds it.
std::string GetEnv(std::string_view name);

struct Date { int year, month, day, weekday; };
struct Time { int hour, minute, second, hundredths; };
Date GetDate();
Time GetTime();

// Interrupt 2Fh, the multiplex interrupt. Function 1680h releases the virtual machine's time
// slice; the machine has already idled on the multitasker's call, so it returns at once
// with AL = 0 (supported).
std::uint8_t Multiplex(std::uint16_t ax);

// Closes every handle this process opened (used when the machine powers off and in tests).
void CloseAllHandles();

// Faults set up for tests (TAVRIN_DOS_FAULT): a chosen file operation on a chosen file fails
// with a chosen DOS error, every time it is called, so that read-only files, sharing
// violations and a full disk can be had without the host's permissions or mounts.
enum class FileOp : std::uint8_t { kOpen, kCreate, kRead, kWrite, kSeek, kClose, kDelete };

struct Fault {
    FileOp op = FileOp::kOpen;
    std::string name;         // the last component of the file's name, any case; "*": any file
    std::uint16_t error = 0;  // the DOS error the operation fails with
    bool diskFull = false;    // a write that stores nothing and reports 0 bytes, as DOS does
};

// Reads OP:NAME:ERROR[,OP:NAME:ERROR...], OP one of open, create, read, write, seek, close,
// delete, ERROR a DOS error code in decimal (1..255) or, for write, "full". False with what
// is wrong.
bool ParseFaults(std::string_view text, std::vector<Fault>& faults, std::string& problem);
// From now on the operations these faults name fail; an empty list ends all faults.
void SetFaults(std::vector<Fault> faults);

}  // namespace pc::dos

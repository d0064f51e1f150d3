// What the DOS units share among themselves and nobody else uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/dos/dos.h"

namespace pc::dos {

// Records a failed call for ExtendedError and returns the code the call itself gives. A
// sharing violation returns kAccessDenied while the extended error says kSharingViolation.
std::uint16_t Fail(std::uint16_t code, std::uint16_t extended = 0);

// The fault set up for this operation on this file, if any. `name` is the file's DOS name or
// host path; only its last component counts.
const Fault* FindFault(FileOp op, std::string_view name);
// Fails as the fault says. A sharing or lock violation is reported as DOS reports its own:
// access denied, with the violation as the extended error.
std::uint16_t FailAsInjected(const Fault& fault);

// The drive table (names.cpp): a drive's host directory ("" when unmapped), whether it is
// marked remote, and its current directory below its root (DOS form, no leading "\\").
const std::string& DriveDirectory(int drive);
bool DriveRemote(int drive);
std::string& DriveCurrentDirectory(int drive);
// The drive of the table whose directory holds this host path (the longest match), or -1.
int DriveOfHostPath(const std::string& hostPath, std::string* below = nullptr);

// Whether a file lies on a remote drive (directories.cpp).
bool OnRemoteDrive(std::string_view name, int fd);
// Raises the critical error for a device error on a drive (0 = A; kNoDrive for the host's
// own tree) and gives the error the failing call returns.
std::uint16_t RaiseCriticalError(std::uint16_t dosError, std::uint8_t drive);
// DOS errors 19 to 31 are the device errors that come through the critical-error handler.
inline bool IsDeviceError(std::uint16_t code) {
    return code >= 19 && code <= 31;
}

// The machine's own command processor: COMMAND.COM in the root of every drive and of the
// host's tree, where no real file of that name is.
inline constexpr char kCommandProcessorName[] = "COMMAND.COM";
bool IsMachineCommandProcessor(const std::string& hostPath);

}  // namespace pc::dos

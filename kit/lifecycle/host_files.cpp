#include "kit/lifecycle/host_files.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/startup_notes.h"
#include "kit/output/format.h"
#include "kit/output/screen_file.h"
#include "pc/dos/dos.h"

namespace kit {
namespace {

namespace rt = pc::runtime;

constexpr std::uint8_t kReadWriteAccess = 2;

std::string_view CutName(std::string_view name) {
    return name.substr(0, kMaxFileName);
}

// Reads the first record; false when the file is shorter than one. Such a file is taken as
// missing: its few bytes are no call the kit could trust (an empty file would be a remote
// call on COM0), and writing a whole record back would grow a file the host made.
template <std::size_t N>
bool ReadFirstRecord(rt::TypedFile& file, pc::Record<N>& record) {
    record = pc::Record<N>{};
    const std::size_t count = rt::Read(file, record.bytes);
    rt::IoResult();
    rt::Close(file);
    rt::IoResult();
    if (count == N) return true;
    record = pc::Record<N>{};
    return false;
}

// Why an open that the door made failed, from the DOS extended error of its last attempt.
HostFileOutcome OpenFailure() {
    const std::uint16_t extended = pc::dos::ExtendedError();
    if (extended == pc::dos::error::kSharingViolation || extended == pc::dos::error::kLockViolation)
        return HostFileOutcome::kLocked;
    if (extended == pc::dos::error::kFileNotFound) return HostFileOutcome::kNotThere;
    return HostFileOutcome::kDenied;
}

// The drop file and the configuration as LoadDropFile and LoadHostConfig read them.
template <std::size_t N>
HostFileOutcome LoadHostRecord(rt::TypedFile& file, std::string_view name, pc::Record<N>& record) {
    if (!FileExists(name)) return HostFileOutcome::kNotThere;
    if (!OpenHostFile(file, name, N)) return OpenFailure();
    if (!ReadFirstRecord(file, record)) return HostFileOutcome::kShort;
    return HostFileOutcome::kRead;
}

std::string Found(std::string_view name, std::size_t recordSize, const HostFileLook& look) {
    const std::string bytes = std::to_string(look.size) + " bytes";
    switch (look.outcome) {
        case HostFileOutcome::kRead:
            return "read, " + bytes;
        case HostFileOutcome::kNotThere:
            return "not found";
        case HostFileOutcome::kNoDrive: {
            const char drive = static_cast<char>(name.empty() ? '?' : name[0] & ~0x20);
            return std::string("drive ") + drive + ": has no drive setting (TAVRIN_DRIVE_" + drive +
                   ")";
        }
        case HostFileOutcome::kNoPath:
            return "a directory on the way does not exist";
        case HostFileOutcome::kDirectory:
            return "a directory, not a file";
        case HostFileOutcome::kNotAFile:
            return "a FIFO, socket or device, not a file";
        case HostFileOutcome::kShort:
            return bytes + ", shorter than its " + std::to_string(recordSize) + "-byte record";
        case HostFileOutcome::kLocked:
            return "held by another program (a sharing mode or lock keeps the door out; " +
                   std::to_string(kHostFileAttempts) + " attempts)";
        case HostFileOutcome::kDenied:
            return look.readOnly ? "read-only: the door opens it for reading and writing"
                                 : "access denied";
    }
    return {};
}

}  // namespace

HostFileLook ExplainHostFile(std::string_view name, HostFileOutcome outcome) {
    HostFileLook look;
    look.outcome = outcome;
    pc::dos::HostFacts facts;
    const std::uint16_t err = pc::dos::Inspect(CutName(name), facts);
    look.hostPath = facts.path;
    look.size = facts.size;
    std::uint16_t attributes = 0;
    look.readOnly = pc::dos::GetAttributes(CutName(name), attributes) == 0 &&
                    (attributes & pc::dos::attr::kReadOnly) != 0;
    if (outcome != HostFileOutcome::kNotThere) return look;
    // FileExists says no for all of these alike.
    if (err == pc::dos::error::kInvalidDrive)
        look.outcome = HostFileOutcome::kNoDrive;
    else if (err != 0)
        look.outcome = HostFileOutcome::kNoPath;
    else if (facts.kind == pc::dos::HostKind::kDirectory)
        look.outcome = HostFileOutcome::kDirectory;
    else if (facts.kind == pc::dos::HostKind::kOther)
        look.outcome = HostFileOutcome::kNotAFile;
    return look;
}

void NoteHostFile(std::string_view what, std::string_view name, std::size_t recordSize,
                  const HostFileLook& look, std::string_view consequence) {
    std::string text = std::string(what) + " " + std::string(name);
    if (!look.hostPath.empty() && look.hostPath != name) text += " = " + look.hostPath;
    text += ": " + Found(name, recordSize, look);
    if (look.outcome == HostFileOutcome::kRead) return Note(std::move(text));
    if (!consequence.empty()) text += ": " + std::string(consequence);
    NoteProblem(std::move(text));
}

HostFileLook LookAtRecordFile(std::string_view name, std::uint16_t recordSize,
                              std::uint8_t openMode) {
    if (!FileExists(name)) return ExplainHostFile(name, HostFileOutcome::kNotThere);
    rt::TypedFile file;
    rt::Assign(file, name);
    const std::uint8_t savedMode = rt::Program().fileMode;
    rt::Program().fileMode = openMode;
    rt::Reset(file, recordSize);
    rt::Program().fileMode = savedMode;
    if (rt::IoResult() != 0) return ExplainHostFile(name, OpenFailure());
    std::vector<std::uint8_t> record(recordSize);
    const std::size_t count = rt::Read(file, record);
    rt::IoResult();
    rt::Close(file);
    rt::IoResult();
    return ExplainHostFile(name,
                           count == recordSize ? HostFileOutcome::kRead : HostFileOutcome::kShort);
}

void SetShareMode(bool othersMayRead, bool othersMayWrite) {
    std::uint8_t sharing =
        othersMayRead ? (othersMayWrite ? pc::dos::mode::kDenyNone : pc::dos::mode::kDenyWrite)
                      : (othersMayWrite ? pc::dos::mode::kDenyRead : pc::dos::mode::kDenyAll);
    rt::Program().fileMode = static_cast<std::uint8_t>(kReadWriteAccess | sharing);
}

bool ResetWithRetry(rt::TypedFile& file, std::uint16_t recordSize) {
    std::uint16_t result = 0;
    for (int attempt = 0; attempt < kHostFileAttempts; ++attempt) {
        rt::Reset(file, recordSize);
        result = rt::IoResult();
        if (result == 0) break;
    }
    return result == 0;
}

bool OpenHostFile(rt::TypedFile& file, std::string_view name, std::uint16_t recordSize) {
    SetShareMode(true, false);
    rt::Assign(file, name);
    return ResetWithRetry(file, recordSize);
}

pc::Text DropFileName() {
    return Door.HostDir + "PCEDOOR.DA" + NumberText(Door.NodeDigit, 0).view();
}

pc::Text HostConfigName() {
    return Door.HostDir + "EXPRESS.CF" + NumberText(Door.NodeDigit, 0).view();
}

void LoadDropFile() {
    const pc::Text name = DropFileName();
    const HostFileOutcome outcome = LoadHostRecord(Door.DropFile, name, Door.Drop);
    NoteHostFile("drop file", name, DropFileRecord::kSize, ExplainHostFile(name, outcome),
                 "taken as missing");
    if (outcome != HostFileOutcome::kRead) return;
    Door.AnsiOn = pc::Get(Door.Drop, drop::AnsiGraphics);
    Door.LocalMode = pc::Get(Door.Drop, drop::LocalLogon);
    Door.CallTimeLimit = pc::Get(Door.Drop, drop::TimeLeft);
    Door.TimeLimitOn = true;
    const pc::dos::Time now = pc::dos::GetTime();
    Door.StartHour = static_cast<std::uint16_t>(now.hour);
    Door.StartMinute = static_cast<std::uint16_t>(now.minute);
    Door.StartSecond = static_cast<std::uint16_t>(now.second);
    Door.StartHundredths = static_cast<std::uint16_t>(now.hundredths);
    Door.DropFileRead = true;
}

void LoadHostConfig() {
    const pc::Text name = HostConfigName();
    const HostFileOutcome outcome = LoadHostRecord(Door.HostConfigFile, name, Door.HostConfig);
    NoteHostFile("configuration", name, HostConfigRecord::kSize, ExplainHostFile(name, outcome),
                 "taken as missing");
    if (outcome != HostFileOutcome::kRead) return;
    Door.HostConfigRead = true;
}

void ReadConference(std::uint8_t number) {
    if (number > 200) return;
    rt::TypedFile file;
    if (!OpenHostFile(file, Door.HostDir + "CONFER.CFG", ConferenceRecord::kSize)) {
        Door.MessageBaseDir = "NODIR";
        return;
    }
    if (number > 1) {
        rt::Seek(file, number - 1u);
        rt::IoCheck();
    }
    rt::Read(file, Door.Conference.bytes);
    rt::IoCheck();
    rt::Close(file);
    rt::IoCheck();
    const pc::Text dir = pc::Get(Door.Conference, conference::ConferenceDir);
    if (!dir.empty() && pc::Get(Door.Conference, conference::MessageBaseOn))
        Door.MessageBaseDir = dir + "MSGBASE\\";
    else
        Door.MessageBaseDir = "NODIR";
}

}  // namespace kit

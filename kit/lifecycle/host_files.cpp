#include "kit/lifecycle/host_files.h"

#include <algorithm>

#include "kit/lifecycle/door_state.h"
#include "kit/output/format.h"
#include "kit/output/screen_file.h"
#include "pc/dos/dos.h"

namespace kit {
namespace {

namespace rt = pc::runtime;

constexpr std::uint8_t kReadWriteAccess = 2;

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

}  // namespace

void SetShareMode(bool othersMayRead, bool othersMayWrite) {
    std::uint8_t sharing = othersMayRead ? (othersMayWrite ? pc::dos::mode::kDenyNone
                                                           : pc::dos::mode::kDenyWrite)
                                         : (othersMayWrite ? pc::dos::mode::kDenyRead
                                                           : pc::dos::mode::kDenyAll);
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
    if (!FileExists(name) || !OpenHostFile(Door.DropFile, name, DropFileRecord::kSize)) return;
    if (!ReadFirstRecord(Door.DropFile, Door.Drop)) return;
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
    if (!FileExists(name) ||
        !OpenHostFile(Door.HostConfigFile, name, HostConfigRecord::kSize))
        return;
    if (!ReadFirstRecord(Door.HostConfigFile, Door.HostConfig)) return;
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

// DOS file handles over host files: open with an access and sharing mode, create, read, write,
// seek, close, delete, attributes and the extended error.
//
// Like the real DOS, none of this is reentrant: the main program makes these calls, never an
// interrupt handler.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/dos/internal.h"
#include "pc/dos/memory.h"
#include "pc/memory/memory.h"

namespace pc::dos {
namespace {

static_assert(sizeof(off_t) == 8, "the sharing markers need 64-bit file offsets");

// Handles 0..2 are the console (CON): the sysop's terminal, whatever the caller's line is; 3
// (AUX) and 4 (PRN) have no device behind them here. Files get handles from 5 up.
constexpr int kFirstFileHandle = 5;
constexpr std::size_t kMaxTransfer = 0xFFFF;  // CX is 16 bits
constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;
// Reads smaller than this (a text file driver's 128-byte blocks, a host record) are served
// from a read-ahead of this size, one host read for many of them.
constexpr std::size_t kReadAhead = 16 * 1024;

struct OpenFile {
    bool open = false;
    int references = 0;  // handles on it, in any job file table
    int fd = -1;         // the host file, opened with the DOS access mode
    int lockFd = -1;     // holds the sharing locks: fd itself, or a second descriptor
    bool canRead = false;
    bool canWrite = false;
    bool device = false;     // a standard device: reads return what is there, seeks stay at 0
    bool noInherit = false;  // opened with mode bit 80h: no child gets it
    std::string name;        // as the program named it, for the faults set up for tests
    dev_t dev = 0;           // the host file, for the read-aheads a write makes stale
    ino_t ino = 0;
    // Bytes read from the host file ahead of the program, [aheadPos, aheadEnd) of `ahead` not
    // yet taken: the file's DOS position (which every handle on it shares) is fd's position
    // minus those. Storage comes with the first small read.
    std::vector<std::uint8_t> ahead;
    std::size_t aheadPos = 0;
    std::size_t aheadEnd = 0;
};

// The system file table: one entry per open file. A handle is a slot of the running
// process's job file table (in its PSP, found through the PSP's handle pointer and count),
// which holds the number of its entry here or FFh for a free slot, as DOS keeps them: a
// duplicated handle is one more slot naming the same entry.
constexpr int kSystemFiles = 40;  // FILES=40
std::array<OpenFile, kSystemFiles> g_files;
bool g_filesReady = false;
std::uint16_t g_lastError = error::kNone;
int g_consoleIn = STDIN_FILENO;
int g_consoleOut = STDOUT_FILENO;

constexpr std::uint8_t kFreeSlot = 0xFF;
// A job file table for a machine without a program loaded (tests of the files alone).
std::array<std::uint8_t, kMaxHandles> g_bareTable{};

OpenFile Device(int fd) {
    OpenFile f;
    f.open = true;
    f.references = 1;
    f.fd = fd;
    f.canRead = f.canWrite = true;
    f.device = true;
    return f;
}

void SetDevices() {
    g_files[0] = Device(g_consoleIn);
    g_files[1] = Device(g_consoleOut);
    g_files[2] = Device(g_consoleOut);
    g_files[3] = Device(-1);  // AUX
    g_files[4] = Device(-1);  // PRN
}

void Ready() {
    if (g_filesReady) return;
    g_filesReady = true;
    SetDevices();
    for (std::size_t h = 0; h < g_bareTable.size(); ++h)
        g_bareTable[h] = h < kFirstFileHandle ? static_cast<std::uint8_t>(h) : kFreeSlot;
}

// The slot of a handle in the running process's job file table; null past its size.
std::uint8_t* Slot(std::uint16_t handle) {
    Ready();
    const std::uint16_t psp = CurrentPsp();
    if (psp == 0) return handle < g_bareTable.size() ? &g_bareTable[handle] : nullptr;
    const std::uint16_t count = memory::PeekWord(psp, psp::kHandleCount);
    if (handle >= count || handle >= kMaxHandles) return nullptr;
    const std::uint16_t offset = memory::PeekWord(psp, psp::kHandlePointer);
    const std::uint16_t segment = memory::PeekWord(psp, psp::kHandlePointer + 2);
    return memory::Bytes() + memory::Linear(segment, static_cast<std::uint16_t>(offset + handle));
}

// The lowest free slot of the job file table, as DOS hands handles out.
int FreeHandle() {
    for (std::uint16_t h = 0; h < kMaxHandles; ++h) {
        std::uint8_t* slot = Slot(h);
        if (!slot) break;
        if (*slot == kFreeSlot) return h;
    }
    return -1;
}

int FreeFile() {
    for (int i = kFirstFileHandle; i < kSystemFiles; ++i)
        if (!g_files[static_cast<std::size_t>(i)].open) return i;
    return -1;
}

// --- Sharing --------------------------------------------------------------------------------
//
// The DOS (SHARE) rules between every open of one file, in this process or any other, kept as
// Linux open-file-description locks on marker bytes far beyond any real file's size. Each open
// holds a shared lock on the marker of each thing it does ("I read", "I deny writing", ...); a
// new open probes the markers that conflict with it (a write-lock probe finds any holder). OFD
// locks belong to the open file description, so two opens in one process conflict just as two
// processes do, and they vanish when the descriptor closes or the process dies.
//
// Compatibility mode is simplified: compatibility opens never conflict with each other, and
// conflict with every open in a sharing mode, in either direction. (Real SHARE also lets a
// read-only compatibility open through when the file is read-only, and treats a second process's
// compatibility opens as deny-all; nothing we run depends on that.)
//
// Other programs on the host lock files in their own ways, and an open never waits for them:
// - an fcntl-family lock (a process lock, lockf, an OFD lock) that runs to the end of the file
//   covers the markers, so that whatever this open looks at seems held: such a lock, read or
//   write, counts as an open that denies all. Shorter record locks are not opens and are let be;
// - a BSD lock (flock) is a family the fcntl locks do not see. An exclusive one counts as an
//   open that denies all; a shared one is a reader's, which keeps out only writers that ask
//   for an exclusive flock, as DOS programs never do, and is let be.
constexpr off_t kMarkerBase = 0x7FFFFFFF00000000;
constexpr off_t kGate = kMarkerBase + 0;
constexpr off_t kReads = kMarkerBase + 1;
constexpr off_t kWrites = kMarkerBase + 2;
constexpr off_t kDeniesRead = kMarkerBase + 3;
constexpr off_t kDeniesWrite = kMarkerBase + 4;
constexpr off_t kCompatibility = kMarkerBase + 5;
constexpr off_t kSharingMode = kMarkerBase + 6;

struct ShareRequest {
    bool read = false;
    bool write = false;
    bool denyRead = false;
    bool denyWrite = false;
    bool compatibility = false;
};

ShareRequest RequestFor(std::uint8_t openMode) {
    std::uint8_t access = openMode & mode::kAccessMask;
    std::uint8_t share = openMode & mode::kShareMask;
    ShareRequest r;
    r.read = access != mode::kWrite;
    r.write = access != mode::kRead;
    r.denyRead = share == mode::kDenyAll || share == mode::kDenyRead;
    r.denyWrite = share == mode::kDenyAll || share == mode::kDenyWrite;
    r.compatibility = share == mode::kCompatibility;
    return r;
}

enum class Share { kGranted, kConflict, kUnavailable };

// How long an open waits for another open's gate, which is held only between that open's
// taking and looking: a few system calls.
constexpr auto kGateWait = std::chrono::milliseconds(100);

// Every lock call here returns at once: a lock that is held is a result, never a wait.
int Lock(int fd, short type, off_t start, off_t length = 1) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    lock.l_pid = 0;  // required for OFD locks
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// 1 when another description holds a lock that conflicts with `type` at `start`, described in
// `holder`; 0 when none does; -1 when the file system keeps no locks.
int Holder(int fd, short type, off_t start, struct flock& holder) {
    holder = {};
    holder.l_type = type;
    holder.l_whence = SEEK_SET;
    holder.l_start = start;
    holder.l_len = 1;
    holder.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &holder) != 0) return -1;
    return holder.l_type == F_UNLCK ? 0 : 1;
}

// A lock call that was refused: another holder, or a file system that keeps no locks.
Share Refused() {
    return errno == EAGAIN || errno == EACCES ? Share::kConflict : Share::kUnavailable;
}

bool HeldByAnExclusiveFlock(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The gate as held by another open is exactly its one byte; anything else over it is another
// program's lock on the file.
Share TakeGate(int lockFd) {
    const auto giveUp = std::chrono::steady_clock::now() + kGateWait;
    for (;;) {
        if (Lock(lockFd, F_WRLCK, kGate) == 0) return Share::kGranted;
        if (Refused() == Share::kUnavailable) return Share::kUnavailable;
        struct flock holder {};
        const int held = Holder(lockFd, F_WRLCK, kGate, holder);
        if (held < 0) return Share::kUnavailable;
        if (held > 0 && (holder.l_start != kGate || holder.l_len != 1)) return Share::kConflict;
        if (std::chrono::steady_clock::now() >= giveUp) return Share::kConflict;
        ::sched_yield();
    }
}

// Takes this open's markers, then looks for conflicting holders. Taking before looking keeps
// two racing opens from both succeeding even without the gate (the later one to look sees the
// other); the gate, an exclusive lock that needs a writable descriptor, keeps them from both
// failing.
Share TakeShare(int lockFd, bool canGate, const ShareRequest& r) {
    // Looked at before any fcntl lock is held: where flock is made of fcntl locks (NFS), its
    // unlock would take ours with it.
    if (HeldByAnExclusiveFlock(lockFd)) return Share::kConflict;
    if (canGate) {
        if (Share gate = TakeGate(lockFd); gate != Share::kGranted) return gate;
    }
    Share result = Share::kGranted;
    auto mark = [&](bool wanted, off_t marker) {
        if (wanted && result == Share::kGranted && Lock(lockFd, F_RDLCK, marker) < 0)
            result = Refused();
    };
    mark(r.read, kReads);
    mark(r.write, kWrites);
    mark(r.denyRead, kDeniesRead);
    mark(r.denyWrite, kDeniesWrite);
    mark(r.compatibility, kCompatibility);
    mark(!r.compatibility, kSharingMode);
    auto probe = [&](bool relevant, off_t marker) {
        if (!relevant || result != Share::kGranted) return;
        struct flock holder {};
        int held = Holder(lockFd, F_WRLCK, marker, holder);
        if (held < 0) result = Share::kUnavailable;
        if (held > 0) result = Share::kConflict;
    };
    probe(r.read, kDeniesRead);
    probe(r.write, kDeniesWrite);
    probe(r.denyRead, kReads);
    probe(r.denyWrite, kWrites);
    probe(r.compatibility, kSharingMode);
    probe(!r.compatibility, kCompatibility);
    if (result != Share::kGranted) Lock(lockFd, F_UNLCK, kMarkerBase + 1, 6);
    if (canGate) Lock(lockFd, F_UNLCK, kGate);
    return result;
}

// --- Host files -----------------------------------------------------------------------------

std::uint16_t OpenError(int err) {
    switch (err) {
        case ENOENT:
            return error::kFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return error::kPathNotFound;
        case EMFILE:
        case ENFILE:
            return error::kTooManyOpenFiles;
        default:  // EACCES, EPERM, EROFS, EISDIR, ETXTBSY, ...
            return error::kAccessDenied;
    }
}

// The DOS read-only attribute: a file without any write permission bit is read-only even for
// the superuser, and so is one the host will not let us write.
bool IsReadOnly(const struct stat& st, const std::string& path) {
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT;
}

// The host's files that are DOS's: regular files and directories. A FIFO, a socket or a
// device in their place is not there.
bool IsFileOrDirectory(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

OpenFile* Find(std::uint16_t handle) {
    const std::uint8_t* slot = Slot(handle);
    if (!slot || *slot == kFreeSlot || *slot >= kSystemFiles) return nullptr;
    OpenFile& f = g_files[*slot];
    if (!f.open || (f.device && f.fd < 0)) return nullptr;
    return &f;
}

void AwaitReady(int fd, short events);

std::size_t Unread(const OpenFile& f) {
    return f.aheadEnd - f.aheadPos;
}

// Gives the read-ahead up: the host file's position goes back to the DOS position.
bool DropReadAhead(OpenFile& f) {
    const std::size_t unread = Unread(f);
    f.aheadPos = f.aheadEnd = 0;
    return unread == 0 || ::lseek(f.fd, -static_cast<off_t>(unread), SEEK_CUR) >= 0;
}

// Before a write to `writer`: every read-ahead of the same host file in this process would
// serve bytes as they were, so each is given up (DOS sees a write at the next read).
bool DropReadAheadsOf(const OpenFile& writer) {
    bool ok = true;
    for (OpenFile& f : g_files)
        if (f.open && Unread(f) != 0 && f.dev == writer.dev && f.ino == writer.ino)
            ok = DropReadAhead(f) && ok;
    return ok;
}

// The read-ahead's storage: no more than the file holds (a host file of a few hundred bytes
// keeps no 16 KiB beside it), and never less than the read that asks for it.
std::size_t ReadAheadSize(const OpenFile& f, std::size_t want) {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || st.st_size >= static_cast<off_t>(kReadAhead)) return kReadAhead;
    constexpr std::size_t kBlock = 512;
    const std::size_t size = (static_cast<std::size_t>(st.st_size) + kBlock - 1) / kBlock * kBlock;
    return std::max({size, want, kBlock});
}

// One host read into `out`, at most `want` bytes; -1 on an error. A non-blocking standard
// device is waited for.
ssize_t ReadHost(const OpenFile& f, std::uint8_t* out, std::size_t want) {
    for (;;) {
        const ssize_t n = ::read(f.fd, out, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && f.device) {
            AwaitReady(f.fd, POLLIN);
            continue;
        }
        return n;
    }
}

// A device's descriptor belongs to the console; only a file's are closed.
void Release(OpenFile& f) {
    if (!f.device) {
        if (f.lockFd >= 0 && f.lockFd != f.fd) ::close(f.lockFd);
        if (f.fd >= 0) ::close(f.fd);
    }
    f = OpenFile{};
}

// Frees a handle's slot; the file closes with its last handle.
void Unlink(std::uint16_t handle) {
    std::uint8_t* slot = Slot(handle);
    if (!slot || *slot == kFreeSlot || *slot >= kSystemFiles) return;
    OpenFile& f = g_files[*slot];
    *slot = kFreeSlot;
    if (--f.references <= 0 && !f.device) Release(f);
    if (f.device && f.references <= 0) f.references = 0;
}

bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Enters a new open in the handle table after the sharing check. `canGate` says whether
// lockFd may take the exclusive gate lock.
std::uint16_t Enter(OpenFile f, bool canGate, const ShareRequest& request, std::uint16_t& handle) {
    // Where the file system keeps no locks, files open without sharing, as on DOS without SHARE.
    if (TakeShare(f.lockFd, canGate, request) == Share::kConflict) {
        Release(f);
        return Fail(error::kAccessDenied, error::kSharingViolation);
    }
    const int h = FreeHandle();
    const int entry = FreeFile();
    if (h < 0 || entry < 0) {
        Release(f);
        return Fail(error::kTooManyOpenFiles);
    }
    f.open = true;
    f.references = 1;
    g_files[static_cast<std::size_t>(entry)] = f;
    *Slot(static_cast<std::uint16_t>(h)) = static_cast<std::uint8_t>(entry);
    handle = static_cast<std::uint16_t>(h);
    return error::kNone;
}

// Waits until a non-blocking standard device can move data.
void AwaitReady(int fd, short events) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    ::poll(&p, 1, -1);
}

}  // namespace

std::uint16_t Fail(std::uint16_t code, std::uint16_t extended) {
    g_lastError = extended ? extended : code;
    return code;
}

std::uint16_t ExtendedError() {
    return g_lastError;
}

// The fault set up for this operation on an open file; the standard devices have none.
const Fault* FindFault(FileOp op, const OpenFile& f) {
    return f.device ? nullptr : FindFault(op, f.name);
}

std::uint16_t Open(std::string_view name, std::uint8_t openMode, std::uint16_t& handle) {
    if (const Fault* fault = FindFault(FileOp::kOpen, name)) return FailAsInjected(*fault);
    std::uint8_t access = openMode & mode::kAccessMask;
    if (access > mode::kReadWrite || (openMode & mode::kShareMask) > mode::kDenyNone)
        return Fail(error::kInvalidAccessCode);
    // With kNoInherit no child gets the handle; no host descriptor of ours survives an exec
    // anyway unless the program execution hands it on.
    std::string path;
    if (std::uint16_t err = HostPath(name, path)) return err;
    if (FreeHandle() < 0) return Fail(error::kTooManyOpenFiles);

    // Only regular files are opened (a directory is refused below, as DOS refuses it):
    // anything else would answer as no file does (a FIFO's open waits for a writer, a serial
    // device's raises DTR). Looked at first, and once more on the descriptor, opened without
    // waiting, in case the name changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(OpenError(errno));
    if (!IsFileOrDirectory(st)) return Fail(error::kFileNotFound);
    int flags = access == mode::kRead ? O_RDONLY : access == mode::kWrite ? O_WRONLY : O_RDWR;
    OpenFile f;
    f.canRead = access != mode::kWrite;
    f.canWrite = access != mode::kRead;
    f.noInherit = (openMode & mode::kNoInherit) != 0;
    f.name = std::string(name);
    f.fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f.fd < 0) return Fail(OpenError(errno));
    if (::fstat(f.fd, &st) != 0 || !IsFileOrDirectory(st)) {
        Release(f);
        return Fail(error::kFileNotFound);
    }
    if (S_ISDIR(st.st_mode) || (f.canWrite && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
        Release(f);
        return Fail(error::kAccessDenied);
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);

    // The locks need a readable descriptor, the gate a writable one: a read-only or write-only
    // open keeps its locks on a second, read/write descriptor when the host allows one.
    bool canGate = true;
    f.lockFd = f.fd;
    if (flags != O_RDWR) {
        int second = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (second >= 0 && SameFile(second, f.fd)) {
            f.lockFd = second;
        } else {
            if (second >= 0) ::close(second);
            canGate = false;
            if (!f.canRead) {  // a file we may write but not read: no lock can be held on it
                Release(f);
                return Fail(error::kAccessDenied);
            }
        }
    }
    return Enter(f, canGate, RequestFor(openMode), handle);
}

std::uint16_t Create(std::string_view name, std::uint16_t attributes, std::uint16_t& handle,
                     bool ownerOnly) {
    if (const Fault* fault = FindFault(FileOp::kCreate, name)) return FailAsInjected(*fault);
    if (attributes & (attr::kDirectory | attr::kVolumeLabel)) return Fail(error::kAccessDenied);
    std::string path;
    if (std::uint16_t err = HostPath(name, path)) return err;
    if (FreeHandle() < 0) return Fail(error::kTooManyOpenFiles);

    // Hidden, system and archive have no host equivalent; read-only becomes no write bits.
    mode_t permissions = (attributes & attr::kReadOnly) ? 0444 : 0666;
    if (ownerOnly) permissions &= 0600;
    OpenFile f;
    f.canRead = f.canWrite = true;
    f.name = std::string(name);
    f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, permissions);
    bool created = f.fd >= 0;
    if (!created && errno == EEXIST) f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return Fail(errno == ENOENT ? error::kPathNotFound : OpenError(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 ||
        (!created && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
        Release(f);
        return Fail(error::kAccessDenied);
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.lockFd = f.fd;
    // Truncate only once sharing allows it: a file held deny-write elsewhere keeps its bytes.
    ShareRequest request = RequestFor(mode::kReadWrite | mode::kCompatibility);
    if (std::uint16_t err = Enter(f, true, request, handle)) return err;
    if (!created && ::ftruncate(f.fd, 0) != 0) {
        Unlink(handle);
        return Fail(error::kAccessDenied);
    }
    return error::kNone;
}

std::uint16_t CreateUnique(std::string_view directory, std::uint16_t attributes,
                           std::string& fullName, std::uint16_t& handle) {
    if (const Fault* fault = FindFault(FileOp::kCreate, "*")) return FailAsInjected(*fault);
    if (attributes & (attr::kDirectory | attr::kVolumeLabel)) return Fail(error::kAccessDenied);
    std::string dir(directory);
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/' && dir.back() != ':')) dir += '\\';
    std::string hostDir;
    if (std::uint16_t err = HostPath(dir + ".", hostDir)) return err;
    if (FreeHandle() < 0) return Fail(error::kTooManyOpenFiles);
    // Eight hexadecimal digits from the clock, as DOS makes them up; the next one on a clash.
    static std::uint32_t counter = 0;
    std::uint32_t seed =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter * 2654435761u);
    for (int attempt = 0; attempt < 100; ++attempt, ++seed) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string name(8, '0');
        for (int k = 0; k < 8; ++k)
            name[static_cast<std::size_t>(k)] = kHex[(seed >> (28 - 4 * k)) & 0xF];
        const std::string path = hostDir + (hostDir == "/" ? "" : "/") + name;
        OpenFile f;
        f.canRead = f.canWrite = true;
        f.name = dir + name;
        f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      (attributes & attr::kReadOnly) ? 0400 : 0600);
        if (f.fd < 0 && errno == EEXIST) continue;
        if (f.fd < 0) return Fail(errno == ENOENT ? error::kPathNotFound : OpenError(errno));
        struct stat st {};
        if (::fstat(f.fd, &st) == 0) {
            f.dev = st.st_dev;
            f.ino = st.st_ino;
        }
        f.lockFd = f.fd;
        if (std::uint16_t err = Enter(f, true, RequestFor(mode::kReadWrite), handle)) return err;
        fullName = dir + name;
        return error::kNone;
    }
    return Fail(error::kAccessDenied);
}

std::uint16_t Read(std::uint16_t handle, std::span<std::uint8_t> buffer, std::uint16_t& count) {
    count = 0;
    OpenFile* f = Find(handle);
    if (!f) return Fail(error::kInvalidHandle);
    if (const Fault* fault = FindFault(FileOp::kRead, *f)) return FailAsInjected(*fault);
    if (!f->canRead) return Fail(error::kAccessDenied);
    std::size_t want = std::min(buffer.size(), kMaxTransfer);
    std::size_t got = 0;
    // A small read from a file comes out of the read-ahead, refilled by one host read when it
    // is used up; the end of the file is never kept, so that what another program appends is
    // there at the next read.
    const bool readAhead = !f->device && want < kReadAhead;
    while (got < want) {
        if (readAhead) {
            if (Unread(*f) == 0) {
                if (f->ahead.empty()) f->ahead.resize(ReadAheadSize(*f, want));
                const ssize_t n = ReadHost(*f, f->ahead.data(), f->ahead.size());
                f->aheadPos = 0;
                f->aheadEnd = n > 0 ? static_cast<std::size_t>(n) : 0;
                if (n < 0) return Fail(error::kReadFault);
                if (n == 0) break;
            }
            const std::size_t n = std::min(want - got, Unread(*f));
            std::memcpy(buffer.data() + got, f->ahead.data() + f->aheadPos, n);
            f->aheadPos += n;
            got += n;
            continue;
        }
        if (!DropReadAhead(*f)) return Fail(error::kReadFault);
        const ssize_t n = ReadHost(*f, buffer.data() + got, want - got);
        if (n < 0) return Fail(error::kReadFault);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (f->device) break;  // a device gives what it has, as CON gives a line
    }
    count = static_cast<std::uint16_t>(got);
    return error::kNone;
}

std::uint16_t Write(std::uint16_t handle, std::span<const std::uint8_t> data,
                    std::uint16_t& count) {
    count = 0;
    OpenFile* f = Find(handle);
    if (!f) return Fail(error::kInvalidHandle);
    if (const Fault* fault = FindFault(FileOp::kWrite, *f)) {
        if (fault->diskFull) return error::kNone;  // nothing stored, 0 bytes written
        return FailAsInjected(*fault);
    }
    if (!f->canWrite) return Fail(error::kAccessDenied);
    if (!f->device && !DropReadAheadsOf(*f)) return Fail(error::kWriteFault);
    if (data.empty()) {
        if (f->device) return error::kNone;
        // Writing no bytes sets the file's size to the current position, as on DOS.
        off_t position = ::lseek(f->fd, 0, SEEK_CUR);
        if (position < 0 || ::ftruncate(f->fd, position) != 0) return Fail(error::kWriteFault);
        return error::kNone;
    }
    std::size_t want = std::min(data.size(), kMaxTransfer);
    std::size_t put = 0;
    while (put < want) {
        ssize_t n = ::write(f->fd, data.data() + put, want - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && f->device) {
            AwaitReady(f->fd, POLLOUT);
            continue;
        }
        // A full disk (or quota, or the host's file size limit) cuts the write short, which is
        // how DOS reports it; the caller sees fewer bytes written.
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;
        if (n < 0) return Fail(error::kWriteFault);
        put += static_cast<std::size_t>(n);
    }
    count = static_cast<std::uint16_t>(put);
    return error::kNone;
}

std::uint16_t Seek(std::uint16_t handle, std::int32_t offset, SeekOrigin origin,
                   std::uint32_t& position) {
    OpenFile* f = Find(handle);
    if (!f) return Fail(error::kInvalidHandle);
    if (const Fault* fault = FindFault(FileOp::kSeek, *f)) return FailAsInjected(*fault);
    std::int64_t base = 0;
    switch (origin) {
        case SeekOrigin::kStart:
            break;
        case SeekOrigin::kCurrent:
            base = ::lseek(f->fd, 0, SEEK_CUR);
            if (base >= 0) base -= static_cast<std::int64_t>(Unread(*f));
            break;
        case SeekOrigin::kEnd: {
            struct stat st {};
            base = ::fstat(f->fd, &st) == 0 ? st.st_size : -1;
            break;
        }
        default:
            return Fail(error::kInvalidFunction);
    }
    if (base < 0 && errno == ESPIPE) {  // a character device has no position
        position = 0;
        return error::kNone;
    }
    std::int64_t target = base + offset;
    // The runtime's file positions are signed 32-bit; DOS itself has no other seek error than
    // "invalid function" to give for a position it cannot reach.
    if (base < 0 || target < 0 || target > kMaxPosition) return Fail(error::kInvalidFunction);
    off_t reached = ::lseek(f->fd, static_cast<off_t>(target), SEEK_SET);
    if (reached < 0) {
        if (errno == ESPIPE) {
            position = 0;
            return error::kNone;
        }
        return Fail(error::kInvalidFunction);
    }
    f->aheadPos = f->aheadEnd = 0;  // the position is set afresh: what was read ahead goes
    position = static_cast<std::uint32_t>(reached);
    return error::kNone;
}

std::uint16_t Close(std::uint16_t handle) {
    OpenFile* f = Find(handle);
    if (!f) return Fail(error::kInvalidHandle);
    // The standard devices belong to the sysop's terminal; closing them is accepted and
    // leaves them open. Another handle on a device is freed.
    if (f->device) {
        if (handle >= 3) Unlink(handle);
        return error::kNone;
    }
    // A close that fails still frees the handle, so that the file's sharing does not outlive it.
    const Fault* fault = FindFault(FileOp::kClose, *f);
    Unlink(handle);
    return fault ? FailAsInjected(*fault) : error::kNone;
}

void CloseAllHandles() {
    Ready();
    for (OpenFile& f : g_files)
        if (f.open) Release(f);
    SetDevices();
    g_filesReady = false;
    Ready();
    const std::uint16_t psp = CurrentPsp();
    if (psp != 0) {
        for (std::uint16_t h = 0; h < kMaxHandles; ++h)
            if (std::uint8_t* slot = Slot(h))
                *slot = h < kFirstFileHandle ? static_cast<std::uint8_t>(h) : kFreeSlot;
    }
}

void SetConsole(int inFd, int outFd) {
    Ready();
    g_consoleIn = inFd;
    g_consoleOut = outFd;
    g_files[0].fd = inFd;
    g_files[1].fd = outFd;
    g_files[2].fd = outFd;
}

std::uint16_t DuplicateHandle(std::uint16_t handle, std::uint16_t& newHandle) {
    if (!Find(handle)) return Fail(error::kInvalidHandle);
    const int h = FreeHandle();
    if (h < 0) return Fail(error::kTooManyOpenFiles);
    const std::uint8_t entry = *Slot(handle);
    *Slot(static_cast<std::uint16_t>(h)) = entry;
    ++g_files[entry].references;
    newHandle = static_cast<std::uint16_t>(h);
    return error::kNone;
}

std::uint16_t ForceDuplicateHandle(std::uint16_t handle, std::uint16_t target) {
    if (!Find(handle) || !Slot(target)) return Fail(error::kInvalidHandle);
    if (handle == target) return error::kNone;
    const std::uint8_t entry = *Slot(handle);
    Unlink(target);  // the target is closed first, as function 46h does
    *Slot(target) = entry;
    ++g_files[entry].references;
    return error::kNone;
}

int HostDescriptor(std::uint16_t entry, bool& inheritable) {
    inheritable = false;
    Ready();
    if (entry >= kSystemFiles || !g_files[entry].open) return -1;
    inheritable = !g_files[entry].noInherit;
    // A child shares the host file's position: it starts where the program stands.
    if (!g_files[entry].device) DropReadAhead(g_files[entry]);
    return g_files[entry].fd;
}

std::uint16_t IsRemoteHandle(std::uint16_t handle, std::uint16_t& dx) {
    OpenFile* f = Find(handle);
    if (!f) return Fail(error::kInvalidHandle);
    dx = 0;
    if (f->device) return error::kNone;
    if (OnRemoteDrive(f->name, f->fd)) dx |= 0x8000;
    return error::kNone;
}

std::uint16_t GetAttributes(std::string_view name, std::uint16_t& attributes) {
    std::string path;
    if (std::uint16_t err = HostPath(name, path)) return err;
    if (IsMachineCommandProcessor(path)) {
        attributes = attr::kArchive | attr::kReadOnly;
        return error::kNone;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(OpenError(errno));
    if (!IsFileOrDirectory(st)) return Fail(error::kFileNotFound);
    attributes = S_ISDIR(st.st_mode) ? attr::kDirectory : attr::kArchive;
    if (IsReadOnly(st, path)) attributes |= attr::kReadOnly;
    return error::kNone;
}

std::uint16_t Inspect(std::string_view name, HostFacts& facts) {
    facts = HostFacts{};
    if (std::uint16_t err = HostPath(name, facts.path)) return err;
    struct stat st {};
    if (::stat(facts.path.c_str(), &st) != 0) return error::kNone;
    facts.kind = S_ISREG(st.st_mode)   ? HostKind::kFile
                 : S_ISDIR(st.st_mode) ? HostKind::kDirectory
                                       : HostKind::kOther;
    if (facts.kind == HostKind::kFile) facts.size = static_cast<std::uint64_t>(st.st_size);
    return error::kNone;
}

std::uint16_t Delete(std::string_view name) {
    if (const Fault* fault = FindFault(FileOp::kDelete, name)) return FailAsInjected(*fault);
    std::string path;
    if (std::uint16_t err = HostPath(name, path)) return err;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(OpenError(errno));
    if (S_ISDIR(st.st_mode)) return Fail(error::kAccessDenied);
    // DOS will not delete a read-only file. A file open elsewhere may go: the host keeps its
    // bytes for those who have it open.
    struct stat target {};
    if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &target) == 0) {
        if (IsReadOnly(S_ISLNK(st.st_mode) ? target : st, path)) return Fail(error::kAccessDenied);
    }
    if (::unlink(path.c_str()) != 0) return Fail(OpenError(errno));
    return error::kNone;
}

}  // namespace pc::dos

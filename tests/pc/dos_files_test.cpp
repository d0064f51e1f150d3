#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pc/dos/dos.h"

namespace pc::dos {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A temporary directory mapped as drive C:, with every handle closed afterwards.
class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dos-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        MapDrive('C', root);
    }
    void TearDown() override {
        CloseAllHandles();
        SetFaults({});
        ClearDriveTable();
        fs::remove_all(root);
    }
    void Put(const std::string& name, const std::string& content, fs::perms perms = {}) {
        std::ofstream(root + "/" + name, std::ios::binary) << content;
        if (perms != fs::perms{}) fs::permissions(root + "/" + name, perms);
    }
    std::string Get(const std::string& name) {
        std::ifstream in(root + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::uint16_t OpenOk(std::string_view name, std::uint8_t openMode) {
        std::uint16_t h = 0;
        EXPECT_EQ(Open(name, openMode, h), error::kNone) << name << " mode " << int(openMode);
        return h;
    }
    std::string root;
};

TEST_F(DosFiles, OpenChecksTheModeByte) {
    Put("DATA.DAT", "x");
    struct Case {
        std::uint8_t mode;
        std::uint16_t error;
    } cases[] = {
        {0x00, error::kNone},
        {0x01, error::kNone},
        {0x02, error::kNone},
        {0x03, error::kInvalidAccessCode},
        {0x07, error::kInvalidAccessCode},
        {0x42, error::kNone},
        {0x50, error::kInvalidAccessCode},
        {0x70, error::kInvalidAccessCode},
        {0xC2, error::kNone},  // no-inherit, deny none
    };
    for (const Case& c : cases) {
        std::uint16_t h = 0;
        EXPECT_EQ(Open("C:\\data.dat", c.mode, h), c.error) << "mode " << int(c.mode);
        if (c.error == error::kNone) {
            EXPECT_EQ(Close(h), error::kNone);
        }
    }
}

TEST_F(DosFiles, OpenFailsClearly) {
    Put("RO.DAT", "read only", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(root + "/Dir");
    struct Case {
        const char* name;
        std::uint8_t mode;
        std::uint16_t error;
    } cases[] = {
        {"C:\\MISSING.DAT", mode::kRead, error::kFileNotFound},
        {"C:\\NODIR\\RO.DAT", mode::kRead, error::kPathNotFound},
        {"C:\\DIR", mode::kRead, error::kAccessDenied},
        {"C:\\RO.DAT", mode::kWrite, error::kAccessDenied},  // even for the superuser
        {"C:\\RO.DAT", mode::kReadWrite, error::kAccessDenied},
        {"C:\\RO.DAT", mode::kRead, error::kNone},
    };
    for (const Case& c : cases) {
        std::uint16_t h = 0;
        EXPECT_EQ(Open(c.name, c.mode, h), c.error) << c.name << " mode " << int(c.mode);
        if (c.error) {
            EXPECT_EQ(ExtendedError(), c.error) << c.name;
        }
    }
}

TEST_F(DosFiles, CreateWriteSeekRead) {
    std::uint16_t h = 0;
    ASSERT_EQ(Create("C:\\New.Dat", 0, h), error::kNone);
    EXPECT_TRUE(fs::exists(root + "/New.Dat"));  // made as spelled
    std::uint16_t count = 0;
    ASSERT_EQ(Write(h, Bytes("HELLO, DOS"), count), error::kNone);
    EXPECT_EQ(count, 10);
    std::uint32_t pos = 99;
    ASSERT_EQ(Seek(h, 7, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(pos, 7u);
    std::array<std::uint8_t, 8> buf{};
    ASSERT_EQ(Read(h, buf, count), error::kNone);
    EXPECT_EQ(count, 3);  // short at the end: no error
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "DOS");
    ASSERT_EQ(Read(h, buf, count), error::kNone);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Close(h), error::kNone);

    // Create again through another spelling truncates the same file.
    ASSERT_EQ(Create("c:\\NEW.DAT", 0, h), error::kNone);
    EXPECT_EQ(Get("New.Dat"), "");
    EXPECT_EQ(Close(h), error::kNone);
    EXPECT_EQ(Open("C:\\OTHER.DAT", mode::kRead, h), error::kFileNotFound);
}

TEST_F(DosFiles, HandlesKeepToTheirAccess) {
    Put("A.DAT", "abc");
    std::uint16_t readOnly = OpenOk("C:\\A.DAT", mode::kRead | mode::kDenyNone);
    std::uint16_t writeOnly = OpenOk("C:\\A.DAT", mode::kWrite | mode::kDenyNone);
    std::array<std::uint8_t, 4> buf{};
    std::uint16_t count = 0;
    EXPECT_EQ(Write(readOnly, Bytes("z"), count), error::kAccessDenied);
    EXPECT_EQ(Read(writeOnly, buf, count), error::kAccessDenied);
    EXPECT_EQ(Write(writeOnly, Bytes("xy"), count), error::kNone);
    EXPECT_EQ(Read(readOnly, buf, count), error::kNone);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + count), "xyc");
}

TEST_F(DosFiles, TransfersAreAtMost65535Bytes) {
    std::vector<std::uint8_t> big(70000, 'b');
    std::uint16_t h = 0;
    ASSERT_EQ(Create("C:\\BIG.DAT", 0, h), error::kNone);
    std::uint16_t count = 0;
    ASSERT_EQ(Write(h, big, count), error::kNone);
    EXPECT_EQ(count, 65535);
    std::uint32_t pos = 0;
    ASSERT_EQ(Seek(h, 0, SeekOrigin::kStart, pos), error::kNone);
    ASSERT_EQ(Read(h, big, count), error::kNone);
    EXPECT_EQ(count, 65535);
}

TEST_F(DosFiles, WritingNothingSetsTheSizeToThePosition) {
    Put("T.DAT", "0123456789");
    std::uint16_t h = OpenOk("C:\\T.DAT", mode::kReadWrite);
    std::uint32_t pos = 0;
    std::uint16_t count = 1;
    ASSERT_EQ(Seek(h, 4, SeekOrigin::kStart, pos), error::kNone);
    ASSERT_EQ(Write(h, {}, count), error::kNone);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Get("T.DAT"), "0123");
}

TEST_F(DosFiles, SeekStaysWithinTheFile) {
    Put("S.DAT", std::string(100, 's'));
    std::uint16_t h = OpenOk("C:\\S.DAT", mode::kRead);
    struct Case {
        SeekOrigin origin;
        std::int32_t offset;
        std::uint16_t error;
        std::uint32_t position;  // after the call; a failed seek leaves it at 10
    } cases[] = {
        {SeekOrigin::kStart, 10, error::kNone, 10},
        {SeekOrigin::kCurrent, 5, error::kNone, 15},
        {SeekOrigin::kCurrent, -10, error::kNone, 0},
        {SeekOrigin::kStart, 0x7FFFFFFF, error::kNone, 0x7FFFFFFF},
        {SeekOrigin::kEnd, -1, error::kNone, 99},
        {SeekOrigin::kEnd, 50, error::kNone, 150},  // past the end is allowed
        {SeekOrigin::kStart, -1, error::kInvalidFunction, 10},
        {SeekOrigin::kCurrent, -11, error::kInvalidFunction, 10},
        {SeekOrigin::kEnd, 0x7FFFFFFF, error::kInvalidFunction, 10},  // beyond 2^31 - 1
        {static_cast<SeekOrigin>(3), 0, error::kInvalidFunction, 10},
    };
    for (const Case& c : cases) {
        std::uint32_t pos = 0;
        ASSERT_EQ(Seek(h, 10, SeekOrigin::kStart, pos), error::kNone);
        EXPECT_EQ(Seek(h, c.offset, c.origin, pos), c.error) << int(c.origin) << " " << c.offset;
        ASSERT_EQ(Seek(h, 0, SeekOrigin::kCurrent, pos), error::kNone);
        EXPECT_EQ(pos, c.position) << int(c.origin) << " " << c.offset;
    }
}

// Bytes 0..255 over and over, Ctrl-Z and FFh among them.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

std::string ReadBytes(std::uint16_t h, std::size_t n) {
    std::string got(n, '\0');
    std::uint16_t count = 0;
    auto* p = reinterpret_cast<std::uint8_t*>(got.data());
    EXPECT_EQ(Read(h, {p, n}, count), error::kNone);
    got.resize(count);
    return got;
}

std::uint32_t Position(std::uint16_t h) {
    std::uint32_t pos = 0;
    EXPECT_EQ(Seek(h, 0, SeekOrigin::kCurrent, pos), error::kNone);
    return pos;
}

TEST_F(DosFiles, ReadsOfEverySizeGiveTheFileAsItIs) {
    const std::string content = Pattern(70000);
    Put("BIG.ANS", content);
    const std::uint16_t h = OpenOk("C:\\BIG.ANS", mode::kRead | mode::kDenyNone);
    // Small reads, and reads as large as the read-ahead or larger, in turns.
    const std::size_t sizes[] = {1, 127, 128, 300, 16383, 16384, 20000, 128, 5};
    std::string got;
    for (std::size_t i = 0; got.size() < content.size(); ++i) {
        const std::size_t n = sizes[i % std::size(sizes)];
        const std::string part = ReadBytes(h, n);
        ASSERT_EQ(part.size(), std::min(n, content.size() - got.size())) << "read " << i;
        got += part;
        ASSERT_EQ(Position(h), got.size()) << "after read " << i;
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(ReadBytes(h, 128), "");  // the end
}

TEST_F(DosFiles, ReadAheadGivesWayToSeeksAndWrites) {
    const std::string content = Pattern(40000);
    Put("DATA.DAT", content);
    const std::uint16_t writer = OpenOk("C:\\DATA.DAT", mode::kReadWrite | mode::kDenyNone);
    const std::uint16_t reader = OpenOk("C:\\DATA.DAT", mode::kRead | mode::kDenyNone);
    EXPECT_EQ(ReadBytes(writer, 128), content.substr(0, 128));
    EXPECT_EQ(ReadBytes(reader, 128), content.substr(0, 128));

    // A write goes where the handle stands, not where its host file was read to.
    std::uint16_t count = 0;
    ASSERT_EQ(Write(writer, Bytes("WXYZ"), count), error::kNone);
    EXPECT_EQ(Get("DATA.DAT").substr(126, 8),
              content.substr(126, 2) + "WXYZ" + content.substr(132, 2));
    EXPECT_EQ(Position(writer), 132u);
    EXPECT_EQ(ReadBytes(writer, 4), content.substr(132, 4));

    // The other handle of this process sees the write at its next read.
    EXPECT_EQ(ReadBytes(reader, 8), "WXYZ" + content.substr(132, 4));

    // A seek sets the position afresh, backwards and forwards.
    std::uint32_t pos = 0;
    ASSERT_EQ(Seek(reader, 10, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(ReadBytes(reader, 6), content.substr(10, 6));
    ASSERT_EQ(Seek(reader, 30000, SeekOrigin::kCurrent, pos), error::kNone);
    EXPECT_EQ(pos, 30016u);
    EXPECT_EQ(ReadBytes(reader, 3), content.substr(30016, 3));
    ASSERT_EQ(Seek(reader, -4, SeekOrigin::kEnd, pos), error::kNone);
    EXPECT_EQ(ReadBytes(reader, 128), content.substr(39996));

    // Writing nothing cuts the file where the handle stands.
    ASSERT_EQ(Seek(writer, 0, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(ReadBytes(writer, 100), content.substr(0, 100));
    ASSERT_EQ(Write(writer, {}, count), error::kNone);
    EXPECT_EQ(fs::file_size(root + "/DATA.DAT"), 100u);
}

// A duplicated handle is the same open file, read-ahead and all: the position goes on from
// wherever either handle left it.
TEST_F(DosFiles, DuplicatedHandlesShareThePositionThroughTheReadAhead) {
    const std::string content = Pattern(40000);
    Put("SCREEN.ANS", content);
    const std::uint16_t h = OpenOk("C:\\SCREEN.ANS", mode::kRead | mode::kDenyNone);
    std::uint16_t dup = 0;
    ASSERT_EQ(DuplicateHandle(h, dup), error::kNone);
    EXPECT_EQ(ReadBytes(h, 128), content.substr(0, 128));
    EXPECT_EQ(ReadBytes(dup, 128), content.substr(128, 128));
    EXPECT_EQ(Position(h), 256u);
    EXPECT_EQ(Close(h), error::kNone);
    EXPECT_EQ(ReadBytes(dup, 20000), content.substr(256, 20000));
}

// Another program's change, as a reader through the read-ahead sees it: bytes it has not read
// ahead yet are read afresh, and the end of the file is looked at again at every read.
TEST_F(DosFiles, ReadAheadSeesAnotherProgramsChangesBeyondIt) {
    const std::string content = Pattern(40000);
    Put("SCREEN.ANS", content);
    const std::uint16_t h = OpenOk("C:\\SCREEN.ANS", mode::kRead | mode::kDenyNone);
    EXPECT_EQ(ReadBytes(h, 128), content.substr(0, 128));
    {
        std::fstream other(root + "/SCREEN.ANS", std::ios::in | std::ios::out | std::ios::binary);
        other.seekp(30000);
        other << "CHANGED";
    }
    std::uint32_t pos = 0;
    ASSERT_EQ(Seek(h, 29996, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(ReadBytes(h, 11), content.substr(29996, 4) + "CHANGED");

    ASSERT_EQ(Seek(h, 39990, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(ReadBytes(h, 128), content.substr(39990));
    EXPECT_EQ(ReadBytes(h, 128), "");
    std::ofstream(root + "/SCREEN.ANS", std::ios::app | std::ios::binary) << "MORE";
    EXPECT_EQ(ReadBytes(h, 128), "MORE");
}

// A small file's read-ahead is as small as the file; what another program appends past it,
// many times its size, is read all the same.
TEST_F(DosFiles, ReadAheadOfASmallFileReadsWhatGrowsBeyondIt) {
    const std::string content = Pattern(20100);
    Put("NODE.CFG", content.substr(0, 100));
    const std::uint16_t h = OpenOk("C:\\NODE.CFG", mode::kRead | mode::kDenyNone);
    EXPECT_EQ(ReadBytes(h, 64), content.substr(0, 64));
    std::ofstream(root + "/NODE.CFG", std::ios::app | std::ios::binary) << content.substr(100);
    std::string rest;
    for (std::string block; !(block = ReadBytes(h, 128)).empty();) rest += block;
    EXPECT_EQ(rest, content.substr(64));
}

// The number of read system calls this process made so far, or -1 where the kernel does not
// count them (/proc/self/io).
long ReadCalls() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("syscr:")) return std::stol(line.substr(6));
    return -1;
}

TEST_F(DosFiles, SmallReadsShareOneHostReadForEachSixteenKiB) {
    const std::string content = Pattern(1 << 20);
    Put("BIG.ANS", content);
    const std::uint16_t h = OpenOk("C:\\BIG.ANS", mode::kRead | mode::kDenyNone);
    const long before = ReadCalls();
    if (before < 0) GTEST_SKIP() << "no /proc/self/io";
    std::array<std::uint8_t, 128> block{};
    std::uint16_t count = 0;
    std::size_t total = 0;
    do {
        ASSERT_EQ(Read(h, block, count), error::kNone);
        total += count;
    } while (count != 0);
    const long calls = ReadCalls() - before - 1;  // the last look at /proc/self/io reads too
    EXPECT_EQ(total, content.size());
    // 64 reads of 16 KiB and the one that finds the end; the looks at /proc/self/io count a few.
    EXPECT_LE(calls, 64 + 1 + 4) << "8192 would be one a block";
}

TEST_F(DosFiles, HandleTableHoldsFifteenFilesFromFive) {
    Put("H.DAT", "h");
    std::vector<std::uint16_t> handles;
    for (int i = 5; i < kMaxHandles; ++i) handles.push_back(OpenOk("C:\\H.DAT", mode::kRead));
    for (int i = 5; i < kMaxHandles; ++i) EXPECT_EQ(handles[i - 5], i);
    std::uint16_t h = 0;
    EXPECT_EQ(Open("C:\\H.DAT", mode::kRead, h), error::kTooManyOpenFiles);
    EXPECT_EQ(Create("C:\\I.DAT", 0, h), error::kTooManyOpenFiles);
    EXPECT_FALSE(fs::exists(root + "/I.DAT"));
    ASSERT_EQ(Close(7), error::kNone);
    EXPECT_EQ(OpenOk("C:\\H.DAT", mode::kRead), 7);  // the lowest free one

    ASSERT_EQ(Close(9), error::kNone);
    std::array<std::uint8_t, 1> buf{};
    std::uint16_t count = 0;
    std::uint32_t pos = 0;
    const std::uint16_t badHandles[] = {3, 4, 9, 20, 65535};
    for (std::uint16_t bad : badHandles) {
        EXPECT_EQ(Close(bad), error::kInvalidHandle) << bad;
        EXPECT_EQ(Read(bad, buf, count), error::kInvalidHandle) << bad;
        EXPECT_EQ(Write(bad, Bytes("x"), count), error::kInvalidHandle) << bad;
        EXPECT_EQ(Seek(bad, 0, SeekOrigin::kStart, pos), error::kInvalidHandle) << bad;
    }
    EXPECT_EQ(ExtendedError(), error::kInvalidHandle);
}

TEST_F(DosFiles, StandardInputIsHandleZero) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(pipeFds[0], STDIN_FILENO);
    ::write(pipeFds[1], "typed", 5);
    std::array<std::uint8_t, 16> buf{};
    std::uint16_t count = 0;
    std::uint16_t result = Read(0, buf, count);  // returns what is there, does not wait for 16
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_EQ(result, error::kNone);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + count), "typed");
}

// The DOS sharing table: the first open's mode (row) against the second open's (column).
// Y = the second open is allowed. Columns in the same order as the rows.
TEST_F(DosFiles, SharingMatrixWithinOneProcess) {
    const std::uint8_t shares[] = {mode::kCompatibility, mode::kDenyAll, mode::kDenyWrite,
                                   mode::kDenyRead, mode::kDenyNone};
    const std::uint8_t accesses[] = {mode::kRead, mode::kWrite, mode::kReadWrite};
    const char* table[15] = {
        //        C    DA   DW   DR   DN      (R W RW in each)
        /* C  R */ "YYY NNN NNN NNN NNN",
        /* C  W */ "YYY NNN NNN NNN NNN",
        /* C  RW*/ "YYY NNN NNN NNN NNN",
        /* DA R */ "NNN NNN NNN NNN NNN",
        /* DA W */ "NNN NNN NNN NNN NNN",
        /* DA RW*/ "NNN NNN NNN NNN NNN",
        /* DW R */ "NNN NNN YNN NNN YNN",
        /* DW W */ "NNN NNN NNN YNN YNN",
        /* DW RW*/ "NNN NNN NNN NNN YNN",
        /* DR R */ "NNN NNN NYN NNN NYN",
        /* DR W */ "NNN NNN NNN NYN NYN",
        /* DR RW*/ "NNN NNN NNN NNN NYN",
        /* DN R */ "NNN NNN YYY NNN YYY",
        /* DN W */ "NNN NNN NNN YYY YYY",
        /* DN RW*/ "NNN NNN NNN NNN YYY",
    };
    Put("SHARED.DAT", "s");
    for (int first = 0; first < 15; ++first) {
        std::string row;
        for (const char* p = table[first]; *p; ++p)
            if (*p != ' ') row += *p;
        ASSERT_EQ(row.size(), 15u);
        std::uint8_t firstMode = shares[first / 3] | accesses[first % 3];
        for (int second = 0; second < 15; ++second) {
            std::uint8_t secondMode = shares[second / 3] | accesses[second % 3];
            std::uint16_t a = OpenOk("C:\\SHARED.DAT", firstMode);
            std::uint16_t b = 0;
            std::uint16_t result = Open("C:\\SHARED.DAT", secondMode, b);
            std::string cell =
                "first " + std::to_string(firstMode) + " then " + std::to_string(secondMode);
            if (row[second] == 'Y') {
                EXPECT_EQ(result, error::kNone) << cell;
                if (result == error::kNone) Close(b);
            } else {
                EXPECT_EQ(result, error::kAccessDenied) << cell;
                EXPECT_EQ(ExtendedError(), error::kSharingViolation) << cell;
            }
            Close(a);
        }
    }
}

TEST_F(DosFiles, EveryHolderOfADenyKeepsIt) {
    Put("HELD.DAT", "h");
    std::uint16_t a = OpenOk("C:\\HELD.DAT", mode::kRead | mode::kDenyWrite);
    std::uint16_t b = OpenOk("C:\\HELD.DAT", mode::kRead | mode::kDenyWrite);
    std::uint16_t h = 0;
    ASSERT_EQ(Close(a), error::kNone);
    EXPECT_EQ(Open("C:\\HELD.DAT", mode::kReadWrite | mode::kDenyNone, h), error::kAccessDenied);
    ASSERT_EQ(Close(b), error::kNone);
    EXPECT_EQ(Open("C:\\HELD.DAT", mode::kReadWrite | mode::kDenyNone, h), error::kNone);
}

TEST_F(DosFiles, CreateLeavesAFileHeldDenyWriteAlone) {
    Put("KEEP.DAT", "keep");
    std::uint16_t a = OpenOk("C:\\KEEP.DAT", mode::kRead | mode::kDenyWrite);
    std::uint16_t h = 0;
    EXPECT_EQ(Create("C:\\KEEP.DAT", 0, h), error::kAccessDenied);
    EXPECT_EQ(ExtendedError(), error::kSharingViolation);
    EXPECT_EQ(Get("KEEP.DAT"), "keep");
    ASSERT_EQ(Close(a), error::kNone);
    EXPECT_EQ(Create("C:\\KEEP.DAT", 0, h), error::kNone);
    EXPECT_EQ(Get("KEEP.DAT"), "");
}

// Another process that opens a file and holds it until told to close it.
struct Holder {
    pid_t pid = -1;
    int held = -1;     // the child says 'o' once it holds the file, 'x' if the open failed
    int release = -1;  // one byte here makes it close the file and answer on `held`

    // `asNobody` runs the child without the superuser's rights, so that a read-only file
    // is one it cannot write.
    bool Start(const char* name, std::uint8_t openMode, bool asNobody = false) {
        int heldPipe[2], releasePipe[2];
        if (::pipe2(heldPipe, O_CLOEXEC) != 0 || ::pipe2(releasePipe, O_CLOEXEC) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(1);
            std::uint16_t h = 0;
            char c = Open(name, openMode, h) == error::kNone ? 'o' : 'x';
            (void)!::write(heldPipe[1], &c, 1);
            (void)!::read(releasePipe[0], &c, 1);
            Close(h);
            (void)!::write(heldPipe[1], &c, 1);
            ::_exit(0);
        }
        ::close(heldPipe[1]);
        ::close(releasePipe[0]);
        held = heldPipe[0];
        release = releasePipe[1];
        char c = 0;
        return pid > 0 && ::read(held, &c, 1) == 1 && c == 'o';
    }
    bool CloseFile() {
        char c = 'r';
        return ::write(release, &c, 1) == 1 && ::read(held, &c, 1) == 1;
    }
    void Kill() { ::kill(pid, SIGKILL); }
    ~Holder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(held);
        ::close(release);
    }
};

// The other process lets go by closing the file or by dying.
class DosSharingBetweenProcesses : public DosFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(DosSharingBetweenProcesses, ConflictLastsWhileTheOtherHoldsTheFile) {
    const bool childDies = GetParam();
    Put("NODE.DAT", "n");
    Holder other;
    ASSERT_TRUE(other.Start("C:\\NODE.DAT", mode::kRead | mode::kDenyWrite));
    std::uint16_t h = 0;
    EXPECT_EQ(Open("C:\\NODE.DAT", mode::kReadWrite | mode::kDenyNone, h), error::kAccessDenied);
    EXPECT_EQ(ExtendedError(), error::kSharingViolation);
    // Reading beside a deny-write holder is fine.
    EXPECT_EQ(Open("C:\\NODE.DAT", mode::kRead | mode::kDenyNone, h), error::kNone);
    Close(h);
    if (childDies) {
        other.Kill();
        ::waitpid(other.pid, nullptr, 0);
        other.pid = -1;
    } else {
        ASSERT_TRUE(other.CloseFile());  // closed, and still running
    }
    EXPECT_EQ(Open("C:\\NODE.DAT", mode::kReadWrite | mode::kDenyNone, h), error::kNone);
}

INSTANTIATE_TEST_SUITE_P(LetsGo, DosSharingBetweenProcesses, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ByDying" : "ByClosing"; });

// A process that may not write the file holds its locks on a read-only descriptor.
TEST_F(DosFiles, SharingHoldsOnFilesTheHolderCannotWrite) {
    Put("SCREEN.ANS", "a", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    Holder other;
    ASSERT_TRUE(other.Start("C:\\SCREEN.ANS", mode::kRead | mode::kDenyRead, true));
    std::uint16_t h = 0;
    EXPECT_EQ(Open("C:\\SCREEN.ANS", mode::kRead | mode::kDenyNone, h), error::kAccessDenied);
    EXPECT_EQ(ExtendedError(), error::kSharingViolation);
    ASSERT_TRUE(other.CloseFile());
    EXPECT_EQ(Open("C:\\SCREEN.ANS", mode::kRead | mode::kDenyNone, h), error::kNone);
}

// What a DOS call gave in another process: its result and the extended error after it.
struct ChildResult {
    std::uint16_t result = 0;
    std::uint16_t extended = 0;
};

// Runs `call` in a child process, which sees the locks of this one as another program's.
// Nothing when the call has not returned within 10 s: it waits for something.
std::optional<ChildResult> InChild(const std::function<std::uint16_t()>& call) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ChildResult r;
        r.result = call();
        r.extended = ExtendedError();
        (void)!::write(answer[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(answer[1]);
    std::optional<ChildResult> got;
    pollfd p{answer[0], POLLIN, 0};
    ChildResult r;
    if (pid > 0 && ::poll(&p, 1, 10000) == 1 && ::read(answer[0], &r, sizeof r) == sizeof r)
        got = r;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(answer[0]);
    return got;
}

std::optional<ChildResult> OpenInChild(const std::string& name, std::uint8_t openMode) {
    return InChild([&] {
        std::uint16_t h = 0;
        return Open(name, openMode, h);
    });
}

// A disk that fills up during a write (here the host's file size limit, which the kernel
// enforces as it does a full disk) stores what fitted and gives a short count.
TEST_F(DosFiles, FullDiskGivesAShortCount) {
    const auto got = InChild([] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::uint16_t{0xFFFF};
        std::uint16_t h = 0;
        std::uint16_t count = 0xFFFF;
        if (Create("C:\\FULL.DAT", 0, h) != error::kNone) return std::uint16_t{0xFFFE};
        if (Write(h, Bytes("lost!!"), count) != error::kNone) return std::uint16_t{0xFFFD};
        return count;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, 4) << "the bytes that fitted";
    EXPECT_EQ(Get("FULL.DAT"), "lost");
}

// Another program's lock over the whole file, of each family Linux has, against the opens
// the kit makes: reading a host file, writing it back, reading a node's or a screen file.
// A lock of the fcntl family (process locks, lockf, OFD locks) covers the sharing markers
// and refuses every open; of the BSD family only an exclusive lock does. None is waited for.
TEST_F(DosFiles, ForeignWholeFileLocksRefuseOpensAtOnce) {
    auto fcntlLock = [](int command, short type) {
        return [command, type](int fd) {
            struct flock l {};
            l.l_type = type;
            l.l_whence = SEEK_SET;
            return ::fcntl(fd, command, &l) == 0;  // l_start 0, l_len 0: the whole file
        };
    };
    const struct {
        const char* kind;
        std::function<bool(int)> take;
        bool refuses;
    } locks[] = {
        {"fcntl write lock", fcntlLock(F_SETLK, F_WRLCK), true},
        {"fcntl read lock", fcntlLock(F_SETLK, F_RDLCK), true},
        {"lockf", [](int fd) { return ::lockf(fd, F_TLOCK, 0) == 0; }, true},
        {"OFD write lock", fcntlLock(F_OFD_SETLK, F_WRLCK), true},
        {"OFD read lock", fcntlLock(F_OFD_SETLK, F_RDLCK), true},
        {"exclusive flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, true},
        {"shared flock", [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }, false},
    };
    const std::uint8_t modes[] = {mode::kReadWrite | mode::kDenyWrite,
                                  mode::kReadWrite | mode::kDenyAll, mode::kRead | mode::kDenyNone,
                                  mode::kReadWrite | mode::kCompatibility};
    Put("PCEDOOR.DA0", "drop");
    for (const auto& lock : locks) {
        const int fd = ::open((root + "/PCEDOOR.DA0").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(lock.take(fd)) << lock.kind;
        for (std::uint8_t m : modes) {
            const auto got = OpenInChild("C:\\PCEDOOR.DA0", m);
            ASSERT_TRUE(got) << lock.kind << ", mode " << int(m) << ": the open waits";
            if (lock.refuses) {
                EXPECT_EQ(got->result, error::kAccessDenied) << lock.kind << ", mode " << int(m);
                EXPECT_EQ(got->extended, error::kSharingViolation) << lock.kind;
            } else {
                EXPECT_EQ(got->result, error::kNone) << lock.kind << ", mode " << int(m);
            }
        }
        ::close(fd);  // lets go of every kind
        const auto after = OpenInChild("C:\\PCEDOOR.DA0", mode::kReadWrite | mode::kDenyAll);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->result, error::kNone) << "after the " << lock.kind;
    }
}

// Two nodes opening one file at the same moment pass each other's gate: an open that meets
// another in the middle of its sharing check waits those few calls out instead of taking it
// for a conflict.
TEST_F(DosFiles, RacingOpensThatShareAreNeverRefused) {
    Put("NODE.CFG", "n");
    auto openMany = [] {
        for (int i = 0; i < 3000; ++i) {
            std::uint16_t h = 0;
            if (std::uint16_t err = Open("C:\\NODE.CFG", mode::kReadWrite | mode::kDenyNone, h))
                return err;
            Close(h);
        }
        return error::kNone;
    };
    const pid_t other = ::fork();
    if (other == 0) ::_exit(openMany() == error::kNone ? 0 : 1);
    const auto here = InChild(openMany);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->result, error::kNone);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A FIFO, a device or a socket where a file is expected is not a DOS file: it is not there,
// and looking at it waits for nothing (opening a FIFO for reading would wait for a writer).
TEST_F(DosFiles, OnlyRegularFilesAndDirectoriesAreThere) {
    ASSERT_EQ(::mkfifo((root + "/PIPE.ANS").c_str(), 0666), 0);
    fs::create_symlink("/dev/null", root + "/NULL.DAT");
    for (const char* name : {"C:\\PIPE.ANS", "C:\\pipe.ans", "C:\\NULL.DAT", "/dev/zero"}) {
        const std::uint8_t modes[] = {mode::kRead | mode::kDenyNone, mode::kWrite | mode::kDenyNone,
                                      mode::kReadWrite | mode::kDenyWrite};
        for (std::uint8_t m : modes) {
            const auto got = OpenInChild(name, m);
            ASSERT_TRUE(got) << name << " mode " << int(m) << ": the open waits";
            EXPECT_EQ(got->result, error::kFileNotFound) << name << " mode " << int(m);
        }
        std::uint16_t attributes = 0;
        EXPECT_EQ(GetAttributes(name, attributes), error::kFileNotFound) << name;
    }
}

std::vector<Fault> Faults(std::string_view setting) {
    std::vector<Fault> faults;
    std::string problem;
    EXPECT_TRUE(ParseFaults(setting, faults, problem)) << setting << ": " << problem;
    return faults;
}

// One operation on a file, with the open it needs first; the result and the extended error.
std::pair<std::uint16_t, std::uint16_t> Exercise(FileOp op, const char* name) {
    std::uint16_t h = 0;
    std::uint16_t result = error::kNone;
    if (op == FileOp::kCreate) {
        result = Create(name, 0, h);
    } else if (op == FileOp::kDelete) {
        result = Delete(name);
    } else {
        result = Open(name, mode::kReadWrite | mode::kDenyNone, h);
    }
    if (result == error::kNone) {
        std::array<std::uint8_t, 1> buf{};
        std::uint16_t count = 0;
        std::uint32_t pos = 0;
        if (op == FileOp::kRead) result = Read(h, buf, count);
        if (op == FileOp::kWrite) result = Write(h, Bytes("w"), count);
        if (op == FileOp::kSeek) result = Seek(h, 1, SeekOrigin::kStart, pos);
        const std::uint16_t extended = ExtendedError();
        if (op != FileOp::kDelete) {
            const std::uint16_t closed = Close(h);
            if (op == FileOp::kClose) return {closed, ExtendedError()};
        }
        return {result, extended};
    }
    return {result, ExtendedError()};
}

// A fault set up for a test fails its operation on its file, every time, and nothing else; a
// sharing or lock violation comes as DOS gives its own, access denied with the violation as
// the extended error.
TEST_F(DosFiles, InjectedFaultFailsItsOperationOnItsFileOnly) {
    const struct {
        const char* setting;
        FileOp op;
        std::uint16_t result, extended;
        bool anyFile;
    } cases[] = {
        {"open:drop.dat:5", FileOp::kOpen, 5, 5, false},
        {"open:DROP.DAT:32", FileOp::kOpen, 5, 32, false},
        {"create:Drop.Dat:3", FileOp::kCreate, 3, 3, false},
        {"read:drop.dat:30", FileOp::kRead, 30, 30, false},
        {"write:drop.dat:29", FileOp::kWrite, 29, 29, false},
        {"seek:drop.dat:25", FileOp::kSeek, 25, 25, false},
        {"close:drop.dat:6", FileOp::kClose, 6, 6, false},
        {"delete:*:5", FileOp::kDelete, 5, 5, true},
        {"read:other.dat:30,write:*:33", FileOp::kWrite, 5, 33, true},
    };
    const FileOp ops[] = {FileOp::kOpen, FileOp::kCreate, FileOp::kRead,  FileOp::kWrite,
                          FileOp::kSeek, FileOp::kClose,  FileOp::kDelete};
    for (const auto& c : cases) {
        SetFaults(Faults(c.setting));
        for (FileOp op : ops) {
            const bool needsOpen = op != FileOp::kCreate && op != FileOp::kDelete;
            const bool fails = op == c.op || (c.op == FileOp::kOpen && needsOpen);
            for (int time = 0; time < 2; ++time) {
                Put("DROP.DAT", "abc");
                const auto [result, extended] = Exercise(op, "C:\\DROP.DAT");
                const std::string cell = std::string(c.setting) + ", operation " +
                                         std::to_string(int(op)) + ", time " +
                                         std::to_string(time + 1);
                if (!fails) {
                    EXPECT_EQ(result, error::kNone) << cell;
                    continue;
                }
                EXPECT_EQ(result, c.result) << cell;
                EXPECT_EQ(extended, c.extended) << cell;
                EXPECT_EQ(Get("DROP.DAT"), "abc") << cell << ": the file as it was";
            }
        }
        Put("OTHER.DAT", "abc");
        EXPECT_EQ(Exercise(c.op, "C:\\OTHER.DAT").first, c.anyFile ? c.result : error::kNone)
            << c.setting << " on another file";
    }
    SetFaults({});
    Put("DROP.DAT", "abc");
    EXPECT_EQ(Exercise(FileOp::kWrite, "C:\\DROP.DAT").first, error::kNone) << "no faults";
}

// A failed close frees its handle all the same: the file's sharing does not outlive it.
TEST_F(DosFiles, InjectedCloseFaultFreesTheHandle) {
    Put("DROP.DAT", "abc");
    SetFaults(Faults("close:DROP.DAT:6"));
    std::uint16_t h = OpenOk("C:\\DROP.DAT", mode::kReadWrite | mode::kDenyAll);
    EXPECT_EQ(Close(h), 6);
    std::array<std::uint8_t, 1> buf{};
    std::uint16_t count = 0;
    EXPECT_EQ(Read(h, buf, count), error::kInvalidHandle);
    EXPECT_EQ(OpenOk("C:\\DROP.DAT", mode::kReadWrite | mode::kDenyAll), h);
}

// A full disk stores nothing and reports no bytes written, without an error, as DOS does;
// not even a write of no bytes changes the file.
TEST_F(DosFiles, InjectedFullDiskStoresNothing) {
    Put("DROP.DAT", "abc");
    SetFaults(Faults("write:drop.dat:full"));
    std::uint16_t h = OpenOk("C:\\DROP.DAT", mode::kReadWrite);
    std::uint16_t count = 9;
    EXPECT_EQ(Write(h, Bytes("xyz"), count), error::kNone);
    EXPECT_EQ(count, 0);
    std::uint32_t pos = 0;
    ASSERT_EQ(Seek(h, 1, SeekOrigin::kStart, pos), error::kNone);
    EXPECT_EQ(Write(h, {}, count), error::kNone);
    EXPECT_EQ(Close(h), error::kNone);
    EXPECT_EQ(Get("DROP.DAT"), "abc");
}

TEST_F(DosFiles, FaultSettingsAreReadStrictly) {
    std::vector<Fault> faults;
    std::string problem;
    ASSERT_TRUE(ParseFaults("open:NODE.CFG:5,write:*:full,delete:x:255", faults, problem))
        << problem;
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].op, FileOp::kOpen);
    EXPECT_EQ(faults[0].name, "NODE.CFG");
    EXPECT_EQ(faults[0].error, 5);
    EXPECT_EQ(faults[1].op, FileOp::kWrite);
    EXPECT_TRUE(faults[1].diskFull);
    EXPECT_EQ(faults[2].op, FileOp::kDelete);
    EXPECT_EQ(faults[2].error, 255);
    for (const char* bad :
         {"", "open", "open:X", "open:X:", "open:X:0", "open:X:256", "open:X:5x", "open:X:-5",
          "open:X: 5", "opne:X:5", "OPEN:X:5", "read:X:full", "open::5", "open:C:\\X:5",
          "open:DIR\\X:5", "open:X:5,", ",open:X:5", "open:X:5;read:X:5"}) {
        problem.clear();
        EXPECT_FALSE(ParseFaults(bad, faults, problem)) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
        EXPECT_TRUE(faults.empty()) << bad;
    }
}

TEST_F(DosFiles, ProgramsStartedLaterInheritNoFile) {
    Put("SECRET.DAT", "s");
    OpenOk("C:\\SECRET.DAT", mode::kRead | mode::kDenyNone);  // also opens a lock descriptor
    OpenOk("C:\\SECRET.DAT", mode::kReadWrite | mode::kDenyNone | mode::kNoInherit);
    std::uint16_t h = 0;
    ASSERT_EQ(Create("C:\\OTHER.DAT", 0, h), error::kNone);
    FILE* shell = ::popen("exec ls -l /proc/self/fd", "r");
    ASSERT_NE(shell, nullptr);
    std::string seen;
    char line[512];
    while (std::fgets(line, sizeof line, shell)) seen += line;
    ASSERT_EQ(::pclose(shell), 0);
    EXPECT_EQ(seen.find(root), std::string::npos) << seen;
    EXPECT_NE(seen.find("/proc/"), std::string::npos) << seen;  // ls's own directory
}

TEST_F(DosFiles, AttributesAndDelete) {
    Put("PLAIN.DAT", "p");
    Put("RO.DAT", "r", fs::perms::owner_read);
    fs::create_directory(root + "/Dir");
    struct Case {
        const char* name;
        std::uint16_t error;
        std::uint16_t attributes;
    } cases[] = {
        {"C:\\plain.dat", error::kNone, attr::kArchive},
        {"C:\\ro.dat", error::kNone, attr::kArchive | attr::kReadOnly},
        {"C:\\DIR", error::kNone, attr::kDirectory},
        {"C:\\GONE.DAT", error::kFileNotFound, 0},
        {"C:\\GONE\\PLAIN.DAT", error::kPathNotFound, 0},
    };
    for (const Case& c : cases) {
        std::uint16_t attributes = 0xFFFF;
        EXPECT_EQ(GetAttributes(c.name, attributes), c.error) << c.name;
        if (c.error == error::kNone) {
            EXPECT_EQ(attributes, c.attributes) << c.name;
        }
    }

    EXPECT_EQ(Delete("C:\\RO.DAT"), error::kAccessDenied);  // DOS keeps read-only files
    EXPECT_EQ(Delete("C:\\DIR"), error::kAccessDenied);
    EXPECT_EQ(Delete("C:\\GONE.DAT"), error::kFileNotFound);
    EXPECT_EQ(Delete("C:\\GONE\\PLAIN.DAT"), error::kPathNotFound);
    EXPECT_TRUE(fs::exists(root + "/RO.DAT"));
    EXPECT_EQ(Delete("C:\\Plain.DAT"), error::kNone);
    EXPECT_FALSE(fs::exists(root + "/PLAIN.DAT"));
}

}  // namespace
}  // namespace pc::dos

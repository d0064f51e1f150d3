/*
 * Checks how the kit reads the host's drop file, configuration and conference file, and how it
 * writes the first two back. The layout tests fill records byte by byte and read them through the
 * kit's fields. The write-back tests put files in a directory, run a whole door through Run and
 * compare the bytes left on disk; the cases range from a plain call to short, locked, unwritable
 * and FIFO files. The global Door carries what KitStartup has read to the checks inside the run
 * and to the exit chain that writes it back.
 */
#include "kit/lifecycle/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/input/keys.h"
#include "kit/lifecycle/exit_handler.h"
#include "kit/lifecycle/startup.h"
#include "pc/dos/dos.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

using kittest::HostTest;
namespace clk = pc::clock;

// Where the host's files keep the fields, as the host documents them, against what the kit
// reads: each number is written at its documented offset and must come back through the
// kit's field.
TEST_F(HostTest, DropFileFieldsAtTheHostsOffsets) {
    DropFileRecord d;
    auto put16 = [&](std::size_t at, std::uint16_t v) { pc::StoreU16(d.bytes, at, v); };
    auto put32 = [&](std::size_t at, std::uint32_t v) { pc::StoreU32(d.bytes, at, v); };
    // A text field is a length byte followed by its characters, hence the + 1. Nothing here checks
    // the field's size, so a longer text would run into the next field.
    auto putStr = [&](std::size_t at, std::string_view s) {
        d.bytes[at] = static_cast<std::uint8_t>(s.size());
        std::copy(s.begin(), s.end(), d.bytes.begin() + static_cast<long>(at) + 1);
    };
    putStr(0, "Name");
    putStr(31, "Place");
    putStr(78, "555-0100");
    putStr(94, "21:14:07");
    putStr(103, "12-20-26");
    putStr(112, "01-02-93");
    putStr(121, "07-04-70");
    putStr(1205, "a comment");
    // The numbers differ from one another, so a field that reads a neighbour's offset gives the
    // wrong value. The two near 0xFFFF belong to signed fields and must come back as -2 and -5.
    const std::pair<std::size_t, std::uint16_t> u16[] = {
        {1139, 11}, {1141, 12}, {1143, 13},     {1145, 14},    {1147, 15}, {1149, 16},
        {1151, 17}, {1153, 18}, {1155, 2},      {1157, 24},    {1159, 3},  {1161, 20},
        {1260, 21}, {1262, 22}, {1268, 0xFFFE}, {1317, 0xFFFB}};
    for (auto [at, v] : u16) put16(at, v);
    // Values such as 100001 do not fit in 16 bits, so a field read at half its width is noticed.
    // 0xFFFFFFFF must come back as -1.
    const std::pair<std::size_t, std::uint32_t> u32[] = {
        {1165, 100001},     {1173, 100002}, {1177, 100003}, {1251, 100004}, {1255, 100005},
        {1264, 0xFFFFFFFF}, {1272, 100007}, {1276, 100008}, {1307, 28800},  {1311, 57600}};
    for (auto [at, v] : u32) put32(at, v);
    // These fields take one byte each; a 1 here is a flag that is set, the larger values are small
    // numbers.
    d.bytes[1184] = 1;
    d.bytes[1193] = 1;
    d.bytes[1285] = 1;
    d.bytes[1306] = 2;
    d.bytes[1315] = 4;
    d.bytes[1316] = 7;
    d.bytes[1319] = 1;
    d.bytes[1383] = 1;
    d.bytes[1384] = 3;

    using pc::Get;
    EXPECT_EQ(Get(d, drop::UserName), "Name");
    EXPECT_EQ(Get(d, drop::Location), "Place");
    EXPECT_EQ(Get(d, drop::PhoneNumber), "555-0100");
    EXPECT_EQ(Get(d, drop::LastCallTime), "21:14:07");
    EXPECT_EQ(Get(d, drop::LastCallDate), "12-20-26");
    EXPECT_EQ(Get(d, drop::FirstCallDate), "01-02-93");
    EXPECT_EQ(Get(d, drop::BirthDate), "07-04-70");
    EXPECT_EQ(Get(d, drop::Comment), "a comment");
    const std::pair<U16Field, std::uint16_t> fields16[] = {
        {drop::MessagesPosted, 11}, {drop::MessagesReceived, 12},
        {drop::SecurityLevel, 13},  {drop::LastConference, 14},
        {drop::TotalCalls, 15},     {drop::Uploads, 16},
        {drop::Downloads, 17},      {drop::Ratio, 18},
        {drop::RatioType, 2},       {drop::ScreenLines, 24},
        {drop::ComputerType, 3},    {drop::TimeToday, 20},
        {drop::TopUploadCps, 21},   {drop::TopDownloadCps, 22}};
    for (auto [f, v] : fields16) EXPECT_EQ(Get(d, f), v) << "offset " << f.offset;
    // The signed 16-bit fields have another type than U16Field and cannot go in the table above.
    EXPECT_EQ(Get(d, drop::FileCredit), -2);
    EXPECT_EQ(Get(d, drop::TimeLeft), -5);
    const std::pair<I32Field, std::int32_t> fields32[] = {{drop::DownloadBytesToday, 100001},
                                                          {drop::UploadBytes, 100002},
                                                          {drop::DownloadBytes, 100003},
                                                          {drop::UploadBytesWeek, 100004},
                                                          {drop::DownloadBytesWeek, 100005},
                                                          {drop::ByteCredit, -1},
                                                          {drop::UploadBytesMonth, 100007},
                                                          {drop::DownloadBytesMonth, 100008},
                                                          {drop::BaudRate, 28800},
                                                          {drop::LockRate, 57600}};
    for (auto [f, v] : fields32) EXPECT_EQ(Get(d, f), v) << "offset " << f.offset;
    for (FlagField f :
         {drop::KillUser, drop::VipUser, drop::ChatWanted, drop::AnsiGraphics, drop::LocalLogon})
        EXPECT_TRUE(Get(d, f)) << "offset " << f.offset;
    EXPECT_EQ(Get(d, drop::ComPort), 2);
    EXPECT_EQ(Get(d, drop::CurrentConference), 4);
    EXPECT_EQ(Get(d, drop::NodeNumber), 7);
    EXPECT_EQ(Get(d, drop::CommType), 3);
}

TEST_F(HostTest, ConfigFieldsAtTheHostsOffsets) {
    HostConfigRecord c;
    auto putStr = [&](std::size_t at, std::string_view s) {
        c.bytes[at] = static_cast<std::uint8_t>(s.size());
        std::copy(s.begin(), s.end(), c.bytes.begin() + static_cast<long>(at) + 1);
    };
    putStr(501, "The Board");
    putStr(532, "Sysop");
    // The names lie 16 bytes apart and are counted from 0, so number 2 starts at 1232 + 32 = 1264.
    putStr(1232 + 16 * 2, "Amiga");
    putStr(1798, "C:\\PCX\\SCREENS\\");
    // The palette is in two blocks: four entries from 1920 and two from 3662, 11 bytes apart
    // within each block. The index of ColourPalette runs across both.
    const std::size_t palette[] = {1920, 1931, 1942, 1953, 3662, 3673};
    for (int i = 0; i < 6; ++i) putStr(palette[i], "p" + std::to_string(i + 1));
    c.bytes[5053] = 5;
    pc::StoreU16(c.bytes, 5054, 0x2E8);
    putStr(5271, "Harbour Town");

    using pc::Get;
    EXPECT_EQ(Get(c, config::BoardName), "The Board");
    EXPECT_EQ(Get(c, config::SysopName), "Sysop");
    EXPECT_EQ(Get(c, config::ComputerTypeName(2)), "Amiga");
    EXPECT_EQ(Get(c, config::ScreenFilesDir), "C:\\PCX\\SCREENS\\");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Get(c, config::ColourPalette[i]), "p" + std::to_string(i + 1));
    EXPECT_EQ(Get(c, config::PortIrq), 5);
    EXPECT_EQ(Get(c, config::PortBase), 0x2E8);
    EXPECT_EQ(Get(c, config::BbsLocation), "Harbour Town");
}

// A damaged length byte must not make Get read past the field, and a text that is too long must
// not make Set write past it.
TEST_F(HostTest, LengthByteLargerThanItsFieldIsClamped) {
    DropFileRecord d = kittest::Patterned<DropFileRecord::kSize>(1);
    d.bytes[0] = 200;  // UserName holds at most 30
    EXPECT_EQ(pc::Get(d, drop::UserName).size(), 30u);
    // The field covers bytes 0 to 30, its length byte and 30 characters. Byte 31 is the length
    // byte of Location, so a single character too many would show there.
    pc::Set(d, drop::UserName, std::string(40, 'x'));
    EXPECT_EQ(d.bytes[0], 30);
    // Building the same pattern again gives the byte as it was before Set.
    EXPECT_EQ(d.bytes[31], kittest::Patterned<DropFileRecord::kSize>(1).bytes[31])
        << "the next field is untouched";
}

class WriteBack : public HostTest {
  protected:
    // Plays one whole call. The write-back is not called here: it happens when the body has
    // returned and the program's exit chain runs, so callers check the files only after this
    // returns.
    int RunDoor(const std::vector<std::string>& args, clk::Micros duration) {
        return Run(args, [duration] {
            InitialiseUnits();
            KitStartup();
            clk::Advance(duration);
        });
    }
};

// Everything the kit does not change goes back exactly as read; only the minutes left move.
TEST_F(WriteBack, ByteExactExceptTheMinutesLeft) {
    const DropFileRecord drop = kittest::SampleDrop();
    // A patterned record, unlike one full of zeros, shows bytes that were cleared or moved on the
    // way.
    const auto config = kittest::Patterned<HostConfigRecord::kSize>(9);
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", config);
    // Extra records after the first stay as they were.
    auto bytes = Bytes("EXPRESS.CF0");
    // Five bytes do not make a record, so this also shows that the file is neither cut to one
    // record nor filled up to two.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    testsupport::WriteBytes(dir / "EXPRESS.CF0", bytes);

    EXPECT_EQ(RunDoor({}, 10 * 60 * clk::kSecond), 0);

    DropFileRecord expected = drop;
    // The sample starts with 30 minutes and the call takes 10 of them.
    pc::Set(expected, drop::TimeLeft, std::int16_t{20});
    EXPECT_EQ(Bytes("PCEDOOR.DA0"),
              std::vector<unsigned char>(expected.bytes.begin(), expected.bytes.end()));
    EXPECT_EQ(Bytes("EXPRESS.CF0"), bytes);
    EXPECT_EQ(pc::runtime::Program().fileMode, 2) << "compatibility mode for what follows";
}

TEST_F(WriteBack, TimeLimitOverrideKeepsTheMinutesLeft) {
    const DropFileRecord drop = kittest::SampleDrop();
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", HostConfigRecord{});
    // The same ten minutes pass as in the test before, but with -T the drop file keeps its 30.
    RunDoor({"-T"}, 10 * 60 * clk::kSecond);
    EXPECT_EQ(Bytes("PCEDOOR.DA0"),
              std::vector<unsigned char>(drop.bytes.begin(), drop.bytes.end()));
}

// A host file shorter than its record is taken as missing: it is not read, not written back
// (it keeps its bytes and its size), and the door runs locally although the drop file says
// the call is remote. A file longer than its record is read and written back as usual.
TEST_F(WriteBack, ShortHostFilesAreTakenAsMissing) {
    DropFileRecord drop = kittest::SampleDrop();
    // The drop file describes a remote call on port 1, so local mode can only come from the file
    // that counts as missing.
    pc::Set(drop, drop::LocalLogon, false);
    pc::Set(drop, drop::ComPort, std::uint8_t{1});
    const auto config = kittest::Patterned<HostConfigRecord::kSize>(9);
    // For both files: empty, cut off somewhere in the middle, and a single byte short of the
    // record.
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"PCEDOOR.DA0", 0}, {"PCEDOOR.DA0", 100},  {"PCEDOOR.DA0", DropFileRecord::kSize - 1},
        {"EXPRESS.CF0", 0}, {"EXPRESS.CF0", 1000}, {"EXPRESS.CF0", HostConfigRecord::kSize - 1},
    };
    for (const auto& c : cases) {
        // Both files are written anew in each turn, so just the one named by the case is short.
        Put("PCEDOOR.DA0", drop);
        Put("EXPRESS.CF0", config);
        std::vector<unsigned char> shortFile = Bytes(c.name);
        shortFile.resize(c.size);
        testsupport::WriteBytes(dir / c.name, shortFile);
        const bool dropIsShort = std::string_view(c.name) == "PCEDOOR.DA0";
        // Door is global; without this the flags and the record of the previous turn could satisfy
        // the checks.
        Door = DoorState{};
        const int code = Run({}, [&] {
            InitialiseUnits();
            KitStartup();
            // The two files are judged separately: the complete one is still read. Yet one missing
            // file is enough for local mode, even when it is the configuration and the drop file
            // was read.
            EXPECT_EQ(Door.DropFileRead, !dropIsShort) << c.name << " of " << c.size;
            EXPECT_EQ(Door.HostConfigRead, dropIsShort) << c.name << " of " << c.size;
            EXPECT_TRUE(Door.LocalMode) << c.name << " of " << c.size;
            if (dropIsShort) {
                EXPECT_EQ(pc::Get(Door.Drop, drop::UserName), "") << "the record stays zero";
            }
        });
        EXPECT_EQ(code, 0) << c.name << " of " << c.size;
        EXPECT_EQ(Bytes(c.name).size(), c.size) << c.name << " of " << c.size << " written back";
        EXPECT_TRUE(Bytes(c.name) == shortFile) << c.name << " of " << c.size << " changed";
    }
}

// Another program's lock on a host file, held from the start or taken while the door runs,
// is met by 21 refused attempts at once: the file is not read at the start, or not written
// back at the end.
TEST_F(WriteBack, LockedHostFilesAreLeftAlone) {
    const DropFileRecord drop = kittest::SampleDrop();
    const auto config = kittest::Patterned<HostConfigRecord::kSize>(9);
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", config);
    // The lock belongs to the open file description, so it also stands against other opens in this
    // same process; an ordinary fcntl lock would not. It lasts until the descriptor is closed,
    // which is left to the caller.
    auto lockWholeFile = [&](const char* name) {
        const int fd = open((dir / name).c_str(), O_RDWR | O_CLOEXEC);
        // The zeroed start and length, with SEEK_SET, cover the file from its first byte to its
        // end, however long it grows. The pid must be 0 for this kind of lock.
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0) << name;
        return fd;
    };
    const int configLock = lockWholeFile("EXPRESS.CF0");
    int dropLock = -1;
    kittest::FailIfStuck guard;
    const int code = Run({}, [&] {
        InitialiseUnits();
        KitStartup();
        EXPECT_TRUE(Door.DropFileRead);
        EXPECT_FALSE(Door.HostConfigRead) << "locked from the start";
        // Taken after KitStartup has read the file, so here only the write-back meets the lock,
        // while the configuration is refused at the start already.
        dropLock = lockWholeFile("PCEDOOR.DA0");
        clk::Advance(10 * 60 * clk::kSecond);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Bytes("PCEDOOR.DA0"),
              std::vector<unsigned char>(drop.bytes.begin(), drop.bytes.end()))
        << "TimeLeft 30 kept: the write-back was skipped";
    close(dropLock);
    close(configLock);
}

// The host takes the drop file back (deny write) while the door runs: the 21 attempts of the
// write-back fail and the file keeps the host's bytes.
TEST_F(WriteBack, SkippedWhileAnotherProcessHoldsTheFile) {
    const DropFileRecord drop = kittest::SampleDrop();
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", HostConfigRecord{});
    // Two pipes keep the processes in step: the child reports that it has the file open, then
    // holds it until the parent sends a byte.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    int code = Run({}, [&] {
        InitialiseUnits();
        KitStartup();
        ASSERT_TRUE(Door.DropFileRead);
        pid_t child = fork();
        if (child == 0) {
            std::uint16_t handle = 0;
            // The child reads and denies others writing. Its answer is 'y' only if that open
            // succeeded; otherwise the test would prove nothing about the write-back.
            std::uint16_t err = pc::dos::Open(
                "PCEDOOR.DA0", pc::dos::mode::kRead | pc::dos::mode::kDenyWrite, handle);
            char b = err == 0 ? 'y' : 'n';
            (void)!write(fromChild[1], &b, 1);
            (void)!read(toChild[0], &b, 1);
            // Leaves without the exit handlers and test code inherited from the parent, which must
            // run in the parent alone.
            _exit(0);
        }
        char b = 0;
        // Waits for the child's answer, so that the file is surely held before the clock moves on.
        ASSERT_EQ(read(fromChild[0], &b, 1), 1);
        ASSERT_EQ(b, 'y');
        clk::Advance(10 * 60 * clk::kSecond);
        // Run here, not left to the end of the body, because the write-back has to be tried while
        // the child still has the file open.
        pc::runtime::RunExitChain();
        (void)!write(toChild[1], &b, 1);
        // The byte just sent lets the child end, and waiting for it releases its hold on the file
        // before the run is over.
        int status = 0;
        waitpid(child, &status, 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Bytes("PCEDOOR.DA0"),
              std::vector<unsigned char>(drop.bytes.begin(), drop.bytes.end()))
        << "TimeLeft 30 kept: the write-back was skipped";
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST_F(HostTest, ConferenceLookup) {
    std::vector<unsigned char> file;
    // Appends one record of fixed size. The position in the file is the conference's number, so
    // the order of the calls below matters: "Main" is 1, "Games" 2 and "Files" 3.
    auto add = [&](std::string_view name, std::string_view dirName, bool messageBase) {
        ConferenceRecord r;
        pc::Set(r, conference::ConferenceName, name);
        pc::Set(r, conference::ConferenceDir, dirName);
        pc::Set(r, conference::MessageBaseOn, messageBase);
        file.insert(file.end(), r.bytes.begin(), r.bytes.end());
    };
    add("Main", "C:\\PCX\\CONF1\\", true);
    add("Games", "", true);
    add("Files", "C:\\PCX\\CONF3\\", false);
    testsupport::WriteBytes(dir / "CONFER.CFG", file);

    // Number 0 is taken as 1. The message base directory needs both a conference directory and the
    // message base switched on: "Games" lacks the first and "Files" the second, so both give
    // "NODIR".
    const struct {
        std::uint8_t number;
        const char* name;
        const char* messageBase;
    } cases[] = {
        {1, "Main", "C:\\PCX\\CONF1\\MSGBASE\\"},
        {0, "Main", "C:\\PCX\\CONF1\\MSGBASE\\"},
        {2, "Games", "NODIR"},
        {3, "Files", "NODIR"},
    };
    for (const auto& c : cases) {
        ReadConference(c.number);
        // The plus turns the number into an int, so a failure shows digits and not a character.
        EXPECT_EQ(pc::Get(Door.Conference, conference::ConferenceName), c.name) << +c.number;
        EXPECT_EQ(Door.MessageBaseDir, c.messageBase) << +c.number;
    }
    // A marker that no lookup would produce: 201 must return before it changes anything, so the
    // name also remains that of the last case.
    Door.MessageBaseDir = "unchanged";
    ReadConference(201);
    EXPECT_EQ(Door.MessageBaseDir, "unchanged");
    EXPECT_EQ(pc::Get(Door.Conference, conference::ConferenceName), "Files");

    // Number 4 passes the check that stops 201 but has no record, so the read ends the program
    // with error 100. As neither InitialiseUnits nor KitStartup ran here, no handler of the kit
    // clears the error.
    int code = Run({}, [] { ReadConference(4); });  // past the end of the file
    EXPECT_EQ(code, 100);
    EXPECT_TRUE(pc::runtime::Program().errorAddr.has_value());

    std::filesystem::remove(dir / "CONFER.CFG");
    ReadConference(1);
    EXPECT_EQ(Door.MessageBaseDir, "NODIR");
    EXPECT_EQ(pc::Get(Door.Conference, conference::ConferenceName), "Files")
        << "the name stays what it was";
}

// The flags say what other programs may still do. The upper digit is the DOS sharing mode: 4
// denies nothing, 2 denies writing, 3 reading and 1 both. The lower digit stays 2, since the kit
// itself opens for reading and writing.
TEST_F(HostTest, ShareModeByte) {
    const struct {
        bool read, write;
        std::uint8_t mode;
    } cases[] = {
        {true, true, 0x42}, {true, false, 0x22}, {false, true, 0x32}, {false, false, 0x12}};
    for (const auto& c : cases) {
        SetShareMode(c.read, c.write);
        EXPECT_EQ(pc::runtime::Program().fileMode, c.mode);
    }
}

TEST_F(HostTest, ReadOnlyHostFileCannotBeOpened) {
    Put("PCEDOOR.DA0", kittest::SampleDrop());
    std::filesystem::permissions(dir / "PCEDOOR.DA0", std::filesystem::perms::owner_read);
    pc::runtime::TypedFile f;
    // The file exists and has a full record, so it is the missing write permission that makes the
    // open fail. The caller gets false and the program goes on.
    EXPECT_FALSE(OpenHostFile(f, "PCEDOOR.DA0", DropFileRecord::kSize));
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// A host file on a full disk: the door ends as usual and tells the sysop that the host will
// not see the call's changes.
TEST_F(WriteBack, FailedWriteIsToldToTheSysop) {
    const DropFileRecord drop = kittest::SampleDrop();
    Put("PCEDOOR.DA0", drop);
    Put("EXPRESS.CF0", HostConfigRecord{});
    // The fault is set on writing, not on opening, so the write-back gets further than with a
    // locked file and has an error to report.
    pc::dos::SetFaults({{pc::dos::FileOp::kWrite, "PCEDOOR.DA0", 0, true}});
    // The failure changes neither the exit code nor the way the door ends; it shows only as a
    // message on the screen.
    EXPECT_EQ(RunDoor({"-L"}, 0), 0);
    EXPECT_NE(Screen().find("Cannot write back PCEDOOR.DA0: Disk write error"), std::string::npos)
        << Screen();
    EXPECT_EQ(Bytes("PCEDOOR.DA0"),
              std::vector<unsigned char>(drop.bytes.begin(), drop.bytes.end()));
}

// A FIFO where a host file is expected is no host file: the door runs locally at once
// (reading one would wait for a writer that never comes).
TEST_F(HostTest, FifoInPlaceOfAHostFileIsNoHostFile) {
    // Both names must exist as FIFOs before Run, because KitStartup looks for the files at once.
    ASSERT_EQ(mkfifo((dir / "PCEDOOR.DA0").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((dir / "EXPRESS.CF0").c_str(), 0666), 0);
    kittest::FailIfStuck guard;
    const int code = Run({}, [] {
        InitialiseUnits();
        KitStartup();
        EXPECT_FALSE(Door.DropFileRead);
        EXPECT_FALSE(Door.HostConfigRead);
        EXPECT_TRUE(Door.LocalMode);
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kit

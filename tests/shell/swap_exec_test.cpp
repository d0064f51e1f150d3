// The swapping exec on the emulated machine: the door's memory copied out to each destination,
// the arena given to the child, and everything back byte for byte; the fall-backs and the
// result codes. A child that runs inside the test stands in where a host process cannot show
// what it sees of the arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "pc/ems/ems.h"
#include "pc/memory/memory.h"
#include "pc/runtime/heap.h"
#include "pc/xms/xms.h"
#include "tests/shell/shell_fixture.h"

namespace shell {
namespace {

namespace dos = pc::dos;
namespace mem = pc::memory;
using shelltest::ShellTest;
namespace fs = std::filesystem;

std::vector<std::uint8_t> Arena();

struct Block {
    std::uint16_t mcb;
    std::uint8_t type;
    std::uint16_t owner;
    std::uint16_t size;
};

std::vector<Block> Chain() {
    std::vector<Block> chain;
    for (std::uint32_t at = dos::FirstMcb(); at < 0xA000 && chain.size() < 100;) {
        const auto s = static_cast<std::uint16_t>(at);
        chain.push_back({s, mem::PeekByte(s, 0), mem::PeekWord(s, 1), mem::PeekWord(s, 3)});
        if (chain.back().type != 'M') break;
        at += 1u + chain.back().size;
    }
    return chain;
}

// The arena as the door and DOS own it: every MCB and every block in use, byte for byte (what
// a free block holds is nobody's).
std::vector<std::uint8_t> Arena() {
    std::vector<std::uint8_t> image;
    for (const Block& b : Chain()) {
        const std::uint8_t* at = mem::Bytes() + mem::Linear(b.mcb, 0);
        image.insert(image.end(), at, at + 16 + (b.owner != 0 ? b.size * 16u : 0u));
    }
    return image;
}

// Fills every free block's memory, as a child that takes all of conventional memory would.
void TrampleFreeMemory() {
    for (const Block& b : Chain())
        if (b.owner == 0) std::memset(mem::Bytes() + mem::Linear(b.mcb + 1, 0), 0xEE, b.size * 16u);
}

class SwapExecTest : public ShellTest {
  protected:
    // The kit's heap and a further block of the door's with data in them, as the kit leaves
    // them with a port open.
    void FillDoorMemory() {
        std::uint16_t largest = 0;
        ASSERT_EQ(dos::AllocateMemory(300, further, largest), 0);
        for (int i = 0; i < 300 * 16; ++i)
            mem::Bytes()[mem::Linear(further, 0) + i] = static_cast<std::uint8_t>(i * 7);
        heapBlock = static_cast<std::uint8_t*>(pc::runtime::GetMem(5000));
        for (int i = 0; i < 5000; ++i) heapBlock[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    // A child that takes the arena: it checks what the stub left and tramples the rest.
    void TramplingChild() {
        dos::SetInProcessChild([this](const dos::ChildRequest& r) -> std::uint16_t {
            seen = r;
            mainDuringChild = dos::ProgramParagraphs();
            for (const Block& b : Chain())
                if (b.owner == dos::ProgramPsp()) ++doorBlocksDuringChild;
            TrampleFreeMemory();
            return 0;
        });
    }

    std::uint16_t further = 0;
    std::uint8_t* heapBlock = nullptr;
    dos::ChildRequest seen;
    std::uint16_t mainDuringChild = 0;
    int doorBlocksDuringChild = 0;
    std::string read;
};

// Each destination carries the door out and back: the whole arena (MCB chain, PSP, heap,
// further blocks) is byte-identical afterwards, the swap area is given back and the swap
// file deleted; meanwhile only the stub's 88 paragraphs stayed and the further block was free.
TEST_F(SwapExecTest, RoundTripThroughEachDestination) {
    const struct {
        const char* name;
        std::uint32_t ems, xms;
        std::uint8_t allowed;
        std::int8_t method;
    } cases[] = {
        {"EMS", 1024, 0, swapto::kAll, 1},
        {"XMS", 0, 1024, swapto::kAll, 2},
        {"file", 0, 0, swapto::kAll, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PowerOn(c.ems, c.xms);
        Put("CHILD.EXE");
        FillDoorMemory();
        TramplingChild();
        doorBlocksDuringChild = 0;
        const std::vector<std::uint8_t> before = Arena();
        EXPECT_EQ(SwapExec("CHILD.EXE", "one two", c.allowed, true, false), 0x0000);
        EXPECT_EQ(LastSwapMethod(), c.method);
        EXPECT_EQ(mainDuringChild, stub::kParagraphs);
        EXPECT_EQ(doorBlocksDuringChild, 2) << "the stub and the kept environment, nothing else";
        EXPECT_EQ(seen.tail, "one two");
        const std::vector<std::uint8_t> after = Arena();
        const auto diff = std::mismatch(before.begin(), before.end(), after.begin());
        EXPECT_TRUE(diff.first == before.end())
            << "the arena comes back byte for byte; first difference at "
            << (diff.first - before.begin()) << " bytes into the image";
        EXPECT_EQ(pc::ems::OpenHandles(), 0);
        EXPECT_EQ(pc::xms::OpenHandles(), 0);
        if (c.method == 4) {
            ASSERT_FALSE(LastSwapFileName().empty());
            std::uint16_t attributes = 0;
            EXPECT_EQ(dos::GetAttributes(LastSwapFileName().view(), attributes),
                      dos::error::kFileNotFound)
                << "the swap file is deleted";
        }
    }
}

// The stub while the child runs, as its table lays it out in the PSP.
TEST_F(SwapExecTest, StubLayoutWhileTheChildRuns) {
    Put("CHILD.EXE");
    const std::uint16_t psp = dos::ProgramPsp();
    std::vector<std::uint8_t> stubSeen;
    pc::cpu::FarPtr divide;
    dos::SetInProcessChild([&](const dos::ChildRequest&) -> std::uint16_t {
        stubSeen.assign(mem::Bytes() + mem::Linear(psp, 0), mem::Bytes() + mem::Linear(psp, 0x580));
        divide = pc::cpu::GetVector(0);
        return 0;
    });
    ASSERT_EQ(SwapExec("CHILD.EXE", " A:FIRST.TXT second.dat", swapto::kFile, true, false), 0);
    auto word = [&](std::size_t at) { return stubSeen[at] | (stubSeen[at + 1] << 8); };
    EXPECT_EQ(stubSeen[0x80], 0);
    EXPECT_EQ(stubSeen[0x81], 0x0D) << "the door's own tail blanked";
    EXPECT_EQ(word(0x82), 0) << "the environment inherited";
    EXPECT_EQ(word(0x84), 0x010E);
    EXPECT_EQ(word(0x86), psp);
    EXPECT_EQ(word(0x88), 0x0060);
    EXPECT_EQ(word(0x8C), 0x0070);
    EXPECT_EQ(word(0x90), 0x028E) << "the stub's stack top";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stubSeen[0x61]), 11), "FIRST   TXT");
    EXPECT_EQ(stubSeen[0x60], 1) << "FCB 1 on drive A";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stubSeen[0x71]), 11), "SECOND  DAT");
    EXPECT_EQ(stubSeen[0x10E], 23);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stubSeen[0x10F]), 24),
              " A:FIRST.TXT second.dat\r");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stubSeen[0xBC])), "C:\\CHILD.EXE");
    EXPECT_EQ(word(0x317), 0x031A) << "the reclaim routine's address";
    EXPECT_EQ(stubSeen[0x405], 0xCF) << "the bare IRET";
    EXPECT_EQ(divide, (pc::cpu::FarPtr{psp, 0x0405})) << "divide errors end at the stub's IRET";
    EXPECT_EQ(static_cast<std::int8_t>(stubSeen[0x28F + 18]), 4) << "the control block's method";
    EXPECT_EQ(word(0x2F3), psp - 1) << "the main block's descriptor";
    EXPECT_EQ(word(0x2F3 + 4), 0x0590);
    EXPECT_EQ(word(0x2F3 + 6), word(0x2F3 + 2) - 88);
    EXPECT_EQ(word(0x32 + 0), 20) << "handle count";
    for (int slot = 5; slot < 20; ++slot) EXPECT_EQ(stubSeen[0x18 + slot], 0xFF) << "slot " << slot;
    EXPECT_EQ(pc::cpu::GetVector(0), pc::cpu::FarPtr{}) << "the divide-error vector is back";
}

// With EMS it goes to EMS even when XMS is there; then XMS; then a file; with none of them
// nothing runs (0101h).
TEST_F(SwapExecTest, FallsBackFromEmsToXmsToFileToNothing) {
    const struct {
        const char* name;
        std::uint32_t ems, xms;
        bool usableDirectory;
        std::uint16_t result;
        std::int8_t method;
    } cases[] = {
        {"EMS and XMS", 1024, 1024, true, 0, 1},    {"EMS too small", 16, 1024, true, 0, 2},
        {"XMS only", 0, 1024, true, 0, 2},          {"neither", 0, 0, true, 0, 4},
        {"nothing usable", 0, 0, false, 0x0101, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PowerOn(c.ems, c.xms);
        Put("CHILD.EXE");
        bool ran = false;
        dos::SetInProcessChild([&](const dos::ChildRequest&) -> std::uint16_t {
            ran = true;
            return 0;
        });
        // A directory where no file can be made (a full or write-protected disk).
        std::vector<dos::Fault> faults;
        std::string problem;
        if (!c.usableDirectory) {
            ASSERT_TRUE(dos::ParseFaults("create:*:5", faults, problem));
        }
        dos::SetFaults(faults);
        EXPECT_EQ(SwapExec("CHILD.EXE", "", swapto::kAll, true, false), c.result);
        EXPECT_EQ(ran, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(LastSwapMethod(), c.method);
        }
        dos::SetFaults({});
    }
}

// A further block that is gone by the copy out (0501h), and a spawn with nothing prepared
// (0500h), give the area back.
TEST_F(SwapExecTest, FurtherBlockNotFoundAgain) {
    PowerOn(0, 1024);
    std::uint16_t block = 0, largest = 0;
    ASSERT_EQ(dos::AllocateMemory(64, block, largest), 0);
    ASSERT_EQ(detail::PrepareSwap(swapto::kXms, true, true, "", true), 2);
    ASSERT_EQ(pc::xms::OpenHandles(), 1);
    ASSERT_EQ(dos::FreeMemory(block), 0);
    const std::vector<std::uint8_t> before = Arena();
    EXPECT_EQ(detail::Spawn("C:\\CHILD.EXE", "", Redirections{}, nullptr, 0),
              swapresult::kBlockLost);
    EXPECT_EQ(pc::xms::OpenHandles(), 0) << "the XMS block is freed";
    EXPECT_TRUE(Arena() == before);
    EXPECT_EQ(detail::PrepareSwap(0, true, true, "", true), -1);
    EXPECT_EQ(detail::Spawn("C:\\CHILD.EXE", "", Redirections{}, nullptr, 0),
              swapresult::kNotPrepared);
}

// A child that stays resident right above the stub keeps the main block from growing back:
// the door ends at once with exit code 255.
TEST_F(SwapExecTest, ResidentChildEndsTheDoorWith255) {
    Put("TSR.EXE");
    EXPECT_EXIT(
        {
            dos::SetInProcessChild([](const dos::ChildRequest&) -> std::uint16_t {
                const std::uint16_t door = dos::CurrentPsp();
                dos::SetCurrentPsp(0x9000);  // the child's own PSP owns what it keeps
                std::uint16_t segment = 0, largest = 0;
                dos::AllocateMemory(16, segment, largest);
                dos::SetCurrentPsp(door);
                return 0x0300;
            });
            SwapExec("TSR.EXE", "", swapto::kFile, true, false);
            std::exit(1);
        },
        ::testing::ExitedWithCode(255), "");
}

// The copy back failing: 255 from the file, 0 from XMS (where the door still has its code).
TEST_F(SwapExecTest, FailedCopyBackEndsTheDoor) {
    Put("CHILD.EXE");
    EXPECT_EXIT(
        {
            dos::SetInProcessChild([](const dos::ChildRequest&) -> std::uint16_t {
                std::vector<dos::Fault> faults;
                std::string problem;
                dos::ParseFaults("read:*:30", faults, problem);
                dos::SetFaults(faults);
                return 0;
            });
            SwapExec("CHILD.EXE", "", swapto::kFile, true, false);
            std::exit(1);
        },
        ::testing::ExitedWithCode(255), "");
    PowerOn(0, 1024);
    Put("CHILD.EXE");
    EXPECT_EXIT(
        {
            dos::SetInProcessChild([](const dos::ChildRequest&) -> std::uint16_t {
                pc::xms::Reset(1024);  // the driver has lost the block
                return 0;
            });
            SwapExec("CHILD.EXE", "", swapto::kAll, true, false);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A new environment from the kit's table: the door's own block is swapped out and freed for
// the child, which gets the table's entries, and is back at its old address afterwards.
TEST_F(SwapExecTest, NewEnvironmentSwapsTheDoorsOwnBlock) {
    Put("CHILD.EXE");
    PutEnv("PROMPT=$p$g");
    const std::uint16_t psp = dos::ProgramPsp();
    const std::uint16_t envSegment = mem::PeekWord(psp, 0x2C);
    const std::vector<std::uint8_t> envBefore(mem::Bytes() + mem::Linear(envSegment, 0),
                                              mem::Bytes() + mem::Linear(envSegment, 256));
    std::uint16_t envOwnerDuring = 0xFFFF, envPointerDuring = 0xFFFF;
    dos::SetInProcessChild([&](const dos::ChildRequest& r) -> std::uint16_t {
        seen = r;
        for (const Block& b : Chain())
            if (b.mcb + 1 == envSegment) envOwnerDuring = b.owner;
        envPointerDuring = mem::PeekWord(psp, 0x2C);
        TrampleFreeMemory();
        return 7;
    });
    EXPECT_EQ(SwapExec("CHILD.EXE", "", swapto::kFile, true, true), 0x0007);
    EXPECT_EQ(envOwnerDuring, 0);
    EXPECT_EQ(envPointerDuring, 0);
    EXPECT_NE(std::find(seen.environment.begin(), seen.environment.end(), "PROMPT=$p$g"),
              seen.environment.end());
    EXPECT_EQ(mem::PeekWord(psp, 0x2C), envSegment);
    EXPECT_TRUE(
        std::equal(envBefore.begin(), envBefore.end(), mem::Bytes() + mem::Linear(envSegment, 0)));
}

// Redirections: the child's handle 1 is the file, the door's is the console again after it;
// a syntax error is 0600h before anything is swapped, a missing input file 0602h.
TEST_F(SwapExecTest, RedirectedStandardHandles) {
    Put("CHILD.EXE");
    Put("IN.TXT", "input");
    dos::SetInProcessChild([&](const dos::ChildRequest& r) -> std::uint16_t {
        seen = r;
        std::uint16_t n = 0;
        const std::string text = "to the file";
        dos::Write(1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, n);
        std::uint8_t buffer[16] = {};
        dos::Read(0, buffer, n);
        read.assign(reinterpret_cast<char*>(buffer), n);
        return 0;
    });
    EXPECT_EQ(SwapExec("CHILD.EXE", "word <IN.TXT >OUT.TXT", swapto::kFile, true, false), 0);
    EXPECT_EQ(seen.tail, "word ");
    EXPECT_EQ(read, "input");
    std::ifstream out(dir.path() / "OUT.TXT");
    std::string written((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "to the file");
    EXPECT_EQ(SwapExec("CHILD.EXE", "a >>OUT.TXT", swapto::kFile, true, false), 0);
    std::ifstream again(dir.path() / "OUT.TXT");
    written.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "to the fileto the file") << ">> appends";
    bool inherited = false;
    EXPECT_GE(dos::HostDescriptor(1, inherited), 0);

    seen = {};
    EXPECT_EQ(SwapExec("CHILD.EXE", "a <IN.TXT <IN.TXT", swapto::kFile, true, false), 0x0600);
    EXPECT_EQ(SwapExec("CHILD.EXE", "a >", swapto::kFile, true, false), 0x0600);
    EXPECT_EQ(SwapExec("CHILD.EXE", "a <NONE.TXT", swapto::kFile, true, false), 0x0602);
    EXPECT_TRUE(seen.program.empty()) << "nothing ran";
    EXPECT_EQ(pc::ems::OpenHandles() + pc::xms::OpenHandles(), 0);
    std::uint16_t h = 0;
    EXPECT_EQ(dos::Open("C:\\IN.TXT", dos::mode::kRead, h), dos::error::kNone);
    EXPECT_EQ(h, 5) << "no handle is left open by the failed redirections";
}

// The results the program's lookup gives: not found, no command processor, and a failed
// EXEC (a file the host cannot run: invalid format).
TEST_F(SwapExecTest, LookupAndExecResults) {
    Put("DOSPROG.EXE", "MZ");  // a DOS image, not runnable here
    MakeDir("SUB");
    EXPECT_EQ(SwapExec("NOSUCH", "", swapto::kFile, true, false), 0x0200);
    EXPECT_EQ(SwapExec("A*.EXE", "", swapto::kFile, true, false), 0x0203);
    EXPECT_EQ(SwapExec("DOSPROG.EXE", "", swapto::kFile, true, false), 0x030B);
    ::setenv("COMSPEC", "C:\\NONE.COM", 1);
    fs::current_path(dir.path() / "SUB");  // no root on the way: COMMAND.COM is not found
    InitialiseSwapExec();
    EXPECT_EQ(SwapExec("", "", swapto::kFile, true, false), 0x0207);
    EXPECT_TRUE(CommandProcessorName.empty());
}

// A real child on the host: its exit code as DOS reports it, through the program itself and
// through the command processor.
TEST_F(SwapExecTest, HostChildExitCode) {
    Put("EXIT3.EXE", "#!/bin/sh\nexit 3\n", true);
    EXPECT_EQ(SwapExec("EXIT3", "", swapto::kFile, true, false), 0x0003);
    ::setenv("SHELL", "/bin/sh", 1);
    EXPECT_EQ(SwapExec("", "/C exit 5", swapto::kFile, true, false), 0x0005);
}

// Before DOS 3 the swap file is the directory's TAVRIN.SWP, its name raised past every file
// that exists (the last letter first, then the one before it once that is "Z"); from DOS 3 on
// it has a name DOS made up. Either way it is the door's alone (0600) and gone afterwards.
TEST_F(SwapExecTest, SwapFileNames) {
    const struct {
        dos::Version version;
        std::vector<std::string> existing;
        const char* name;  // empty: a made-up name of eight hexadecimal digits
    } cases[] = {
        {{2, 11}, {}, "TAVRIN.SWP"},
        {{2, 11}, {"TAVRIN.SWP", "TAVRIN.SWQ"}, "TAVRIN.SWR"},
        {{2, 11},
         {"TAVRIN.SWP", "TAVRIN.SWQ", "TAVRIN.SWR", "TAVRIN.SWS", "TAVRIN.SWT", "TAVRIN.SWU",
          "TAVRIN.SWV", "TAVRIN.SWW", "TAVRIN.SWX", "TAVRIN.SWY", "TAVRIN.SWZ"},
         "TAVRIN.SXZ"},
        {{3, 30}, {"TAVRIN.SWP"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + " " +
                     c.name);
        PowerOn(0, 0, c.version);
        fs::remove_all(dir.path() / "SWAP");
        MakeDir("SWAP");
        ::setenv("TMP", "C:\\SWAP", 1);
        for (const std::string& f : c.existing) Put("SWAP/" + f);
        Put("CHILD.EXE");
        fs::perms perms{};
        dos::SetInProcessChild([&](const dos::ChildRequest&) -> std::uint16_t {
            std::string host;
            EXPECT_EQ(dos::HostPath(LastSwapFileName().view(), host), 0);
            perms = fs::status(host).permissions();
            return 0;
        });
        ASSERT_EQ(SwapExec("CHILD.EXE", "", swapto::kFile, true, false), 0);
        const std::string made(LastSwapFileName().view());
        ASSERT_EQ(made.rfind("C:\\SWAP\\", 0), 0u) << made;
        const std::string name = made.substr(8);
        if (*c.name)
            EXPECT_EQ(name, c.name);
        else
            EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
        EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir.path() / "SWAP"))
            files += e.is_regular_file();
        EXPECT_EQ(files, c.existing.size()) << "the swap file is deleted, the others stay";
    }
}

// A handle table outside the PSP: from DOS 3.33 on the stub copies its first five entries into
// the PSP's own table and points the child there, so that the door's files stay behind; before
// 3.33 the child is given the outside table as it is.
TEST_F(SwapExecTest, HandleTableOutsideThePsp) {
    constexpr std::uint16_t kTableSegment = 0x0090;  // DOS's own memory, below the arena
    for (const dos::Version version : {dos::Version{5, 0}, dos::Version{3, 30}}) {
        SCOPED_TRACE(std::to_string(version.major) + "." + std::to_string(version.minor));
        PowerOn(0, 0, version);
        Put("CHILD.EXE");
        Put("DATA.DAT");
        std::uint16_t file = 0;
        ASSERT_EQ(dos::Open("C:\\DATA.DAT", dos::mode::kRead, file), 0);
        const std::uint16_t psp = dos::ProgramPsp();
        std::memcpy(mem::Bytes() + mem::Linear(kTableSegment, 0),
                    mem::Bytes() + mem::Linear(psp, 0x18), 20);
        mem::PokeWord(psp, 0x34, 0);
        mem::PokeWord(psp, 0x36, kTableSegment);
        pc::cpu::FarPtr pointer;
        std::uint8_t slot = 0;
        dos::SetInProcessChild([&](const dos::ChildRequest&) -> std::uint16_t {
            pointer = {mem::PeekWord(psp, 0x36), mem::PeekWord(psp, 0x34)};
            slot =
                mem::PeekByte(pointer.segment, static_cast<std::uint16_t>(pointer.offset + file));
            return 0;
        });
        ASSERT_EQ(SwapExec("CHILD.EXE", "", swapto::kFile, true, false), 0);
        if (version.major >= 4) {
            EXPECT_EQ(pointer, (pc::cpu::FarPtr{psp, 0x18}));
            EXPECT_EQ(slot, 0xFF) << "the door's file is not the child's";
        } else {
            EXPECT_EQ(pointer, (pc::cpu::FarPtr{kTableSegment, 0}));
            EXPECT_NE(slot, 0xFF);
        }
        EXPECT_EQ(mem::PeekWord(psp, 0x36), kTableSegment) << "the door's pointer is back";
        std::uint8_t byte = 0;
        std::uint16_t n = 0;
        EXPECT_EQ(dos::Read(file, {&byte, 1}, n), 0) << "and its file open as before";
        EXPECT_EQ(n, 1);
    }
}

}  // namespace
}  // namespace shell

#include "pc/cpu/cpu.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/pc/interrupt_fixture.h"

namespace pc::cpu {
namespace {

using test::kEoi;
using test::kMasterCommand;
using test::kMasterMask;

std::string g_log;  // what the handlers saw, in order

void Note(char what) {
    g_log += what;
    g_log += InterruptsEnabled() ? '+' : '-';
}

void SoftwareHandler() {
    Note('s');
}
void OtherHandler() {
    Note('o');
}

// IRQ 4: optionally raises IRQ 3 and IRQ 5 after an STI of its own.
bool g_nestInside = false;
void Irq3Handler() {
    Note('3');
    io::Out(kMasterCommand, kEoi);
}
void Irq5Handler() {
    Note('5');
    io::Out(kMasterCommand, kEoi);
}
void Irq4Handler() {
    Note('4');
    if (g_nestInside) {
        g_nestInside = false;
        pic::SetLine(5, true);
        pic::SetLine(3, true);
        io::In(kMasterMask);  // an instruction boundary with the flag clear: nothing nests
        g_log += '|';
        Sti();
    }
    g_log += '.';
    io::Out(kMasterCommand, kEoi);
}

// IRQ 4 again: requests itself once more before it ends, as a device whose cause came back.
int g_rerequests = 0;
void SelfRequestingHandler() {
    Note('4');
    if (g_rerequests-- > 0) {
        pic::SetLine(4, false);
        pic::SetLine(4, true);
    }
    io::Out(kMasterCommand, kEoi);
    g_log += '.';
}

// A software interrupt whose work raises a hardware request.
void RequestingSoftwareHandler() {
    Note('s');
    pic::SetLine(4, true);
}

// Software interrupts with registers: a handler that answers in AX what it found in AH and
// DX, and one in front of it that takes DX 1 and passes the rest on.
FarPtr g_answererBefore;
void Answerer() {
    Registers& r = Regs();
    Note('a');
    r.ax = static_cast<std::uint16_t>(r.Ah() << 8 | (r.dx & 0xFF));
    r.bx = 0xB0B0;
}
void FrontHandler() {
    Note('f');
    if (Regs().dx != 1) return Chain(g_answererBefore);
    Regs().SetAl(0x11);
}

class Cpu : public test::InterruptMachine {
  protected:
    void SetUp() override {
        InterruptMachine::SetUp();
        g_log.clear();
        g_nestInside = false;
        g_rerequests = 0;
        io::Out(kMasterMask, 0x00);
    }
    void TearDown() override {
        for (int irq = 0; irq < 8; ++irq) pic::SetLine(irq, false);
        InterruptMachine::TearDown();
    }
};

TEST_F(Cpu, VectorTableIsOffsetThenSegmentAtZero) {
    SetVector(0x21, FarPtr{0x1234, 0x5678});
    const std::uint8_t* bytes = memory::Bytes();
    EXPECT_EQ(bytes[0x84], 0x78);
    EXPECT_EQ(bytes[0x85], 0x56);
    EXPECT_EQ(bytes[0x86], 0x34);
    EXPECT_EQ(bytes[0x87], 0x12);
    memory::PokeWord(0, 0xFC, 0xBEEF);
    memory::PokeWord(0, 0xFE, 0xCAFE);
    EXPECT_EQ(GetVector(0x3F), (FarPtr{0xCAFE, 0xBEEF})) << "a vector written as memory";
    Reset();
    EXPECT_EQ(GetVector(0x21), FarPtr{}) << "power on clears the table";
}

TEST_F(Cpu, CodeAddressesAreStableAndDistinct) {
    const FarPtr a = CodeAddress(SoftwareHandler);
    const FarPtr b = CodeAddress(OtherHandler);
    EXPECT_NE(a, b);
    EXPECT_EQ(CodeAddress(SoftwareHandler), a);
    Reset();
    EXPECT_EQ(CodeAddress(SoftwareHandler), a) << "an address survives the power cycle";

    SetVector(0x60, b);
    Interrupt(0x60);
    EXPECT_EQ(g_log, "o-");
}

TEST_F(Cpu, InterruptSavesAndRestoresTheFlag) {
    SetVector(0x60, CodeAddress(SoftwareHandler));
    for (bool enabled : {true, false}) {
        g_log.clear();
        if (enabled)
            Sti();
        else
            Cli();
        Interrupt(0x60);
        EXPECT_EQ(g_log, "s-") << "enabled before: " << enabled;
        EXPECT_EQ(InterruptsEnabled(), enabled);
    }
}

TEST_F(Cpu, VectorWithoutARoutineReturnsAtOnce) {
    const FarPtr known = CodeAddress(SoftwareHandler);
    const FarPtr addresses[] = {
        FarPtr{},
        FarPtr{known.segment, 0xDFFF},  // below the routines' range
        FarPtr{known.segment, 0xE100},  // past it
        FarPtr{0x1234, known.offset},
    };
    for (const FarPtr& at : addresses) {
        SetVector(0x61, at);
        Interrupt(0x61);
        EXPECT_EQ(g_log, "") << at.segment << ":" << at.offset;
        EXPECT_TRUE(InterruptsEnabled());
    }
}

TEST_F(Cpu, SoftwareInterruptTakesAndGivesBackRegisters) {
    SetVector(0x14, CodeAddress(Answerer));
    Registers regs;
    regs.ax = 0x0300;
    regs.dx = 0x0002;
    regs.es = 0x1234;
    Interrupt(0x14, regs);
    EXPECT_EQ(g_log, "a-");
    EXPECT_EQ(regs.ax, 0x0302);
    EXPECT_EQ(regs.bx, 0xB0B0);
    EXPECT_EQ(regs.es, 0x1234) << "what the handler left alone stays";
    EXPECT_TRUE(InterruptsEnabled());

    SetVector(0x14, FarPtr{});
    const Registers before = regs;
    Interrupt(0x14, regs);
    EXPECT_EQ(regs, before) << "no handler: the registers come back as they went";
}

TEST_F(Cpu, ChainPassesTheRegistersToTheHandlerInstalledBefore) {
    g_answererBefore = CodeAddress(Answerer);
    SetVector(0x14, CodeAddress(FrontHandler));
    const struct {
        std::uint16_t dx;
        std::uint16_t ax;
        const char* log;
    } cases[] = {{1, 0x0511, "f-"}, {3, 0x0503, "f-a-"}};
    for (const auto& c : cases) {
        g_log.clear();
        Registers regs;
        regs.ax = 0x0500;
        regs.dx = c.dx;
        Interrupt(0x14, regs);
        EXPECT_EQ(regs.ax, c.ax) << "DX " << c.dx;
        EXPECT_EQ(g_log, c.log) << "DX " << c.dx;
    }
    g_answererBefore = FarPtr{};
    g_log.clear();
    Registers regs;
    regs.ax = 0x0500;
    regs.dx = 3;
    Interrupt(0x14, regs);
    EXPECT_EQ(regs.ax, 0x0500) << "nothing before it: the call comes back unanswered";
}

TEST_F(Cpu, RequestWaitsWhileTheFlagIsClear) {
    SetVector(0x0B, CodeAddress(Irq3Handler));
    Cli();
    pic::SetLine(3, true);
    io::In(kMasterMask);
    io::Out(kMasterMask, 0x00);
    TakeInterrupts();
    EXPECT_EQ(g_log, "") << "CLI keeps the handler out";
    Sti();
    EXPECT_EQ(g_log, "3-") << "STI takes it";
    Sti();
    EXPECT_EQ(g_log, "3-") << "taken once";
}

TEST_F(Cpu, InOrOutWithTheFlagSetIsAnInstructionBoundary) {
    SetVector(0x0B, CodeAddress(Irq3Handler));
    pic::SetLine(3, true);
    EXPECT_EQ(g_log, "") << "raising a line is not a boundary";
    io::In(0x3FF);
    EXPECT_EQ(g_log, "3-");
    pic::SetLine(3, false);
    pic::SetLine(3, true);
    io::Out(0x3FF, 0);
    EXPECT_EQ(g_log, "3-3-");
}

// A device that publishes its quiet accesses is not called for them; they are instruction
// boundaries all the same, and a device mapped over it later answers for itself.
TEST_F(Cpu, QuietAccessesCallNoDevice) {
    struct Device {
        io::QuietAccess* quiet = io::UnmappedQuiet();
        int reads = 0;
        int writes = 0;
    } device;
    io::PortDevice d{
        &device,
        [](void* c, std::uint16_t) -> std::uint8_t {
            ++static_cast<Device*>(c)->reads;
            return 0x11;
        },
        [](void* c, std::uint16_t, std::uint8_t) { ++static_cast<Device*>(c)->writes; },
        &device.quiet};
    io::Map(0x300, 1, d);
    ASSERT_NE(device.quiet, io::UnmappedQuiet());
    EXPECT_EQ(io::In(0x300), 0x11);
    *device.quiet = {io::kQuiet | 0x22, io::kQuiet | 0x33};
    EXPECT_EQ(io::In(0x300), 0x22);
    io::Out(0x300, 0x33);
    EXPECT_EQ(device.reads, 1);
    EXPECT_EQ(device.writes, 0);
    io::Out(0x300, 0x34);  // another value does something
    EXPECT_EQ(device.writes, 1);

    SetVector(0x0B, CodeAddress(Irq3Handler));
    pic::SetLine(3, true);
    io::In(0x300);
    EXPECT_EQ(g_log, "3-");
    pic::SetLine(3, false);
    pic::SetLine(3, true);
    io::Out(0x300, 0x33);
    EXPECT_EQ(g_log, "3-3-");

    // An answer for one read: the next asks the device, and the other port named takes the
    // answer left for it.
    io::QuietAccess* other = io::UnmappedQuiet();
    io::Map(0x301, 1, io::PortDevice{&device, d.read, d.write, &other});
    io::AfterOnce after{0, &other, io::kQuiet | 0x44};
    io::Map(0x300, 1, io::PortDevice{&device, d.read, d.write, &device.quiet, &after});
    device.reads = 0;
    device.quiet->read = io::kQuiet | io::kOnce | 0x55;
    EXPECT_EQ(io::In(0x301), 0x11);
    EXPECT_EQ(io::In(0x300), 0x55);
    EXPECT_EQ(device.reads, 1);
    EXPECT_EQ(io::In(0x301), 0x44);
    EXPECT_EQ(io::In(0x300), 0x11);
    EXPECT_EQ(device.reads, 2);

    // A sink: bytes go to memory while there is room, then to the device.
    std::uint8_t memory[2] = {};
    std::uint8_t* next = memory;
    std::size_t room = 2;
    bool moved = false;
    io::ByteSink sink{&next, &room, &moved, {&device.quiet, &other}, {io::kQuiet | 0x66, 0}};
    io::Map(0x300, 1, io::PortDevice{&device, d.read, d.write, &device.quiet, nullptr, &sink});
    device.quiet->write = io::kSink;
    device.writes = 0;
    io::Out(0x300, 'a');
    io::Out(0x300, 'b');
    EXPECT_EQ(std::string(memory, memory + 2), "ab");
    EXPECT_TRUE(moved);
    EXPECT_EQ(room, 0u);
    EXPECT_EQ(device.writes, 0);
    EXPECT_EQ(io::In(0x300), 0x66);
    EXPECT_EQ(io::In(0x301), 0x11) << "the other port asks the device again";
    io::Out(0x300, 'c');
    EXPECT_EQ(device.writes, 1);
    io::Unmap(0x301, 1);

    // A floating bus in its place: what the device still publishes reaches nobody.
    io::Map(0x300, 1, io::PortDevice{});
    EXPECT_EQ(device.quiet, io::UnmappedQuiet());
    *device.quiet = {io::kQuiet | 0x22, io::kQuiet | 0x33};
    EXPECT_EQ(io::In(0x300), 0xFF);
}

TEST_F(Cpu, DisabledScopePutsTheFlagBack) {
    SetVector(0x0B, CodeAddress(Irq3Handler));
    {
        InterruptsDisabled cli;
        pic::SetLine(3, true);
        io::In(kMasterMask);
        EXPECT_EQ(g_log, "");
        { InterruptsDisabled nested; }
        EXPECT_EQ(g_log, "") << "the inner scope found the flag clear and left it so";
    }
    EXPECT_EQ(g_log, "3-");
    EXPECT_TRUE(InterruptsEnabled());
}

TEST_F(Cpu, HandlerStiLetsHigherPrioritiesNest) {
    SetVector(0x0B, CodeAddress(Irq3Handler));
    SetVector(0x0C, CodeAddress(Irq4Handler));
    SetVector(0x0D, CodeAddress(Irq5Handler));
    g_nestInside = true;
    pic::SetLine(4, true);
    io::In(kMasterMask);
    // IRQ 3 interrupts IRQ 4's handler after its STI; IRQ 5 waits for IRQ 4's EOI.
    EXPECT_EQ(g_log, "4-|3-.5-");
    EXPECT_EQ(pic::Isr(false), 0);
}

TEST_F(Cpu, RequestFromWithinAHandlerIsTakenAfterIt) {
    SetVector(0x0C, CodeAddress(SelfRequestingHandler));
    g_rerequests = 2;
    pic::SetLine(4, true);
    io::In(kMasterMask);
    EXPECT_EQ(g_log, "4-.4-.4-.") << "one after another, never nested";
}

TEST_F(Cpu, RequestRaisedBySoftwareInterruptIsTakenAfterIret) {
    SetVector(0x60, CodeAddress(RequestingSoftwareHandler));
    SetVector(0x0C, CodeAddress(Irq3Handler));  // any handler that sends the EOI
    Interrupt(0x60);
    EXPECT_EQ(g_log, "s-3-");
    g_log.clear();
    pic::SetLine(4, false);
    Cli();
    Interrupt(0x60);
    EXPECT_EQ(g_log, "s-") << "IRET back to a CLI'd program takes nothing";
}

}  // namespace
}  // namespace pc::cpu

#include "pc/pic/pic.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/pic/ports.h"

namespace pc::pic {
namespace {

constexpr std::uint16_t kPortCount = 2;
constexpr std::uint16_t kCommandOffset = kMasterCommand - kMasterCommand;
constexpr std::uint16_t kDataOffset = kMasterMask - kMasterCommand;

constexpr std::uint8_t kMasterVectorBase = 0x08;
constexpr std::uint8_t kSlaveVectorBase = 0x70;
constexpr int kLinesPerController = 8;
constexpr int kLineCount = 16;
constexpr int kSpuriousLevel = 7;  // INTA with no request gives IR7's vector, ISR untouched

// As the AT BIOS leaves them: everything masked but the cascade.
constexpr std::uint8_t kBiosMasterMask = 0xFF & ~kCascadeBit;
constexpr std::uint8_t kBiosSlaveMask = 0xFF;

namespace icw1 {
constexpr std::uint8_t kIcw4Needed = 0x01;
constexpr std::uint8_t kSingle = 0x02;  // no ICW3
constexpr std::uint8_t kInit = 0x10;    // written to the command port: starts initialisation
}  // namespace icw1
namespace icw3 {
constexpr std::uint8_t kSlaveOnIr2 = kCascadeBit;  // master: which input has a slave
constexpr std::uint8_t kSlaveId2 = kCascadeIrq;    // slave: its cascade identity
}  // namespace icw3
namespace icw4 {
constexpr std::uint8_t kMode8086 = 0x01;
constexpr std::uint8_t kAutoEoi = 0x02;
}  // namespace icw4
namespace ocw2 {
constexpr std::uint8_t kCommandMask = 0xE0;  // R, SL, EOI
constexpr std::uint8_t kNonSpecificEoi = kEndOfInterrupt;
constexpr std::uint8_t kSpecificEoi = 0x60;
constexpr std::uint8_t kRotateNonSpecificEoi = 0xA0;
constexpr std::uint8_t kRotateSpecificEoi = 0xE0;
constexpr std::uint8_t kLevelMask = 0x07;
}  // namespace ocw2
namespace ocw3 {
constexpr std::uint8_t kSelect = 0x08;  // bit 3 set, bit 4 clear: OCW3 rather than OCW2
constexpr std::uint8_t kReadRegister = 0x02;
constexpr std::uint8_t kReadIsr = 0x01;
}  // namespace ocw3

enum class InitStep : std::uint8_t { kReady, kIcw2, kIcw3, kIcw4 };

struct Controller {
    std::uint8_t irr = 0;
    std::uint8_t isr = 0;
    std::uint8_t imr = 0xFF;
    std::uint8_t inputs = 0;  // input levels last seen, for edge detection
    std::uint8_t vectorBase = 0;
    std::uint8_t icw1 = 0;
    InitStep step = InitStep::kReady;
    bool readIsr = false;  // OCW3: the command port reads ISR instead of IRR
    bool autoEoi = false;
};

Controller g_master;
Controller g_slave;
// What the devices drive, kept apart from the controllers: a controller's reset does not
// change the wires.
std::uint8_t g_masterLines = 0;
std::uint8_t g_slaveLines = 0;
bool g_slaveInt = false;  // the slave's INT output
bool g_requestPending = false;

int Level(std::uint8_t bits) {
    return std::countr_zero(bits);
}

// The controller's INT output: an unmasked request above everything in service (fully
// nested mode: IR0 highest). The levels above the highest one in service are the bits below
// its lowest set bit; with nothing in service, all of them.
bool Requesting(const Controller& c) {
    const unsigned wanted = c.irr & ~unsigned{c.imr} & 0xFFu;
    const unsigned inService = c.isr;
    const unsigned above = (inService & (0u - inService)) - 1u;
    return (wanted & above) != 0;
}

// Edge-triggered mode: a low-to-high transition sets the request bit, and the line must stay
// high until the acknowledge (8259A data sheet): a request whose line falls goes away.
void Sense(Controller& c, std::uint8_t levels) {
    c.irr = static_cast<std::uint8_t>((c.irr | (levels & ~c.inputs)) & levels);
    c.inputs = levels;
}

void RefreshMaster() {
    std::uint8_t masterInputs = g_masterLines;
    if (g_slaveInt) masterInputs |= kCascadeBit;
    Sense(g_master, masterInputs);
    const bool pending = Requesting(g_master);
    if (pending != g_requestPending) {
        g_requestPending = pending;
        cpu::SetRequestPending(pending);
    }
}

// Propagates every change: the slave's INT output is the master's IR2 input.
void Refresh() {
    Sense(g_slave, g_slaveLines);
    g_slaveInt = Requesting(g_slave);
    RefreshMaster();
}

void EndOfInterrupt(Controller& c, std::uint8_t command) {
    std::uint8_t command3 = command & ocw2::kCommandMask;
    if (command3 == ocw2::kNonSpecificEoi || command3 == ocw2::kRotateNonSpecificEoi) {
        // Priority rotation is not modelled: a PC runs the controllers fully nested.
        if (c.isr != 0) c.isr &= static_cast<std::uint8_t>(c.isr - 1);  // the highest level
    } else if (command3 == ocw2::kSpecificEoi || command3 == ocw2::kRotateSpecificEoi) {
        c.isr &= static_cast<std::uint8_t>(~(1u << (command & ocw2::kLevelMask)));
    }
    // Set priority and the automatic-rotation commands change nothing here.
}

void WriteCommand(Controller& c, std::uint8_t value) {
    if (value & icw1::kInit) {
        // ICW1 resets the edge sense (a line already high needs a new edge), clears the mask
        // and the request and service registers, and selects IRR for reading.
        c.icw1 = value;
        c.irr = 0;
        c.isr = 0;
        c.imr = 0;
        c.readIsr = false;
        c.autoEoi = false;
        c.step = InitStep::kIcw2;
    } else if (value & ocw3::kSelect) {
        if (value & ocw3::kReadRegister) c.readIsr = (value & ocw3::kReadIsr) != 0;
    } else {
        EndOfInterrupt(c, value);
    }
}

void WriteData(Controller& c, std::uint8_t value) {
    const bool wantsIcw4 = (c.icw1 & icw1::kIcw4Needed) != 0;
    switch (c.step) {
        case InitStep::kIcw2:
            c.vectorBase = value & 0xF8;  // the low three bits come from the level
            c.step = (c.icw1 & icw1::kSingle) ? (wantsIcw4 ? InitStep::kIcw4 : InitStep::kReady)
                                              : InitStep::kIcw3;
            break;
        case InitStep::kIcw3:  // the PC's cascade wiring is fixed
            c.step = wantsIcw4 ? InitStep::kIcw4 : InitStep::kReady;
            break;
        case InitStep::kIcw4:
            c.autoEoi = (value & icw4::kAutoEoi) != 0;
            c.step = InitStep::kReady;
            break;
        case InitStep::kReady:
            c.imr = value;
            break;
    }
}

std::uint8_t ReadPort(void* context, std::uint16_t offset) {
    const Controller& c = *static_cast<const Controller*>(context);
    if (offset == kDataOffset) return c.imr;
    return c.readIsr ? c.isr : c.irr;
}

void WritePort(void* context, std::uint16_t offset, std::uint8_t value) {
    Controller& c = *static_cast<Controller*>(context);
    if (offset == kCommandOffset)
        WriteCommand(c, value);
    else
        WriteData(c, value);
    // The master's registers do not reach the slave: its INT output stays as it was.
    if (&c == &g_master)
        RefreshMaster();
    else
        Refresh();
}

void Initialise(Controller& c, std::uint8_t vectorBase, std::uint8_t icw3, std::uint8_t mask) {
    WriteCommand(c, icw1::kInit | icw1::kIcw4Needed);
    WriteData(c, vectorBase);
    WriteData(c, icw3);
    WriteData(c, icw4::kMode8086);
    WriteData(c, mask);
}

// The BIOS's handlers for hardware interrupts nobody claimed: end the interrupt and return.
void EndMasterInterrupt() {
    io::Out(kMasterCommand, ocw2::kNonSpecificEoi);
}
void EndSlaveInterrupt() {
    io::Out(kSlaveCommand, ocw2::kNonSpecificEoi);
    io::Out(kMasterCommand, ocw2::kNonSpecificEoi);
}

[[noreturn, gnu::cold, gnu::noinline]] void NoSuchLine(int irq) {
    throw std::out_of_range("interrupt line " + std::to_string(irq) + " does not exist");
}

}  // namespace

void SetLine(int irq, bool high) {
    if (irq < 0 || irq >= kLineCount) NoSuchLine(irq);
    const auto bit = static_cast<std::uint8_t>(1u << (irq % kLinesPerController));
    if (irq < kLinesPerController) {
        g_masterLines = high ? (g_masterLines | bit) : (g_masterLines & ~bit);
        RefreshMaster();  // the slave is not involved
    } else {
        g_slaveLines = high ? (g_slaveLines | bit) : (g_slaveLines & ~bit);
        Refresh();
    }
}

bool RequestPending() {
    return g_requestPending;
}

std::uint8_t Acknowledge() {
    if (!Requesting(g_master))
        return static_cast<std::uint8_t>(g_master.vectorBase + kSpuriousLevel);
    std::uint8_t wanted = g_master.irr & static_cast<std::uint8_t>(~g_master.imr);
    int level = Level(wanted);
    auto bit = static_cast<std::uint8_t>(1u << level);
    g_master.irr &= static_cast<std::uint8_t>(~bit);
    if (!g_master.autoEoi) g_master.isr |= bit;
    std::uint8_t vector = static_cast<std::uint8_t>(g_master.vectorBase + level);
    if (level == kCascadeIrq) {
        // The slave puts its own vector on the bus.
        if (Requesting(g_slave)) {
            std::uint8_t slaveWanted = g_slave.irr & static_cast<std::uint8_t>(~g_slave.imr);
            int slaveLevel = Level(slaveWanted);
            auto slaveBit = static_cast<std::uint8_t>(1u << slaveLevel);
            g_slave.irr &= static_cast<std::uint8_t>(~slaveBit);
            if (!g_slave.autoEoi) g_slave.isr |= slaveBit;
            vector = static_cast<std::uint8_t>(g_slave.vectorBase + slaveLevel);
        } else {
            vector = static_cast<std::uint8_t>(g_slave.vectorBase + kSpuriousLevel);
        }
        Refresh();
    } else {
        RefreshMaster();  // the slave is not involved
    }
    return vector;
}

std::uint8_t Irr(bool slave) {
    return slave ? g_slave.irr : g_master.irr;
}
std::uint8_t Isr(bool slave) {
    return slave ? g_slave.isr : g_master.isr;
}
std::uint8_t Imr(bool slave) {
    return slave ? g_slave.imr : g_master.imr;
}

bool LineLevel(int irq) {
    if (irq < 0 || irq >= kLineCount) return false;
    const std::uint8_t lines = irq < kLinesPerController ? g_masterLines : g_slaveLines;
    return (lines >> (irq % kLinesPerController)) & 1;
}

void Reset() {
    g_requestPending = false;
    cpu::SetRequestPending(false);
    io::Map(kMasterCommand, kPortCount, io::PortDevice{&g_master, ReadPort, WritePort});
    io::Map(kSlaveCommand, kPortCount, io::PortDevice{&g_slave, ReadPort, WritePort});
    g_master = Controller{};
    g_slave = Controller{};
    // Lines that are high now count as seen: only a new edge requests.
    g_master.inputs = g_masterLines;
    g_slave.inputs = g_slaveLines;
    Initialise(g_master, kMasterVectorBase, icw3::kSlaveOnIr2, kBiosMasterMask);
    Initialise(g_slave, kSlaveVectorBase, icw3::kSlaveId2, kBiosSlaveMask);
    Refresh();
    const cpu::FarPtr master = cpu::CodeAddress(EndMasterInterrupt);
    const cpu::FarPtr slave = cpu::CodeAddress(EndSlaveInterrupt);
    for (int i = 0; i < kLinesPerController; ++i) {
        cpu::SetVector(static_cast<std::uint8_t>(kMasterVectorBase + i), master);
        cpu::SetVector(static_cast<std::uint8_t>(kSlaveVectorBase + i), slave);
    }
}

}  // namespace pc::pic

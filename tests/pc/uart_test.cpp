/*
 * Checks an emulated 8250-family serial chip from both ends: port reads and writes act as the
 * program, while a scripted line stands in for the remote side. Bytes put on the line reach the
 * chip when Service runs or when a data read makes room, and a written byte leaves once its
 * character time ends, for instance at the next LSR read. Register reads have side effects, so
 * their order and number are part of what each test checks. Later fixtures swap the scripted line
 * for one with a direct output buffer, whose visible behaviour must match plain sending, and for a
 * real socket pair.
 */
#include "pc/uart/uart.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pc/line/pair.h"
#include "pc/scheduler/scheduler.h"
#include "tests/pc/interrupt_fixture.h"

namespace pc::uart {
namespace {

using line::PairFar;
using line::RxByte;

// Base of the chip's eight consecutive ports; the reg:: offsets are added to it.
constexpr std::uint16_t kCom1 = 0x3F8;
// With the master controller's vectors starting at 8, this IRQ arrives as vector 0Ch, and its mask
// bit is the one cleared by EFh.
constexpr int kIrq = 4;

// The pointer is streamed as a C string in failure messages, so the name Describe returns has to
// be null-terminated and outlive the call.
const char* Name(Type type) {
    return Describe(type).name.data();
}

// One COM port on a test line, driven through the I/O space as a driver drives it. The
// processor's flag stays clear: these tests look at the chip and its interrupt line.
class UartTest : public test::InterruptMachine {
  protected:
    // The base set-up runs first and the flag is cleared after it, so the tests start with
    // interrupts off whatever state that set-up leaves.
    void SetUp() override {
        InterruptMachine::SetUp();
        cpu::Cli();
    }

    // Puts a fresh chip of the given type at COM1. The old ports are removed first because Install
    // refuses overlapping ranges. MakePair points far_ at the new line's other end, so a pointer
    // saved from an earlier Fit must not be used. A failed ASSERT here returns from Fit only, not
    // from the calling test.
    void Fit(Type type) {
        uart::RemoveAll();
        uart_ = Install(kCom1, kIrq, type, line::MakePair(far_));
        ASSERT_NE(uart_, nullptr);
    }

    // A read can change the chip: LSR drops its error bits, MSR its deltas, IIR a reported THRE
    // cause, and the data port takes a byte. Adding or removing a read in a test therefore changes
    // what later lines see.
    static std::uint8_t Read(std::uint16_t reg) { return io::In(kCom1 + reg); }
    static void Write(std::uint16_t reg, std::uint8_t value) { io::Out(kCom1 + reg, value); }
    // Keeps the pending bit and the cause and drops bits 6-7, so one expected value serves with
    // the FIFO on or off. It is a real IIR read: if the answer is THRE, that cause is gone
    // afterwards.
    static std::uint8_t Cause() { return Read(reg::kIir) & 0x0F; }
    // Asks the interrupt controller for the level and touches no chip register, so it can be
    // checked between steps without disturbing them.
    static bool IrqHigh() { return pic::LineLevel(kIrq); }

    // Reads everything the chip has, as a driver's loop on LSR bit 0 does.
    static std::string Drain() {
        std::string got;
        // The limit of 1000 ends the loop if data-ready never clears. Each pass also reads LSR,
        // which uses up error bits, so a test that wants those has to read LSR before draining.
        while ((Read(reg::kLsr) & lsr::kDataReady) && got.size() < 1000)
            got += static_cast<char>(Read(reg::kData));
        return got;
    }

    // Refers to the installed chip for InjectReceived, which hands a byte straight to the receiver
    // without passing through the line. It is stale after RemoveAll.
    Uart* uart_ = nullptr;
    // The remote end of the line: Inject queues bytes for the chip, sent collects its output, and
    // status, sendLimit and acceptsBytes set how the line behaves.
    PairFar* far_ = nullptr;
};

// The first two have no FIFO, the 16550 has one that holds a single byte, and the 16550A holds 16.
constexpr Type kAllTypes[] = {Type::k8250B, Type::k16450, Type::k16550, Type::k16550A};

TEST_F(UartTest, TypesParseByName) {
    for (Type t : kAllTypes) {
        // This start value equals the first type in the list, so for the 8250B only the returned
        // true shows that parsing worked.
        Type parsed = Type::k8250B;
        EXPECT_TRUE(ParseType(Describe(t).name, parsed)) << Name(t);
        EXPECT_EQ(parsed, t);
    }
    Type parsed = Type::k8250B;
    // Lower case is accepted too: "16550a" gives the type whose name is written with a capital A.
    EXPECT_TRUE(ParseType("16550a", parsed));
    EXPECT_EQ(parsed, Type::k16550A);
    EXPECT_FALSE(ParseType("16750", parsed));
    EXPECT_FALSE(ParseType("", parsed));
}

TEST_F(UartTest, RegistersPassTheDriversPlausibilityChecks) {
    for (Type t : kAllTypes) {
        Fit(t);
        Write(reg::kIer, 0xFF);
        EXPECT_EQ(Read(reg::kIer), 0x0F) << Name(t) << ": IER bits 4-7 read 0";
        Write(reg::kIer, 0x00);
        EXPECT_EQ(Read(reg::kIer), 0x00) << Name(t);
        EXPECT_EQ(Read(reg::kIir) & 0x30, 0) << Name(t) << ": IIR bits 4-5 read 0";
        // EBh is 1110 1011b. Bits 5-7 are dropped, leaving 0Bh, and bit 4 is clear in the value so
        // that the chip does not enter loop mode.
        Write(reg::kMcr, 0xEB);
        EXPECT_EQ(Read(reg::kMcr), 0x0B) << Name(t) << ": MCR bits 5-7 read 0";
    }
}

// The type probe a DOS driver runs: the scratch register, then FCR and IIR bits 6-7.
TEST_F(UartTest, ProbeTellsTheTypesApart) {
    // One row per type: the scratch register separates the 8250B from the rest, and the two FIFO
    // bits separate the other three.
    struct Case {
        Type type;
        bool scratchHolds;
        std::uint8_t fifoBits;  // IIR bits 6-7 after writing C1h to FCR
    };
    const Case cases[] = {
        {Type::k8250B, false, 0x00},
        {Type::k16450, true, 0x00},
        {Type::k16550, true, 0x80},
        {Type::k16550A, true, 0xC0},
    };
    for (const Case& c : cases) {
        Fit(c.type);
        Write(reg::kScratch, 0xF0);
        // Without a scratch register the written F0h is lost and the port reads FFh.
        EXPECT_EQ(Read(reg::kScratch), c.scratchHolds ? 0xF0 : 0xFF) << Name(c.type);
        const std::uint8_t before = Read(reg::kIir);
        EXPECT_EQ(before & 0xC0, 0) << Name(c.type) << ": the FIFO starts off";
        // On write this port is FCR. C1h sets the enable bit and both trigger bits; the 16550 then
        // answers with bit 7 alone (80h), the 16550A with bits 6 and 7 (C0h).
        Write(reg::kIir, 0xC1);
        EXPECT_EQ(Read(reg::kIir) & 0xC0, c.fifoBits) << Name(c.type);
        Write(reg::kIir, 0x01);
        // Clearing the enable bit is what takes the FIFO bits out of IIR; the 01h before it still
        // leaves the FIFO enabled.
        Write(reg::kIir, 0x00);
        EXPECT_EQ(Read(reg::kIir) & 0xC0, 0) << Name(c.type) << ": the probe turns it off";
    }
}

TEST_F(UartTest, FifoLeftOnKeepsTriggerFourteen) {
    Fit(Type::k16550A);
    // Enable alone leaves the trigger bits at zero, so the C1h written below changes the level
    // while the FIFO is already on.
    Write(reg::kIir, fcr::kEnable);
    // The probe finds the FIFO on and leaves it so, with trigger level 14.
    ASSERT_EQ(Read(reg::kIir) & 0xC0, 0xC0);
    Write(reg::kIir, 0xC1);
    Write(reg::kIer, ier::kReceivedData);
    // Thirteen bytes stay one short of the trigger. As the line then has nothing more, the chip
    // reports a character time-out instead of received data.
    far_->Inject(std::string(13, 'x'));
    Service();
    EXPECT_EQ(Cause(), iir::kCharacterTimeout) << "13 bytes are below the trigger";
    // The fourteenth byte reaches the trigger, and the cause changes from time-out to received
    // data without any byte having been read.
    InjectReceived(uart_, {'y', 0});
    EXPECT_EQ(Cause(), iir::kReceivedData);
}

TEST_F(UartTest, DivisorLatchRoundTrip) {
    Fit(Type::k16550A);
    Write(reg::kIer, ier::kModemStatus);
    // While the latch bit is set, offsets 0 and 1 address the divisor instead of the data port and
    // IER. The two writes below make it 0130h.
    Write(reg::kLcr, lcr::kDivisorLatch | lcr::kEightDataBits);
    Write(reg::kData, 0x30);
    // The value differs from the one IER holds, so a write that went to the wrong register would
    // show once the latch is closed.
    Write(reg::kIer, 0x01);
    EXPECT_EQ(Read(reg::kData), 0x30);
    EXPECT_EQ(Read(reg::kIer), 0x01);
    Write(reg::kLcr, lcr::kEightDataBits);
    EXPECT_EQ(Read(reg::kIer), ier::kModemStatus) << "IER was not touched";
    EXPECT_EQ(far_->sent, "") << "the divisor write sent nothing";
    // Reopening the latch shows that both divisor bytes survived the switch back to normal
    // registers.
    Write(reg::kLcr, lcr::kDivisorLatch);
    EXPECT_EQ(Read(reg::kData), 0x30);
    EXPECT_EQ(Read(reg::kIer), 0x01);
}

TEST_F(UartTest, InstallLeavesTheHostsLineUp) {
    // Nothing is written before the checks, so they see the chip as Install leaves it: DTR and RTS
    // raised, both transmit registers empty, the line's inputs present without deltas, and no
    // cause pending.
    Fit(Type::k16450);
    EXPECT_TRUE(far_->dtr);
    EXPECT_TRUE(far_->rts);
    EXPECT_EQ(Read(reg::kMcr), mcr::kDtr | mcr::kRts);
    EXPECT_EQ(Read(reg::kLsr), lsr::kTransmitHoldingEmpty | lsr::kTransmitterEmpty);
    EXPECT_EQ(Read(reg::kMsr), msr::kCts | msr::kDsr | msr::kDcd) << "no change at reset";
    EXPECT_EQ(Read(reg::kIir), iir::kNonePending);
}

// Sets up all four causes at once, then removes them one at a time from the highest priority down.
// Each has its own way out: LSR for line status, the data port for received data, IIR itself for
// THRE, and MSR for modem status.
TEST_F(UartTest, IdentificationFollowsThePriorities) {
    for (Type t : {Type::k16450, Type::k16550A}) {
        Fit(t);
        // Enable alone means trigger level 1, so the single byte counts as received data and not
        // as a time-out.
        if (t == Type::k16550A) Write(reg::kIir, fcr::kEnable);
        far_->Inject("A", line::rxerror::kParity);
        // Dropping carrier gives the modem status cause its change. The cast is needed because ~
        // promotes to int.
        far_->status &= static_cast<std::uint8_t>(~line::status::kDcd);
        Service();
        // IER is written last so that every cause is already waiting when the first IIR read has
        // to choose among them.
        Write(reg::kIer, ier::kAll);  // THR is empty: the THRE cause too
        EXPECT_EQ(Cause(), iir::kLineStatus) << Name(t);
        EXPECT_EQ(Read(reg::kLsr) & lsr::kParity, lsr::kParity);
        EXPECT_EQ(Cause(), iir::kReceivedData) << Name(t);
        EXPECT_EQ(Read(reg::kData), 'A');
        EXPECT_EQ(Cause(), iir::kTransmitEmpty) << Name(t);
        EXPECT_EQ(Cause(), iir::kModemStatus) << Name(t) << ": reading IIR cleared THRE";
        EXPECT_EQ(Read(reg::kMsr) & msr::kDeltaDcd, msr::kDeltaDcd);
        EXPECT_EQ(Cause(), iir::kNonePending) << Name(t);
    }
}

// An errored byte, a modem change and an empty THR are all present throughout. Only the cause
// whose IER bit is set may appear in IIR, even where a disabled one has higher priority.
TEST_F(UartTest, DisabledCausesAreNotReported) {
    Fit(Type::k16450);
    far_->Inject("A", line::rxerror::kFraming);
    far_->status = 0;
    Service();
    Write(reg::kIer, ier::kTransmitEmpty);
    EXPECT_EQ(Cause(), iir::kTransmitEmpty);
    Write(reg::kIer, ier::kModemStatus);
    EXPECT_EQ(Cause(), iir::kModemStatus);
    Write(reg::kIer, 0);
    EXPECT_EQ(Read(reg::kIir), iir::kNonePending);
}

TEST_F(UartTest, LineErrorsAreReportedOnce) {
    Fit(Type::k16450);
    far_->Inject("A", line::rxerror::kFraming | line::rxerror::kBreak);
    Service();
    // The first LSR read shows both errors and also clears them, while data-ready stays set until
    // the byte itself is read.
    EXPECT_EQ(Read(reg::kLsr), lsr::kDataReady | lsr::kFraming | lsr::kBreak |
                                   lsr::kTransmitHoldingEmpty | lsr::kTransmitterEmpty);
    EXPECT_EQ(Read(reg::kLsr) & lsr::kErrors, 0);
    EXPECT_EQ(Read(reg::kData), 'A') << "the byte is delivered all the same";
}

// In FIFO mode an error belongs to its byte. Parity shows in LSR only when that byte is next to be
// read, while the FIFO error bit warns of it from further back.
TEST_F(UartTest, FifoReportsAnErrorWhenItsByteReachesTheTop) {
    Fit(Type::k16550A);
    Write(reg::kIir, fcr::kEnable);
    far_->Inject("x");
    far_->Inject("y", line::rxerror::kParity);
    far_->Inject("z");
    Service();
    const std::uint8_t fifoError = lsr::kFifoError;
    std::uint8_t s = Read(reg::kLsr);
    EXPECT_EQ(s & (lsr::kParity | fifoError), fifoError) << "y is in the FIFO, not at the top";
    // Taking x moves y to the top, which is what lets the next LSR read report parity.
    EXPECT_EQ(Read(reg::kData), 'x');
    s = Read(reg::kLsr);
    EXPECT_EQ(s & (lsr::kParity | fifoError), lsr::kParity | fifoError) << "y at the top";
    s = Read(reg::kLsr);
    EXPECT_EQ(s & (lsr::kParity | fifoError), 0) << "reported once; no other error byte";
    EXPECT_EQ(Drain(), "yz");
    EXPECT_EQ(Read(reg::kLsr) & lsr::kErrors, 0);
}

TEST_F(UartTest, OverrunWhenMoreArrivesThanFits) {
    // The kept string is what a driver can still read after the overrun.
    struct Case {
        Type type;
        bool fifo;
        int arriving;
        std::string kept;
    };
    const Case cases[] = {
        // Without a FIFO the new character overwrites the unread one.
        {Type::k16450, false, 2, "b"},
        {Type::k16550, true, 2, "b"},  // its FIFO holds one byte
        // A full FIFO keeps its 16 and loses the one in the shift register.
        {Type::k16550A, true, 17, "abcdefghijklmnop"},
    };
    for (const Case& c : cases) {
        Fit(c.type);
        if (c.fifo) Write(reg::kIir, fcr::kEnable);
        // The bytes go straight into the receiver, since the line would hold them back until there
        // is room and no overrun could occur. With 17 arrivals, a to p fill the FIFO and q is
        // lost.
        for (int i = 0; i < c.arriving; ++i)
            InjectReceived(uart_, {static_cast<std::uint8_t>('a' + i), 0});
        // Reading LSR reports the overrun and clears it, so the second read finds the bit at 0
        // while the kept bytes are still waiting.
        EXPECT_EQ(Read(reg::kLsr) & lsr::kOverrun, lsr::kOverrun) << Name(c.type);
        EXPECT_EQ(Read(reg::kLsr) & lsr::kOverrun, 0) << Name(c.type) << ": reported once";
        EXPECT_EQ(Drain(), c.kept) << Name(c.type);
    }
}

TEST_F(UartTest, LinePacedBytesNeverOverrun) {
    const std::string text(100, 'q');
    for (Type t : kAllTypes) {
        Fit(t);
        // Written for every type; on the 8250B and 16450 it turns no FIFO on, so they take the 100
        // bytes one at a time.
        Write(reg::kIir, fcr::kEnable);
        far_->Inject(text);
        // Service moves only as many bytes as the receiver can hold. The rest wait on the line,
        // and each data read in Drain lets another one in.
        Service();
        EXPECT_EQ(Drain(), text) << Name(t) << ": reading RBR takes the next byte from the line";
        EXPECT_EQ(Read(reg::kLsr) & lsr::kOverrun, 0) << Name(t);
    }
}

TEST_F(UartTest, ReceiveTriggerAndTimeout) {
    // Each row gives an FCR value, the number of bytes on the line and the cause expected. Below
    // the trigger it is a time-out, at or above it received data: with trigger 4, three bytes time
    // out and four do not.
    struct Case {
        std::uint8_t fcrValue;
        std::size_t arriving;
        std::uint8_t cause;
    };
    const Case cases[] = {
        {fcr::kEnable | fcr::kTrigger1, 1, iir::kReceivedData},
        {fcr::kEnable | fcr::kTrigger4, 3, iir::kCharacterTimeout},
        {fcr::kEnable | fcr::kTrigger4, 4, iir::kReceivedData},
        {fcr::kEnable | fcr::kTrigger8, 7, iir::kCharacterTimeout},
        {fcr::kEnable | fcr::kTrigger8, 8, iir::kReceivedData},
        {fcr::kEnable | fcr::kTrigger14, 13, iir::kCharacterTimeout},
        {fcr::kEnable | fcr::kTrigger14, 40, iir::kReceivedData},
    };
    for (const Case& c : cases) {
        Fit(Type::k16550A);
        Write(reg::kIir, c.fcrValue);
        Write(reg::kIer, ier::kReceivedData);
        // OUT2 is needed for the cause to reach the interrupt line, which is checked along with
        // IIR.
        Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
        far_->Inject(std::string(c.arriving, 'r'));
        Service();
        const std::string name =
            "FCR " + std::to_string(c.fcrValue) + ", " + std::to_string(c.arriving) + " bytes";
        EXPECT_EQ(Read(reg::kIir), c.cause | iir::kFifoEnabled) << name;
        EXPECT_TRUE(IrqHigh()) << name;
        // In the 40-byte row the FIFO takes 16 and 24 stay on the line. Drain still returns all
        // 40, because reads refill the FIFO.
        EXPECT_EQ(Drain().size(), c.arriving) << name;
        EXPECT_EQ(Read(reg::kIir), iir::kNonePending | iir::kFifoEnabled) << name;
        EXPECT_FALSE(IrqHigh()) << name;
    }
}

TEST_F(UartTest, NoTimeoutWhileTheLineHasMore) {
    Fit(Type::k16550A);
    Write(reg::kIir, fcr::kEnable | fcr::kTrigger8);
    Write(reg::kIer, ier::kReceivedData);
    far_->Inject(std::string(20, 'm'));
    Service();  // fills the FIFO; four bytes are left on the line
    // Throws away the 16 bytes in the FIFO but not the four on the line, and does not fetch those
    // yet.
    Write(reg::kIir, fcr::kEnable | fcr::kTrigger8 | fcr::kClearReceive);
    // One byte is far below trigger 8, which would normally mean a time-out. The four bytes still
    // on the line hold it off, as the sender has not gone quiet.
    InjectReceived(uart_, {'n', 0});
    EXPECT_EQ(Cause(), iir::kNonePending) << "more is coming: no time-out yet";
    Service();
    // The order shows that n was in the FIFO before Service brought in the last four bytes.
    EXPECT_EQ(Drain(), "nmmmm");
}

TEST_F(UartTest, FifoControlClearsTheReceiveFifo) {
    Fit(Type::k16550A);
    Write(reg::kIir, fcr::kEnable);
    for (char c : std::string("abc")) InjectReceived(uart_, {static_cast<std::uint8_t>(c), 0});
    Write(reg::kIir, fcr::kEnable | fcr::kClearReceive);
    EXPECT_EQ(Read(reg::kLsr) & lsr::kDataReady, 0);
    InjectReceived(uart_, {'d', 0});
    // Clearing the enable bit drops d although the clear-receive bit is not set in this write.
    Write(reg::kIir, 0x00);
    EXPECT_EQ(Read(reg::kLsr) & lsr::kDataReady, 0) << "leaving FIFO mode empties it too";
}

// Follows one THRE cycle: enabling raises the line, an IIR read takes it down, and a written byte
// brings it up again only when the line accepts that byte.
TEST_F(UartTest, EnablingTheThreInterruptRaisesIt) {
    Fit(Type::k16450);
    Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
    EXPECT_FALSE(IrqHigh());
    Write(reg::kIer, ier::kTransmitEmpty);
    EXPECT_TRUE(IrqHigh()) << "THR is empty";
    EXPECT_EQ(Cause(), iir::kTransmitEmpty);
    EXPECT_FALSE(IrqHigh()) << "reading IIR that reports it clears it";
    EXPECT_EQ(Cause(), iir::kNonePending);
    Write(reg::kData, 'h');
    EXPECT_EQ(far_->sent, "") << "the byte has its character time";
    EXPECT_FALSE(IrqHigh());
    // This LSR read is what ends the byte's character time. The byte goes to the line during the
    // read, so the same read already reports THR empty.
    EXPECT_EQ(Read(reg::kLsr) & lsr::kTransmitHoldingEmpty, lsr::kTransmitHoldingEmpty);
    EXPECT_EQ(far_->sent, "h");
    EXPECT_TRUE(IrqHigh()) << "the line took the byte: THR empty again";
    Write(reg::kIer, 0);
    // Sending and flushing are separate: h is already in sent, yet no flush happens until
    // FlushLines is called.
    EXPECT_EQ(far_->flushes, 0) << "the line's output leaves when the machine waits";
    FlushLines();
    EXPECT_EQ(far_->flushes, 1);
}

TEST_F(UartTest, HeldTransmitterDropsCtsUntilTheLineTakesMore) {
    for (Type t : {Type::k16450, Type::k16550A}) {
        Fit(t);
        if (t == Type::k16550A) Write(reg::kIir, fcr::kEnable);
        Write(reg::kIer, ier::kTransmitEmpty | ier::kModemStatus);
        // Takes the THRE cause raised by enabling it, so that later checks see only causes made by
        // the bytes sent.
        ASSERT_EQ(Cause(), iir::kTransmitEmpty);
        // The line will take a and b and refuse c, which then has nowhere to go and stays in THR.
        far_->sendLimit = 2;
        for (char c : std::string("abc")) {
            // Each LSR read lets the held byte go. Three bytes fit this wait: b is accepted before
            // c is written. A fourth would spin here forever, because THR stays full.
            while (!(Read(reg::kLsr) & lsr::kTransmitHoldingEmpty)) {
            }
            Write(reg::kData, static_cast<std::uint8_t>(c));
        }
        EXPECT_EQ(far_->sent, "ab") << Name(t);
        EXPECT_EQ(Read(reg::kLsr) & (lsr::kTransmitHoldingEmpty | lsr::kTransmitterEmpty), 0)
            << Name(t) << ": c waits in THR";
        EXPECT_EQ(Cause(), iir::kModemStatus) << Name(t) << ": CTS fell as THR filled";
        // The delta without the level means CTS went from high to low. The read also clears the
        // delta, so no cause is left.
        EXPECT_EQ(Read(reg::kMsr) & (msr::kCts | msr::kDeltaCts), msr::kDeltaCts) << Name(t);
        EXPECT_EQ(Cause(), iir::kNonePending) << Name(t);
        Service();
        EXPECT_EQ(far_->sent, "ab") << Name(t) << ": the line still takes nothing";

        // Lifting the limit changes nothing by itself; the next Service offers c to the line
        // again.
        far_->sendLimit = SIZE_MAX;
        Service();
        EXPECT_EQ(far_->sent, "abc") << Name(t);
        EXPECT_EQ(Read(reg::kLsr) & lsr::kTransmitterEmpty, lsr::kTransmitterEmpty) << Name(t);
        // Both causes come back together, and THRE is reported first because it outranks modem
        // status.
        EXPECT_EQ(Cause(), iir::kTransmitEmpty) << Name(t);
        EXPECT_EQ(Cause(), iir::kModemStatus) << Name(t) << ": CTS back";
        EXPECT_EQ(Read(reg::kMsr) & (msr::kCts | msr::kDeltaCts), msr::kCts | msr::kDeltaCts)
            << Name(t);
    }
}

TEST_F(UartTest, TransmitFifoQueuesWhileTheLineIsHeld) {
    Fit(Type::k16550A);
    Write(reg::kIir, fcr::kEnable);
    far_->acceptsBytes = false;
    // Writes without looking at LSR, as a program that ignores the status would. With the line
    // refusing, 0 to F fill the 16 places and G is dropped.
    for (char c : std::string("0123456789ABCDEFG")) Write(reg::kData, static_cast<std::uint8_t>(c));
    EXPECT_EQ(far_->sent, "");
    far_->acceptsBytes = true;
    Service();
    EXPECT_EQ(far_->sent, "0123456789ABCDEF") << "16 bytes fit; the 17th is lost";
}

TEST_F(UartTest, ModemStatusDeltas) {
    using namespace line::status;
    // A row is a change of the line's inputs and the MSR delta bits it must leave. For RI only the
    // change from high to low counts.
    struct Case {
        std::uint8_t from;
        std::uint8_t to;
        std::uint8_t deltas;
    };
    const Case cases[] = {
        {kCts | kDsr | kDcd, kCts | kDsr, msr::kDeltaDcd},
        {kCts | kDsr, kCts | kDsr | kDcd, msr::kDeltaDcd},
        {kCts | kDsr | kDcd, kCts | kDcd, msr::kDeltaDsr},
        {kCts | kDcd, kDcd, msr::kDeltaCts},
        {kDcd, kDcd | kRi, 0},  // RI reports its trailing edge only
        {kDcd | kRi, kDcd, msr::kTrailingRi},
        {kCts | kDsr | kDcd, 0, msr::kDeltaCts | msr::kDeltaDsr | msr::kDeltaDcd},
    };
    for (const Case& c : cases) {
        Fit(Type::k16450);
        far_->status = c.from;
        Service();
        // Moving from the installed state to the row's start may itself set deltas; this read
        // discards them before the change under test.
        Read(reg::kMsr);
        Write(reg::kIer, ier::kModemStatus);
        far_->status = c.to;
        Service();
        const std::string name = std::to_string(c.from) + " to " + std::to_string(c.to);
        EXPECT_EQ(Cause(), c.deltas ? iir::kModemStatus : iir::kNonePending) << name;
        // The line's status bits sit at the same positions as MSR's input bits, so the value can
        // be compared directly with the deltas added.
        EXPECT_EQ(Read(reg::kMsr), c.to | c.deltas) << name;
        EXPECT_EQ(Read(reg::kMsr), c.to) << name << ": reading MSR clears the deltas";
        EXPECT_EQ(Cause(), iir::kNonePending) << name;
    }
}

TEST_F(UartTest, Out2GatesTheInterruptLine) {
    Fit(Type::k16550A);
    Write(reg::kIer, ier::kModemStatus);
    far_->status = 0;
    Service();
    // Reading IIR does not clear a modem status cause, so it is still there for the OUT2 steps
    // that follow.
    ASSERT_EQ(Cause(), iir::kModemStatus);
    EXPECT_FALSE(IrqHigh());
    // Opening the gate with a cause already waiting raises the line, which the controller latches
    // as a request: 1 << 4 is 10h.
    Write(reg::kMcr, mcr::kOut2);
    EXPECT_TRUE(IrqHigh());
    EXPECT_EQ(pic::Irr(false), 1 << kIrq) << "the edge reached the controller";
    Write(reg::kMcr, 0);
    EXPECT_FALSE(IrqHigh());
    Write(reg::kMcr, mcr::kOut2);
    // With the gate open, the MSR read removes the only cause, and that alone brings the line
    // down.
    Read(reg::kMsr);
    EXPECT_FALSE(IrqHigh()) << "no cause left";
}

// At the end of its handler a driver writes IER = 0 and the old value back, so that a cause
// still pending gives the edge-triggered controller a new edge.
TEST_F(UartTest, IerRewriteGivesAFreshEdge) {
    Fit(Type::k16450);
    // Unmasks every IRQ of the master controller; a masked request would not count as pending.
    io::Out(test::kMasterMask, 0x00);
    Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
    Write(reg::kIer, ier::kReceivedData);
    far_->Inject("ab");
    Service();
    ASSERT_TRUE(pic::RequestPending());
    // Acknowledging returns the vector, 8 + 4 = 0Ch, and puts the IRQ in service until the EOI
    // below.
    EXPECT_EQ(pic::Acknowledge(), 0x0C);
    Read(reg::kData);  // a's gone, b came in from the line
    io::Out(test::kMasterCommand, test::kEoi);
    EXPECT_TRUE(IrqHigh());
    EXPECT_FALSE(pic::RequestPending()) << "the line never went low: no edge";
    // Disabling the cause pulls the line low and enabling it again raises it, which is the edge
    // the controller needs to request b's interrupt.
    Write(reg::kIer, 0);
    Write(reg::kIer, ier::kReceivedData);
    EXPECT_TRUE(pic::RequestPending());
    EXPECT_EQ(pic::Acknowledge(), 0x0C);
}

TEST_F(UartTest, ModemControlReachesTheLine) {
    Fit(Type::k16450);
    // Covers both outputs off, each one alone and both on; OUT2 rides along in one value to show
    // that it moves neither.
    const std::uint8_t values[] = {0, mcr::kDtr, mcr::kRts | mcr::kOut2, mcr::kDtr | mcr::kRts};
    for (std::uint8_t v : values) {
        Write(reg::kMcr, v);
        // The braces turn the byte into an int, so a failure prints a number and not a character.
        EXPECT_EQ(far_->dtr, (v & mcr::kDtr) != 0) << int{v};
        EXPECT_EQ(far_->rts, (v & mcr::kRts) != 0) << int{v};
    }
}

TEST_F(UartTest, LoopModeStaysOffTheLine) {
    Fit(Type::k16550A);
    Write(reg::kIer, ier::kReceivedData | ier::kModemStatus);
    // In loop mode the outputs feed the inputs: RTS appears as CTS and OUT1 as RI. DTR and OUT2
    // are clear, so DSR and DCD read low although the line has them high.
    Write(reg::kMcr, mcr::kLoop | mcr::kRts | mcr::kOut1);
    EXPECT_TRUE(far_->dtr) << "the outputs do not reach the line while looping";
    EXPECT_TRUE(far_->rts);
    EXPECT_EQ(Read(reg::kMsr) & msr::kInputs, msr::kCts | msr::kRi) << "inputs from MCR";
    // The byte comes back into the chip's own receiver at once, with no Service call and nothing
    // sent.
    Write(reg::kData, 'L');
    EXPECT_EQ(far_->sent, "");
    EXPECT_EQ(Cause(), iir::kReceivedData);
    EXPECT_EQ(Read(reg::kData), 'L');
    EXPECT_FALSE(IrqHigh()) << "OUT2 is off the bus while looping";

    // Leaving loop mode applies MCR to the line again, so RTS drops there, and MSR goes back to
    // the line's own inputs.
    Write(reg::kMcr, mcr::kDtr);
    EXPECT_FALSE(far_->rts) << "back on the line";
    EXPECT_EQ(Read(reg::kMsr) & msr::kInputs, msr::kCts | msr::kDsr | msr::kDcd);
}

TEST_F(UartTest, BreakSendsNothing) {
    Fit(Type::k16450);
    Write(reg::kLcr, lcr::kEightDataBits | lcr::kBreak);
    // A byte written during a break is consumed without reaching the line, yet the transmitter
    // still becomes empty, so a program waiting for that goes on.
    Write(reg::kData, 0);
    EXPECT_EQ(Read(reg::kLsr) & lsr::kTransmitterEmpty, lsr::kTransmitterEmpty);
    Write(reg::kLcr, lcr::kEightDataBits);
    Write(reg::kData, 'k');
    // Read for its effect only: it ends the character time of k and lets it go.
    Read(reg::kLsr);
    EXPECT_EQ(far_->sent, "k");
}

TEST_F(UartTest, PortWithoutALineHasNoCarrier) {
    // An empty Line stands for no connection. Modem inputs read 0 and nothing arrives, but written
    // bytes vanish and the transmitter reports empty, so a polling program does not hang.
    uart_ = Install(0x2F8, 3, Type::k16550A, line::Line{});
    ASSERT_NE(uart_, nullptr);
    EXPECT_EQ(io::In(0x2F8 + reg::kMsr), 0);
    io::Out(0x2F8 + reg::kData, 'x');
    EXPECT_EQ(io::In(0x2F8 + reg::kLsr) & lsr::kTransmitterEmpty, lsr::kTransmitterEmpty);
    EXPECT_EQ(io::In(0x2F8 + reg::kLsr) & lsr::kDataReady, 0);
}

TEST_F(UartTest, InstallRefusesWhatCannotBe) {
    Fit(Type::k16450);
    // A separate pointer, so that these refused installs do not overwrite far_.
    PairFar* far = nullptr;
    // Ports 3FCh to 403h would share 3FCh to 3FFh with the chip already there.
    EXPECT_EQ(Install(kCom1 + 4, 3, Type::k16450, line::MakePair(far)), nullptr) << "overlap";
    // Eight ports from FFFCh would end at 10003h, beyond the I/O space.
    EXPECT_EQ(Install(0xFFFC, 3, Type::k16450, line::MakePair(far)), nullptr) << "past FFFFh";
    EXPECT_EQ(Install(0x2F8, 16, Type::k16450, line::MakePair(far)), nullptr) << "IRQ 16";
    // With the chip from Fit, seven more at 108h to 138h make eight, the most that can be
    // installed together.
    for (int i = 1; i < 8; ++i)
        EXPECT_NE(Install(static_cast<std::uint16_t>(0x100 + 8 * i), 3, Type::k16450, {}), nullptr);
    EXPECT_EQ(Install(0x200, 3, Type::k16450, {}), nullptr) << "a ninth";
    RemoveAll();
    EXPECT_EQ(io::In(kCom1 + reg::kLsr), 0xFF) << "removed from the I/O space";
}

// Two ports share IRQ 4, as COM1 and COM3 do: the line is high while either drives it.
TEST_F(UartTest, SharedIrqLineIsTheOrOfItsDrivers) {
    Fit(Type::k16450);
    ASSERT_NE(Install(0x3E8, kIrq, Type::k16450, {}), nullptr);
    Write(reg::kMcr, mcr::kOut2);
    io::Out(0x3E8 + reg::kMcr, mcr::kOut2);
    Write(reg::kIer, ier::kTransmitEmpty);
    io::Out(0x3E8 + reg::kIer, ier::kTransmitEmpty);
    EXPECT_TRUE(IrqHigh());
    Write(reg::kIer, 0);
    EXPECT_TRUE(IrqHigh()) << "COM3 still drives it";
    io::Out(0x3E8 + reg::kIer, 0);
    EXPECT_FALSE(IrqHigh());
}

// A driver in the style of a DOS UART driver, on the emulated interrupt path: received bytes
// go to a ring, output leaves one byte per THRE interrupt, the handler loops on IIR and
// re-arms the edge at its end.
struct MiniDriver {
    // What the handler has read so far, in order of arrival.
    std::string received;
    std::string pending;  // output not yet given to the chip
    // True from the first byte given to the chip until DriverSend finds nothing left, at which
    // point THRE is switched off too.
    bool transmitting = false;
};
// Global because the interrupt handler is a plain function without arguments. The test resets it
// for every chip type.
MiniDriver g_driver;

// Gives the chip one byte, or ends the transfer when none is left. It is called once to start
// output and then by the handler for each THRE interrupt, so outside the handler it has to run
// with interrupts disabled.
void DriverSend() {
    if (g_driver.pending.empty()) {
        // THRE must go off when the output is finished: the handler rewrites IER at its end, and
        // enabling THRE with THR empty raises the cause again, so the interrupt would keep coming
        // back.
        io::Out(kCom1 + reg::kIer, ier::kReceivedData | ier::kLineStatus | ier::kModemStatus);
        g_driver.transmitting = false;
        return;
    }
    io::Out(kCom1 + reg::kIer, ier::kAll);
    g_driver.transmitting = true;
    // Writing the byte fills THR and takes away the cause that enabling THRE may just have raised.
    io::Out(kCom1 + reg::kData, static_cast<std::uint8_t>(g_driver.pending.front()));
    g_driver.pending.erase(0, 1);
}

// Serves causes until IIR reports none, then ends the interrupt and makes a fresh edge. One call
// can therefore handle many bytes in both directions.
void DriverInterrupt() {
    // The bound turns a cause that never clears into a failed test instead of an endless loop.
    for (int guard = 0; guard < 100000; ++guard) {
        std::uint8_t id = io::In(kCom1 + reg::kIir);
        if (id & iir::kNonePending) break;
        // Two bits suffice: a character time-out (0Ch) masks to 04h and so shares the
        // received-data case, and modem status masks to 0 and falls to the default.
        switch (id & 0x06) {
            case iir::kLineStatus:
                // The read is what clears the cause; the error bits themselves are not kept.
                io::In(kCom1 + reg::kLsr);
                break;
            case iir::kReceivedData:
                // The cause already promises a first byte, so LSR is asked only afterwards.
                // Looping here also collects the bytes that come in from the line as room appears.
                do {
                    g_driver.received += static_cast<char>(io::In(kCom1 + reg::kData));
                } while (io::In(kCom1 + reg::kLsr) & lsr::kDataReady);
                break;
            case iir::kTransmitEmpty:
                // No register has to be read to clear this cause, since the IIR read above did it.
                DriverSend();
                break;
            default:
                io::In(kCom1 + reg::kMsr);
                break;
        }
    }
    io::Out(test::kMasterCommand, test::kEoi);
    // Read after the loop, not before it, because DriverSend may have switched THRE on or off in
    // the meantime.
    std::uint8_t old = io::In(kCom1 + reg::kIer);
    io::Out(kCom1 + reg::kIer, 0);
    io::Out(kCom1 + reg::kIer, old);
}

TEST_F(UartTest, DriverMovesBytesBothWaysThroughTheInterruptPath) {
    for (Type t : kAllTypes) {
        g_driver = MiniDriver{};
        Fit(t);
        Write(reg::kIir, fcr::kEnable | fcr::kTrigger8);
        cpu::SetVector(0x0C, cpu::CodeAddress(DriverInterrupt));
        // EFh has bit 4 clear: IRQ 4 is unmasked and the other mask bits stay as they are.
        io::Out(test::kMasterMask, 0xEF & io::In(test::kMasterMask));
        // THRE stays off until there is output, because enabling it now would interrupt at once
        // with nothing to send.
        Write(reg::kIer, ier::kReceivedData | ier::kLineStatus | ier::kModemStatus);
        Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
        // Only now may interrupts come, with vector, mask and chip all set. The Cli at the end of
        // the pass restores the quiet state for the next Fit.
        cpu::Sti();

        const std::string in = "the quick brown fox jumps over the lazy dog";
        far_->Inject(in);
        Service();
        EXPECT_EQ(g_driver.received, in) << Name(t);

        far_->sendLimit = 10;
        {
            // The handler uses the same g_driver, so the string is set and the first byte written
            // with interrupts off.
            cpu::InterruptsDisabled cli;
            g_driver.pending = "0123456789abcdefghij";
            DriverSend();
        }
        EXPECT_EQ(far_->sent, "") << "the first byte has its character time" << Name(t);
        Service();  // then its THRE interrupt sends the rest while the line takes them
        // The line refuses after ten bytes, so THRE interrupts stop and the rest wait in the chip
        // and in pending.
        EXPECT_EQ(far_->sent, "0123456789") << Name(t);
        far_->sendLimit = SIZE_MAX;
        Service();
        EXPECT_EQ(far_->sent, "0123456789abcdefghij") << Name(t);
        // False only if the handler ran once more after the last byte and found pending empty.
        EXPECT_FALSE(g_driver.transmitting) << Name(t);
        // No interrupt is left in service, so each one was matched by an EOI.
        EXPECT_EQ(pic::Isr(false), 0) << Name(t);
        cpu::Cli();
    }
}

// The reads and writes the driver makes for every byte answer from the chip's state as it is
// after every kind of change, however the I/O space reaches them.
TEST_F(UartTest, EveryByteAccessFollowsTheChip) {
    Fit(Type::k16550A);
    Write(reg::kIir, fcr::kEnable);
    // A byte written is held until LSR is read, which lets it go.
    Write(reg::kData, 'a');
    EXPECT_EQ(far_->sent, "");
    EXPECT_EQ(Read(reg::kLsr) & lsr::kTransmitterEmpty, lsr::kTransmitterEmpty);
    EXPECT_EQ(far_->sent, "a");
    // A byte that arrives with an error shows in LSR once.
    InjectReceived(uart_, {'x', line::rxerror::kParity});
    EXPECT_EQ(Read(reg::kLsr) & (lsr::kDataReady | lsr::kParity), lsr::kDataReady | lsr::kParity);
    EXPECT_EQ(Read(reg::kLsr) & (lsr::kDataReady | lsr::kParity), lsr::kDataReady);
    EXPECT_EQ(Read(reg::kData), 'x');
    EXPECT_EQ(Read(reg::kLsr) & lsr::kDataReady, 0);
    far_->Inject("yz");
    Service();
    EXPECT_EQ(Read(reg::kLsr) & lsr::kDataReady, lsr::kDataReady);
    EXPECT_EQ(Drain(), "yz");
    far_->Inject("w");
    // Another way for bytes to come in from the line besides Service; LSR has to show the byte
    // after this one as well.
    ServiceUnread();
    EXPECT_EQ(Read(reg::kLsr) & lsr::kDataReady, lsr::kDataReady);
    EXPECT_EQ(Drain(), "w");
    // IER as written; with the latch open, the same port is the divisor's high byte, and a
    // write of the value IER holds goes there.
    Write(reg::kIer, ier::kModemStatus);
    EXPECT_EQ(Read(reg::kIer), ier::kModemStatus);
    Write(reg::kLcr, lcr::kDivisorLatch | lcr::kEightDataBits);
    EXPECT_EQ(Read(reg::kIer), 0x00);
    Write(reg::kIer, ier::kModemStatus);
    EXPECT_EQ(Read(reg::kIer), ier::kModemStatus);
    Write(reg::kLcr, lcr::kEightDataBits);
    // With the latch closed this reaches IER alone, so the two registers now hold different values
    // and the next reads can tell them apart.
    Write(reg::kIer, 0x00);
    Write(reg::kLcr, lcr::kDivisorLatch | lcr::kEightDataBits);
    EXPECT_EQ(Read(reg::kIer), ier::kModemStatus) << "the divisor kept its high byte";
    Write(reg::kLcr, lcr::kEightDataBits);
    EXPECT_EQ(Read(reg::kIer), 0x00);
    // Enabling THRE with the holding register empty raises it at once.
    Write(reg::kIer, ier::kTransmitEmpty);
    EXPECT_EQ(Cause(), iir::kTransmitEmpty);
}

// A line that counts how often the UART asks for its status, and says when it changed.
struct CountingLine {
    // Its statusChanges counter tells the UART that a status it has kept is out of date.
    line::Shortcuts shortcuts;
    std::uint8_t status = line::status::kDcd | line::status::kDsr | line::status::kCts;
    int asked = 0;

    // The returned Line points at this object and its shortcuts, so the object must stay in place
    // while the chip uses it.
    line::Line Make() {
        // The lambdas capture nothing and so convert to plain function pointers; the object
        // arrives through the void pointer. Entries are matched to LineOps by position, so their
        // order matters.
        static const line::LineOps kOps = {
            [](void*, RxByte*, std::size_t) -> std::size_t { return 0; },
            [](void*) { return true; },
            [](void*, std::uint8_t) { return line::Sent::kTaken; },
            [](void*) {},
            [](void* self) {
                auto& l = *static_cast<CountingLine*>(self);
                ++l.asked;
                return l.status;
            },
            [](void*, bool, bool) {},
            [](void*, pollfd*, int) { return 0; },
            [](void*, const pollfd*, int) {},
            [](void*) {},
        };
        return line::Line{&kOps, this, &shortcuts};
    }
};

TEST_F(UartTest, ModemStatusIsAskedOfTheLineOnlyWhenItChanged) {
    CountingLine line;
    uart::RemoveAll();
    ASSERT_NE(Install(kCom1, kIrq, Type::k16550A, line.Make()), nullptr);
    EXPECT_EQ(line.asked, 1) << "at install";
    // A hundred reads are answered from the status fetched at install, without asking the line
    // again.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Read(reg::kMsr) & msr::kDcd, msr::kDcd);
    Service();
    EXPECT_EQ(line.asked, 1) << "the status as found at install holds";

    line.status = 0;  // the caller hung up, and the line says so
    // Changing status alone would go unnoticed; raising the counter is what makes the next MSR
    // read ask again.
    ++line.shortcuts.statusChanges;
    EXPECT_EQ(Read(reg::kMsr), msr::kDeltaDcd | msr::kDeltaDsr | msr::kDeltaCts);
    EXPECT_EQ(Read(reg::kMsr), 0);
    // Two reads followed the change but only the first asked, so the total goes from 1 to 2.
    EXPECT_EQ(line.asked, 2);
}

// A line that takes every byte, through its shortcut when it offers room (counted in at its
// next operation, as the socket line does) or else by send().
struct TakingLine {
    explicit TakingLine(std::size_t room) : offered(room) { Offer(); }
    // Collects what the chip wrote into the buffer and offers the buffer afresh. After three
    // bytes, next is three past the start: those three go to got, and next and room return to
    // their full values. With nothing offered, next is null and bytes have to come through the
    // send operation.
    void Offer() {
        got.append(buffer.begin(), shortcuts.next ? shortcuts.next : buffer.begin());
        shortcuts.next = offered ? buffer.data() : nullptr;
        shortcuts.room = offered;
    }
    // Every operation that uses this collects the buffer first, so bytes taken through the
    // shortcut land in got ahead of the byte now being sent and the order is kept.
    static TakingLine& Of(void* self) {
        auto& l = *static_cast<TakingLine*>(self);
        l.Offer();
        return l;
    }
    line::Line Make() {
        static const line::LineOps kOps = {
            [](void* self, RxByte* out, std::size_t room) -> std::size_t {
                auto& l = Of(self);
                if (l.incoming.empty() || room == 0) return 0;
                out[0] = {static_cast<std::uint8_t>(l.incoming[0]), 0};
                l.incoming.erase(0, 1);
                return 1;
            },
            [](void* self) {
                Of(self);
                return true;
            },
            [](void* self, std::uint8_t byte) {
                Of(self).got += static_cast<char>(byte);
                return line::Sent::kTaken;
            },
            [](void* self) { Of(self); },
            [](void* self) -> std::uint8_t {
                Of(self);
                return line::status::kDcd | line::status::kDsr | line::status::kCts;
            },
            [](void* self, bool, bool) { Of(self); },
            [](void*, pollfd*, int) { return 0; },
            [](void*, const pollfd*, int) {},
            [](void*) {},
        };
        return line::Line{&kOps, this, &shortcuts};
    }
    // Room given to the chip at each offer, 0 to disable the shortcut. It must not exceed the
    // buffer's 64 bytes.
    std::size_t offered;
    std::array<std::uint8_t, 64> buffer{};
    line::Shortcuts shortcuts;
    std::string got;
    std::string incoming;
};

// What the program sees of a chip on a TakingLine: every value read and the interrupt line
// after every step, then what the line got. The driver's set-up first: FIFO on, every cause
// enabled, OUT2, the causes taken.
class UartShortcutTest : public UartTest {
  protected:
    using Step = std::function<int()>;
    static constexpr std::uint8_t kAll =
        ier::kReceivedData | ier::kTransmitEmpty | ier::kLineStatus | ier::kModemStatus;

    static Step ReadStep(std::uint16_t reg) {
        return [reg] { return Read(reg); };
    }
    static Step WriteStep(std::uint16_t reg, std::uint8_t v) {
        return [reg, v] {
            Write(reg, v);
            return -1;
        };
    }
    static int Waits() {
        Service();
        return -2;
    }
    // Captures this and not the chip, because Run installs a new one each time and uart_ must be
    // looked up when the step runs.
    Step Arrives(std::uint8_t c) {
        return [this, c] {
            InjectReceived(uart_, {c, 0});
            return -3;
        };
    }

    struct Seen {
        // Two entries per step, its result and then the interrupt line's level, so a difference at
        // index i belongs to step i / 2.
        std::vector<int> steps;
        std::string sent;
    };
    // Plays the steps on a new chip and records what a program could observe. The result is empty
    // if the install fails, so callers check for that before comparing two runs.
    Seen Run(Type type, std::size_t room, const std::vector<Step>& steps) {
        TakingLine line(room);
        uart::RemoveAll();
        uart_ = Install(kCom1, kIrq, type, line.Make());
        Seen seen;
        if (!uart_) return seen;
        Write(reg::kIir, fcr::kEnable);
        Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
        // Enabling every cause raises THRE at once. The loop that follows reads IIR and MSR until
        // nothing is pending, so that all runs start alike.
        Write(reg::kIer, kAll);
        while (!(Read(reg::kIir) & iir::kNonePending)) (void)Read(reg::kMsr);
        for (const Step& step : steps) {
            seen.steps.push_back(step());
            seen.steps.push_back(IrqHigh());
        }
        // Lets a byte still held by the chip go; the Offer below then collects bytes left in the
        // buffer. Without both, the last output could be missing from one of the two runs.
        Service();
        line.Offer();
        seen.sent = line.got;
        // The chip points into the local line, so it has to be removed before the line goes out of
        // scope.
        uart::RemoveAll();
        return seen;
    }
};

// The driver's next access after a byte written for THRE, whatever it is, finds the chip as
// if the byte were held until its character time ended, whether or not the line's shortcut
// took the byte at once: every value read and the interrupt line after every access agree.
TEST_F(UartShortcutTest, AByteTakenAtOnceLooksHeldToTheProgram) {
    const Step iir = ReadStep(reg::kIir);
    const Step thr = WriteStep(reg::kData, 'b');
    const std::vector<std::pair<const char*, std::vector<Step>>> kCases = {
        {"IIR", {iir, iir}},
        {"LSR", {ReadStep(reg::kLsr), iir, iir}},
        {"MSR", {ReadStep(reg::kMsr), iir}},
        {"IER, scratch, RBR",
         {ReadStep(reg::kIer), ReadStep(reg::kScratch), ReadStep(reg::kData), iir}},
        {"IER toggled", {WriteStep(reg::kIer, 0), WriteStep(reg::kIer, kAll), iir, iir}},
        {"IER without THRE",
         {WriteStep(reg::kIer, ier::kReceivedData), iir, WriteStep(reg::kIer, kAll), iir, iir}},
        {"THR again", {thr, iir, iir}},
        {"THR, LSR", {thr, ReadStep(reg::kLsr), iir}},
        {"break",
         {WriteStep(reg::kLcr, lcr::kEightDataBits | lcr::kBreak), thr,
          WriteStep(reg::kLcr, lcr::kEightDataBits), iir}},
        {"loop",
         {WriteStep(reg::kMcr, mcr::kLoop | mcr::kOut2), thr, ReadStep(reg::kLsr),
          ReadStep(reg::kData), WriteStep(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2), iir,
          ReadStep(reg::kMsr)}},
        {"FIFO cleared", {WriteStep(reg::kIir, fcr::kEnable | fcr::kClearTransmit), iir}},
        {"machine waits", {Waits, iir, iir}},
        {"byte arrives", {Arrives('r'), iir, ReadStep(reg::kData), iir}},
    };
    for (Type type : {Type::k16450, Type::k16550A}) {
        for (const auto& [name, steps] : kCases) {
            // Every case begins with a written byte, so its first step is the program's first
            // access after that write.
            std::vector<Step> all = {WriteStep(reg::kData, 'a')};
            all.insert(all.end(), steps.begin(), steps.end());
            const Seen held = Run(type, 0, all);
            const Seen taken = Run(type, 8, all);
            // Two failed installs would both give empty results and compare equal; this rules that
            // out.
            ASSERT_FALSE(held.steps.empty());
            EXPECT_EQ(held.steps, taken.steps) << name << " on the " << Name(type);
            EXPECT_EQ(held.sent, taken.sent) << name << " on the " << Name(type);
        }
    }
    // The shortcut's line has the byte before the program asks anything.
    TakingLine line(8);
    uart::RemoveAll();
    ASSERT_NE(Install(kCom1, kIrq, Type::k16550A, line.Make()), nullptr);
    Write(reg::kMcr, mcr::kDtr | mcr::kRts | mcr::kOut2);
    Write(reg::kIer, kAll);
    while (!(Read(reg::kIir) & iir::kNonePending)) (void)Read(reg::kMsr);
    Write(reg::kData, 'a');
    EXPECT_EQ(line.buffer[0], 'a');
    // One of the eight offered places is used by a single port write, before any status read or
    // wait.
    EXPECT_EQ(line.shortcuts.room, 7u);
    uart::RemoveAll();
}

// Any mix of accesses, waits and arrivals agrees as well.
TEST_F(UartShortcutTest, RandomAccessesAgreeWithAndWithoutTheShortcut) {
    // The fixed seed gives the same sequences on every run, so a failing round can be repeated.
    std::mt19937 random(1234);
    // Gives 0 to n - 1. Taking the engine's output directly keeps the sequence the same with every
    // standard library, which the library's distributions would not guarantee.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::uint8_t kIers[] = {0, kAll, ier::kReceivedData, ier::kTransmitEmpty,
                                  ier::kTransmitEmpty | ier::kModemStatus};
    const std::uint8_t kLcrs[] = {lcr::kEightDataBits, lcr::kEightDataBits | lcr::kBreak,
                                  lcr::kEightDataBits | lcr::kDivisorLatch};
    const std::uint8_t kMcrs[] = {mcr::kDtr | mcr::kRts | mcr::kOut2, mcr::kDtr | mcr::kRts,
                                  mcr::kLoop | mcr::kOut2 | mcr::kRts};
    const std::uint8_t kFcrs[] = {fcr::kEnable, fcr::kEnable | fcr::kClearTransmit,
                                  fcr::kEnable | fcr::kClearReceive | fcr::kTrigger4, 0};
    for (Type type : kAllTypes) {
        for (int round = 0; round < 300; ++round) {
            std::vector<Step> steps;
            for (int i = 0; i < 40; ++i) {
                // Weighted towards what a sending driver does: three in ten are data writes and
                // two in ten IIR reads, with the rest spread over other registers, waits and
                // arrivals.
                switch (pick(10)) {
                    case 0:
                    case 1:
                    case 2:
                        steps.push_back(
                            WriteStep(reg::kData, static_cast<std::uint8_t>('A' + pick(26))));
                        break;
                    case 3:
                    case 4:
                        steps.push_back(ReadStep(reg::kIir));
                        break;
                    case 5:
                        // Any of the eight registers may be read, including those whose reads
                        // clear something.
                        steps.push_back(ReadStep(static_cast<std::uint16_t>(pick(8))));
                        break;
                    case 6:
                        steps.push_back(WriteStep(reg::kIer, kIers[pick(5)]));
                        break;
                    case 7:
                        switch (pick(3)) {
                            case 0:
                                steps.push_back(WriteStep(reg::kLcr, kLcrs[pick(3)]));
                                break;
                            case 1:
                                steps.push_back(WriteStep(reg::kMcr, kMcrs[pick(3)]));
                                break;
                            default:
                                steps.push_back(WriteStep(reg::kIir, kFcrs[pick(4)]));
                        }
                        break;
                    case 8:
                        steps.push_back(Waits);
                        break;
                    default:
                        steps.push_back(Arrives(static_cast<std::uint8_t>('a' + pick(26))));
                }
            }
            // The same list is played twice, first with no room offered and then with eight bytes,
            // so the shortcut is the only difference between the runs.
            const Seen held = Run(type, 0, steps);
            const Seen taken = Run(type, 8, steps);
            ASSERT_FALSE(held.steps.empty());
            ASSERT_EQ(held.steps, taken.steps) << "round " << round << " on the " << Name(type);
            ASSERT_EQ(held.sent, taken.sent) << "round " << round << " on the " << Name(type);
        }
    }
}

// COM1 on a telnet line over a socket pair, its caller's end in the test's hands.
class UartOnSocket : public UartTest {
  protected:
    void SetUp() override {
        UartTest::SetUp();
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Stored before the remaining checks, so TearDown closes this end even if one of them
        // fails.
        caller_ = sv[1];
        std::string error;
        // The line gets the first descriptor by number, while the test keeps the second as the
        // caller.
        line::Line line = line::OpenLine("fd:" + std::to_string(sv[0]), error);
        ASSERT_TRUE(line) << error;
        uart_ = Install(kCom1, kIrq, Type::k16550A, line);
        ASSERT_NE(uart_, nullptr);
        Write(reg::kIir, fcr::kEnable);
        Write(reg::kIer, ier::kTransmitEmpty);
        // Takes the opening negotiation off the socket, so that later reads begin with the
        // program's own bytes.
        ReadCaller(15);  // the line's telnet negotiation
    }
    void TearDown() override {
        if (caller_ >= 0) ::close(caller_);
        UartTest::TearDown();
    }
    // One byte as the driver's handler sends it: THRE waited for, the byte written, the next
    // cause read.
    static void SendAsTheHandler(std::uint8_t byte) {
        // Each LSR read also lets the held byte go to the line, so this loop ends only if the line
        // goes on accepting bytes.
        while (!(Read(reg::kLsr) & lsr::kTransmitHoldingEmpty)) {
        }
        Write(reg::kData, byte);
        (void)Read(reg::kIir);
    }
    // What the caller received, `n` bytes or what came before a second of quiet.
    std::string ReadCaller(std::size_t n) {
        std::string got(n, '\0');
        std::size_t at = 0;
        // Waits up to 1000 ms for each piece, not for the whole. The loop ends at n bytes, after a
        // quiet second, or when recv reports an error or a closed end.
        for (pollfd p{caller_, POLLIN, 0}; at < n && ::poll(&p, 1, 1000) == 1;) {
            const ssize_t k = ::recv(caller_, got.data() + at, n - at, 0);
            if (k <= 0) break;
            at += static_cast<std::size_t>(k);
        }
        // Cuts the string to what arrived, so a short read shows up as a shorter result and not as
        // trailing zeros.
        got.resize(at);
        return got;
    }
    // -1 means no open descriptor; a test that hangs up resets it so that TearDown does not close
    // the same number twice.
    int caller_ = -1;
};

TEST_F(UartOnSocket, EveryByteReachesTheCallerEscaped) {
    std::string bytes;
    // 300 rounds of 256 values make 76,800 bytes, including 300 of FFh.
    for (int round = 0; round < 300; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    std::string escaped;
    // Telnet uses FFh as its command byte, so as data it is sent twice. The caller should
    // therefore get 77,100 bytes.
    for (char c : bytes) escaped += c == '\xff' ? std::string(2, c) : std::string(1, c);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SendAsTheHandler(static_cast<std::uint8_t>(bytes[i]));
        // Flushes at 0, 20000, 40000 and 60000, so the output is checked across flushes as well as
        // within long stretches without one.
        if (i % 20000 == 0) FlushLines();  // the machine waits now and then
    }
    Service();
    FlushLines();
    // A plain comparison, so a mismatch does not print two strings of about 77 kB each.
    EXPECT_TRUE(ReadCaller(escaped.size()) == escaped);
}

TEST_F(UartOnSocket, HangUpIsSeenWhileTheProgramOnlySends) {
    ::close(caller_);
    caller_ = -1;
    std::size_t sent = 0;
    // Carrier is looked at before each byte. The limit of a million ends the loop if the hang-up
    // is never noticed, and the check below then fails.
    while ((Read(reg::kMsr) & msr::kDcd) && sent < 1000000) {
        SendAsTheHandler('x');
        ++sent;
    }
    EXPECT_LE(sent, 2 * 65536u) << "as soon as the line's next write finds the caller gone";
}

TEST_F(UartOnSocket, HangUpIsSeenAtTheNextWait) {
    // Confirms that carrier is up beforehand and clears any old deltas, so the delta seen later
    // comes from the hang-up.
    EXPECT_EQ(Read(reg::kMsr) & msr::kDcd, msr::kDcd);
    ::close(caller_);
    caller_ = -1;
    // A wake-up that is due already gives Idle a reason to return, so the test waits only once and
    // briefly.
    scheduler::AddWakeup(clock::Now());
    scheduler::Idle();
    // The delta without the level means carrier was lost, and no byte had to be sent to find that
    // out.
    EXPECT_EQ(Read(reg::kMsr) & (msr::kDcd | msr::kDeltaDcd), msr::kDeltaDcd);
}

}  // namespace
}  // namespace pc::uart

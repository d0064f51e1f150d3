// A 16550A and a line that cost next to nothing, put in COM1's registers once the port is open:
// a byte written to THR is counted and dropped when the chip is next looked at; a caller who
// sends has bytes for ever, taken in from when the machine waits until RTS falls. The driver
// reads and writes the registers it does on the real model, so a benchmark through this chip
// measures the driver's own code with the machine's port dispatch and interrupt delivery: the
// most that any chip model and line could let through.
#pragma once

#include <array>
#include <cstdint>

#include "bench/bench_support.h"
#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/pic/pic.h"
#include "pc/uart/uart.h"

namespace bench {

class IdealUart {
  public:
    // Takes COM1's registers over from the real model, one port per register as it maps them.
    // `callerSends`: bytes arrive for ever (while RTS lets them); otherwise none do.
    explicit IdealUart(bool callerSends) : callerSends_(callerSends) {
        if (pc::pic::LineLevel(kCom1Irq)) Fail("COM1's interrupt line is up");
        // The registers the driver set up carry over (reading them changes nothing).
        ier_ = pc::io::In(kCom1 + pc::uart::reg::kIer);
        lcr_ = pc::io::In(kCom1 + pc::uart::reg::kLcr);
        mcr_ = pc::io::In(kCom1 + pc::uart::reg::kMcr);
        scratch_ = pc::io::In(kCom1 + pc::uart::reg::kScratch);
        NotePinEnables();
        constexpr std::array<pc::io::PortDevice, kRegisterCount> kRegisters = {{
            {nullptr, ReadRbr, WriteThr},
            {nullptr, [](void* u, std::uint16_t) { return Self(u).ier_; }, WriteIer},
            {nullptr, ReadIir, [](void*, std::uint16_t, std::uint8_t) {}},  // FCR: stays on
            {nullptr, [](void* u, std::uint16_t) { return Self(u).lcr_; },
             [](void* u, std::uint16_t, std::uint8_t v) { Self(u).lcr_ = v; }},
            {nullptr, [](void* u, std::uint16_t) { return Self(u).mcr_; }, WriteMcr},
            {nullptr, ReadLsr, nullptr},
            {nullptr, [](void*, std::uint16_t) { return kModemInputs; }, nullptr},
            {nullptr, [](void* u, std::uint16_t) { return Self(u).scratch_; },
             [](void* u, std::uint16_t, std::uint8_t v) { Self(u).scratch_ = v; }},
        }};
        for (std::uint16_t r = 0; r < kRegisters.size(); ++r) {
            pc::io::PortDevice d = kRegisters[r];
            d.context = this;
            pc::io::Map(static_cast<std::uint16_t>(kCom1 + r), 1, d);
        }
    }
    // The port's close that follows finds no chip there (a floating bus), as after a card is
    // pulled: what it restores goes nowhere.
    ~IdealUart() {
        if (high_) pc::pic::SetLine(kCom1Irq, false);
        pc::io::Unmap(kCom1, kRegisterCount);
    }
    IdealUart(const IdealUart&) = delete;
    IdealUart& operator=(const IdealUart&) = delete;

    // The machine waiting: a byte held goes, the caller's bytes come in while RTS lets them
    // (as the real model takes them from the line), and an interrupt now due is taken.
    void Idle() {
        Release();
        if (callerSends_ && (mcr_ & pc::uart::mcr::kRts)) causes_ |= pc::uart::ier::kReceivedData;
        Drive();
        pc::cpu::InstructionBoundary();
    }

    std::uint64_t Sent() const { return sent_; }

  private:
    static constexpr std::uint16_t kRegisterCount = 8;
    static constexpr std::uint8_t kModemInputs =
        pc::uart::msr::kCts | pc::uart::msr::kDsr | pc::uart::msr::kDcd;

    static IdealUart& Self(void* u) { return *static_cast<IdealUart*>(u); }

    bool Flowing() const { return (causes_ & pc::uart::ier::kReceivedData) != 0; }
    bool LatchOpen() const { return (lcr_ & pc::uart::lcr::kDivisorLatch) != 0; }

    // The interrupt line after an access, gated by IER and OUT2.
    void Drive() {
        const bool high = (causes_ & pinEnables_) != 0;
        if (high == high_) return;
        high_ = high;
        pc::pic::SetLine(kCom1Irq, high);
    }
    void NotePinEnables() { pinEnables_ = (mcr_ & pc::uart::mcr::kOut2) ? ier_ : 0; }
    // The held byte leaves: the line takes it at once.
    void Release() {
        if (!held_) return;
        held_ = false;
        ++sent_;
        causes_ |= pc::uart::ier::kTransmitEmpty;
    }

    static std::uint8_t ReadRbr(void* self, std::uint16_t) {
        IdealUart& u = Self(self);
        return static_cast<std::uint8_t>(u.next_++);
    }
    static std::uint8_t ReadIir(void* self, std::uint16_t) {
        using namespace pc::uart;
        IdealUart& u = Self(self);
        u.Release();
        const std::uint8_t pending = u.causes_ & u.ier_;
        std::uint8_t id = iir::kNonePending;
        if (pending & ier::kReceivedData) {
            id = iir::kReceivedData;
        } else if (pending & ier::kTransmitEmpty) {
            id = iir::kTransmitEmpty;
            u.causes_ &= static_cast<std::uint8_t>(~ier::kTransmitEmpty);  // taken by the read
        }
        u.Drive();
        return id | iir::kFifoEnabled;
    }
    static std::uint8_t ReadLsr(void* self, std::uint16_t) {
        using namespace pc::uart;
        IdealUart& u = Self(self);
        if (u.held_) {
            u.Release();
            u.Drive();
        }
        const std::uint8_t ready = u.Flowing() ? lsr::kDataReady : 0;
        return ready | lsr::kTransmitHoldingEmpty | lsr::kTransmitterEmpty;
    }
    static void WriteThr(void* self, std::uint16_t, std::uint8_t) {
        IdealUart& u = Self(self);
        if (u.LatchOpen()) return;  // the divisor, which changes nothing here
        u.Release();                // the FIFO takes more than one; the line has them at once
        u.held_ = true;
        u.causes_ &= static_cast<std::uint8_t>(~pc::uart::ier::kTransmitEmpty);
        u.Drive();
    }
    static void WriteIer(void* self, std::uint16_t, std::uint8_t v) {
        using namespace pc::uart;
        IdealUart& u = Self(self);
        v &= ier::kAll;
        if (u.LatchOpen() || v == u.ier_) return;
        // Enabling THRE with the holding register empty raises the cause, as on a 16550A.
        if ((v & ier::kTransmitEmpty) && !(u.ier_ & ier::kTransmitEmpty) && !u.held_)
            u.causes_ |= ier::kTransmitEmpty;
        u.ier_ = v;
        u.NotePinEnables();
        u.Drive();
    }
    static void WriteMcr(void* self, std::uint16_t, std::uint8_t v) {
        using namespace pc::uart;
        IdealUart& u = Self(self);
        u.mcr_ = v & mcr::kAll;
        if (!(u.mcr_ & mcr::kRts)) u.causes_ &= static_cast<std::uint8_t>(~ier::kReceivedData);
        u.NotePinEnables();
        u.Drive();
    }

    const bool callerSends_;
    std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scratch_ = 0;
    std::uint8_t causes_ = 0;      // in IER's bits: THRE, and the caller's bytes coming in
    std::uint8_t pinEnables_ = 0;  // IER while OUT2 passes the line
    bool held_ = false;            // a byte in the holding register
    bool high_ = false;            // the interrupt line
    std::uint64_t sent_ = 0;
    std::uint32_t next_ = 0;  // the caller's next byte
};

}  // namespace bench

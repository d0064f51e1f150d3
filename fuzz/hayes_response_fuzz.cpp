// The kit's Hayes modem layer reading what a modem answers: a 16550A on COM1 over a test line
// whose far side, the modem, says whatever the input says. The layer reads and classifies the
// answers, with its own line end, line feed, speed end and error-correction mark also from the
// input, and issues commands from its table in between.
//
// Input: steps, each a byte and what it needs: the modem answers (a length and the bytes), the
// layer reads a response (a wait in ticks), the layer's characters change (four bytes and a
// mark), a command from the table (a code and a parameter).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "comm/modem.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "fuzz/fuzz_support.h"
#include "pc/cpu/cpu.h"
#include "pc/io/io.h"
#include "pc/line/pair.h"
#include "pc/memory/memory.h"
#include "pc/pic/pic.h"
#include "pc/runtime/heap.h"
#include "pc/uart/uart.h"

namespace {

using fuzz::Reader;

constexpr std::uint16_t kCom1 = 0x3F8;
constexpr int kCom1Irq = 4;
constexpr std::size_t kHeapStart = 0x20000;
constexpr std::size_t kHeapBytes = 0x40000;
constexpr std::size_t kLongestVerbal = 30;  // what a verbal response is matched and kept on

void CheckResponse(const comm::ModemRecord* modem) {
    fuzz::Check(modem->LastText.size() <= kLongestVerbal, "a response kept longer than matched");
    fuzz::Check(modem->ConnectSpeed >= 0, "a negative connection speed");
    fuzz::Check(modem->Verbal <= 1 && modem->ErrorCorrected <= 1, "a flag other than 0 or 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::PowerOn();
    pc::uart::RemoveAll();
    pc::io::UnmapAll();
    pc::cpu::Reset();
    pc::pic::Reset();
    pc::runtime::ResetHeap(pc::memory::Bytes() + kHeapStart, kHeapBytes);
    comm::InitialiseCommStack();
    pc::line::PairFar* far = nullptr;
    fuzz::Check(pc::uart::Install(kCom1, kCom1Irq, pc::uart::Type::k16550A,
                                  pc::line::MakePair(far)) != nullptr,
                "no UART");
    comm::PortRecord* port = nullptr;
    comm::Ops.OpenPort(port, 0, 512, 512);
    fuzz::Check(comm::AsyncStatus == 0 && port != nullptr, "COM1 did not open");
    comm::ModemRecord* modem = nullptr;
    comm::CreateModem(modem, port);
    fuzz::Check(modem != nullptr, "no modem record");

    fuzz::RunProgram([&] {
        Reader r{data, size};
        while (!r.Done()) {
            switch (r.Byte() % 4) {
                case 0:
                    far->Inject(r.Bytes(r.Byte()));
                    pc::uart::Service();
                    break;
                case 1:
                    comm::ReadResponse(modem, static_cast<std::uint16_t>(r.Byte() % 40 + 1));
                    CheckResponse(modem);
                    break;
                case 2:
                    modem->LineEnd = r.Byte();
                    modem->LineFeed = r.Byte();
                    modem->SpeedEnd = r.Byte();
                    modem->Prefix = r.Bytes(r.Byte() % 4);
                    modem->ErrorCorrectionMark = r.Bytes(r.Byte() % 8);
                    break;
                case 3: {
                    const std::uint16_t code = r.Byte() % 23;
                    const std::uint8_t low = r.Byte();
                    const auto param = static_cast<std::int16_t>(low | r.Byte() << 8);
                    modem->ShortTimeout = modem->LongTimeout = 9;  // half a second
                    comm::SendCommand(modem, code, param);
                    CheckResponse(modem);
                    break;
                }
            }
        }
    });
    comm::FreeModem(modem);
    comm::Ops.ClosePort(port);
    pc::uart::RemoveAll();
    pc::io::UnmapAll();
    pc::cpu::Reset();
    pc::machine::PowerOff();
    return 0;
}

// The Hayes modem model between the computer and a test telephone line, driven through its
// line operations: bytes from the computer (AT commands in command state, data online), the
// clock moving (guard times, rings, the DTR delay), DTR changes, the telephone side gaining or
// losing carrier and sending bytes. Whatever the commands, the model only ever passes data on:
// what the telephone side got is, in order, part of what the computer sent, and the
// telephone's bytes reach the computer in the order they came, none left out.
//
// Input: steps, each a byte and what it needs: the computer sends (a length and the bytes),
// the clock moves (a count of 1/50 s), DTR toggles, the telephone's carrier toggles, the
// telephone sends (a length and the bytes), the computer reads; with a first byte choosing
// the rate and whether the call is already up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pc/line/pair.h"
#include "pc/modem/modem.h"

namespace {

using fuzz::Reader;

constexpr std::int32_t kRates[] = {300, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 57600};
// Telephone bytes are marked so that they can be told from the modem's own results.
constexpr std::uint8_t kTelephoneError = pc::line::rxerror::kParity;

// Whether `part` can be had from `whole` by leaving bytes out.
bool Subsequence(std::string_view part, std::string_view whole) {
    std::size_t i = 0;
    for (char c : whole)
        if (i < part.size() && part[i] == c) ++i;
    return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzz::PowerOn();
    pc::line::PairFar* telephone = nullptr;
    pc::modem::ModemModelSettings settings;
    settings.connectRate = kRates[(data[0] & 0x7F) % std::size(kRates)];
    settings.startOnline = data[0] & 0x80;
    pc::line::Line modem = pc::modem::MakeModem(pc::line::MakePair(telephone), settings);
    fuzz::Check(static_cast<bool>(modem), "no modem");

    std::string computerSent;   // every byte the model took from the computer
    std::string telephoneSent;  // every byte the telephone side sent
    std::string telephoneData;  // the telephone's bytes the computer received
    bool dtr = true;
    modem.ops->control(modem.self, dtr, true);
    Reader r{data + 1, size - 1};
    const auto read = [&] {
        pc::line::RxByte bytes[256];
        for (int round = 0; round < 1000; ++round) {
            const std::size_t n = modem.ops->receive(modem.self, bytes, std::size(bytes));
            if (n == 0) return;
            for (std::size_t i = 0; i < n; ++i)
                if (bytes[i].errors == kTelephoneError)
                    telephoneData += static_cast<char>(bytes[i].value);
        }
        fuzz::Fail("the modem never stops giving bytes");
    };
    while (!r.Done()) {
        switch (r.Byte() % 6) {
            case 0:
                for (char c : r.Bytes(r.Byte())) {
                    if (modem.ops->send(modem.self, static_cast<std::uint8_t>(c)) !=
                        pc::line::Sent::kRefused)
                        computerSent += c;
                }
                break;
            case 1:
                pc::clock::Advance(static_cast<pc::clock::Micros>(r.Byte()) * pc::clock::kSecond /
                                   50);
                break;
            case 2:
                dtr = !dtr;
                modem.ops->control(modem.self, dtr, true);
                break;
            case 3:
                telephone->status ^= pc::line::status::kDcd;
                break;
            case 4: {
                const std::string_view bytes = r.Bytes(r.Byte());
                telephone->Inject(bytes, kTelephoneError);
                telephoneSent += bytes;
                break;
            }
            case 5:
                read();
                break;
        }
        modem.ops->modemStatus(modem.self);
    }
    read();
    fuzz::Check(Subsequence(telephone->sent, computerSent),
                "the telephone got bytes the computer did not send");
    fuzz::Check(std::string_view(telephoneSent).starts_with(telephoneData),
                "the computer got the telephone's bytes out of order or lost some");
    modem.ops->destroy(modem.self);
    pc::machine::PowerOff();
    return 0;
}

// An in-process line for tests: the test plays the far side, injects received bytes with
// line errors, drives the modem status inputs and reads what was sent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "pc/line/line.h"

namespace pc::line {

struct PairFar {
    std::deque<RxByte> toUart;  // bytes the UART will receive
    std::string sent;           // bytes the UART sent
    std::uint8_t status = status::kCts | status::kDsr | status::kDcd;
    bool acceptsBytes = true;          // false: the far side takes nothing (CTS low, THR held)
    std::size_t sendLimit = SIZE_MAX;  // bytes it takes before it stops accepting
    bool dtr = false;
    bool rts = false;
    int flushes = 0;

    void Inject(std::string_view bytes, std::uint8_t errors = 0) {
        for (char c : bytes) toUart.push_back({static_cast<std::uint8_t>(c), errors});
    }
};

// The line's far side lives as long as the line (the UART destroys it with the line).
Line MakePair(PairFar*& far);

}  // namespace pc::line

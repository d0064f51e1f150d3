// A resident FOSSIL driver on interrupt 14h (interface.h), loaded when the machine's settings
// ask for one. It serves the COM ports it is told to, each on a line endpoint in place of a
// UART (the same lines: a socket with telnet, stdio, a serial device, a modem in front of one,
// the test pair), with an input and an output buffer of its own; calls for any other port go
// to the handler the vector held before it. Its waiting calls (01h with a full output
// buffer, 02h with an empty input buffer) idle the machine until the line moves, the carrier
// changes or the next timer tick.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pc/line/line.h"

namespace pc::fossil {

inline constexpr std::size_t kDefaultInBytes = 4096;
inline constexpr std::size_t kDefaultOutBytes = 4096;
inline constexpr std::size_t kMinBufferBytes = 64;
inline constexpr std::size_t kMaxBufferBytes = 65535;  // the information block's words

struct DriverSettings {
    std::uint8_t ports = 0;  // bit n set: COM n+1 is served
    std::size_t inBytes = kDefaultInBytes;
    std::size_t outBytes = kDefaultOutBytes;
    bool Serves(int comIndex) const { return (ports >> comIndex) & 1u; }
};

// "PORTS[,rx=BYTES,tx=BYTES]", PORTS being COM port numbers 1..8 joined by '+' ("1",
// "1+2"). False with the reason when the text is not of that form.
bool ParseSettings(std::string_view text, DriverSettings& settings, std::string& problem);

// Loads the driver: it hooks interrupt 14h and serves the settings' ports, as yet with
// nothing attached (no carrier). Loading again unloads first.
void Load(const DriverSettings& settings);
// The line behind a served port; the driver owns it from then on (and destroys it when the
// port is not served).
void Attach(int comIndex, line::Line line);
// Whether a driver is loaded and serves the port.
bool Serves(int comIndex);
// Hands every output buffer to its line (what the lines take now), destroys the lines and
// takes the driver out of the vector.
void Unload();

// The machine's wait, as the UARTs take part in it: what the output buffers hold goes to the
// lines and the lines flush; their descriptors; the poll results handed back.
void FlushLines();
int WaitFds(pollfd* fds, int max);
void Ready(const pollfd* fds, int n);

}  // namespace pc::fossil

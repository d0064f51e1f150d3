// A Hayes-compatible modem between a UART and the telephone side of the line (another
// endpoint: a socket, a serial device, a test pair). Toward the UART it is itself a line
// endpoint. It has the two states of a Hayes modem:
//
// - command state (at power on, and "online command state" after an escape): bytes from the
//   computer are echoed (E1) and gathered into AT command lines; results come back verbal
//   (V1: CR LF text CR LF) or numeric (V0: digits CR), or not at all (Q1);
// - online state: bytes pass through both ways; "+++" with S12's guard time before and after
//   returns to command state with OK while the call stays up.
//
// There is no telephone network behind it: a dial succeeds when the telephone side has
// carrier, an incoming call is the telephone side gaining carrier while the modem is idle
// (RING every 6 seconds, answered by ATA or after S0 rings), and hanging up lowers DTR on the
// telephone side. Taking the modem off hook (a dial or an answer) raises it.
//
// Result codes after the Hayes technical reference: 0 OK, 1 CONNECT, 2 RING, 3 NO CARRIER,
// 4 ERROR, 5 CONNECT 1200, 6 NO DIALTONE, 7 BUSY, 8 NO ANSWER, 10 CONNECT 2400, 11 CONNECT
// 4800, 12 CONNECT 9600, 13 CONNECT 14400, 14 CONNECT 19200, 15 CONNECT 28800, 18 CONNECT
// 57600. With X0 every connection reports plain CONNECT (1); with X1 to X4 it reports its
// rate (a 300 bit/s connection is plain CONNECT at every level). This modem never sees a
// dial tone or a busy line, so 6, 7 and 8 do not occur: a dial or an answer without carrier
// on the telephone side ends in NO CARRIER.
//
// Factory settings: E1 V1 Q0 X4 &C1 (DCD follows the connection) &D2 (DTR going off hangs
// up), S0=0 (no auto-answer), S2=43 ('+'), S3=13 (CR), S4=10 (LF), S5=8 (BS), S12=50
// (guard time in 1/50 s: one second), S25=5 (DTR must stay off 1/20 s to count).
#pragma once

#include <cstdint>

#include "pc/line/line.h"

namespace pc::modem {

struct ModemModelSettings {
    // The connection's rate, reported in CONNECT results. One of the rates of the result
    // table: 300, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 57600.
    std::int32_t connectRate = 14400;
    // The caller is already connected when the machine starts (how a BBS host hands a call
    // to a door): the modem starts in the online state with the call up.
    bool startOnline = false;
};

// Whether `rate` is one the modem can report.
bool IsSupportedRate(std::int32_t rate);

// A modem in front of `telephone`, which it owns from then on (and destroys with itself).
// An empty line when the settings are not usable (an unsupported rate); `telephone` then
// stays the caller's.
line::Line MakeModem(line::Line telephone, const ModemModelSettings& settings);

}  // namespace pc::modem

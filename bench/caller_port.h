// The caller's port as the kit opens it, for the programs and benchmarks that stand in for
// the door: COM1's FIFO at trigger 8, 5000-byte rings, DTR and RTS up, RTS/CTS flow; or COM1
// through the FOSSIL driver, each byte sent with transmit-with-wait, DTR up, CTS/RTS flow.
#pragma once

#include <cstdint>

#include "comm/fossil_driver.h"
#include "comm/port.h"
#include "comm/port_io.h"
#include "comm/uart_driver.h"

namespace bench {

inline constexpr std::uint16_t kCom1 = 0x3F8;
inline constexpr int kCom1Irq = 4;

// Starts the comm stack and opens COM1; none (with AsyncStatus saying why) when the open
// failed.
inline comm::PortRecord* OpenCallersPort() {
    constexpr std::uint16_t kRingBytes = 5000;
    constexpr std::uint16_t kStopLevel = 4000;
    constexpr std::uint16_t kResumeLevel = 500;
    comm::InitialiseCommStack();
    comm::PortRecord* port = nullptr;
    comm::Ops.OpenPort(port, 0, kRingBytes, kRingBytes);
    if (comm::AsyncStatus != 0 || port == nullptr) return nullptr;
    comm::SetFifo(kCom1, true, 8);  // after the open, whose probes would leave trigger 14
    comm::SetDtr(port, true);
    comm::SetRts(port, true);
    comm::EnableHardwareFlow(port, kStopLevel, kResumeLevel,
                             comm::hwflow::kRtsReceive | comm::hwflow::kSendWaitsCts);
    return port;
}

inline comm::PortRecord* OpenCallersPortOverFossil() {
    constexpr std::uint16_t kStopLevel = 4000;
    constexpr std::uint16_t kResumeLevel = 500;
    comm::InitialiseCommStack();
    comm::UseFossilDriver();
    comm::PortRecord* port = nullptr;
    comm::Ops.OpenPort(port, 0, 5000, 5000);
    if (comm::AsyncStatus != 0 || port == nullptr) return nullptr;
    comm::SetPortOptions(port,
                         comm::option::kFossilTransmitWait | comm::option::kFossilFreeCountLow);
    comm::SetDtr(port, true);
    comm::SetRts(port, true);
    comm::EnableHardwareFlow(port, kStopLevel, kResumeLevel,
                             comm::hwflow::kRtsReceive | comm::hwflow::kSendWaitsCts);
    return port;
}

}  // namespace bench

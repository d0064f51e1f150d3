// How the emulated devices take part in the machine's wait (scheduler.h). Each device that
// moves on its own (a line, the keyboard) registers one table; the wait calls them in the
// order they registered.
#pragma once

struct pollfd;

namespace pc::scheduler {

struct Device {
    // The device's time passes: move what moves without waiting (bytes between a UART and its
    // line, interrupts raised). Called before and after every wait and around a delay.
    void (*service)() = nullptr;
    // The machine is about to block: hand out what is buffered (a line's output, the screen).
    void (*beforeWait)() = nullptr;
    // The descriptors to wait on, at most `max`; returns how many it filled.
    int (*waitFds)(pollfd* fds, int max) = nullptr;
    // What the wait found on them (the same entries, revents filled in).
    void (*ready)(const pollfd* fds, int n) = nullptr;
    // Shows the screen (the sysop's terminal, an attached console): called after every
    // device's beforeWait, so that the caller's bytes leave first. `full`: the machine is
    // about to block for long, so whatever changed is shown now; otherwise at most at the
    // frame pace.
    void (*present)(bool full) = nullptr;
};

// Adds a device (once: a device registered again keeps its place).
void Register(const Device* device);
// Power on and off: no devices, no wakeups, no activity, no signal pending.
void Reset();

// What a terminating signal does (the machine ends the program with it). Until one is set,
// signals are noted and nothing else happens.
void SetSignalHandler(void (*handler)(int signo));
// Catches SIGTERM, SIGHUP and SIGINT from now on; SIGPIPE is ignored.
void InstallSignals();
// A signal that arrived and was not handled yet, or 0; taking it clears it.
int TakePendingSignal();

}  // namespace pc::scheduler

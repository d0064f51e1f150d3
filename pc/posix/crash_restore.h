// Whatever ends the process, some host state must be put back first: a terminal's modes, a
// serial line's settings. Restorers registered here run at exit and before a crash signal's
// own action (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL), which then runs as it would have.
#pragma once

namespace pc::posix {

// `restore` must be async-signal-safe and safe to run more than once. At most eight.
void AddRestorer(void (*restore)());

}  // namespace pc::posix

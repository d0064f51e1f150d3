#include "pc/posix/crash_restore.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

namespace pc::posix {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxRestorers = 8;

void (*g_restorers[kMaxRestorers])() = {};
int g_count = 0;
struct sigaction g_previous[std::size(kCrashSignals)] = {};
bool g_installed = false;

void RunRestorers() {
    for (int i = 0; i < g_count; ++i) g_restorers[i]();
}

void OnCrash(int sig) {
    const int savedErrno = errno;
    RunRestorers();
    // Hand the signal to whatever was there before (the default action, a sanitizer's
    // report), and let it run at once.
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (kCrashSignals[i] != sig) continue;
        struct sigaction previous = g_previous[i];
        if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
        ::sigaction(sig, &previous, nullptr);
    }
    errno = savedErrno;
    ::raise(sig);
}

}  // namespace

void AddRestorer(void (*restore)()) {
    for (int i = 0; i < g_count; ++i)
        if (g_restorers[i] == restore) return;
    if (g_count == kMaxRestorers) return;
    g_restorers[g_count++] = restore;
    if (g_installed) return;
    struct sigaction crash {};
    crash.sa_handler = OnCrash;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        ::sigaction(kCrashSignals[i], &crash, &g_previous[i]);
    std::atexit(RunRestorers);
    g_installed = true;
}

}  // namespace pc::posix

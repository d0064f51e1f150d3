#include "pc/scheduler/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <set>

#include "pc/scheduler/device.h"

namespace pc::scheduler {
namespace {

constexpr std::size_t kMaxDevices = 8;
constexpr int kMaxPollFds = 32;
// On the virtual clock a wait for a deadline first gives a caller or a sysop who is there this
// much real time to answer, so that what they send still comes before the deadline.
constexpr int kVirtualSettleMs = 50;
// A wait longer than this shows the whole screen before it blocks; shorter ones (a program
// waiting for room in a line that takes its bytes, a short pause) show it at the frame pace.
constexpr int kLongWaitMs = 100;
// ... once nothing has come for this long: a key that follows the program's output at once
// (typed ahead, or a caller's script) is taken before the drawing, not after it.
constexpr int kRestAfterMs = 2;
// A busy program's wait looks at the descriptors at most this often: what comes meanwhile is
// taken by the next look, and a program that yields between every key costs no system call
// for each.
constexpr auto kBusyLookGap = std::chrono::microseconds(100);

std::array<const Device*, kMaxDevices> g_devices{};
std::size_t g_deviceCount = 0;
std::set<clock::Micros> g_wakeups;
bool g_activity = false;  // the program took input, or its output moved, since the last wait
std::chrono::steady_clock::time_point g_lastLook{};  // the last poll of the descriptors

int g_signalPipe[2] = {-1, -1};
std::atomic<int> g_pendingSignal{0};
void (*g_signalHandler)(int) = nullptr;

void OnTerminatingSignal(int signo) {
    g_pendingSignal.store(signo);
    if (g_signalPipe[1] >= 0) {
        char b = 1;
        ssize_t ignored = write(g_signalPipe[1], &b, 1);
        (void)ignored;
    }
}

void DrainSignalPipe() {
    char buf[16];
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}

void ServiceAll() {
    for (std::size_t i = 0; i < g_deviceCount; ++i)
        if (g_devices[i]->service) g_devices[i]->service();
}

void BeforeWaitAll() {
    for (std::size_t i = 0; i < g_deviceCount; ++i)
        if (g_devices[i]->beforeWait) g_devices[i]->beforeWait();
}

void PresentAll(bool full) {
    for (std::size_t i = 0; i < g_deviceCount; ++i)
        if (g_devices[i]->present) g_devices[i]->present(full);
}

// Takes the wakeups that are due; true when there was one.
bool TakeDueWakeups(clock::Micros now) {
    bool due = false;
    while (!g_wakeups.empty() && *g_wakeups.begin() <= now) {
        g_wakeups.erase(g_wakeups.begin());
        due = true;
    }
    return due;
}

}  // namespace

void Register(const Device* device) {
    for (std::size_t i = 0; i < g_deviceCount; ++i)
        if (g_devices[i] == device) return;
    if (g_deviceCount < kMaxDevices) g_devices[g_deviceCount++] = device;
}

void Reset() {
    g_deviceCount = 0;
    g_wakeups.clear();
    g_activity = false;
    g_lastLook = {};
    g_pendingSignal.store(0);
    DrainSignalPipe();
}

void SetSignalHandler(void (*handler)(int)) {
    g_signalHandler = handler;
}

void InstallSignals() {
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnTerminatingSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a vanished reader is an error result, not an end
}

int TakePendingSignal() {
    const int signo = g_pendingSignal.exchange(0);
    if (signo != 0) DrainSignalPipe();
    return signo;
}

void CheckSignals() {
    if (g_signalHandler == nullptr || g_pendingSignal.load() == 0) return;
    g_signalHandler(g_pendingSignal.load());
}

void Service() {
    ServiceAll();
}

void LetOutputGo() {
    ServiceAll();  // the UART's handler moves its ring to the line
    BeforeWaitAll();
}

void AddWakeup(clock::Micros at) {
    g_wakeups.insert(at);
}

void NoteActivity() {
    g_activity = true;
}

bool* ActivityFlag() {
    return &g_activity;
}

void Idle() {
    CheckSignals();
    ServiceAll();
    const clock::Micros now = clock::Now();
    const bool due = TakeDueWakeups(now);
    std::optional<clock::Micros> wake;
    if (!g_wakeups.empty()) wake = *g_wakeups.begin();
    BeforeWaitAll();
    PresentAll(false);
    // A program that just took input, or has a deadline due, gets its slice back at once: it
    // has something to do.
    const bool busy = g_activity || due;
    g_activity = false;

    pollfd fds[kMaxPollFds];
    int counts[kMaxDevices] = {};
    int n = 0;
    if (g_signalPipe[0] >= 0) fds[n++] = {g_signalPipe[0], POLLIN, 0};
    const int firstDevice = n;
    for (std::size_t i = 0; i < g_deviceCount; ++i)
        if (g_devices[i]->waitFds) {
            counts[i] = g_devices[i]->waitFds(fds + n, kMaxPollFds - n);
            n += counts[i];
        }

    int timeoutMs = -1;
    if (wake && !clock::IsVirtual()) timeoutMs = static_cast<int>((*wake - now + 999) / 1000);
    if (wake && clock::IsVirtual()) timeoutMs = n > firstDevice ? kVirtualSettleMs : 0;
    if (busy) timeoutMs = 0;
    const bool lookLater = busy && std::chrono::steady_clock::now() - g_lastLook < kBusyLookGap;
    int ready = 0;
    if (!lookLater) {
        const bool longWait = timeoutMs < 0 || timeoutMs > kLongWaitMs;
        ready = poll(fds, static_cast<nfds_t>(n), longWait ? kRestAfterMs : timeoutMs);
        if (ready == 0 && longWait) {
            // Nothing came: the machine rests, and the sysop sees where it rests.
            PresentAll(true);
            ready =
                poll(fds, static_cast<nfds_t>(n), timeoutMs < 0 ? -1 : timeoutMs - kRestAfterMs);
        }
        g_lastLook = std::chrono::steady_clock::now();
        if (ready >= 0)
            for (int i = 0, at = firstDevice; i < static_cast<int>(g_deviceCount); ++i) {
                if (counts[i] > 0 && g_devices[i]->ready) g_devices[i]->ready(fds + at, counts[i]);
                at += counts[i];
            }
    }
    ServiceAll();
    if (ready == 0 && !busy && wake && clock::IsVirtual()) clock::AdvanceTo(*wake);
    // What came due during the wait is the program's to see now that it returns; only what
    // comes due while it runs makes the next wait return at once.
    TakeDueWakeups(clock::Now());
    CheckSignals();
}

void Delay(unsigned milliseconds) {
    // What the program wrote leaves before the pause, as it would while the program sat in a
    // delay loop.
    ServiceAll();
    const clock::Micros until = clock::Now() + static_cast<clock::Micros>(milliseconds) * 1000;
    if (clock::IsVirtual()) {
        clock::AdvanceTo(until);
    } else {
        BeforeWaitAll();
        PresentAll(milliseconds > static_cast<unsigned>(kLongWaitMs));
        for (clock::Micros left; (left = until - clock::Now()) > 0;) {
            timespec ts{static_cast<time_t>(left / clock::kSecond),
                        static_cast<long>(left % clock::kSecond) * 1000};
            nanosleep(&ts, nullptr);
            CheckSignals();
        }
    }
    CheckSignals();
}

}  // namespace pc::scheduler

// Whole-program figures of the real door on the sample BBS, a caller on loopback TCP handed
// to it as an inherited socket (TAVRIN_COM1=fd:3), each beside a plain reference measured the
// same way in the same run, and held to its target where it has one:
//
//   start-up to the first byte on the line        reference_echo (C) started the same way
//   peak resident memory                          a trivial C++ program
//   CPU and wake-ups while waiting for a key      reference_echo waiting in poll()
//     ... over the FOSSIL driver                  the same door over the UART
//   latency of one byte (echo through the stack)  reference_echo echoing with poll()
//   a key at the More prompt to the next byte     reference_echo echoing with poll()
//     ... over the FOSSIL driver                  the same door over the UART, taking turns
//   a 1 MiB ANSI screen through DisplayFile       reference_echo pumping the same socket
//   a sysop's key over the attach socket at the   the caller's key at the same prompt, in
//     More prompt to the next screen              turns
//   CPU and wake-ups while waiting for a key      the sysop-console itself, measured over
//     with build/sysop-console attached           the same wait
//
// Environment: BENCH_IDLE_SECONDS (default 60), BENCH_RUNS (start-up runs, default 20),
// BENCH_ECHOES (round trips, default 2000).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/ansi_screen.h"
#include "bench/bench_support.h"
#include "bench/figures.h"
#include "pc/attach/protocol.h"
#include "tests/support/sample_bbs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Connection;
using bench::Fail;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- processes ----

struct Spawned {
    pid_t pid = -1;
    int ptyMaster = -1;  // the sysop's terminal, when the child has one
    int keys = -1;       // the write end of its silent standard input
};

struct ChildSetup {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    int lineFd = -1;     // becomes descriptor 3
    bool onPty = false;  // standard input, output and error on a pseudo-terminal
};

// Starts the child as a BBS host starts a door: the caller's socket as descriptor 3, no keys
// on a silent standard input, output dropped; or on a pseudo-terminal that plays the sysop's.
// posix_spawn, so that starting costs the same for every program measured.
Spawned Spawn(const ChildSetup& setup) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
    for (const auto& [k, v] : setup.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Spawned s;
    if (setup.onPty) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        s.pid = forkpty(&s.ptyMaster, nullptr, nullptr, &ws);
        if (s.pid < 0) Fail("forkpty");
        if (s.pid == 0) {
            if (setup.lineFd == 3)
                fcntl(3, F_SETFD, 0);
            else if (setup.lineFd >= 0)
                dup2(setup.lineFd, 3);
            if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    } else {
        int silent[2];
        if (pipe2(silent, O_CLOEXEC) != 0) Fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, silent[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // dup2 onto itself clears close-on-exec: the line stays open across exec.
        if (setup.lineFd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.lineFd, 3);
        if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
        if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            Fail("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(silent[0]);
        s.keys = silent[1];
    }
    if (setup.lineFd >= 0) close(setup.lineFd);
    return s;
}

struct Ended {
    int status = -1;
};

Ended Reap(const Spawned& child) {
    if (child.keys >= 0) close(child.keys);
    if (child.ptyMaster >= 0) close(child.ptyMaster);
    const pid_t pid = child.pid;
    Ended e;
    waitpid(pid, &e.status, 0);
    return e;
}

// The peak resident memory of a running process so far (VmHWM). The kernel's rusage figure
// would also count the spawning parent's memory from before exec.
long PeakRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::atol(line.substr(6).c_str());
    return 0;
}

// CPU time (all threads) and context switches of a running process, from /proc.
struct Usage {
    double cpuSeconds = 0;
    long switches = 0;  // voluntary and involuntary: every time it stopped running
};

Usage Sample(pid_t pid) {
    Usage u;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : fs::directory_iterator(tasks)) {
        std::ifstream sched(t.path() / "schedstat");
        long long runNs = 0;
        sched >> runNs;
        u.cpuSeconds += static_cast<double>(runNs) / 1e9;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return u;
}

// ---- the caller's end ----

// What the sysop's terminal received, counted by ReadUntil as it drains it.
std::size_t g_terminalBytes = 0;

// Reads what arrives on `fd` (and drains the terminal), until `done` says so or the time is
// up. False on time-out or end of stream before `done`.
template <typename Done>
bool ReadUntil(int fd, std::string& got, Done done, int ptyMaster = -1,
               std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + patience;
    std::vector<char> buf(1 << 16);
    while (!done(got)) {
        if (Clock::now() > deadline) return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {ptyMaster, POLLIN, 0}};
        if (poll(p, ptyMaster >= 0 ? 2 : 1, 100) <= 0) continue;
        if (ptyMaster >= 0 && (p[1].revents & POLLIN)) {
            const ssize_t n = read(ptyMaster, buf.data(), buf.size());
            if (n > 0) g_terminalBytes += static_cast<std::size_t>(n);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return done(got);
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    return true;
}

bool Contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

// ---- the sample BBS with a remote caller ----

std::string BuildBbs(const fs::path& dir, const std::map<std::string, std::string>& edits) {
    const std::string error =
        testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", dir, edits, MKHOST);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return dir.string();
}

// `fossil`: the machine's FOSSIL driver serves COM1 (for a BBS whose drop file has CommType 3).
ChildSetup Door(const std::string& bbs, int lineFd, bool onPty = false, bool fossil = false) {
    ChildSetup setup;
    setup.argv = {VORNWHO};
    setup.cwd = bbs;
    setup.lineFd = lineFd;
    setup.onPty = onPty;
    setup.env = {{"TAVRIN_COM1", "fd:3"}};
    if (fossil) setup.env["TAVRIN_FOSSIL"] = "1";
    if (!onPty) setup.env["TAVRIN_CONSOLE"] = "none";
    return setup;
}

ChildSetup Reference(const char* mode, int lineFd) {
    ChildSetup setup;
    setup.argv = {REFERENCE_ECHO, mode, "3"};
    setup.lineFd = lineFd;
    return setup;
}

constexpr const char* kPrompt = "Press any key";
constexpr std::size_t kNegotiationBytes = bench::kNegotiationBytes;

// ---- the figures ----

using bench::Meets;
using bench::Result;

void Row(const std::string& figure, const std::string& door, const std::string& reference,
         const std::string& target, Result result) {
    bench::PrintFigure({figure, door, reference, target, result});
}

std::string Fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A latency beside the reference's, taken in turns: the medians and their ratio (at most 1.2),
// and the percentile `p` of each, ours held to `percentileUs` where that is not 0.
void LatencyRows(const char* figure, const std::vector<double>& ours,
                 const std::vector<double>& reference, const char* referenceName, double p,
                 double percentileUs) {
    const double ratio = Median(ours) / Median(reference);
    Row(figure, Fmt("%.1f us", Median(ours)) + Fmt(" = %.2f x", ratio),
        Fmt("%.1f us ", Median(reference)) + referenceName, "<= 1.2 x the reference",
        Meets(ratio <= 1.2));
    const std::string percentile = Fmt("  %.0fth percentile", p * 100);
    Row(percentile, Fmt("%.1f us", Percentile(ours, p)),
        Fmt("%.1f us ", Percentile(reference, p)) + referenceName,
        percentileUs > 0 ? Fmt("< %.0f us", percentileUs) : "",
        percentileUs > 0 ? Meets(Percentile(ours, p) < percentileUs) : Result::kNoTarget);
}

void StartUpAndMemory(const std::string& bbs, int runs) {
    std::vector<double> firstByte, firstData, referenceFirst;
    long doorRss = 0, cxxRss = 0, cRss = 0;
    for (int i = 0; i < runs; ++i) {
        Connection c = bench::Loopback();
        const auto t0 = Clock::now();
        Spawned door = Spawn(Door(bbs, c.near));
        std::string got;
        if (!ReadUntil(c.far, got, [](const std::string& g) { return !g.empty(); })) Fail("door");
        firstByte.push_back(Ms(Clock::now() - t0));
        if (!ReadUntil(c.far, got,
                       [](const std::string& g) { return g.size() > kNegotiationBytes; }))
            Fail("door output");
        firstData.push_back(Ms(Clock::now() - t0));
        if (!ReadUntil(c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }))
            Fail("door prompt");
        doorRss = std::max(doorRss, PeakRssKiB(door.pid));  // all of the screen shown
        bench::WriteAll(c.far, "x", 1);
        ReadUntil(c.far, got, [](const std::string&) { return false; });  // to the hang-up
        close(c.far);
        Reap(door);

        Connection r = bench::Loopback();
        const auto r0 = Clock::now();
        Spawned ref = Spawn(Reference("send", r.near));
        std::string some;
        if (!ReadUntil(r.far, some, [](const std::string& g) { return !g.empty(); }))
            Fail("reference");
        referenceFirst.push_back(Ms(Clock::now() - r0));
        cRss = std::max(cRss, PeakRssKiB(ref.pid));
        close(r.far);
        kill(ref.pid, SIGTERM);
        Reap(ref);
    }
    std::vector<double> cxxStartEnd;
    for (int i = 0; i < runs; ++i) {
        ChildSetup trivial;
        trivial.argv = {TRIVIAL_PROGRAM};
        if (i < 3) {
            Spawned t = Spawn(trivial);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // started, waiting
            cxxRss = std::max(cxxRss, PeakRssKiB(t.pid));
            Reap(t);
        }
        // Its whole life: the C++ runtime loaded and started, then at once the end.
        const auto t0 = Clock::now();
        Spawned t = Spawn(trivial);
        Reap(t);  // closes its standard input: it ends
        cxxStartEnd.push_back(Ms(Clock::now() - t0));
    }
    Row("start-up to the first byte on the line", Fmt("%.2f ms", Median(firstByte)),
        Fmt("%.2f ms (C, spawn to byte)", Median(referenceFirst)), "<= 2 ms",
        Meets(Median(firstByte) <= 2));
    Row("start-up to the door's first output byte", Fmt("%.2f ms", Median(firstData)),
        Fmt("%.2f ms (trivial C++, spawn to end)", Median(cxxStartEnd)), "", Result::kNoTarget);
    Row("peak resident memory", Fmt("%.0f KiB", static_cast<double>(doorRss)),
        Fmt("%.0f KiB (C), ", static_cast<double>(cRss)) +
            Fmt("%.0f KiB (trivial C++)", static_cast<double>(cxxRss)),
        "<= 1638 KiB (1.6 MiB)", Meets(doorRss <= 1638));
}

struct IdleFigures {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

IdleFigures MeasureIdle(pid_t pid, int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled into the wait
    const Usage before = Sample(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = Sample(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return {100.0 * (after.cpuSeconds - before.cpuSeconds) / wall,
            static_cast<double>(after.switches - before.switches) / wall};
}

// The door at its key prompt, waiting for the time given; what that cost it.
IdleFigures DoorWaiting(const std::string& bbs, int seconds, bool fossil) {
    Connection c = bench::Loopback();
    Spawned door = Spawn(Door(bbs, c.near, false, fossil));
    std::string got;
    if (!ReadUntil(c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }))
        Fail("door prompt");
    const IdleFigures figures = MeasureIdle(door.pid, seconds);
    bench::WriteAll(c.far, "x", 1);
    ReadUntil(c.far, got, [](const std::string&) { return false; });
    close(c.far);
    Reap(door);
    return figures;
}

void Waiting(const std::string& bbs, const std::string& fossilBbs, int seconds) {
    const IdleFigures door_ = DoorWaiting(bbs, seconds, false);
    const IdleFigures overFossil = DoorWaiting(fossilBbs, seconds, true);

    Connection r = bench::Loopback();
    Spawned ref = Spawn(Reference("echo", r.near));
    const IdleFigures reference = MeasureIdle(ref.pid, std::min(seconds, 5));
    close(r.far);
    kill(ref.pid, SIGTERM);
    Reap(ref);

    const std::string over = " over " + std::to_string(seconds) + " s";
    Row("CPU while waiting for a key" + over, Fmt("%.4f %% of a core", door_.cpuPercent),
        Fmt("%.4f %% (C, in poll)", reference.cpuPercent), "<= 0.02 %",
        Meets(door_.cpuPercent <= 0.02));
    Row("wake-ups while waiting for a key", Fmt("%.2f /s", door_.wakeupsPerSecond),
        Fmt("%.2f /s (C, in poll)", reference.wakeupsPerSecond), "<= 2 /s",
        Meets(door_.wakeupsPerSecond <= 2));
    Row("  ... CPU over FOSSIL", Fmt("%.4f %% of a core", overFossil.cpuPercent),
        Fmt("%.4f %% (UART path)", door_.cpuPercent), "<= 0.02 %",
        Meets(overFossil.cpuPercent <= 0.02));
    Row("  ... wake-ups over FOSSIL", Fmt("%.2f /s", overFossil.wakeupsPerSecond),
        Fmt("%.2f /s (UART path)", door_.wakeupsPerSecond), "<= 2 /s",
        Meets(overFossil.wakeupsPerSecond <= 2));
}

double RoundTrip(int fd, char k) {
    char back = 0;
    const auto t0 = Clock::now();
    if (!bench::WriteAll(fd, &k, 1) || recv(fd, &back, 1, MSG_WAITALL) != 1 || back != k)
        Fail("echo");
    return Us(Clock::now() - t0);
}

// Two processors of those this process may use: the caller's and the servers'. Pinned, the
// two servers wake on the same processor and the figures compare like with like.
bool PickProcessors(int& caller, int& server) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
    if (cpus.size() < 2) return false;
    caller = cpus[cpus.size() - 2];
    server = cpus[cpus.size() - 1];
    return true;
}

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// While it stands, what this process starts runs on the servers' processor, and after
// CallerSide the process itself runs on the caller's; the affinity it had comes back at the end.
class Pinning {
  public:
    Pinning() {
        sched_getaffinity(0, sizeof original_, &original_);
        pinned_ = PickProcessors(caller_, server_);
        if (pinned_) PinTo(server_);  // inherited by the servers
    }
    ~Pinning() { sched_setaffinity(0, sizeof original_, &original_); }
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;
    void CallerSide() {
        if (pinned_) PinTo(caller_);
    }

  private:
    cpu_set_t original_;
    int caller_ = -1, server_ = -1;
    bool pinned_ = false;
};

// Both echo servers run at once and take turns, one byte each, so that both see the same
// machine: a shared, noisy one shifts both alike.
void KeyLatency(int echoes) {
    Pinning pinning;
    Connection c = bench::Loopback();
    ChildSetup echo;
    echo.argv = {ECHO_PROGRAM};
    echo.lineFd = c.near;
    echo.env = {{"TAVRIN_COM1", "fd:3"}, {"TAVRIN_CONSOLE", "none"}};
    Spawned program = Spawn(echo);
    std::string negotiation;
    if (!ReadUntil(c.far, negotiation,
                   [](const std::string& g) { return g.size() >= kNegotiationBytes; }))
        Fail("echo program");
    bench::WriteAll(c.far, bench::kWillBinary, sizeof bench::kWillBinary - 1);
    Connection r = bench::Loopback();
    Spawned ref = Spawn(Reference("echo", r.near));
    pinning.CallerSide();

    std::vector<double> stack, reference;
    for (int i = -100; i < echoes; ++i) {  // the first 100 warm up
        const char k = static_cast<char>('a' + (i + 100) % 26);
        const double a = RoundTrip(c.far, k);
        const double b = RoundTrip(r.far, k);
        if (i < 0) continue;
        stack.push_back(a);
        reference.push_back(b);
    }
    close(c.far);
    close(r.far);
    Reap(program);
    Reap(ref);

    LatencyRows("one byte there and back (echo), median", stack, reference, "(C, poll)", 0.9, 0);
}

// The caller's key at the More prompt to the door's next byte (the cursor put back), through
// WaitForKey, GetKey and the output core; beside the reference echo's round trip, taking turns.
void MoreKey(const fs::path& root, int rounds) {
    std::string screen;
    for (int i = 0; i < rounds + 200; ++i) screen += "A line of the screen.\r\n";
    // The same door twice: its screen kept in memory, and drawn on a terminal (a pty).
    const std::map<std::string, std::string> edits = {
        {"LocalLogon", "0"}, {"BaudRate", "28800"}, {"ScreenLines", "2"}};
    const std::string bbs = BuildBbs(root / "more", edits);
    const std::string drawnBbs = BuildBbs(root / "more-drawn", edits);
    for (const std::string& dir : {bbs, drawnBbs})
        std::ofstream(fs::path(dir) / "VN!WHO.ANS", std::ios::binary) << screen;

    Pinning pinning;
    Connection c = bench::Loopback();
    Spawned door = Spawn(Door(bbs, c.near));
    Connection d = bench::Loopback();
    Spawned drawn = Spawn(Door(drawnBbs, d.near, /*onPty=*/true));
    Connection r = bench::Loopback();
    Spawned ref = Spawn(Reference("echo", r.near));
    pinning.CallerSide();

    const auto prompted = [](const std::string& g) { return Contains(g, "More [Y/n] >"); };
    std::vector<double> reaction, reactionDrawn, reference;
    std::string got, gotDrawn;
    // The caller's key to the door's next byte on the line.
    const auto react = [&](const Connection& line, std::string& seen, int pty) {
        if (!ReadUntil(line.far, seen, prompted, pty)) Fail("More prompt");
        seen.clear();
        char first = 0;
        const auto t0 = Clock::now();
        if (!bench::WriteAll(line.far, "y", 1) || recv(line.far, &first, 1, 0) != 1) Fail("door");
        const double us = Us(Clock::now() - t0);
        seen.push_back(first);
        return us;
    };
    for (int i = -100; i < rounds; ++i) {  // the first 100 warm up
        const double a = react(c, got, -1);
        const double b = RoundTrip(r.far, 'y');
        const double e = react(d, gotDrawn, drawn.ptyMaster);
        if (i < 0) continue;
        reaction.push_back(a);
        reference.push_back(b);
        reactionDrawn.push_back(e);
    }
    for (auto [line, seen, pty] : {std::tuple{&c, &got, -1}, {&d, &gotDrawn, drawn.ptyMaster}}) {
        if (!ReadUntil(line->far, *seen, prompted, pty)) Fail("More prompt");
        bench::WriteAll(line->far, "n", 1);
        if (!ReadUntil(
                line->far, *seen, [](const std::string& g) { return Contains(g, kPrompt); }, pty))
            Fail("door prompt");
        bench::WriteAll(line->far, "x", 1);
        ReadUntil(
            line->far, *seen, [](const std::string&) { return false; }, pty);
        close(line->far);
    }
    close(r.far);
    Reap(door);
    Reap(drawn);
    kill(ref.pid, SIGTERM);
    Reap(ref);

    LatencyRows("More prompt: key to the next byte, median", reaction, reference, "(C echo, poll)",
                0.99, 1000);
    const double drawnRatio = Median(reactionDrawn) / Median(reaction);
    Row("  ... the screen drawn on a terminal (pty)",
        Fmt("%.1f us", Median(reactionDrawn)) + Fmt(" = %.2f x", drawnRatio),
        Fmt("%.1f us undrawn", Median(reaction)), "<= 1.05 x the undrawn",
        Meets(drawnRatio <= 1.05));
}

// The caller's key at the More prompt to the door's next byte, over the UART and over the
// FOSSIL driver: both doors run at once and take turns, one key each.
void MoreKeyOverFossil(const fs::path& root, int rounds) {
    std::string screen;
    for (int i = 0; i < rounds + 200; ++i) screen += "A line of the screen.\r\n";
    const auto build = [&](const char* name, const char* commType) {
        const std::string bbs = BuildBbs(root / name, {{"LocalLogon", "0"},
                                                       {"BaudRate", "28800"},
                                                       {"ScreenLines", "2"},
                                                       {"CommType", commType}});
        std::ofstream(fs::path(bbs) / "VN!WHO.ANS", std::ios::binary) << screen;
        return bbs;
    };
    const std::string uartBbs = build("more-uart", "0");
    const std::string fossilBbs = build("more-fossil", "3");

    Pinning pinning;
    Connection u = bench::Loopback();
    Spawned uartDoor = Spawn(Door(uartBbs, u.near));
    Connection f = bench::Loopback();
    Spawned fossilDoor = Spawn(Door(fossilBbs, f.near, false, true));
    pinning.CallerSide();

    const auto prompted = [](const std::string& g) { return Contains(g, "More [Y/n] >"); };
    std::string gotUart, gotFossil;
    const auto reaction = [&](int fd, std::string& got) {
        if (!ReadUntil(fd, got, prompted)) Fail("More prompt");
        got.clear();
        char first = 0;
        const auto t0 = Clock::now();
        if (!bench::WriteAll(fd, "y", 1) || recv(fd, &first, 1, 0) != 1) Fail("door");
        got.push_back(first);
        return Us(Clock::now() - t0);
    };
    std::vector<double> overUart, overFossil;
    for (int i = -100; i < rounds; ++i) {  // the first 100 warm up
        const double a = reaction(u.far, gotUart);
        const double b = reaction(f.far, gotFossil);
        if (i < 0) continue;
        overUart.push_back(a);
        overFossil.push_back(b);
    }
    for (auto [fd, got] : {std::pair{u.far, &gotUart}, std::pair{f.far, &gotFossil}}) {
        if (!ReadUntil(fd, *got, prompted)) Fail("More prompt");
        bench::WriteAll(fd, "n", 1);
        if (!ReadUntil(fd, *got, [](const std::string& g) { return Contains(g, kPrompt); }))
            Fail("door prompt");
        bench::WriteAll(fd, "x", 1);
        ReadUntil(fd, *got, [](const std::string&) { return false; });
        close(fd);
    }
    Reap(uartDoor);
    Reap(fossilDoor);

    const double fossilRatio = Median(overFossil) / Median(overUart);
    Row("More prompt over FOSSIL: key to next byte",
        Fmt("%.1f us", Median(overFossil)) + Fmt(" = %.2f x", fossilRatio),
        Fmt("%.1f us (UART path)", Median(overUart)), "<= 1.2 x the UART path",
        Meets(fossilRatio <= 1.2));
    Row("  99th percentile", Fmt("%.1f us", Percentile(overFossil, 0.99)),
        Fmt("%.1f us (UART path)", Percentile(overUart, 0.99)), "", Result::kNoTarget);
}

// Reads whatever `fd` has until it has been quiet for `quietMs`.
void DrainQuiet(int fd, int quietMs) {
    char buf[1 << 16];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, quietMs) > 0;)
        if (read(fd, buf, sizeof buf) <= 0) return;
}

// From a write of `key` on `keyFd` to the first byte the sysop's terminal (the pty) shows.
double ToTheSysopsScreen(int keyFd, const std::string& key, int ptyMaster) {
    const auto t0 = Clock::now();
    if (write(keyFd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) Fail("key");
    pollfd p{ptyMaster, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) Fail("the sysop's screen");
    return Us(Clock::now() - t0);
}

// A sysop's hot key (F1 and F2 in turns: the status bar redrawn) to the sysop's screen,
// beside a caller's key at the More prompt to the same screen, taking turns.
void HotKey(const fs::path& root, int rounds) {
    const std::string bbs = BuildBbs(
        root / "hotkey", {{"LocalLogon", "0"}, {"BaudRate", "28800"}, {"ScreenLines", "2"}});
    // Numbered lines: every page changes what the sysop's screen shows.
    std::string screen;
    for (int i = 0; i < 2 * rounds + 200; ++i)
        screen += "Line " + std::to_string(i) + " of the screen.\r\n";
    std::ofstream(fs::path(bbs) / "VN!WHO.ANS", std::ios::binary) << screen;

    Pinning pinning;
    Connection c = bench::Loopback();
    Spawned door = Spawn(Door(bbs, c.near, /*onPty=*/true));
    pinning.CallerSide();
    const auto prompted = [](const std::string& g) { return Contains(g, "More [Y/n] >"); };
    std::vector<double> hotKey, callerKey;
    std::string got;
    for (int i = -50; i < rounds; ++i) {  // the first 50 warm up
        if (!ReadUntil(c.far, got, prompted, door.ptyMaster)) Fail("More prompt");
        got.clear();
        DrainQuiet(door.ptyMaster, 20);
        const double a =
            ToTheSysopsScreen(door.ptyMaster, i % 2 ? "\x1bOP" : "\x1bOQ", door.ptyMaster);
        DrainQuiet(door.ptyMaster, 20);
        const double b = ToTheSysopsScreen(c.far, "y", door.ptyMaster);
        if (i < 0) continue;
        hotKey.push_back(a);
        callerKey.push_back(b);
    }
    if (!ReadUntil(c.far, got, prompted, door.ptyMaster)) Fail("More prompt");
    bench::WriteAll(c.far, "n", 1);
    if (!ReadUntil(
            c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }, door.ptyMaster))
        Fail("door prompt");
    bench::WriteAll(c.far, "x", 1);
    ReadUntil(
        c.far, got, [](const std::string&) { return false; }, door.ptyMaster);
    close(c.far);
    Reap(door);

    LatencyRows("hot key F1/F2 to the sysop's screen, median", hotKey, callerKey,
                "(caller's key, same screen)", 0.99, 0);
}

// ---- the sysop's console ----

int ConnectAttach(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fail("attach socket");
}

void SendAttach(int fd, pc::attach::MessageType type, std::string_view payload) {
    std::string bytes;
    pc::attach::AppendMessage(bytes, type, payload);
    if (!bench::WriteAll(fd, bytes.data(), bytes.size())) Fail("attach socket");
}

// Reads what the door sends the console until it has been quiet for `quietMs`.
void DrainAttach(int fd, int quietMs) {
    std::vector<char> buf(1 << 16);
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, quietMs) > 0;)
        if (recv(fd, buf.data(), buf.size(), 0) <= 0) Fail("attach socket closed");
}

// A key at the More prompt, in turns from the caller (to the next byte on the line) and from
// a console on the attach socket (to the next screen the console gets), as MoreKey measures.
// Each key comes after 5 ms of quiet, so that no screen of the page before is still on its
// way; a door woken from that longer sleep answers more slowly than in MoreKey, where the key
// follows the prompt at once, so only the two figures here compare with each other.
void AttachKey(const fs::path& root, int rounds) {
    const std::string bbs = BuildBbs(
        root / "attach", {{"LocalLogon", "0"}, {"BaudRate", "28800"}, {"ScreenLines", "2"}});
    // Numbered lines: every page changes what the console shows.
    std::string screen;
    for (int i = 0; i < 8 * rounds + 800; ++i)
        screen += "Line " + std::to_string(i) + " of the screen.\r\n";
    std::ofstream(fs::path(bbs) / "VN!WHO.ANS", std::ios::binary) << screen;
    const std::string socketPath = bbs + "/door.sock";

    Pinning pinning;
    Connection c = bench::Loopback();
    ChildSetup setup = Door(bbs, c.near);
    setup.env["TAVRIN_ATTACH"] = socketPath;
    Spawned door = Spawn(setup);
    const int console = ConnectAttach(socketPath);
    SendAttach(console, pc::attach::MessageType::kHello, pc::attach::HelloPayload(0));
    pinning.CallerSide();

    const auto prompted = [](const std::string& g) { return Contains(g, "More [Y/n] >"); };
    // In turns: the caller's key to its next byte, the console's key to its next screen, a
    // hot key (F1, F2) on the console to its next screen, the caller's key to the console's
    // next screen. A hot key leaves the door at its prompt.
    std::vector<double> caller, sysop, hotKey, callerOnConsole;
    std::string got;
    bool atPrompt = false;
    for (int i = -200; i < 4 * rounds; ++i) {  // the first 200 warm up
        if (!atPrompt && !ReadUntil(c.far, got, prompted)) Fail("More prompt");
        got.clear();
        DrainAttach(console, 5);  // the screen of the prompt has come
        char first[8192];
        const int turn = (i + 200) % 4;
        const auto t0 = Clock::now();
        if (turn == 0) {
            if (!bench::WriteAll(c.far, "y", 1) || recv(c.far, first, 1, 0) != 1) Fail("door");
            got.push_back(first[0]);
        } else {
            if (turn == 1) SendAttach(console, pc::attach::MessageType::kKeys, "y");
            if (turn == 2)
                SendAttach(console, pc::attach::MessageType::kKeys,
                           i % 8 < 4 ? "\x1bOP" : "\x1bOQ");
            if (turn == 3 && !bench::WriteAll(c.far, "y", 1)) Fail("door");
            if (recv(console, first, sizeof first, 0) <= 0) Fail("attach socket");
        }
        const double us = Us(Clock::now() - t0);
        atPrompt = turn == 2;
        if (i < 0) continue;
        std::vector<double>* rows[] = {&caller, &sysop, &hotKey, &callerOnConsole};
        rows[turn]->push_back(us);
    }
    if (!ReadUntil(c.far, got, prompted)) Fail("More prompt");
    bench::WriteAll(c.far, "n", 1);
    if (!ReadUntil(c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }))
        Fail("door prompt");
    bench::WriteAll(c.far, "x", 1);
    ReadUntil(c.far, got, [](const std::string&) { return false; });
    close(c.far);
    close(console);
    Reap(door);

    Row("More prompt: console's key to its next screen", Fmt("%.1f us", Median(sysop)),
        Fmt("%.1f us (caller's key, next byte)", Median(caller)), "", Result::kNoTarget);
    Row("  99th percentile", Fmt("%.1f us", Percentile(sysop, 0.99)),
        Fmt("%.1f us (caller's key)", Percentile(caller, 0.99)), "< 1000 us",
        Meets(Percentile(sysop, 0.99) < 1000));
    LatencyRows("hot key F1/F2 on the console to its screen", hotKey, callerOnConsole,
                "(caller's key, same screen)", 0.99, 0);
}

// Reads a terminal's output until it shows `text`; false on time-out or its end.
bool TerminalShows(int ptyMaster, std::string& shown, const char* text) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    char buf[8192];
    while (!Contains(shown, text)) {
        pollfd p{ptyMaster, POLLIN, 0};
        if (Clock::now() > deadline) return false;
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(ptyMaster, buf, sizeof buf);
        if (n <= 0) return false;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The door waiting for the caller's key with build/sysop-console attached on a terminal: the
// door's cost, and the console's own, over the same wait.
void WaitingAttached(const fs::path& root, const std::string& bbs, int seconds) {
    const std::string socketPath = (root / "waiting.sock").string();
    Connection c = bench::Loopback();
    ChildSetup setup = Door(bbs, c.near);
    setup.env["TAVRIN_ATTACH"] = socketPath;
    Spawned door = Spawn(setup);
    std::string got;
    if (!ReadUntil(c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }))
        Fail("door prompt");
    close(ConnectAttach(socketPath));  // listening
    ChildSetup consoleSetup;
    consoleSetup.argv = {SYSOP_CONSOLE, socketPath};
    consoleSetup.onPty = true;
    Spawned console = Spawn(consoleSetup);
    std::string shown;
    if (!TerminalShows(console.ptyMaster, shown, kPrompt)) Fail("console screen");

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled into the wait
    const Usage doorBefore = Sample(door.pid), consoleBefore = Sample(console.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage doorAfter = Sample(door.pid), consoleAfter = Sample(console.pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    bench::WriteAll(c.far, "x", 1);
    ReadUntil(c.far, got, [](const std::string&) { return false; });
    close(c.far);
    TerminalShows(console.ptyMaster, shown, "exit code");
    Reap(door);
    Reap(console);

    const auto cpu = [wall](const Usage& a, const Usage& b) {
        return 100.0 * (b.cpuSeconds - a.cpuSeconds) / wall;
    };
    const auto wakeups = [wall](const Usage& a, const Usage& b) {
        return static_cast<double>(b.switches - a.switches) / wall;
    };
    const std::string over = " over " + std::to_string(seconds) + " s";
    Row("CPU waiting, a console attached" + over,
        Fmt("%.4f %% of a core", cpu(doorBefore, doorAfter)),
        Fmt("%.4f %% (sysop-console)", cpu(consoleBefore, consoleAfter)), "<= 0.02 %",
        Meets(cpu(doorBefore, doorAfter) <= 0.02));
    Row("wake-ups waiting, a console attached", Fmt("%.2f /s", wakeups(doorBefore, doorAfter)),
        Fmt("%.2f /s (sysop-console)", wakeups(consoleBefore, consoleAfter)), "<= 2 /s",
        Meets(wakeups(doorBefore, doorAfter) <= 2));
}

constexpr const char* kScreenStart = "\x1b[0mSCREEN-STARTS-HERE";
constexpr const char* kScreenEnd = "SCREEN-ENDS-HERE\r\n";

double DoorScreenMiBps(const std::string& bbs, std::size_t screenBytes, bool onPty) {
    Connection c = bench::Loopback();
    Spawned door = Spawn(Door(bbs, c.near, onPty));
    std::string got;
    Clock::time_point start{}, end{};
    std::size_t scanned = 0;
    const auto seen = [&](const std::string& g) {
        if (start == Clock::time_point{} &&
            g.find(kScreenStart, scanned > 40 ? scanned - 40 : 0) != std::string::npos)
            start = Clock::now();
        if (start != Clock::time_point{} &&
            g.find(kScreenEnd, scanned > 40 ? scanned - 40 : 0) != std::string::npos)
            end = Clock::now();
        scanned = g.size();
        return end != Clock::time_point{};
    };
    if (!ReadUntil(c.far, got, seen, door.ptyMaster, std::chrono::seconds(120))) Fail("screen");
    ReadUntil(
        c.far, got, [](const std::string& g) { return Contains(g, kPrompt); }, door.ptyMaster);
    bench::WriteAll(c.far, "x", 1);
    ReadUntil(
        c.far, got, [](const std::string&) { return false; }, door.ptyMaster);
    close(c.far);
    Reap(door);
    return static_cast<double>(screenBytes) / (1 << 20) /
           std::chrono::duration<double>(end - start).count();
}

double ReferenceMiBps(std::size_t bytes) {
    Connection r = bench::Loopback();
    Spawned ref = Spawn(Reference("send", r.near));
    std::vector<char> buf(1 << 16);
    std::size_t got = recv(r.far, buf.data(), 1, MSG_WAITALL) == 1 ? 1 : 0;
    const auto t0 = Clock::now();
    while (got < bytes) {
        ssize_t n = recv(r.far, buf.data(), buf.size(), 0);
        if (n <= 0) Fail("reference");
        got += static_cast<std::size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(r.far);
    kill(ref.pid, SIGTERM);
    Reap(ref);
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

void Screen(const fs::path& root) {
    const std::string bbs =
        BuildBbs(root / "big", {{"LocalLogon", "0"}, {"BaudRate", "28800"}, {"ScreenLines", "0"}});
    const std::string screen =
        std::string(kScreenStart) + bench::AnsiScreen(bench::kMebibyte) + kScreenEnd;
    std::ofstream(fs::path(bbs) / "VN!WHO.ANS", std::ios::binary) << screen;
    // Each round's drawn run against the kept run just before it: the machine's speed drifts
    // within a minute, so the figure is the median of the rounds' ratios.
    std::vector<double> memory, terminal, reference, terminalKiB, ratios;
    for (int i = 0; i < 5; ++i) {
        memory.push_back(DoorScreenMiBps(bbs, screen.size(), false));
        g_terminalBytes = 0;
        terminal.push_back(DoorScreenMiBps(bbs, screen.size(), true));
        ratios.push_back(terminal.back() / memory.back());
        terminalKiB.push_back(static_cast<double>(g_terminalBytes) / 1024 /
                              (static_cast<double>(screen.size()) / (1 << 20)));
        reference.push_back(ReferenceMiBps(screen.size()));
    }
    Row("1 MiB ANSI screen to the caller (screen kept)", Fmt("%.1f MiB/s", Median(memory)),
        Fmt("%.0f MiB/s (C, poll)", Median(reference)), "2 x before: compare_builds.sh",
        Result::kNoTarget);
    const double drawn = Median(ratios);
    Row("  ... and drawn on a terminal (pty)",
        Fmt("%.1f MiB/s", Median(terminal)) + Fmt(" = %.0f %%", 100 * drawn),
        Fmt("%.1f MiB/s the screen kept", Median(memory)), ">= 90 % of the screen kept",
        Meets(drawn >= 0.9));
    Row("  bytes to the terminal per MiB shown", Fmt("%.0f KiB", Median(terminalKiB)), "",
        "<= 32 KiB", Meets(Median(terminalKiB) <= 32));
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const int idleSeconds = EnvInt("BENCH_IDLE_SECONDS", 60);
    const int runs = EnvInt("BENCH_RUNS", 20);
    const int echoes = EnvInt("BENCH_ECHOES", 2000);
    char dir[] = "/tmp/door_bench.XXXXXX";
    if (!mkdtemp(dir)) Fail("mkdtemp");
    const fs::path root = dir;
    const std::string bbs = BuildBbs(root / "bbs", {{"LocalLogon", "0"}, {"BaudRate", "28800"}});
    const std::string fossilBbs =
        BuildBbs(root / "fossil", {{"LocalLogon", "0"}, {"BaudRate", "28800"}, {"CommType", "3"}});

    // BENCH_ONLY=startup|latency|more|morefossil|hotkey|attach|screen|waiting runs one group
    // of figures.
    const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "";
    const auto wanted = [&only](const char* group) { return only.empty() || only == group; };
    bench::PrintHeading("whole program (bench/door_bench)");
    if (wanted("startup")) StartUpAndMemory(bbs, runs);
    if (wanted("latency")) KeyLatency(echoes);
    if (wanted("more")) MoreKey(root, std::min(echoes, 1000));
    if (wanted("morefossil")) MoreKeyOverFossil(root, std::min(echoes, 1000));
    if (wanted("hotkey")) HotKey(root, std::min(echoes, 500));
    if (wanted("attach")) AttachKey(root, std::min(echoes, 1000));
    if (wanted("screen")) Screen(root);
    if (wanted("waiting")) Waiting(bbs, fossilBbs, idleSeconds);
    if (wanted("waiting")) WaitingAttached(root, bbs, idleSeconds);
    fs::remove_all(root);
    return 0;
}

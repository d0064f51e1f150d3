// Many nodes at once: the real door started 100 times together, each door on a node of its
// own (its own host directory as PCEXPRESS with its drop file and configuration, node digits
// 0..9 in turn), its own listen port and its own caller, who reads the WHO screen, presses a
// key and reads until the door hangs up. Each distinct node set-up is first run once alone.
//
//   every caller's bytes as those of the set-up's run alone     checked
//   every door ends with 0 and writes its host files back        checked
//   the time from the first start to the last end                beside one door alone
//   peak resident memory per door (wait4's rusage)               at most 1.6 MiB
//
// The callers run on a processor of their own, the doors on the others. A check that fails is
// printed and makes the exit code 1. Environment: BENCH_NODES (doors at once, default 100).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "tests/support/sample_bbs.h"
#include "tests/support/sockets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSetUps = 10;  // node digits 0..9
constexpr const char* kPrompt = "Press any key";
// One virtual clock for every run, so that the screens show the same time of day.
constexpr const char* kClockStart = "1996-01-05T21:05:03";
constexpr auto kPatience = 60s;  // against hangs only
constexpr time_t kOldTime = 946684800;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "nodes_bench: %s\n", what.c_str());
    std::exit(1);
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> HostFiles(int digit) {
    return {"PCEDOOR.DA" + std::to_string(digit), "EXPRESS.CF" + std::to_string(digit)};
}

// The sample BBS for one node in `dir`: the caller calling in, the drop file saying which node
// it is, both host files named for the node and given an old time stamp, so that their
// write-back shows.
void BuildNode(const fs::path& dir, int digit) {
    const std::string error = testsupport::BuildSampleBbs(
        SOURCE_DIR "/examples/bbs", dir,
        {{"LocalLogon", "0"}, {"BaudRate", "28800"}, {"NodeNumber", std::to_string(digit)}},
        MKHOST);
    if (!error.empty()) Fail(error);
    const std::vector<std::string> names = HostFiles(digit);
    if (digit != 0) {
        fs::rename(dir / "PCEDOOR.DA0", dir / names[0]);
        fs::rename(dir / "EXPRESS.CF0", dir / names[1]);
    }
    const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    for (const std::string& name : names)
        if (utimensat(AT_FDCWD, (dir / name).c_str(), times, 0) != 0) Fail("utimensat " + name);
}

// A port on 127.0.0.1 that nothing listens on now, and that no other door of this run got.
int FreePort(std::set<int>& taken) {
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::LoopbackAddress(0);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Fail("no free port");
        close(fd);
        if (taken.insert(ntohs(a.sin_port)).second) return ntohs(a.sin_port);
    }
}

// The callers get a processor of their own, away from the doors: a caller who waits for a
// processor behind a hundred starting doors answers late, and a door on the virtual clock
// takes a while without an answer as time passing (its minutes left then go down by one).
struct Processors {
    cpu_set_t doors;
    cpu_set_t callers;
    bool split = false;
};

Processors SplitProcessors() {
    Processors p;
    if (sched_getaffinity(0, sizeof p.doors, &p.doors) != 0) return p;
    int last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &p.doors)) last = i;
    p.split = CPU_COUNT(&p.doors) >= 2;
    if (!p.split) return p;
    CPU_CLR(last, &p.doors);
    CPU_ZERO(&p.callers);
    CPU_SET(last, &p.callers);
    return p;
}

Processors g_processors;

// Started with fork, not posix_spawn: wait4's peak figure of a child also counts the memory
// it had before its exec, which after a fork is only a copy of the pages this process wrote
// (posix_spawn's child would bring this process's whole peak along).
pid_t StartChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const fs::path& dir) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        if (g_processors.split)
            sched_setaffinity(0, sizeof g_processors.doors, &g_processors.doors);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

pid_t StartDoor(const fs::path& dir, int digit, int port) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TAVRIN_CONSOLE=none"};
    env.push_back("PCEXPRESS=" + dir.string());
    env.push_back("TAVRIN_COM1=listen:127.0.0.1:" + std::to_string(port));
    env.push_back(std::string("TAVRIN_CLOCK=").append(kClockStart));
    return StartChild({VORNWHO, "-N" + std::to_string(digit)}, env, dir);
}

struct Call {
    std::string bytes;  // all the door sent
    std::string error;  // empty when the call went as a caller's should
};

// The caller: connects as soon as the door listens, reads the WHO screen, presses a key and
// reads until the door hangs up.
Call PlayCaller(int port) {
    Call call;
    const auto deadline = Clock::now() + kPatience;
    int fd = -1;
    while (fd < 0 && Clock::now() < deadline) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::LoopbackAddress(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(1ms);
    }
    if (fd < 0) {
        call.error = "never got through";
        return call;
    }
    bool pressed = false;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            call.error = pressed ? "not hung up" : "no WHO screen";
            break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (!pressed) call.error = "hung up before the key";
            break;
        }
        call.bytes.append(buf, static_cast<std::size_t>(n));
        if (!pressed && call.bytes.find(kPrompt) != std::string::npos) {
            pressed = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
            if (!pressed) call.error = "the key did not go";
        }
    }
    close(fd);
    return call;
}

struct Ended {
    int status = -1;
    long peakKiB = 0;
};

Ended Reap(pid_t pid) {
    Ended e;
    rusage usage{};
    if (wait4(pid, &e.status, 0, &usage) == pid) e.peakKiB = usage.ru_maxrss;
    return e;
}

std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What a run left: the caller's bytes and the host files as written back.
struct Outcome {
    Call call;
    Ended end;
    std::vector<std::string> files;
    bool writtenBack = false;
};

Outcome Collect(const fs::path& dir, int digit, Call call, Ended end) {
    Outcome o{std::move(call), end, {}, true};
    for (const std::string& name : HostFiles(digit)) {
        struct stat st {};
        o.writtenBack =
            o.writtenBack && stat((dir / name).c_str(), &st) == 0 && st.st_mtim.tv_sec != kOldTime;
        o.files.push_back(Slurp(dir / name));
    }
    return o;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const int nodes = std::max(1, EnvInt("BENCH_NODES", 100));
    g_processors = SplitProcessors();
    if (g_processors.split)  // the callers' threads, started from here, inherit it
        sched_setaffinity(0, sizeof g_processors.callers, &g_processors.callers);
    char rootName[] = "/tmp/nodes_bench.XXXXXX";
    if (!mkdtemp(rootName)) Fail("mkdtemp");
    const fs::path root = rootName;
    std::set<int> ports;

    // Each distinct set-up alone first: what its caller gets and what it writes back.
    std::vector<Outcome> alone;
    std::vector<double> aloneMs;
    for (int digit = 0; digit < kSetUps; ++digit) {
        const fs::path dir = root / "alone" / std::to_string(digit);
        BuildNode(dir, digit);
        const int port = FreePort(ports);
        const auto started = Clock::now();
        const pid_t pid = StartDoor(dir, digit, port);
        Call call = PlayCaller(port);
        alone.push_back(Collect(dir, digit, std::move(call), Reap(pid)));
        aloneMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        const Outcome& o = alone.back();
        if (!o.call.error.empty() || !WIFEXITED(o.end.status) || WEXITSTATUS(o.end.status) != 0 ||
            !o.writtenBack)
            Fail("node " + std::to_string(digit) + " alone: " + o.call.error + ", " +
                 Describe(o.end.status) + (o.writtenBack ? "" : ", host files not written back"));
    }

    std::vector<fs::path> dirs;
    std::vector<int> doorPorts;
    for (int i = 0; i < nodes; ++i) {
        dirs.push_back(root / "together" / std::to_string(i));
        BuildNode(dirs.back(), i % kSetUps);
        doorPorts.push_back(FreePort(ports));
    }
    // What the starter's own pages add to a child's figure: a program that does nothing.
    const long floorKiB = Reap(StartChild({"/bin/true"}, {}, root)).peakKiB;

    // All at once: every door started, then every caller.
    const auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < nodes; ++i) pids.push_back(StartDoor(dirs[i], i % kSetUps, doorPorts[i]));
    std::vector<Call> calls(nodes);
    std::vector<std::thread> callers;
    for (int i = 0; i < nodes; ++i)
        callers.emplace_back([&calls, &doorPorts, i] { calls[i] = PlayCaller(doorPorts[i]); });
    for (std::thread& t : callers) t.join();
    std::vector<Ended> ends;
    for (pid_t pid : pids) ends.push_back(Reap(pid));
    const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    int failures = 0;
    std::vector<long> peaks;
    for (int i = 0; i < nodes; ++i) {
        const int digit = i % kSetUps;
        const Outcome o = Collect(dirs[i], digit, std::move(calls[i]), ends[i]);
        const Outcome& reference = alone[digit];
        std::string wrong;
        if (!o.call.error.empty()) wrong += "; the caller: " + o.call.error;
        if (!WIFEXITED(o.end.status) || WEXITSTATUS(o.end.status) != 0)
            wrong += "; " + Describe(o.end.status);
        if (o.call.bytes != reference.call.bytes)
            wrong += "; the caller's bytes differ from the run alone's (" +
                     std::to_string(o.call.bytes.size()) + " and " +
                     std::to_string(reference.call.bytes.size()) + " bytes)";
        if (!o.writtenBack) wrong += "; host files not written back";
        for (std::size_t f = 0; f < o.files.size(); ++f) {
            const std::string& mine = o.files[f];
            const std::string& theirs = reference.files[f];
            const auto at = std::mismatch(mine.begin(), mine.end(), theirs.begin(), theirs.end());
            if (at.first != mine.end() || at.second != theirs.end())
                wrong += "; " + HostFiles(digit)[f] + " differs from the run alone's at byte " +
                         std::to_string(at.first - mine.begin());
        }
        if (!wrong.empty()) {
            ++failures;
            std::printf("door %d (node %d)%s\n", i, digit, wrong.c_str());
        }
        peaks.push_back(o.end.peakKiB);
    }
    std::sort(peaks.begin(), peaks.end());
    std::vector<long> alonePeaks;
    for (const Outcome& o : alone) alonePeaks.push_back(o.end.peakKiB);
    std::sort(alonePeaks.begin(), alonePeaks.end());
    std::sort(aloneMs.begin(), aloneMs.end());

    using bench::Format;
    using bench::Meets;
    using bench::Result;
    const auto kib = [](long v) { return Format("%.0f KiB", static_cast<double>(v)); };
    const std::string together = std::to_string(nodes) + " doors on " +
                                 std::to_string(CPU_COUNT(&g_processors.doors)) + " processors";
    bench::PrintFigures(
        "many nodes at once (bench/nodes_bench)",
        {
            {together + ", start to end", Format("%.1f ms", totalMs),
             Format("%.1f ms one door alone (median)", aloneMs[aloneMs.size() / 2]), "",
             Result::kNoTarget},
            {"  peak resident memory per door, max", kib(peaks.back()),
             kib(alonePeaks[alonePeaks.size() / 2]) + " alone, " + kib(floorKiB) + " /bin/true",
             "<= 1638 KiB (1.6 MiB)", Meets(peaks.back() <= 1638)},
            {"  callers' bytes and host files",
             std::to_string(nodes - failures) + " of " + std::to_string(nodes) + " as alone",
             "the " + std::to_string(kSetUps) + " runs alone", "every door as alone",
             Meets(failures == 0)},
        });
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
}

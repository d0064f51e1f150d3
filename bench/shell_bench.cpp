// The sysop's DOS shell in the real door: Alt-J on the sysop's terminal to the shell's first
// prompt there, and EXIT to the door's next byte to the caller, through each swap destination
// (EMS, XMS, a swap file), beside a plain fork and exec of the same shell on a terminal
// measured the same way (spawned to its first prompt, "exit" to its parent seeing it end).
//
// Environment: BENCH_RUNS (shells per destination, default 20).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/support/sample_bbs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exits with status 1 at once, so cleanup further down the callers, such as removing the sample
// directory, does not run.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "shell_bench: %s\n", what.c_str());
    std::exit(1);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its own copy, since sorting would disturb the caller's order of runs. With an even count
// it gives the upper of the two middle values: for 20 runs v[10], the 11th smallest. No runs give
// 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads `fd` into `seen` until it holds `text` after `from`; false after 10 s.
bool ReadUntil(int fd, std::string& seen, const std::string& text, std::size_t from = 0) {
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    // The search covers everything from `from` on after each read, so a text split over two reads
    // is still found. Bytes that came in behind the text stay in `seen`.
    while (seen.find(text, from) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
        // The cast cuts off fractions: with 0.7 ms left the count is 0 and the wait is over.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check instead of ending the
        // wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file or a read error, which is also how a pty master reports that the other side
        // has gone.
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// A short write counts as a failure too; the strings sent here are a few bytes long.
void Write(int fd, const std::string& bytes) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Fail("write");
}

struct OnPty {
    pid_t pid = -1;
    int master = -1;
};

// Starts args[0] on a new 80 by 25 terminal, in `cwd` and with `env` as its whole environment. A
// `line` of 0 or more becomes the child's descriptor 3; -1 passes none. The caller has to reap
// `pid` and close `master`.
OnPty StartOnPty(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& cwd, int line) {
    // The pointers lead into the caller's strings, which outlive the call, and both arrays are
    // complete before the fork, so the child has nothing left to allocate.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    OnPty p;
    p.pid = forkpty(&p.master, nullptr, nullptr, &ws);
    if (p.pid < 0) Fail("forkpty");
    if (p.pid == 0) {
        // The copy made by dup2 lacks the close-on-exec flag, so it survives execve while the
        // socket pair's own descriptors close.
        if (line >= 0) dup2(line, 3);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // _exit keeps a failed child from flushing its copy of the parent's stdio buffers or
        // running the parent's exit handlers.
        _exit(127);
    }
    return p;
}

// Ends in CR LF because the terminal puts a CR before each newline the shell prints.
const std::string kPromptLine = "Type \"EXIT\" to return to TAVRiN Version 2.67\r\n";

// Milliseconds, one entry per run in each vector.
struct Figures {
    std::vector<double> toPrompt, back;
};

Figures MeasureDoor(const std::string& bbs, const std::map<std::string, std::string>& memory,
                    int runs) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm",
                                    "SHELL=/bin/sh", "TAVRIN_COM1=fd:3"};
    for (const auto& [k, v] : memory) env.push_back(k + "=" + v);
    OnPty door = StartOnPty({VORNWHO}, env, bbs, pair[1]);
    // With the parent's copy closed, a door that ends shows up as end of file on `caller` rather
    // than as a 10 s wait.
    close(pair[1]);
    const int caller = pair[0];
    std::string line, screen;
    if (!ReadUntil(caller, line, "Press any key")) Fail("the door did not start");
    if (!ReadUntil(door.master, screen, "pc/x")) Fail("no sysop screen");
    // The canonical path, since a shell started without PWD in its environment works out its
    // directory with symbolic links resolved.
    const std::string prompt = kPromptLine + fs::canonical(bbs).string() + ">";
    Figures f;
    for (int i = 0; i < runs; ++i) {
        // Both marks are taken before the key is sent: the prompt and the thanks of earlier runs
        // are still in the buffers and would otherwise match at once.
        const std::size_t screenFrom = screen.size(), lineFrom = line.size();
        const auto t0 = Clock::now();
        // ESC followed by the letter is what a terminal sends for Alt-J.
        Write(door.master, "\x1bj");
        if (!ReadUntil(door.master, screen, prompt, screenFrom)) Fail("no prompt");
        const auto t1 = Clock::now();
        Write(door.master, "EXIT\r");
        if (!ReadUntil(caller, line, "Thnx for waiting.", lineFrom)) Fail("not back");
        const auto t2 = Clock::now();
        f.toPrompt.push_back(Ms(t1 - t0));
        f.back.push_back(Ms(t2 - t1));
    }
    // Answers the "Press any key" from the start so that the door can end; its terminal and line
    // stay open until it has been reaped.
    Write(caller, "x");
    int status = 0;
    waitpid(door.pid, &status, 0);
    close(caller);
    close(door.master);
    return f;
}

// The same shell with the same prompt, spawned straight on a terminal.
Figures MeasurePlain(const std::string& bbs, int runs) {
    const fs::path rc = fs::path(bbs) / "plain.rc";
    {
        std::FILE* out = std::fopen(rc.c_str(), "w");
        // The single quotes keep ${PWD} unexpanded until the shell shows its prompt. The plain
        // newline reaches the master as CR LF, which makes the text equal to kPromptLine.
        std::fprintf(out, "PS1='Type \"EXIT\" to return to TAVRiN Version 2.67\n${PWD}>'\n");
        std::fclose(out);
    }
    // An interactive POSIX shell reads the file named by ENV at its start, and so takes the prompt
    // from there.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm",
                                          "ENV=" + rc.string()};
    const std::string prompt = kPromptLine + fs::canonical(bbs).string() + ">";
    Figures f;
    for (int i = 0; i < runs; ++i) {
        std::string screen;
        const auto t0 = Clock::now();
        OnPty shell = StartOnPty({"/bin/sh", "-i"}, env, bbs, -1);
        if (!ReadUntil(shell.master, screen, prompt)) Fail("no plain prompt");
        const auto t1 = Clock::now();
        Write(shell.master, "exit\r");
        int status = 0;
        // Reaped before the master is closed, since closing it would hang up the shell and the
        // time would no longer be that of its own exit.
        waitpid(shell.pid, &status, 0);
        const auto t2 = Clock::now();
        close(shell.master);
        f.toPrompt.push_back(Ms(t1 - t0));
        f.back.push_back(Ms(t2 - t1));
    }
    fs::remove(rc);
    return f;
}

}  // namespace

int main() {
    const char* runsText = std::getenv("BENCH_RUNS");
    // Unset or empty means 20. Text that does not start with a number gives 0 runs, and the
    // medians then show 0.
    const int runs = runsText && *runsText ? std::atoi(runsText) : 20;
    // The process id keeps benches running side by side out of each other's directories.
    const fs::path bbs = fs::temp_directory_path() / ("shell-bench-" + std::to_string(getpid()));
    const std::string problem =
        testsupport::BuildSampleBbs(SOURCE_DIR "/examples/bbs", bbs, {{"LocalLogon", "0"}}, MKHOST);
    if (!problem.empty()) Fail(problem);
    const struct {
        const char* name;
        std::map<std::string, std::string> memory;
    } destinations[] = {
        {"Alt-J, swapped to EMS", {{"TAVRIN_EMS", "512"}}},
        {"Alt-J, swapped to XMS", {{"TAVRIN_XMS", "512"}}},
        {"Alt-J, swapped to a file", {}},
    };
    std::vector<Figures> doors;
    for (const auto& d : destinations) doors.push_back(MeasureDoor(bbs.string(), d.memory, runs));
    const Figures plain = MeasurePlain(bbs.string(), runs);
    // Medians of the runs, beside a plain fork and exec of the same shell.
    std::vector<bench::Figure> figures;
    // doors[i] belongs to destinations[i]; the one plain measurement stands beside each of them.
    for (std::size_t i = 0; i < doors.size(); ++i) {
        figures.push_back(
            {std::string(destinations[i].name) + ", to the prompt",
             bench::Format("%.2f ms", Median(doors[i].toPrompt)),
             bench::Format("%.2f ms (fork and exec of /bin/sh)", Median(plain.toPrompt)), "",
             bench::Result::kNoTarget});
        figures.push_back({"  ... EXIT to the door's next byte",
                           bench::Format("%.2f ms", Median(doors[i].back)),
                           bench::Format("%.2f ms (its exit seen)", Median(plain.back)), "",
                           bench::Result::kNoTarget});
    }
    bench::PrintFigures("the sysop's DOS shell (bench/shell_bench)", figures);
    fs::remove_all(bbs);
    return 0;
}

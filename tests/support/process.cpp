#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Environment(const ProcessSetup& setup) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
    for (const auto& [k, v] : setup.env) env.push_back(k + "=" + v);
    return env;
}

[[noreturn]] void Exec(const ProcessSetup& setup) {
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
    std::vector<std::string> env = Environment(setup);
    std::vector<char*> argv, envp;
    for (const auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult RunProcess(const ProcessSetup& setup, std::chrono::milliseconds timeout) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        Exec(setup);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!setup.input.empty()) {
        std::size_t done = 0;
        while (done < setup.input.size()) {
            ssize_t n = write(in[1], setup.input.data() + done, setup.input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    if (!setup.keepInputOpen) close(in[1]);

    ProcessResult result;
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    if (open > 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (setup.keepInputOpen) close(in[1]);
    result.exitCode = open > 0 ? -1 : DecodeStatus(status);
    return result;
}

ChildProcess::ChildProcess(const ProcessSetup& setup) {
    char outTemplate[] = "/tmp/tavrin-out-XXXXXX";
    char errTemplate[] = "/tmp/tavrin-err-XXXXXX";
    int out = mkstemp(outTemplate);
    int err = mkstemp(errTemplate);
    outPath_ = outTemplate;
    errPath_ = errTemplate;
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : {in[0], in[1], out, err}) close(fd);
        Exec(setup);
    }
    close(in[0]);
    if (!setup.input.empty()) (void)!write(in[1], setup.input.data(), setup.input.size());
    close(in[1]);
    close(out);
    close(err);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && exitCode_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_ >= 0) return exitCode_;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return exitCode_ = DecodeStatus(status);
        usleep(2000);
    }
    return -1;
}

namespace {
std::string Slurp(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    return s;
}
}  // namespace

std::string ChildProcess::Out() const {
    return Slurp(outPath_);
}
std::string ChildProcess::Err() const {
    return Slurp(errPath_);
}

double CpuSeconds(pid_t pid) {
    std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    std::size_t at = close + 2;
    for (int field = 3; field < 14; ++field) at = stat.find(' ', at) + 1;
    long utime = std::strtol(stat.c_str() + at, nullptr, 10);
    at = stat.find(' ', at) + 1;
    long stime = std::strtol(stat.c_str() + at, nullptr, 10);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ChildProcess::CpuSeconds() const {
    return testsupport::CpuSeconds(pid_);
}

PtyProcess::PtyProcess(const ProcessSetup& setup, int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) Exec(setup);
}

PtyProcess::~PtyProcess() {
    if (pid_ > 0 && exitCode_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtyProcess::ReadAvailable(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[8192];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
}

bool PtyProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        ReadAvailable(50);
    }
    return true;
}

void PtyProcess::Type(const std::string& keys) {
    (void)!write(master_, keys.data(), keys.size());
}

void PtyProcess::Signal(int signo) {
    kill(pid_, signo);
}

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        ReadAvailable(20);
        if (r == pid_) {
            for (int i = 0; i < 20; ++i) ReadAvailable(5);
            exitCode_ = DecodeStatus(status);
            return exitCode_;
        }
    }
    return -1;
}

}  // namespace testsupport

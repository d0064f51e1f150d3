// Runs the real program as a child process, on pipes or on a pseudo-terminal that plays the
// sysop's terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;  // the exit status, or 128 + signal when killed
    std::string out;    // standard output (or everything the terminal received)
    std::string err;
};

struct ProcessSetup {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to a minimal environment
    std::string cwd;
    std::string input;           // written to standard input, which is then closed
    bool keepInputOpen = false;  // leave standard input open (the program waits for keys)
};

ProcessResult RunProcess(const ProcessSetup& setup,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// CPU time a running process has used so far (user + system), in seconds; -1 when it is gone.
double CpuSeconds(pid_t pid);

// A child running beside the test, its output collected in files.
class ChildProcess {
  public:
    explicit ChildProcess(const ProcessSetup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit code (128 + signal when killed), or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    pid_t Pid() const { return pid_; }
    std::string Out() const;
    std::string Err() const;
    // CPU time the child has used so far (user + system), in seconds.
    double CpuSeconds() const;

  private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string outPath_, errPath_;
};

// A child on a pseudo-terminal: its standard input, output and error are the terminal.
class PtyProcess {
  public:
    explicit PtyProcess(const ProcessSetup& setup, int rows = 25, int columns = 80);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Reads what the terminal received until it contains `text` or the time is up.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Type(const std::string& keys);
    void Signal(int signo);
    pid_t Pid() const { return pid_; }
    // Waits for the child to end and reads the rest of its output.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& Output() const { return output_; }
    int Master() const { return master_; }

  private:
    void ReadAvailable(int timeoutMs);
    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    int exitCode_ = -1;
};

}  // namespace testsupport

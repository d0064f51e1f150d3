// The sample BBS made in a directory, as `make sample-bbs` makes it, for the end-to-end tests
// and the whole-program benchmarks. Header-only, so that the benchmarks need no test library.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

// Copies the sample's screens into `dir` and builds each host file there with `mkhost` from
// its text form, the drop file's fields named in `edits` set first (the text forms, edited,
// stay beside the files). Empty when all went well, else what failed.
inline std::string BuildSampleBbs(const std::filesystem::path& sample,
                                  const std::filesystem::path& dir,
                                  const std::map<std::string, std::string>& edits,
                                  const std::string& mkhost) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(sample)) {
        const fs::path p = e.path();
        if (p.extension() != ".txt") {
            fs::copy_file(p, dir / p.filename(), fs::copy_options::overwrite_existing);
            continue;
        }
        std::ifstream in(p);
        std::ostringstream text;
        for (std::string line; std::getline(in, line);) {
            const std::string name = line.substr(0, line.find(" ="));
            if (p.stem() == "PCEDOOR.DA0" && edits.count(name))
                line = name + " = " + edits.at(name);
            text << line << "\n";
        }
        const std::string source = (dir / p.filename()).string();
        const std::string target = (dir / p.stem()).string();
        std::ofstream(source) << text.str();
        const pid_t pid = fork();
        if (pid == 0) {
            const int quiet = open("/dev/null", O_WRONLY);  // what it built; errors still show
            if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
            execl(mkhost.c_str(), mkhost.c_str(), "build", source.c_str(), target.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return "mkhost failed on " + p.string();
    }
    return "";
}

}  // namespace testsupport

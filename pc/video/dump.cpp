#include "pc/video/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace pc::video {
namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string DumpScreen() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int rows = Rows();
    std::string out;
    out.reserve(static_cast<std::size_t>(rows) * (kColumns * 3 + kColumns * 2 + 2) + 1);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < kColumns; ++col) out += Cp437ToUtf8(CellAt(col, row).ch);
        out += '\n';
    }
    out += '\n';
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < kColumns; ++col) {
            std::uint8_t attr = CellAt(col, row).attr;
            out += kHex[attr >> 4];
            out += kHex[attr & 0xF];
        }
        out += '\n';
    }
    return out;
}

bool WriteScreenDump(const std::string& hostPath) {
    if (hostPath.empty()) return false;
    // A reader polling the file must never see half a dump: write a temporary file beside
    // it and rename it over the old one, which POSIX makes atomic within a file system.
    std::string temp = hostPath + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, DumpScreen());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), hostPath.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace pc::video

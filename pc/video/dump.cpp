#include "pc/video/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pc/posix/posix.h"
#include "pc/runtime/hex.h"
#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace pc::video {

std::string DumpScreen() {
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
            out += kHexDigits[attr >> 4];
            out += kHexDigits[attr & 0xF];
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
    bool ok = ::fchmod(fd, 0644) == 0 && posix::WriteAll(fd, DumpScreen());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), hostPath.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace pc::video

// A record of the text screen: one line per row of characters (CP437 as UTF-8), an empty
// line, then one line per row of attributes, two upper-case hex digits per cell.
#pragma once

#include <string>

namespace pc::video {

std::string DumpScreen();
// Writes DumpScreen() to a host file; false when it cannot be written.
bool WriteScreenDump(const std::string& hostPath);

}  // namespace pc::video

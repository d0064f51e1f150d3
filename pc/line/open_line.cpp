// A COM port's setting, parsed into the endpoint it names.
#include <charconv>
#include <string>
#include <string_view>

#include "pc/line/endpoints.h"
#include "pc/line/line.h"

namespace pc::line {
namespace {

constexpr std::string_view kForms = "listen:HOST:PORT, fd:N, stdio or tty:DEVICE";

// A whole decimal number in [low, high], nothing else.
bool ParseNumber(std::string_view text, long low, long high, long& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && value >= low && value <= high;
}

// "HOST:PORT" with the port after the last colon, so that an IPv6 literal may stand bare
// ("::1:2323") or in brackets ("[::1]:2323").
bool SplitHostPort(std::string_view text, std::string& host, std::string& port,
                   std::string& problem) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        problem = "HOST:PORT expected";
        return false;
    }
    std::string_view h = text.substr(0, colon);
    std::string_view p = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty()) {
        problem = "HOST is empty (0.0.0.0 or :: listens on every address)";
        return false;
    }
    long number = 0;
    if (!ParseNumber(p, 1, 65535, number)) {
        problem = "PORT must be a number from 1 to 65535";
        return false;
    }
    host = std::string(h);
    port = std::to_string(number);
    return true;
}

}  // namespace

Line OpenLine(std::string_view setting, std::string& error) {
    error.clear();
    std::string reason;
    bool malformed = false;
    Line line;
    if (setting == "stdio") {
        line = OpenStdio(reason);
    } else if (setting.starts_with("listen:")) {
        std::string host;
        std::string port;
        if (SplitHostPort(setting.substr(7), host, port, reason))
            line = AcceptCaller(host, port, reason);
        else
            malformed = true;
    } else if (setting.starts_with("fd:")) {
        long fd = 0;
        if (ParseNumber(setting.substr(3), 0, 0x7FFFFFFF, fd)) {
            line = AdoptSocket(static_cast<int>(fd), reason);
        } else {
            reason = "N must be a descriptor number";
            malformed = true;
        }
    } else if (setting.starts_with("tty:")) {
        if (setting.size() > 4) {
            line = OpenTty(std::string(setting.substr(4)), reason);
        } else {
            reason = "DEVICE is empty";
            malformed = true;
        }
    } else {
        reason = "not a line";
        malformed = true;
    }
    if (!line) {
        error = "line setting \"" + std::string(setting) + "\": " + reason;
        if (malformed) error += " (expected " + std::string(kForms) + ")";
    }
    return line;
}

}  // namespace pc::line

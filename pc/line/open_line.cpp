// A COM port's setting, parsed into the endpoint it names.
#include <charconv>
#include <string>
#include <string_view>

#include "pc/line/endpoints.h"
#include "pc/line/line.h"

namespace pc::line {
namespace {

// Goes into the error only for a malformed setting; a well-formed one that fails to open gets the
// reason alone.
constexpr std::string_view kForms =
    "listen:HOST:PORT, fd:N, stdio or tty:DEVICE, optionally followed by ,utf8";

// A whole decimal number in [low, high], nothing else.
bool ParseNumber(std::string_view text, long low, long high, long& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or plus sign and reports overflow through ec. It stops at
    // the first non-digit, so "23x" yields 23 with ptr short of end and is refused. `value` may
    // therefore be changed even when the result is false.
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
    // Brackets go only as a pair; "[]" leaves an empty host, which the next check refuses.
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
    // The port is rebuilt from the parsed number, so "0023" is passed on as "23". Both outputs are
    // written only once everything has been checked.
    port = std::to_string(number);
    return true;
}

// The options after the endpoint, each after a comma.
bool ParseOptions(std::string_view options, bool& utf8, std::string& problem) {
    while (!options.empty()) {
        // `options` is empty or starts at a comma on every pass: LineForm cuts just before one,
        // and so does the find below. A trailing comma, as in "stdio,", thus yields an empty
        // option, which is refused as unknown.
        options.remove_prefix(1);  // the comma
        const std::string_view option = options.substr(0, options.find(','));
        options.remove_prefix(option.size());
        if (option != "utf8") {
            problem = "unknown option \"" + std::string(option) + "\"";
            return false;
        }
        utf8 = true;
    }
    return true;
}

}  // namespace

std::string_view LineForm(std::string_view setting) {
    // Without a comma, find gives npos and substr returns the whole setting. The result is a view
    // into the caller's text.
    return setting.substr(0, setting.find(','));
}

Line OpenLine(std::string_view setting, std::string& error) {
    error.clear();
    std::string reason;
    bool malformed = false;
    Line line;
    const std::string_view form = LineForm(setting);
    // The options first: a bad one is reported before a listening line waits for its caller.
    bool utf8 = false;
    if (!ParseOptions(setting.substr(form.size()), utf8, reason)) {
        malformed = true;
    } else if (form == "stdio") {
        line = OpenStdio(reason);
    } else if (form.starts_with("listen:")) {
        std::string host;
        std::string port;
        if (SplitHostPort(form.substr(7), host, port, reason))
            line = AcceptCaller(host, port, reason);
        else
            malformed = true;
    } else if (form.starts_with("fd:")) {
        long fd = 0;
        // The upper bound is the largest 32-bit int, so the cast below loses nothing.
        if (ParseNumber(form.substr(3), 0, 0x7FFFFFFF, fd)) {
            // On failure the descriptor stays open, since neither AdoptSocket nor this function
            // closes it.
            line = AdoptSocket(static_cast<int>(fd), reason);
        } else {
            reason = "N must be a descriptor number";
            malformed = true;
        }
    } else if (form.starts_with("tty:")) {
        if (form.size() > 4) {
            line = OpenTty(std::string(form.substr(4)), reason);
        } else {
            reason = "DEVICE is empty";
            malformed = true;
        }
    } else {
        reason = "not a line";
        malformed = true;
    }
    // The wrapper takes the opened line over, so only its result may be used from here on. A line
    // that failed to open skips this and keeps its reason.
    if (line && utf8) line = SendAsUtf8(line);
    if (!line) {
        error = "line setting \"" + std::string(setting) + "\": " + reason;
        if (malformed) error += " (expected " + std::string(kForms) + ")";
    }
    return line;
}

}  // namespace pc::line

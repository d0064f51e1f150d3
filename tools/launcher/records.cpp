/*
 * Turns the sysop's settings text into a SysopConfig, and fills the door's two binary records from
 * that and from the parsed drop file. One table ties a text setting's name to its member and to
 * the record field whose capacity limits it, so parsing and writing agree on lengths. A setting
 * that is not given stays an empty optional, and the fallback is chosen when the configuration
 * record is made. The sysop's overlong text is refused with its line, while overlong text from the
 * host's call is cut to the field.
 */
#include "tools/launcher/records.h"

#include <charconv>

#include "kit/output/colours.h"
#include "tools/text.h"

namespace launcher {
namespace {

using tools::Trim;

struct TextSetting {
    std::string_view name;
    std::optional<std::string> SysopConfig::*member;
    pc::LenStringField field;
};

// A row's position is also its slot in the parser's duplicate check. A new row needs its name in
// kFieldList too, which the unknown-field message shows.
const TextSetting kTextSettings[] = {
    {"BoardName", &SysopConfig::boardName, kit::config::BoardName},
    {"SysopName", &SysopConfig::sysopName, kit::config::SysopName},
    {"BbsLocation", &SysopConfig::bbsLocation, kit::config::BbsLocation},
    {"ScreenFilesDir", &SysopConfig::screenFilesDir, kit::config::ScreenFilesDir},
};

constexpr std::string_view kFieldList =
    "BoardName, SysopName, BbsLocation, ScreenFilesDir, ColourPalette1..6";

// The upper range is the lower one with bit 7 set: 143 is 128 + 15. Values 16..127 are refused.
bool IsPcColour(int c) {
    return (c >= 0 && c <= 15) || (c >= 128 && c <= 143);
}

template <std::size_t N>
void SetText(pc::Record<N>& r, pc::LenStringField f, std::string_view text) {
    pc::Set(r, f, text.substr(0, f.capacity));
}

}  // namespace

// The output is cleared first and filled line by line, so after an error it holds the settings of
// the lines before it. Use it when the returned text is empty.
std::string ParseSysopConfig(std::string_view text, std::string_view fileName, SysopConfig& out) {
    out = SysopConfig{};
    // Slots 0..3 are the text settings, slots 4..9 the six palette entries.
    std::array<bool, std::size(kTextSettings) + 6> given{};
    for (int number = 1; !text.empty(); ++number) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;

        const std::string at = std::string(fileName) + ":" + std::to_string(number) + ": ";
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return at + "expected 'Field = value', got '" + std::string(line) + "'";
        const std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // One pair of quotes is taken off, and the length test keeps a lone quote from counting as
        // both. There are no escapes: inner quotes and backslashes stay.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // The cast keeps bytes from 0x80 up out of the control range where char is signed.
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return at + std::string(name) + ": the value holds a control character";

        std::size_t index = 0;
        for (; index < std::size(kTextSettings); ++index)
            if (kTextSettings[index].name == name) break;
        if (index < std::size(kTextSettings)) {
            const TextSetting& s = kTextSettings[index];
            if (value.size() > s.field.capacity)
                return at + std::string(name) + ": " + std::to_string(value.size()) +
                       " characters, longer than its " + std::to_string(s.field.capacity);
            if (given[index]) return at + std::string(name) + " is given twice";
            given[index] = true;
            out.*s.member = std::string(value);
            continue;
        }
        constexpr std::string_view kPalette = "ColourPalette";
        // ColourPalette3 gives '3' - '1' = 2. A final 0 gives -1 and a final 7 gives 6, both
        // refused below; ColourPalette10 fails on its length.
        const int entry = name.size() == kPalette.size() + 1 && name.starts_with(kPalette)
                              ? name.back() - '1'
                              : -1;
        if (entry < 0 || entry > 5)
            return at + "unknown field '" + std::string(name) +
                   "' (fields: " + std::string(kFieldList) + ")";
        int colour = -1;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), colour);
        // The end pointer must reach the end of the value, so "7x" is refused; an empty value
        // fails as no number.
        if (ec != std::errc() || ptr != value.data() + value.size() || !IsPcColour(colour))
            return at + std::string(name) + ": '" + std::string(value) +
                   "' is not a PC colour (0..15, or 128..143 blinking)";
        if (given[std::size(kTextSettings) + entry])
            return at + std::string(name) + " is given twice";
        given[std::size(kTextSettings) + entry] = true;
        out.palette[entry] = static_cast<std::uint8_t>(colour);
    }
    return {};
}

kit::DropFileRecord MakeDropRecord(const Call& call, std::uint8_t node, bool remote) {
    namespace d = kit::drop;
    kit::DropFileRecord r;
    SetText(r, d::UserName, call.userName);
    SetText(r, d::Location, call.location);
    SetText(r, d::PhoneNumber, call.phone);
    SetText(r, d::LastCallTime, call.lastCallTime);
    SetText(r, d::LastCallDate, call.lastCallDate);
    SetText(r, d::BirthDate, call.birthDate);
    SetText(r, d::Comment, call.comment);
    pc::Set(r, d::SecurityLevel, call.securityLevel);
    pc::Set(r, d::TotalCalls, call.totalCalls);
    pc::Set(r, d::Uploads, call.uploads);
    pc::Set(r, d::Downloads, call.downloads);
    pc::Set(r, d::ScreenLines, call.screenLines);
    pc::Set(r, d::BaudRate, call.baudRate);
    pc::Set(r, d::LockRate, call.baudRate);
    pc::Set(r, d::NodeNumber, node);
    pc::Set(r, d::TimeLeft, call.minutesLeft);
    pc::Set(r, d::AnsiGraphics, call.ansi);
    pc::Set(r, d::LocalLogon, !remote);
    // A remote call is put on port 1 whatever COM port the host's file named.
    pc::Set(r, d::ComPort, static_cast<std::uint8_t>(remote ? 1 : 0));
    pc::Set(r, d::CommType, std::uint8_t{0});  // the kit's own UART driver
    return r;
}

kit::HostConfigRecord MakeConfigRecord(const SysopConfig& config, const Call& call) {
    namespace c = kit::config;
    kit::HostConfigRecord r;
    // A name given as empty in the sysop's file still counts as given, so it wins over the drop
    // file's name.
    SetText(r, c::BoardName, config.boardName.value_or(call.boardName));
    SetText(r, c::SysopName, config.sysopName.value_or(call.sysopName));
    SetText(r, c::BbsLocation, config.bbsLocation.value_or(""));
    SetText(r, c::ScreenFilesDir, config.screenFilesDir.value_or(""));
    for (std::size_t i = 0; i < config.palette.size(); ++i)
        pc::Set(r, c::ColourPalette[i],
                kit::PaletteEntry(config.palette[i].value_or(kit::kDefaultPaletteColours[i])));
    return r;
}

}  // namespace launcher

#include "kit/output/macros.h"

#include <string_view>

#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/host_files.h"
#include "kit/output/format.h"
#include "kit/output/output.h"

namespace kit {
namespace {

namespace rt = pc::runtime;
using pc::Get;
using pc::Text;

enum class Macro {
    UserName,
    Location,
    BoardName,
    Sysop,
    BbsLocation,
    KitVersion,
    SecLevels,
    PhoneNr,
    LastTime,
    LastDate,
    LastConf,
    MPosted,
    MRecived,
    Ups,
    Downs,
    Ratio,
    RatioType,
    ComputerType,
    TimeDay,
    TopUpCps,
    TopDownCps,
    DownBDay,
    UpK,
    DownK,
    ConfName,
    Calls,
    TimeLeft,
    Date,
    Time,
    NodeNr,
    TotalsCalls,
    TodayCalls,
    Baud,
    MoreOff,
    MoreOn,
    Cls,
};

struct MacroName {
    std::string_view name;  // without the leading "@"
    Macro macro;
};

// Matched in this order.
constexpr MacroName kMacros[] = {
    {"USERNAME@", Macro::UserName},
    {"LOCATION@", Macro::Location},
    {"BOARDNAME@", Macro::BoardName},
    {"SYSOP@", Macro::Sysop},
    {"BBSLOCATION@", Macro::BbsLocation},
    {"KITVERSION@", Macro::KitVersion},
    {"SECLEVELS@", Macro::SecLevels},
    {"PHONENR@", Macro::PhoneNr},
    {"LASTTIME@", Macro::LastTime},
    {"LASTDATE@", Macro::LastDate},
    {"LASTCONF@", Macro::LastConf},
    {"MPOSTED@", Macro::MPosted},
    {"MRECIVED@", Macro::MRecived},
    {"UPS@", Macro::Ups},
    {"DOWNS@", Macro::Downs},
    {"RATIO@", Macro::Ratio},
    {"RATIOTYPE@", Macro::RatioType},
    {"COMPUTERTYPE@", Macro::ComputerType},
    {"TIMEDAY@", Macro::TimeDay},
    {"TOPUPCPS@", Macro::TopUpCps},
    {"TOPDOWNCPS@", Macro::TopDownCps},
    {"DOWNBDAY@", Macro::DownBDay},
    {"UPK@", Macro::UpK},
    {"DOWNK@", Macro::DownK},
    {"CONFNAME@", Macro::ConfName},
    {"CALLS@", Macro::Calls},
    {"TIMELEFT@", Macro::TimeLeft},
    {"DATE@", Macro::Date},
    {"TIME@", Macro::Time},
    {"NODENR@", Macro::NodeNr},
    {"TOTALSCALLS@", Macro::TotalsCalls},
    {"TODAYCALLS@", Macro::TodayCalls},
    {"BAUD@", Macro::Baud},
    {"MOREOFF@", Macro::MoreOff},
    {"MOREON@", Macro::MoreOn},
    {"CLS@", Macro::Cls},
};

constexpr std::size_t kMaxNameLength = 21;

Text Number(std::int32_t v) {
    return NumberText(v, 0);
}

// The board's statistics, read afresh; a file the host holds or lacks gives no record.
bool ReadBbsStats(BbsStatsRecord& stats) {
    rt::TypedFile file;
    if (!OpenHostFile(file, Door.HostDir + "BBS.DAT", BbsStatsRecord::kSize)) return false;
    rt::Read(file, stats.bytes);
    rt::IoCheck();
    rt::Close(file);
    rt::IoCheck();
    return true;
}

Text ComputerTypeName() {
    const std::size_t k = Get(Door.Drop, drop::ComputerType);
    const pc::LenStringField field = config::ComputerTypeName(k);
    if (field.offset + field.Width() > HostConfigRecord::kSize) return {};
    return Get(Door.HostConfig, field);
}

Text RatioTypeName() {
    constexpr std::string_view kNames[] = {"files+bytes", "files only", "bytes only", "disabled"};
    const std::uint16_t type = Get(Door.Drop, drop::RatioType);
    return type < 4 ? Text(kNames[type]) : Text();
}

Text Value(Macro m) {
    const DropFileRecord& d = Door.Drop;
    const HostConfigRecord& c = Door.HostConfig;
    switch (m) {
        case Macro::UserName:
            return Get(d, drop::UserName);
        case Macro::Location:
            return Get(d, drop::Location);
        case Macro::BoardName:
            return Get(c, config::BoardName);
        case Macro::Sysop:
            return Get(c, config::SysopName);
        case Macro::BbsLocation:
            return Get(c, config::BbsLocation);
        case Macro::KitVersion:
            return "2.67";
        case Macro::SecLevels:
            return Number(Get(d, drop::SecurityLevel));
        case Macro::PhoneNr:
            return Get(d, drop::PhoneNumber);
        case Macro::LastTime:
            return Get(d, drop::LastCallTime);
        case Macro::LastDate:
            return Get(d, drop::LastCallDate);
        case Macro::LastConf:
            return Number(Get(d, drop::LastConference));
        case Macro::MPosted:
            return Number(Get(d, drop::MessagesPosted));
        case Macro::MRecived:
            return Number(Get(d, drop::MessagesReceived));
        case Macro::Ups:
            return Number(Get(d, drop::Uploads));
        case Macro::Downs:
            return Number(Get(d, drop::Downloads));
        case Macro::Ratio:
            return Number(Get(d, drop::Ratio));
        case Macro::RatioType:
            return RatioTypeName();
        case Macro::ComputerType:
            return ComputerTypeName();
        case Macro::TimeDay:
            return Number(Get(d, drop::TimeToday));
        case Macro::TopUpCps:
            return Number(Get(d, drop::TopUploadCps));
        case Macro::TopDownCps:
            return Number(Get(d, drop::TopDownloadCps));
        case Macro::DownBDay:
            return Number(Get(d, drop::DownloadBytesToday));
        case Macro::UpK:
            return Number(Get(d, drop::UploadBytes));
        case Macro::DownK:
            return Number(Get(d, drop::DownloadBytes));
        case Macro::ConfName:
            ReadConference(Get(d, drop::CurrentConference));
            return Get(Door.Conference, conference::ConferenceName);
        case Macro::Calls:
            return Number(Get(d, drop::TotalCalls));
        case Macro::TimeLeft:
            return Number(Get(d, drop::TimeLeft));
        case Macro::Date:
            return DateText('M');
        case Macro::Time:
            return TimeText('E');
        case Macro::NodeNr:
            return Number(Get(d, drop::NodeNumber));
        case Macro::TotalsCalls:
        case Macro::TodayCalls: {
            BbsStatsRecord stats;
            if (!ReadBbsStats(stats)) return {};
            return m == Macro::TotalsCalls ? Number(Get(stats, bbsstats::TotalCalls))
                                           : Number(Get(stats, bbsstats::CallsToday));
        }
        case Macro::Baud:
            return Door.LocalMode ? Text("Local") : Number(Get(d, drop::BaudRate));
        case Macro::MoreOff:
        case Macro::MoreOn:
        case Macro::Cls:
            return {};
    }
    return {};
}

const MacroName* Match(std::string_view collected) {
    const Text upper = UpperText(collected);
    for (const MacroName& m : kMacros)
        if (upper == m.name) return &m;
    return nullptr;
}

}  // namespace

void ExpandMacros(Text& text) {
    constexpr std::string_view kClrEol = "@CLREOL@";
    if (std::size_t p = text.view().find(kClrEol); p != std::string_view::npos) {
        Text out(text.view().substr(0, p));
        out += "\x1b[0K";
        out += text.view().substr(p + kClrEol.size());
        text = out;
    }
    for (int substitutions = 0; substitutions < kMaxMacroSubstitutions; ++substitutions) {
        const std::string_view t = text.view();
        const std::size_t at = t.find('@');
        if (at == std::string_view::npos) return;
        std::string_view after = t.substr(at + 1);
        const std::size_t close = after.substr(0, kMaxNameLength).find('@');
        const std::string_view collected = close == std::string_view::npos
                                               ? after.substr(0, kMaxNameLength)
                                               : after.substr(0, close + 1);
        const MacroName* macro = Match(collected);
        if (!macro) return;
        Text out(t.substr(0, at));
        out += Value(macro->macro).view();
        out += after.substr(collected.size());
        text = out;
        if (macro->macro == Macro::Cls) ClearScreen();
    }
}

}  // namespace kit

// The launcher's reading of today's drop files: what each form tells of the call, every
// malformed or truncated file refused with its line and fault, the write-back touching only
// the lines the host reads back, and the records and sysop's settings the door gets.
#include "tools/launcher/drop_forms.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/lifecycle/host_records.h"
#include "tools/launcher/records.h"

namespace {

using launcher::DropForm;
using launcher::Link;

std::string Join(const std::vector<std::string>& lines, std::string_view end = "\r\n") {
    std::string out;
    for (const std::string& l : lines) out += l + std::string(end);
    return out;
}

std::vector<std::string> Door32Lines() {
    return {"2",  "7", "115200", "Some BBS v1.0", "14", "Ada Lovelace", "ada", "110",
            "38", "1", "12"};
}

// The 52-line DOOR.SYS, as the common layout numbers its lines.
std::vector<std::string> DoorSysLines() {
    std::vector<std::string> l(52, "0");
    l[0] = "COM1:";
    l[1] = "38400";
    l[2] = "8";
    l[3] = "17";
    l[9] = "Grace Hopper";
    l[10] = "Arlington, VA";
    l[11] = "555-0100";
    l[12] = "555-0101";
    l[13] = "SECRET";
    l[14] = "55";
    l[15] = "140";
    l[16] = "03/14/88";
    l[17] = "2700";
    l[18] = "45";
    l[19] = "GR";
    l[20] = "23";
    l[21] = "Y";
    l[27] = "3";
    l[28] = "70000";  // more downloads than the door's field holds
    l[31] = "12/09/06";
    l[32] = "C:\\GAP\\MAIN";
    l[34] = "Jonas Ellery";
    l[35] = "amazing";
    l[44] = "21:14";
    l[49] = "Writes compilers";
    return l;
}

std::vector<std::string> DorInfoLines() {
    return {"The Quiet Lighthouse",
            "Jonas",
            "Ellery",
            "COM0",
            "0 BAUD,N,8,1",
            "0",
            "ALAN",
            "TURING",
            "Wilmslow",
            "1",
            "30",
            "60",
            "-1"};
}

std::string TextOf(DropForm form) {
    switch (form) {
        case DropForm::kDoor32:
            return Join(Door32Lines());
        case DropForm::kDoorSys:
            return Join(DoorSysLines());
        case DropForm::kDorInfo:
            return Join(DorInfoLines());
    }
    return {};
}

TEST(DropForms, EachFormTellsTheCall) {
    const auto door32 = launcher::ParseDropFile(DropForm::kDoor32, TextOf(DropForm::kDoor32),
                                                "/bbs/node12/door32.sys");
    ASSERT_EQ(door32.error, "");
    EXPECT_EQ(door32.call.link, Link::kSocket);
    EXPECT_EQ(door32.call.handle, 7);
    EXPECT_EQ(door32.call.baudRate, 115200);
    EXPECT_EQ(door32.call.userName, "Ada Lovelace");
    EXPECT_EQ(door32.call.securityLevel, 110);
    EXPECT_EQ(door32.call.minutesLeft, 38);
    EXPECT_TRUE(door32.call.ansi);
    EXPECT_EQ(door32.call.node, 12);

    const auto doorSys =
        launcher::ParseDropFile(DropForm::kDoorSys, TextOf(DropForm::kDoorSys), "DOOR.SYS");
    ASSERT_EQ(doorSys.error, "");
    EXPECT_EQ(doorSys.call.link, Link::kSerial);
    EXPECT_EQ(doorSys.call.comPort, 1);
    EXPECT_EQ(doorSys.call.node, 17);
    EXPECT_EQ(doorSys.call.userName, "Grace Hopper");
    EXPECT_EQ(doorSys.call.location, "Arlington, VA");
    EXPECT_EQ(doorSys.call.phone, "555-0100");
    EXPECT_EQ(doorSys.call.securityLevel, 55);
    EXPECT_EQ(doorSys.call.totalCalls, 140);
    EXPECT_EQ(doorSys.call.minutesLeft, 45);
    EXPECT_TRUE(doorSys.call.ansi);
    EXPECT_EQ(doorSys.call.screenLines, 23);
    EXPECT_EQ(doorSys.call.downloads, 0xFFFF) << "a count beyond the field shows as its largest";
    EXPECT_EQ(doorSys.call.sysopName, "Jonas Ellery");
    EXPECT_EQ(doorSys.call.lastCallTime, "21:14");
    EXPECT_EQ(doorSys.call.comment, "Writes compilers");

    const auto dorInfo = launcher::ParseDropFile(DropForm::kDorInfo, TextOf(DropForm::kDorInfo),
                                                 "/bbs/temp/DORINFO3.DEF");
    ASSERT_EQ(dorInfo.error, "");
    EXPECT_EQ(dorInfo.call.link, Link::kLocal);
    EXPECT_EQ(dorInfo.call.node, 3) << "from the file's name";
    EXPECT_EQ(dorInfo.call.boardName, "The Quiet Lighthouse");
    EXPECT_EQ(dorInfo.call.sysopName, "Jonas Ellery");
    EXPECT_EQ(dorInfo.call.userName, "ALAN TURING");
    EXPECT_EQ(dorInfo.call.location, "Wilmslow");
    EXPECT_EQ(dorInfo.call.securityLevel, 30);
    EXPECT_EQ(dorInfo.call.minutesLeft, 60);
    EXPECT_FALSE(
        launcher::ParseDropFile(DropForm::kDorInfo, TextOf(DropForm::kDorInfo), "DORINFO.DEF")
            .call.node)
        << "a name without the node's number";
}

TEST(DropForms, FormIsToldByName) {
    EXPECT_EQ(launcher::FormOfName("/sbbs/node1/door32.sys"), DropForm::kDoor32);
    EXPECT_EQ(launcher::FormOfName("Door.Sys"), DropForm::kDoorSys);
    EXPECT_EQ(launcher::FormOfName("tmp/node01/Dorinfo1.Def"), DropForm::kDorInfo);
    EXPECT_FALSE(launcher::FormOfName("CHAIN.TXT"));
    EXPECT_FALSE(launcher::FormOfName("door.sys.bak"));
}

struct Malformed {
    DropForm form;
    std::function<void(std::vector<std::string>&)> change;
    std::string error;  // the message starts with this
};

TEST(DropForms, MalformedOrTruncatedFilesAreRefusedWithTheirLine) {
    auto set = [](int line, std::string text) {
        return [line, text](std::vector<std::string>& l) { l[line - 1] = text; };
    };
    auto keep = [](std::size_t lines) {
        return [lines](std::vector<std::string>& l) { l.resize(lines); };
    };
    const std::vector<Malformed> cases = {
        {DropForm::kDoor32, keep(9), "DOOR32.SYS has 9 lines; the form has 11"},
        {DropForm::kDoor32, set(1, "3"), "DOOR32.SYS line 1 (comm type): 3 is outside 0..2"},
        {DropForm::kDoor32, set(2, "fd7"),
         "DOOR32.SYS line 2 (comm or socket handle): 'fd7' is "
         "not a number"},
        {DropForm::kDoor32, set(6, "Ada\x1b[2JLovelace"),
         "DOOR32.SYS line 6 (the caller's real name): 'Ada\\x1B[2JLovelace' holds the control "
         "character 1Bh"},
        {DropForm::kDoor32, set(8, "-5"), "DOOR32.SYS line 8 (security level): -5 is outside"},
        {DropForm::kDoor32, set(9, "99999"),
         "DOOR32.SYS line 9 (minutes left): 99999 is outside "
         "0..32767"},
        {DropForm::kDoor32, set(11, "300"),
         "DOOR32.SYS line 11 (node number): 300 is outside "
         "0..255"},
        {DropForm::kDoor32, set(6, std::string(2000, 'A')),
         "DOOR32.SYS line 6 is 2000 bytes long, more than 1024"},
        {DropForm::kDoorSys, keep(31), "DOOR.SYS has 31 lines; the form has 52"},
        {DropForm::kDoorSys, set(1, "LPT1:"),
         "DOOR.SYS line 1 (comm port): 'LPT1:' is not a COM "
         "port"},
        {DropForm::kDoorSys, set(4, ""), "DOOR.SYS line 4 (node number): '' is not a number"},
        {DropForm::kDoorSys, set(19, "45 min"),
         "DOOR.SYS line 19 (minutes left): '45 min' is not "
         "a number"},
        {DropForm::kDoorSys, set(20, "XX"),
         "DOOR.SYS line 20 (graphics mode): 'XX' is not GR, "
         "NG, 7E or RIP"},
        {DropForm::kDorInfo, keep(11), "DORINFO.DEF has 11 lines; the form has 12"},
        {DropForm::kDorInfo, set(5, "BAUD,N,8,1"),
         "DORINFO.DEF line 5 (baud rate): 'BAUD,N,8,1' "
         "does not start with a baud rate"},
        {DropForm::kDorInfo, set(11, "lots"),
         "DORINFO.DEF line 11 (security level): 'lots' is "
         "not a number"},
        {DropForm::kDorInfo, set(12, "-1"), "DORINFO.DEF line 12 (minutes left): -1 is outside"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> lines = c.form == DropForm::kDoor32    ? Door32Lines()
                                         : c.form == DropForm::kDoorSys ? DoorSysLines()
                                                                        : DorInfoLines();
        c.change(lines);
        const auto parsed = launcher::ParseDropFile(c.form, Join(lines), "DORINFO1.DEF");
        EXPECT_TRUE(parsed.error.starts_with(c.error)) << parsed.error;
    }
    const auto huge = launcher::ParseDropFile(DropForm::kDoor32, std::string(70000, '1'), "");
    EXPECT_EQ(huge.error, "DOOR32.SYS is 70000 bytes, more than a drop file holds (65536)");
}

TEST(DropForms, WriteBackChangesOnlyTheLinesTheHostReadsBack) {
    struct Case {
        DropForm form;
        std::string text;
        std::vector<std::pair<int, std::string>> changed;  // line, new text
    };
    // Mixed line ends and a DOS end-of-file mark with bytes behind it stay as they were.
    std::vector<std::string> sys = DoorSysLines();
    const std::string doorSys = Join(sys) + "\x1A\x1A";
    std::string door32 = Join(Door32Lines(), "\n");
    door32.pop_back();  // a last line without its end
    const std::vector<Case> cases = {
        {DropForm::kDoor32, door32, {{8, "115"}, {9, "31"}}},
        {DropForm::kDoorSys, doorSys, {{15, "115"}, {18, "1860"}, {19, "31"}}},
        {DropForm::kDorInfo, Join(DorInfoLines()), {{11, "115"}, {12, "31"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(launcher::FormName(c.form));
        const auto parsed = launcher::ParseDropFile(c.form, c.text, "DORINFO1.DEF");
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(launcher::WithReadBack(c.form, parsed.text, parsed.call.securityLevel,
                                         parsed.call.minutesLeft),
                  c.text)
            << "unchanged values give the same bytes";
        std::string expected;
        std::size_t pos = 0;
        for (int line = 1; pos < c.text.size(); ++line) {
            std::size_t end = c.text.find('\n', pos);
            end = end == std::string::npos ? c.text.size() : end;
            std::string_view text(c.text.data() + pos, end - pos);
            const bool cr = !text.empty() && text.back() == '\r';
            if (cr) text.remove_suffix(1);
            std::string replaced(text);
            for (const auto& [n, t] : c.changed)
                if (n == line) replaced = t;
            expected += replaced + (cr ? "\r" : "") + (end < c.text.size() ? "\n" : "");
            pos = end + 1;
        }
        EXPECT_EQ(launcher::WithReadBack(c.form, parsed.text, 115, 31), expected);
    }
}

TEST(SysopConfig, FieldsAndRefusals) {
    launcher::SysopConfig config;
    EXPECT_EQ(launcher::ParseSysopConfig("# the board\r\nBoardName = The Quiet Lighthouse\n"
                                         "SysopName=\"  Jonas  \"\nScreenFilesDir = /srv/screens/\n"
                                         "ColourPalette2 = 12\nColourPalette6 = 142\n",
                                         "run.cfg", config),
              "");
    EXPECT_EQ(config.boardName, "The Quiet Lighthouse");
    EXPECT_EQ(config.sysopName, "  Jonas  ");
    EXPECT_EQ(config.screenFilesDir, "/srv/screens/");
    EXPECT_FALSE(config.bbsLocation);
    EXPECT_EQ(config.palette[1], 12);
    EXPECT_EQ(config.palette[5], 142);
    EXPECT_FALSE(config.palette[0]);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"BoardName The Board", "run.cfg:1: expected 'Field = value', got 'BoardName The Board'"},
        {"Boardname = X",
         "run.cfg:1: unknown field 'Boardname' (fields: BoardName, SysopName, "
         "BbsLocation, ScreenFilesDir, ColourPalette1..6)"},
        {"\nBoardName = " + std::string(31, 'x'),
         "run.cfg:2: BoardName: 31 characters, longer than its 30"},
        {"ColourPalette1 = 16", "run.cfg:1: ColourPalette1: '16' is not a PC colour"},
        {"ColourPalette7 = 1", "run.cfg:1: unknown field 'ColourPalette7'"},
        {"SysopName = A\nSysopName = B", "run.cfg:2: SysopName is given twice"},
        {"SysopName = A\x07", "run.cfg:1: SysopName: the value holds a control character"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(launcher::ParseSysopConfig(text, "run.cfg", config).starts_with(error))
            << launcher::ParseSysopConfig(text, "run.cfg", config);
    }
}

TEST(DoorRecords, CallAndSettingsAtTheKitsFields) {
    launcher::Call call;
    call.userName = "An Exceedingly Long Caller Name That Runs On";
    call.securityLevel = 110;
    call.minutesLeft = 38;
    call.ansi = true;
    call.baudRate = 115200;
    call.boardName = "From The Drop File";
    call.sysopName = "Drop Sysop";
    const kit::DropFileRecord remote = launcher::MakeDropRecord(call, 200, true);
    EXPECT_EQ(pc::Get(remote, kit::drop::UserName).str(), call.userName.substr(0, 30));
    EXPECT_EQ(pc::Get(remote, kit::drop::SecurityLevel), 110);
    EXPECT_EQ(pc::Get(remote, kit::drop::TimeLeft), 38);
    EXPECT_EQ(pc::Get(remote, kit::drop::NodeNumber), 200);
    EXPECT_EQ(pc::Get(remote, kit::drop::BaudRate), 115200);
    EXPECT_TRUE(pc::Get(remote, kit::drop::AnsiGraphics));
    EXPECT_FALSE(pc::Get(remote, kit::drop::LocalLogon));
    EXPECT_EQ(pc::Get(remote, kit::drop::ComPort), 1);
    EXPECT_EQ(pc::Get(remote, kit::drop::CommType), 0);
    const kit::DropFileRecord local = launcher::MakeDropRecord(call, 0, false);
    EXPECT_TRUE(pc::Get(local, kit::drop::LocalLogon));
    EXPECT_EQ(pc::Get(local, kit::drop::ComPort), 0);

    launcher::SysopConfig config;
    config.boardName = "The Quiet Lighthouse";
    config.palette[1] = 12;
    const kit::HostConfigRecord host = launcher::MakeConfigRecord(config, call);
    EXPECT_EQ(pc::Get(host, kit::config::BoardName).str(), "The Quiet Lighthouse");
    EXPECT_EQ(pc::Get(host, kit::config::SysopName).str(), "Drop Sysop") << "the drop file's";
    EXPECT_EQ(pc::Get(host, kit::config::ColourPalette[0]).str(), "\x1b[0;37m")
        << "the kit's default, light grey";
    EXPECT_EQ(pc::Get(host, kit::config::ColourPalette[1]).str(), "\x1b[0;1;31m")
        << "light red, as set";
}

}  // namespace

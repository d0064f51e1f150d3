/*
 * Checks how macros written as @NAME@ in a text turn into values, using a small made-up board. The
 * fixture fills the drop file and configuration records in Door and writes CONFER.CFG and BBS.DAT
 * into the temporary directory, so a test can change one of them and expand again. Expand() gives
 * back the resulting text; the screen is looked at only where a macro acts while it is expanded.
 * Expansion starts over at the first @ of the text after a substitution and ends when that @
 * starts no macro, and many of the expected results follow from that.
 */
#include "kit/output/macros.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kit/console/local_screen.h"
#include "kit/output/output.h"
#include "tests/kit/host_fixture.h"

namespace kit {
namespace {

using kittest::HostTest;

class Macros : public HostTest {
  protected:
    void SetUp() override {
        // Has to run first: it enters the temporary directory and resets Door, and the files and
        // records below would otherwise go to the wrong place or be lost.
        HostTest::SetUp();
        Door.CarrierCheck = false;
        DropFileRecord& d = Door.Drop;
        pc::Set(d, drop::UserName, "Ann Lind");
        pc::Set(d, drop::Location, "Oslo");
        pc::Set(d, drop::SecurityLevel, std::uint16_t{40000});  // unsigned: no sign
        pc::Set(d, drop::PhoneNumber, "555-0100");
        pc::Set(d, drop::LastCallTime, "20:14:07");
        pc::Set(d, drop::LastCallDate, "12-20-95");
        pc::Set(d, drop::LastConference, std::uint16_t{3});
        pc::Set(d, drop::MessagesPosted, std::uint16_t{11});
        pc::Set(d, drop::MessagesReceived, std::uint16_t{12});
        pc::Set(d, drop::Uploads, std::uint16_t{16});
        pc::Set(d, drop::Downloads, std::uint16_t{17});
        pc::Set(d, drop::Ratio, std::uint16_t{18});
        pc::Set(d, drop::RatioType, std::uint16_t{2});
        pc::Set(d, drop::ComputerType, std::uint16_t{2});
        pc::Set(d, drop::TimeToday, std::uint16_t{20});
        pc::Set(d, drop::TopUploadCps, std::uint16_t{1600});
        pc::Set(d, drop::TopDownloadCps, std::uint16_t{1700});
        pc::Set(d, drop::DownloadBytesToday, std::int32_t{100001});
        pc::Set(d, drop::UploadBytes, std::int32_t{2500000});
        pc::Set(d, drop::DownloadBytes, std::int32_t{999999});
        pc::Set(d, drop::CurrentConference, std::uint8_t{2});
        pc::Set(d, drop::TotalCalls, std::uint16_t{15});
        pc::Set(d, drop::TimeLeft, std::int16_t{-5});
        pc::Set(d, drop::NodeNumber, std::uint8_t{7});
        pc::Set(d, drop::BaudRate, std::int32_t{14400});
        HostConfigRecord& c = Door.HostConfig;
        pc::Set(c, config::BoardName, "The Quay");
        pc::Set(c, config::SysopName, "Sam Sysop");
        pc::Set(c, config::BbsLocation, "Bergen");
        pc::Set(c, config::ComputerTypeName(2), "Amiga");
        Conferences({"Main", "Fishing", "Boats"});
        Stats(123456, 42);
    }
    // Writes the records back to back with no header, so a conference's place in the file is its
    // position in names; conference 2 is the second.
    void Conferences(const std::vector<std::string>& names) {
        std::vector<std::uint8_t> bytes;
        for (const std::string& name : names) {
            ConferenceRecord r;
            pc::Set(r, conference::ConferenceName, name);
            bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        }
        testsupport::WriteBytes(dir / "CONFER.CFG", bytes);
    }
    void Stats(std::int32_t total, std::uint16_t today) {
        BbsStatsRecord r;
        pc::Set(r, bbsstats::TotalCalls, total);
        pc::Set(r, bbsstats::CallsToday, today);
        Put("BBS.DAT", r);
    }
    static std::string Expand(std::string_view in) {
        Text t(in);
        ExpandMacros(t);
        return t.str();
    }
};

TEST_F(Macros, EveryMacroGivesItsValue) {
    // Values are all different, so a name that matched another macro's entry (TIME and
    // TIMELEFT, DOWNS and DOWNK, CALLS and TOTALSCALLS, LOCATION and BBSLOCATION) shows.
    const struct {
        const char* macro;
        const char* value;
    } cases[] = {
        {"USERNAME", "Ann Lind"},
        {"LOCATION", "Oslo"},
        {"BOARDNAME", "The Quay"},
        {"SYSOP", "Sam Sysop"},
        {"BBSLOCATION", "Bergen"},
        {"KITVERSION", "2.67"},
        {"SECLEVELS", "40000"},
        {"PHONENR", "555-0100"},
        {"LASTTIME", "20:14:07"},
        {"LASTDATE", "12-20-95"},
        {"LASTCONF", "3"},
        {"MPOSTED", "11"},
        {"MRECIVED", "12"},
        {"UPS", "16"},
        {"DOWNS", "17"},
        {"RATIO", "18"},
        {"RATIOTYPE", "bytes only"},
        {"COMPUTERTYPE", "Amiga"},
        {"TIMEDAY", "20"},
        {"TOPUPCPS", "1600"},
        {"TOPDOWNCPS", "1700"},
        {"DOWNBDAY", "100001"},
        {"UPK", "2500000"},
        {"DOWNK", "999999"},
        {"CONFNAME", "Fishing"},
        {"CALLS", "15"},
        {"TIMELEFT", "-5"},
        {"DATE", "Fri 1996-01-05"},
        {"TIME", "21:05:03"},
        {"NODENR", "7"},
        {"TOTALSCALLS", "123456"},
        {"TODAYCALLS", "42"},
        {"BAUD", "Local"},
        {"MOREOFF", ""},
        {"MOREON", ""},
        {"CLS", ""},
    };
    for (const auto& c : cases) {
        const std::string upper = c.macro;
        std::string lower = upper;
        // Sets the ASCII lower-case bit, which works here because the names hold letters only: U,
        // 0x55, becomes u, 0x75.
        for (char& ch : lower) ch = static_cast<char>(ch | 0x20);
        std::string mixed = upper;
        mixed[1] = static_cast<char>(mixed[1] | 0x20);
        // The brackets around the macro make an empty value such as that of MOREOFF or CLS visible
        // as <>, with no stray character left.
        for (const std::string& name : {upper, lower, mixed})
            EXPECT_EQ(Expand("<@" + name + "@>"), std::string("<") + c.value + ">") << name;
    }
}

TEST_F(Macros, MatchingRules) {
    // The results follow from the rescanning. In "@USERNAME@ @NOSUCH@ @LOCATION@" the first pass
    // puts in Ann Lind, the next finds the @ of NOSUCH in front, no macro has that name, and
    // LOCATION is not reached. In "@USERNAME@ @@LOCATION@" the name between the two @ is empty,
    // with the same end.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Hello @USERNAME@, you have @CALLS@ calls", "Hello Ann Lind, you have 15 calls"},
        {"@USERNAME@@LOCATION@", "Ann LindOslo"},
        {"@BBSLOCATION@ and more text after it", "Bergen and more text after it"},
        // Only the first "@" of the text can start a macro; when it does not, nothing is
        // expanded after it (the @X colour codes are expanded later and use such "@"s).
        {"@X0FHi @USERNAME@", "@X0FHi @USERNAME@"},
        {"mail me @ home, @USERNAME@", "mail me @ home, @USERNAME@"},
        {"@NOSUCH@ @USERNAME@", "@NOSUCH@ @USERNAME@"},
        {"@USERNAME@ @NOSUCH@ @LOCATION@", "Ann Lind @NOSUCH@ @LOCATION@"},
        {"@USERNAME@ @@LOCATION@", "Ann Lind @@LOCATION@"},
        // A name runs to the next "@" or the end of the text.
        {"Hi @USERNAME", "Hi @USERNAME"},
        {"@USER NAME@", "@USER NAME@"},
        {"@ USERNAME@", "@ USERNAME@"},
        // Longer than any macro name (the collected name stops after 21 characters).
        {"@USERNAMEUSERNAMEUSERNAME@", "@USERNAMEUSERNAMEUSERNAME@"},
        // Only the first @CLREOL@ is handled; the second matches no macro and stops.
        {"A@CLREOL@B@CLREOL@C@USERNAME@", "A\x1b[0KB@CLREOL@C@USERNAME@"},
        {"@USERNAME@@CLREOL@!", "Ann Lind\x1b[0K!"},
        {"@MOREOFF@@MOREON@text", "text"},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << '"' << c.in << '"';
}

TEST_F(Macros, HelloAnnExample) {
    pc::Set(Door.Drop, drop::UserName, "Ann");
    pc::Set(Door.Drop, drop::TimeLeft, std::int16_t{45});
    EXPECT_EQ(Expand("Hello @USERNAME@, you have @TIMELEFT@ minutes"),
              "Hello Ann, you have 45 minutes");
}

TEST_F(Macros, ClsClearsTheScreenBeforeTheTextIsShown) {
    LocalWrite("Old text\r\nsecond row");
    EXPECT_EQ(Expand("@CLS@Welcome"), "Welcome");
    EXPECT_EQ(Screen(), "") << "cleared while the text was still being expanded";
    EXPECT_EQ(pc::video::WhereX(), 1);
    EXPECT_EQ(pc::video::WhereY(), 1);

    LocalWrite("Old text");
    // The whole text is expanded before its first character is shown; were Welcome written first,
    // the clear would wipe it out.
    WriteText("@CLS@Welcome");
    EXPECT_EQ(Screen(), "Welcome");
}

TEST_F(Macros, RatioTypeLabels) {
    const struct {
        std::uint16_t type;
        const char* label;
    } cases[] = {
        {0, "files+bytes"}, {1, "files only"}, {2, "bytes only"},
        {3, "disabled"},    {4, ""},           {0xFFFF, ""},
    };
    for (const auto& c : cases) {
        pc::Set(Door.Drop, drop::RatioType, c.type);
        EXPECT_EQ(Expand("[@RATIOTYPE@]"), std::string("[") + c.label + "]") << c.type;
    }
}

TEST_F(Macros, ComputerTypeStaysInsideTheConfiguration) {
    // The last entry that fits in the record, and one that would end past it. Bytes at the
    // record's end look like an entry, so a read past the record would show.
    constexpr std::uint16_t kLastWhole =
        (HostConfigRecord::kSize - config::kComputerTypeNames - config::kComputerTypeNameWidth) /
        config::kComputerTypeNameWidth;
    pc::Set(Door.HostConfig, config::ComputerTypeName(kLastWhole), "Last");
    const std::size_t past = config::ComputerTypeName(kLastWhole + 1).offset;
    // Names are stored as a length byte and then the characters, so these bytes spell Mac. The
    // entry starts inside the record but ends past it: a lookup that checked only the start would
    // return Mac instead of nothing.
    Door.HostConfig.bytes[past] = 3;
    std::copy_n("Mac", 3, Door.HostConfig.bytes.begin() + static_cast<long>(past) + 1);

    const struct {
        std::uint16_t type;
        const char* name;
    } cases[] = {
        {2, "Amiga"},
        {kLastWhole, "Last"},
        {kLastWhole + 1, ""},
        {0xFFFF, ""},
    };
    for (const auto& c : cases) {
        pc::Set(Door.Drop, drop::ComputerType, c.type);
        EXPECT_EQ(Expand("[@COMPUTERTYPE@]"), std::string("[") + c.name + "]") << c.type;
    }
}

TEST_F(Macros, ConferenceNameFromTheConferenceFile) {
    const struct {
        std::uint8_t number;
        const char* name;
    } cases[] = {
        {0, "Main"},
        {1, "Main"},
        {2, "Fishing"},
        {3, "Boats"},
    };
    for (const auto& c : cases) {
        // Numbers count from 1, and 0 is taken as the first conference, so 2 reads the second
        // record.
        pc::Set(Door.Drop, drop::CurrentConference, c.number);
        EXPECT_EQ(Expand("@CONFNAME@"), c.name) << int{c.number};
    }
}

TEST_F(Macros, MissingConferenceFileKeepsTheLastName) {
    // Removed before the first expansion, so there is no earlier name to fall back on. Further
    // down a name has been read and outlives the file, unlike the board counters, which turn empty
    // without BBS.DAT.
    std::remove((dir / "CONFER.CFG").c_str());
    EXPECT_EQ(Expand("[@CONFNAME@]"), "[]") << "no conference was ever read";
    Conferences({"Main", "Fishing"});
    EXPECT_EQ(Expand("@CONFNAME@"), "Fishing");
    std::remove((dir / "CONFER.CFG").c_str());
    EXPECT_EQ(Expand("@CONFNAME@"), "Fishing");
}

TEST_F(Macros, BoardCountersAreReadAfreshEachTime) {
    EXPECT_EQ(Expand("@TOTALSCALLS@/@TODAYCALLS@"), "123456/42");
    Stats(123457, 43);
    EXPECT_EQ(Expand("@TOTALSCALLS@/@TODAYCALLS@"), "123457/43");
    std::remove((dir / "BBS.DAT").c_str());
    EXPECT_EQ(Expand("[@TOTALSCALLS@][@TODAYCALLS@]"), "[][]") << "no statistics file";
}

TEST_F(Macros, ShortStatisticsFileIsARuntimeError) {
    testsupport::WriteBytes(dir / "BBS.DAT", std::vector<std::uint8_t>(138, 1));
    std::string result = "not reached";
    // The runtime error leaves Expand() as an exception that Run() catches, so the assignment
    // never happens and result keeps its first value. The error address tells a runtime error from
    // a program that merely ended with code 100.
    const int code = Run({}, [&] { result = Expand("@TOTALSCALLS@"); });
    EXPECT_EQ(code, 100) << "read past the end of a typed file";
    EXPECT_TRUE(pc::runtime::Program().errorAddr.has_value());
    EXPECT_EQ(result, "not reached");
}

TEST_F(Macros, CallerNamedLikeAMacroEndsTheExpansion) {
    // Inserted text is scanned again. With the first name the macro is replaced by itself, so
    // without some limit the passes would not end; with the second each pass adds one x. With a@b
    // the first @ is now the one in the name, the text from there to the next @ is no macro, and
    // LOCATION stays.
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"@USERNAME@", "Hi @USERNAME@!", "Hi @USERNAME@!"},
        // Each pass inserts the name again: the text grows, but the expansion still ends.
        {"@USERNAME@x", "@USERNAME@", nullptr},
        // A "@" in the name stops every macro after it.
        {"a@b", "@USERNAME@ from @LOCATION@", "a@b from @LOCATION@"},
        {"Ann@Home", "@USERNAME@ @CALLS@", "Ann@Home @CALLS@"},
    };
    for (const auto& c : cases) {
        pc::Set(Door.Drop, drop::UserName, c.name);
        const std::string out = Expand(c.in);
        // A null out stands for a text whose length depends on the number of passes, so only its
        // start is checked.
        if (c.out)
            EXPECT_EQ(out, c.out) << c.name;
        else
            EXPECT_TRUE(out.starts_with("@USERNAME@x")) << out;
    }
}

TEST_F(Macros, TextFullOfMacrosIsExpandedCompletely) {
    // 51 of the shortest macros fill a text; every one of them is a real substitution.
    std::string in;
    // Five characters times 51 is 255, a full text. Whatever limit ends the self-inserting names
    // above must still allow these 51 substitutions.
    for (int i = 0; i < 51; ++i) in += "@UPS@";
    ASSERT_EQ(in.size(), 255u);
    std::string out;
    for (int i = 0; i < 51; ++i) out += "16";
    EXPECT_EQ(Expand(in), out);
}

TEST_F(Macros, ResultIsCutAt255Characters) {
    pc::Set(Door.Drop, drop::UserName, "Twenty Characters!!!");
    const std::string tail(240, 't');
    // The input has 250 characters and fits; the name makes it 260, and the last 5 are cut: 255 -
    // 20 leaves 235 of the tail. In the reverse order 255 - 240 leaves 15 characters of the name.
    EXPECT_EQ(Expand("@USERNAME@" + tail), "Twenty Characters!!!" + tail.substr(0, 235));
    EXPECT_EQ(Expand(tail + "@USERNAME@"), tail + "Twenty Characte");
}

TEST_F(Macros, BaudIsLocalOnlyInLocalMode) {
    EXPECT_EQ(Expand("@BAUD@"), "Local");
    // The stored rate is 14400 in both halves, and LocalMode alone decides. It is switched back
    // before the check, so the teardown runs in local mode again.
    Door.LocalMode = false;
    const std::string remote = Expand("@BAUD@");
    Door.LocalMode = true;
    EXPECT_EQ(remote, "14400");
}

}  // namespace
}  // namespace kit

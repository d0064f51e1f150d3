#include "kit/console/status_bar.h"

#include <string>

#include "kit/console/local_screen.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
namespace video = pc::video;

constexpr std::uint8_t kMarker = 4;

std::string Pad(std::string_view s, std::size_t n) {
    std::string out(s.substr(0, n));
    out.resize(n, ' ');
    return out;
}

class StatusBar : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        DropFileRecord& d = Door.Drop;
        pc::Set(d, drop::UserName, "Ann Lind");
        pc::Set(d, drop::Location, "Oslo");
        pc::Set(d, drop::Comment, "Regular caller");
        pc::Set(d, drop::SecurityLevel, std::uint16_t{110});
        pc::Set(d, drop::Uploads, std::uint16_t{16});
        pc::Set(d, drop::UploadBytes, std::int32_t{2500000});
        pc::Set(d, drop::MessagesPosted, std::uint16_t{11});
        pc::Set(d, drop::TotalCalls, std::uint16_t{15});
        pc::Set(d, drop::Downloads, std::uint16_t{17});
        pc::Set(d, drop::DownloadBytes, std::int32_t{999999});
        pc::Set(d, drop::MessagesReceived, std::uint16_t{12});
        pc::Set(d, drop::UploadBytesWeek, std::int32_t{1234567});
        pc::Set(d, drop::UploadBytesMonth, std::int32_t{7654321});
        pc::Set(d, drop::ByteCredit, std::int32_t{-1});
        pc::Set(d, drop::DownloadBytesWeek, std::int32_t{2});
        pc::Set(d, drop::DownloadBytesMonth, std::int32_t{3});
        pc::Set(d, drop::FileCredit, std::int16_t{-2});
        pc::Set(d, drop::BaudRate, std::int32_t{28800});
        pc::Set(d, drop::LockRate, std::int32_t{57600});
        pc::Set(d, drop::TopUploadCps, std::uint16_t{1600});
        pc::Set(d, drop::TopDownloadCps, std::uint16_t{1700});
        pc::Set(d, drop::LastCallDate, "12-20-95");
        pc::Set(d, drop::FirstCallDate, "01-02-93");
        pc::Set(d, drop::LastCallTime, "20:14:07");
        pc::Set(d, drop::BirthDate, "07-04-70");
        // 45 minutes for a call that started at the clock's 21:05.
        Door.CallTimeLimit = 45;
        Door.StartHour = 21;
        Door.StartMinute = 5;
        Door.StatusTitle = " ^Test^ door, the title line";
    }

    // Checks one bar row against its text with carets: what shows, and the highlight colour
    // between carets; the rest of the row is blank in the normal colour.
    static void ExpectBarRow(int row, std::string_view text) {
        const StatusBarState& bar = Door.StatusBar;
        const auto attr = [&](std::uint8_t colour) {
            return static_cast<std::uint8_t>(((bar.background & 7) << 4) | colour);
        };
        std::string shown;
        std::vector<std::uint8_t> attrs;
        bool highlight = false;
        for (char ch : text) {
            if (ch == '^') {
                highlight = !highlight;
                continue;
            }
            shown += ch;
            attrs.push_back(attr(highlight ? bar.highlightColour : bar.normalColour));
        }
        ASSERT_LE(shown.size(), 80u) << text;
        shown.resize(80, ' ');
        attrs.resize(80, attr(bar.normalColour));
        for (int col = 1; col <= 80; ++col) {
            const video::Cell cell = video::CellAt(col - 1, row - 1);
            if (cell.ch == shown[col - 1] && cell.attr == attrs[col - 1]) continue;
            ADD_FAILURE() << "row " << row << " column " << col << ": '" << char(cell.ch) << "' "
                          << int{cell.attr} << ", expected '" << shown[col - 1] << "' "
                          << int{attrs[col - 1]} << "\n  in: " << text;
            return;
        }
    }
};

TEST_F(StatusBar, PageTexts) {
    const std::string up(1, 24), down(1, 25), right(1, 26), left(1, 27);
    const struct {
        int page;
        std::string line1, line2;
    } pages[] = {
        {1, " User [^" + Pad("Ann Lind", 30) + "^][^" + Pad("Oslo", 30) + "^]  Vip [ ]",
         " Comment [^" + Pad("Regular caller", 45) + "^]  Help F5-F8   Chat [ ]"},
        {2, " LvL [^110^] UL(#/Mb) [^   16^/^    2^] Posted  [^   11^] Calls [^   15^]",
         " Min [^ 45^] DL(#/Mb) [^   17^/^    0^] Recived [^   12^] Kill User [ ]"},
        {3, " UL Week [^    1234567^]      UL Month [^    7654321^]      Byte Cred [^         -1^]",
         " DL Week [^          2^]      DL Month [^          3^]      File Cred [^         -2^]"},
        {4,
         " Baud rate  [^28800^] Top UL CPS [^1600^] Lastdate [^12-20-95^] First date "
         "[^01-02-93^]",
         " Lock rate [^ 57600^] Top DL CPS [^1700^] Lasttime [^20:14:07^] Birthdate  "
         "[^07-04-70^]"},
        {5,
         " Alt: [^C^]hat    Send [^G^]arbage    [^H^]ang Up    [^Q^]uit Door    Clean "
         "[^S^]creen",
         "      [^T^]ype File    [^Z^]end File  [^J^]ump 2 Dos [^L^]ockout"},
        {6,
         " Shift: [^" + up + "^] Inc Time 1 Min    [^" + right +
             "^] Inc Time 5 Min    To Inc Acx 5 [^Page Up^]",
         "        [^" + down + "^] Dec Time 1 Min    [^" + left +
             "^] Dec Time 5 Min    To Dec Acx 5 [^Page Down^]"},
        {7, " Shift: [^Insert^] Toggle Vip  User    [^Home^] Will Send Bell To Wpke User Up ;)",
         "        [^Delete^] Toggle Kill User    [^End^]  Toggle 25/43/50 Screen Lines Mode"},
        {8,
         " [^F1^]..[^F4^] Information  [^F5^] Help: Alt Keys  [^F6^] Help: Arrow/PgUp/PgDn "
         "Keys",
         " [^F7^] Help: Ins/Home/Del/End Keys  [^F9^] About Door  [^F10^] Removes The Bar"},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE("page " + std::to_string(p.page));
        ShowStatusPage(static_cast<std::uint8_t>(p.page));
        EXPECT_EQ(Door.StatusBar.currentPage, p.page);
        ExpectBarRow(1, p.line1);
        ExpectBarRow(2, p.line2);
    }
    ShowStatusPage(9);
    EXPECT_EQ(Door.StatusBar.currentPage, 9);
    ExpectBarRow(1, Door.StatusTitle.view());
    EXPECT_EQ(Row(2).find('^'), std::string::npos) << Row(2);
    EXPECT_FALSE(Row(2).empty());
    EXPECT_FALSE(Door.StatusBar.highlight) << "every page leaves the toggle as it found it";
}

TEST_F(StatusBar, CallerFieldsAndMarkers) {
    pc::Set(Door.Drop, drop::UserName, std::string(30, 'n') + "CUT!!");
    pc::Set(Door.Drop, drop::Location, std::string(35, 'l'));
    pc::Set(Door.Drop, drop::Comment, std::string(46, 'c'));
    ShowStatusPage(1);
    EXPECT_EQ(Row(1),
              " User [" + std::string(30, 'n') + "][" + std::string(30, 'l') + "]  Vip [ ]");
    EXPECT_EQ(Row(2), " Comment [" + std::string(45, 'c') + "]  Help F5-F8   Chat [ ]");

    pc::Set(Door.Drop, drop::UserName, "Ann");
    pc::Set(Door.Drop, drop::VipUser, true);
    pc::Set(Door.Drop, drop::ChatWanted, true);
    pc::Set(Door.Drop, drop::KillUser, true);
    ShowStatusPage(1);
    EXPECT_EQ(Row(1).substr(76), "[\x04]");
    EXPECT_EQ(Row(2).substr(76), "[\x04]");
    EXPECT_EQ(Attr(78, 1), 0x80 | 0x70 | 10) << "blinking light green on the bar";
    EXPECT_EQ(Attr(78, 2), 0x80 | 0x70 | 12) << "blinking light red on the bar";
    ShowStatusPage(2);
    EXPECT_EQ(Row(2).substr(60), "[\x04]");
    EXPECT_EQ(Attr(62, 2), 0x80 | 0x70 | 12);
}

TEST_F(StatusBar, ActivityNumbers) {
    const struct {
        std::int32_t bytes;
        const char* millions;
    } cases[] = {
        {2500000, "    2"},  {999999, "    0"},     {1000000, "    1"},
        {-2500000, "   -2"}, {2147483647, " 2147"},
    };
    for (const auto& c : cases) {
        pc::Set(Door.Drop, drop::UploadBytes, c.bytes);
        pc::Set(Door.Drop, drop::DownloadBytes, c.bytes);
        ShowStatusPage(2);
        EXPECT_EQ(Row(1).substr(21, 11), std::string("   16/") + c.millions) << c.bytes;
        EXPECT_EQ(Row(2).substr(21, 11), std::string("   17/") + c.millions) << c.bytes;
    }

    ShowStatusPage(2);
    const std::string before = Row(1);
    pc::Set(Door.Drop, drop::SecurityLevel, std::uint16_t{1000});
    ShowStatusPage(2);
    EXPECT_EQ(Row(1), " LvL [1000" + before.substr(9)) << "the rest moves one column right";
    pc::Set(Door.Drop, drop::SecurityLevel, std::uint16_t{5});
    ShowStatusPage(2);
    EXPECT_EQ(Row(1).substr(0, 10), " LvL [  5]");
}

TEST_F(StatusBar, PagesOutsideOneToTenDoNothing) {
    LocalWrite("door row 1\r\ndoor row 2");
    const std::string screen = Screen();
    for (int page : {0, 10, 11, 255}) {
        ShowStatusPage(static_cast<std::uint8_t>(page));
        EXPECT_EQ(Screen(), screen) << "bar hidden, page " << page;
        EXPECT_EQ(video::Window().top, 1) << page;
    }
    ShowStatusPage(3);
    const std::string withBar = Screen();
    for (int page : {0, 11, 255}) {
        ShowStatusPage(static_cast<std::uint8_t>(page));
        EXPECT_EQ(Screen(), withBar) << "bar shown, page " << page;
        EXPECT_EQ(Door.StatusBar.currentPage, 3) << page;
        EXPECT_TRUE(Door.StatusBar.shown) << page;
    }
}

// The door's cursor stays on its screen row, and keeps its column and colour, while the
// window narrows and widens around it.
TEST_F(StatusBar, WindowNarrowsAndWidens) {
    for (int row = 1; row <= 12; ++row) LocalWrite("door line " + std::to_string(row) + "\r\n");
    video::GotoXY(5, 10);
    video::SetTextAttr(0x1E);
    const struct {
        int page;
        int windowTop;
    } steps[] = {{3, 3}, {5, 3}, {10, 1}, {1, 3}};
    for (const auto& s : steps) {
        SCOPED_TRACE("page " + std::to_string(s.page));
        ShowStatusPage(static_cast<std::uint8_t>(s.page));
        EXPECT_EQ(video::Window().top, s.windowTop);
        EXPECT_EQ(video::Window().bottom, 25);
        EXPECT_EQ(Door.StatusBar.shown, s.page != 10);
        EXPECT_EQ(video::CursorRow(), 9);
        EXPECT_EQ(video::CursorColumn(), 4);
        EXPECT_EQ(video::TextAttr(), 0x1E);
        EXPECT_TRUE(video::CursorVisible());
        EXPECT_EQ(Row(3), "door line 3") << "the bar keeps to its two rows";
        EXPECT_EQ(Row(12), "door line 12");
    }
    ShowStatusPage(10);
    EXPECT_EQ(Row(1), "");
    EXPECT_EQ(Row(2), "");
    EXPECT_EQ(Attr(1, 1), 0x1E) << "cleared in the door's colour";
    EXPECT_EQ(Door.StatusBar.currentPage, 1) << "kept for a later redraw";

    ShowStatusPage(4);
    LocalWrite("\x1b[2J\x1b[Hdoor");
    EXPECT_EQ(Row(3), "door") << "the door's screen starts below the bar";
    EXPECT_TRUE(Row(1).starts_with(" Baud rate")) << Row(1);
}

TEST_F(StatusBar, CursorOnTheBarRowsMovesIntoTheWindow) {
    video::GotoXY(10, 1);
    ShowStatusPage(1);
    EXPECT_EQ(video::Window().top, 3);
    EXPECT_GE(video::CursorRow(), 2);
    LocalWrite("door");
    EXPECT_TRUE(Row(1).starts_with(" User [")) << Row(1);
    EXPECT_NE(Row(3).find("door"), std::string::npos) << Row(3);
}

TEST_F(StatusBar, LongNumbersStayOnTheBarRows) {
    pc::Set(Door.Drop, drop::LockRate, std::int32_t{115200});
    pc::Set(Door.Drop, drop::TopDownloadCps, std::uint16_t{11520});
    pc::Set(Door.Drop, drop::BaudRate, std::int32_t{115200});
    ShowStatusPage(1);
    LocalWrite("door line 3");
    ShowStatusPage(4);
    EXPECT_EQ(Row(1),
              " Baud rate  [115200] Top UL CPS [1600] Lastdate [12-20-95] First date "
              "[01-02-93]");
    EXPECT_EQ(Row(2),
              " Lock rate [115200] Top DL CPS [11520] Lasttime [20:14:07] Birthdate  "
              "[07-04-70]");
    EXPECT_EQ(Row(3), "door line 3");

    Door.StatusTitle = std::string(170, 't');
    ShowStatusPage(9);
    EXPECT_EQ(Row(1), std::string(80, 't'));
    EXPECT_EQ(Row(3), "door line 3");
}

TEST_F(StatusBar, MarkerColours) {
    const struct {
        bool mono;
        int colour, background, attr;
    } cases[] = {
        {false, 138, 15, 0xFA},
        {false, 140, 15, 0xFC},
        {false, 20, 1, 0x94},
        {false, 7, 0, 0x07},
        // Monochrome: on the light-grey bar only blink survives; elsewhere blinking white or
        // white on black.
        {true, 138, 7, 0xF0},
        {true, 128, 7, 0x70},
        {true, 10, 7, 0x70},
        {true, 138, 15, 0x8F},
        {true, 140, 15, 0x8F},
        {true, 130, 1, 0x87},
        {true, 0, 15, 0x07},
        {true, 6, 15, 0x07},
        {true, 7, 4, 0x07},
        {true, 8, 15, 0x0F},
        {true, 14, 15, 0x0F},
        {true, 15, 4, 0x0F},
        {true, 128, 15, 0x87},
        {true, 134, 15, 0x87},
        {true, 136, 15, 0x8F},
        {true, 142, 15, 0x8F},
        {true, 144, 15, 0x80},
    };
    for (const auto& c : cases) {
        Door.Monochrome = c.mono;
        WriteBarMarker(static_cast<std::uint8_t>(c.colour), static_cast<std::uint8_t>(c.background),
                       40, 2, "*");
        EXPECT_EQ(Attr(40, 2), c.attr)
            << "mono " << c.mono << " colour " << c.colour << " on " << c.background;
    }
}

TEST_F(StatusBar, MonochromeBarMarkers) {
    Door.Monochrome = true;
    Door.StatusBar.normalColour = 0;
    Door.StatusBar.highlightColour = 0;
    Door.StatusBar.background = 15;
    pc::Set(Door.Drop, drop::VipUser, true);
    pc::Set(Door.Drop, drop::ChatWanted, true);
    pc::Set(Door.Drop, drop::KillUser, true);
    ShowStatusPage(1);
    EXPECT_EQ(Attr(78, 1), 0x8F) << "blinking white on black";
    EXPECT_EQ(Attr(78, 2), 0x8F);
    EXPECT_EQ(Attr(8, 1), 0x70) << "the name in the one colour";
    ShowStatusPage(2);
    EXPECT_EQ(Attr(62, 2), 0x8F);
}

TEST_F(StatusBar, MarkersOutsideTheBarAreIgnored) {
    LocalWrite("\x1b[3;1Hdoor line 3");
    const std::string screen = Screen();
    const struct { int column, row; } cases[] = {{1, 3}, {1, 0}, {0, 1}, {81, 1}, {40, 25}};
    for (const auto& c : cases) {
        WriteBarMarker(138, 15, static_cast<std::uint8_t>(c.column),
                       static_cast<std::uint8_t>(c.row), "X");
        EXPECT_EQ(Screen(), screen) << c.column << "," << c.row;
    }
    WriteBarMarker(138, 15, 80, 1, "X");
    EXPECT_EQ(Row(1), std::string(79, ' ') + "X");
}

}  // namespace
}  // namespace kit

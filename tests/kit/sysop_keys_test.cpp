// The sysop's hot keys through HandleSysopKey, on a test machine in local mode.
#include "kit/input/sysop_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "kit/console/status_bar.h"
#include "kit/input/keys.h"
#include "kit/output/output.h"
#include "pc/memory/memory.h"
#include "pc/speaker/speaker.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
namespace video = pc::video;

constexpr std::uint8_t kMarker = 4;

class SysopKeys : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        Configure();
    }
    // A fresh machine and door for the next row of a table.
    void Afresh() {
        pc::machine::PowerOff();
        PowerOnAfresh();
        Configure();
    }
    void Configure() {
        Door.CarrierCheck = false;  // a local call, as start-up leaves it
        pc::Set(Door.Drop, drop::UserName, "Ann Lind");
        pc::Set(Door.Drop, drop::SecurityLevel, std::uint16_t{110});
        Door.CallTimeLimit = 45;  // the call started at the clock's 21:05
        Door.StartHour = 21;
        Door.StartMinute = 5;
        Door.StatusTitle = "The title";
    }
    void TearDown() override {
        CloseKeys();
        KitTest::TearDown();
    }
    void CloseKeys() {
        for (int& fd : keys_)
            if (fd >= 0) close(fd), fd = -1;
    }

    static void HoldShift(bool held) {
        pc::memory::PokeByte(pc::bios::kBdaSegment, pc::bios::kKeyboardFlags,
                             held ? pc::bios::kLeftShift : 0);
    }
    // Keys typed on the local keyboard as a pipe delivers them: every byte a key.
    void Type(const std::string& bytes) {
        if (keys_[0] < 0) {
            ASSERT_EQ(pipe2(keys_, O_CLOEXEC), 0);
            pc::bios::SetKeySource(keys_[0]);
        }
        ASSERT_EQ(write(keys_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    static std::uint16_t Level() { return pc::Get(Door.Drop, drop::SecurityLevel); }
    static std::string BarCell(int column, int row) {
        return std::string(1, static_cast<char>(video::CellAt(column - 1, row - 1).ch));
    }

    int keys_[2] = {-1, -1};
};

TEST_F(SysopKeys, TheKeyTable) {
    struct Row {
        const char* what;
        std::uint8_t key;
        bool shift;
        bool handled;
        std::function<bool()> done;  // the key's effect took place
    };
    // A click: 200 Hz for 5 ms, then silence.
    const auto clicked = [] {
        const auto& r = pc::speaker::Record();
        return r.size() == 2 && r[0].hertz == 200 && r[0].length == 5000 && r[1].hertz == 0;
    };
    const auto level = [clicked](std::uint16_t v) {
        return [v, clicked] { return Level() == v && clicked(); };
    };
    const auto limit = [clicked](std::int16_t v) {
        return [v, clicked] { return Door.CallTimeLimit == v && clicked(); };
    };
    const auto nothing = [] { return Level() == 110 && Door.CallTimeLimit == 45; };
    const Row rows[] = {
        {"F1 shows page 1", key::kF1, false, true, [] { return Door.StatusBar.currentPage == 1; }},
        {"F4 shows page 4", 190, false, true, [] { return Door.StatusBar.currentPage == 4; }},
        {"F10 removes the bar", key::kF10, false, true, [] { return !Door.StatusBar.shown; }},
        {"Shift-Insert toggles Vip", key::kInsert, true, true,
         [clicked] { return pc::Get(Door.Drop, drop::VipUser) && clicked(); }},
        {"Insert alone is the door's", key::kInsert, false, false, nothing},
        {"Shift-Delete toggles Kill with a falling sweep and no click", key::kDelete, true, true,
         [] {
             const auto& r = pc::speaker::Record();
             return pc::Get(Door.Drop, drop::KillUser) && r.size() == 2002 &&
                    r.front().hertz == 4000 && r[2000].hertz == 2000 && r.back().hertz == 0;
         }},
        {"Shift-Home rings", key::kHome, true, true, [] { return !pc::speaker::Record().empty(); }},
        {"Home alone is the door's", key::kHome, false, false, nothing},
        {"Shift-End toggles the screen lines", key::kEnd, true, true,
         [] { return Door.TallScreen && video::Rows() == 50; }},
        {"Shift-PgUp", key::kPgUp, true, true, level(115)},
        {"Shift-PgDn", key::kPgDn, true, true, level(105)},
        {"PgDn alone", key::kPgDn, false, false, nothing},
        {"Shift-Up", key::kUp, true, true, limit(46)},
        {"Up alone reaches the door", key::kUp, false, false, nothing},
        {"Shift-Down", key::kDown, true, true, limit(44)},
        {"Shift-Right", key::kRight, true, true, limit(50)},
        {"Shift-Left", key::kLeft, true, true, limit(40)},
        {"Alt-G sends garbage", key::kAltG, false, true, nothing},
        {"Alt-S clears the screen", key::kAltS, false, true,
         [] { return KitTest::Row(10).empty(); }},
        {"Alt-J does nothing yet", key::kAltJ, false, true, nothing},
        {"Alt-Z is the door's", 172, false, false, nothing},
        {"a letter is the door's", 'q', false, false, nothing},
        {"a letter with Shift is the door's", 'Q', true, false, nothing},
    };
    for (const Row& r : rows) {
        Afresh();
        ShowStatusPage(9);
        video::GotoXY(1, 8);
        LocalWrite("door text");
        pc::speaker::ClearRecord();
        HoldShift(r.shift);
        EXPECT_EQ(HandleSysopKey(r.key), r.handled) << r.what;
        EXPECT_TRUE(r.done()) << r.what;
    }
}

TEST_F(SysopKeys, LevelAndTimeLimitStopAtTheirBounds) {
    const struct {
        std::uint16_t from;
        std::uint8_t key;
        std::uint16_t to;
    } levels[] = {{253, key::kPgUp, 255}, {255, key::kPgUp, 255}, {300, key::kPgUp, 255},
                  {3, key::kPgDn, 0},     {300, key::kPgDn, 0},   {5, key::kPgDn, 0}};
    HoldShift(true);
    for (const auto& l : levels) {
        pc::Set(Door.Drop, drop::SecurityLevel, l.from);
        EXPECT_TRUE(HandleSysopKey(l.key));
        EXPECT_EQ(Level(), l.to) << l.from;
    }
    const struct {
        std::int16_t from;
        std::uint8_t key;
        std::int16_t to;
    } limits[] = {{999, key::kUp, 999}, {997, key::kRight, 999}, {3, key::kLeft, 0},
                  {0, key::kDown, 0},   {1200, key::kUp, 999},   {-5, key::kUp, -4}};
    for (const auto& l : limits) {
        Door.CallTimeLimit = l.from;
        EXPECT_TRUE(HandleSysopKey(l.key));
        EXPECT_EQ(Door.CallTimeLimit, l.to) << l.from;
    }
    // The limit is capped, not the minutes left: they may go below zero.
    Door.CallTimeLimit = 3;
    pc::clock::AdvanceTo(pc::clock::Compose(1996, 1, 5, 21, 10, 0));
    EXPECT_EQ(MinutesLeft(), -2);
}

// The marks and values are drawn only while their page is shown; the page draws them from
// the fields when it is shown later.
TEST_F(SysopKeys, MarksAreDrawnOnlyOnTheirPage) {
    HoldShift(true);
    ShowStatusPage(3);
    const std::string before = KitTest::Row(1) + KitTest::Row(2);
    HandleSysopKey(key::kInsert);
    HandleSysopKey(key::kDelete);
    HandleSysopKey(key::kPgUp);
    HandleSysopKey(key::kUp);
    EXPECT_EQ(KitTest::Row(1) + KitTest::Row(2), before) << "page 3 is left alone";
    ShowStatusPage(1);
    EXPECT_EQ(video::CellAt(77, 0).ch, kMarker) << "Vip, drawn from the field";
    ShowStatusPage(2);
    EXPECT_EQ(video::CellAt(61, 1).ch, kMarker) << "Kill, drawn from the field";
    EXPECT_EQ(KitTest::Row(1).substr(0, 11), " LvL [115] ");

    HandleSysopKey(key::kDelete);  // off again, on its page
    EXPECT_EQ(BarCell(62, 2), " ");
    EXPECT_EQ(Attr(62, 2) & 0x0F, Door.StatusBar.normalColour);
    HandleSysopKey(key::kDelete);
    EXPECT_EQ(video::CellAt(61, 1).ch, kMarker);
    EXPECT_EQ(Attr(62, 2), 0x80 | (Door.StatusBar.background & 7) << 4 | 0x0C) << "blinking red";
    HandleSysopKey(key::kPgDn);
    HandleSysopKey(key::kPgDn);
    EXPECT_EQ(KitTest::Row(1).substr(0, 11), " LvL [105] ");
    HandleSysopKey(key::kRight);
    EXPECT_EQ(KitTest::Row(2).substr(0, 11), " Min [ 51] ") << "minutes left, in 3 columns";
    ShowStatusPage(1);
    HandleSysopKey(key::kInsert);
    EXPECT_EQ(BarCell(78, 1), " ") << "Vip off, on page 1";
}

TEST_F(SysopKeys, GarbageIsEightToTwentyTwoPrintableCharacters) {
    for (int i = 0; i < 50; ++i) {
        video::ClrScr();
        HandleSysopKey(key::kAltG);
        const std::string shown = KitTest::Row(1);
        EXPECT_GE(shown.size(), 8u);
        EXPECT_LE(shown.size(), 22u);
        for (unsigned char c : shown) EXPECT_TRUE(c >= 33 && c <= 254) << int(c);
    }
}

TEST_F(SysopKeys, EndingKeys) {
    std::ofstream("LOCKOUT") << "Locked out.";
    struct {
        std::uint8_t key;
        int exitCode;
        std::uint16_t level;
        const char* shown;
    } rows[] = {
        {key::kAltQ, 1, 110, "Poff!"},
        {key::kAltH, 0, 110, nullptr},
        {key::kAltL, 0, 0, "Locked out."},
    };
    for (const auto& r : rows) {
        Afresh();
        pc::Set(Door.HostConfig, config::BoardName, "The Quiet Lighthouse");
        EXPECT_EQ(Run({}, [&] { HandleSysopKey(r.key); }), r.exitCode) << int(r.key);
        EXPECT_EQ(Level(), r.level) << int(r.key);
        if (r.shown) {
            EXPECT_NE(Screen().find(r.shown), std::string::npos) << Screen();
        }
    }
}

TEST_F(SysopKeys, ThrowOutTextsAndCountdown) {
    pc::Set(Door.HostConfig, config::BoardName, "The Quiet Lighthouse");
    const pc::clock::Micros start = pc::clock::Now();
    EXPECT_EQ(Run({}, [] { HandleSysopKey(key::kAltQ); }), 1);
    EXPECT_EQ(Screen(),
              "\nThe Sysop is throwing you out of the door!\n"
              "Standby as control returns to The Quiet Lighthouse\n5 4 3 2 1 Poff!")
        << Screen();
    EXPECT_EQ(pc::clock::Now() - start, 1'250'000) << "the bell's 250 ms, five steps of 200 ms";
}

// The file viewer: a name typed on the local keyboard, shown when exactly that file exists.
TEST_F(SysopKeys, FileViewer) {
    const std::string longName(80, 'n');
    std::ofstream(longName.substr(0, 76)) << "LONG FILE";
    std::ofstream("ab") << "FILE AB";
    std::ofstream("NEWS.ANS") << "NEWS FILE";
    const struct {
        const char* what;
        std::string typed;
        const char* shown;  // nullptr: nothing is shown
    } rows[] = {
        {"80 characters keep 76", longName + "\r", "LONG FILE"},
        {"backspace on an empty field does nothing", "\bab\r", "FILE AB"},
        {"backspace takes the last character", "abc\b\r", "FILE AB"},
        {"ESC empties the field and ends", "ab\x1b", nullptr},
        {"a name of no file", "nothing\r", nullptr},
        {"no .ANS form is tried", "NEWS\r", nullptr},
        {"the exact name", "NEWS.ANS\r", "NEWS FILE"},
        {"an empty name", "\r", nullptr},
    };
    for (const auto& r : rows) {
        CloseKeys();
        Afresh();
        ShowStatusPage(2);
        Type(r.typed);
        HandleSysopKey(key::kAltT);
        const std::string screen = Screen();
        for (const char* text : {"LONG FILE", "FILE AB", "NEWS FILE"})
            EXPECT_EQ(screen.find(text) != std::string::npos,
                      r.shown != nullptr && text == std::string(r.shown))
                << r.what << "\n"
                << screen;
        EXPECT_EQ(Door.StatusBar.currentPage, 2) << r.what;
        EXPECT_EQ(KitTest::Row(1).substr(0, 6), " LvL [") << r.what << ": page 2 is back";
    }
}

TEST_F(SysopKeys, FileViewerIgnoresExtendedKeys) {
    std::ofstream("ab") << "FILE AB";
    ShowStatusPage(1);
    pc::bios::StoreKey({'a', 0x1E});
    pc::bios::StoreKey({0, 0x48});  // Up
    pc::bios::StoreKey({'b', 0x30});
    pc::bios::StoreKey({'\r', 0x1C});
    HandleSysopKey(key::kAltT);
    EXPECT_NE(Screen().find("FILE AB"), std::string::npos) << Screen();
}

}  // namespace
}  // namespace kit

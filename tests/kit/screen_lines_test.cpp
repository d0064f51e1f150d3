#include <gtest/gtest.h>

#include <string>

#include "kit/console/status_bar.h"
#include "kit/input/sysop_keys.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
namespace video = pc::video;

struct Adapter {
    video::Adapter adapter;
    const char* name;
    int tallRows;  // the lines the toggle gives from 25
    std::uint8_t mode;
};

constexpr Adapter kAdapters[] = {
    {video::Adapter::kVga, "VGA", 50, video::kModeColourText},
    {video::Adapter::kEga, "EGA", 43, video::kModeColourText},
    {video::Adapter::kCga, "CGA", 25, video::kModeColourText},
    {video::Adapter::kMono, "mono", 25, video::kModeMonoText},
};

class ScreenLines : public KitTest {
  protected:
    // The machine with this adapter, and the door as its start-up leaves it there.
    void PowerOnWith(video::Adapter adapter) {
        video::Reset(adapter);
        Door = DoorState{};
        pc::Set(Door.Drop, drop::UserName, "Ann Lind");
        Door.StatusTitle = " The ^title^";
        if (video::Mode() == video::kModeMonoText) {
            Door.Monochrome = true;
            Door.StatusBar.normalColour = 0;
            Door.StatusBar.highlightColour = 0;
            Door.StatusBar.background = 15;
        }
    }

    static void ExpectScreen(int rows, std::uint8_t mode, int top) {
        EXPECT_EQ(video::Rows(), rows);
        EXPECT_EQ(video::Mode(), mode);
        const video::WindowRect w = video::Window();
        EXPECT_EQ(w.left, 1);
        EXPECT_EQ(w.top, top);
        EXPECT_EQ(w.right, 80);
        EXPECT_EQ(w.bottom, rows);
        EXPECT_EQ(video::WhereX(), 1);
        EXPECT_EQ(video::WhereY(), 1);
    }

    // The bar's two rows, characters and attributes.
    static std::string BarRows() {
        std::string s;
        for (int row = 1; row <= 2; ++row)
            for (int col = 1; col <= 80; ++col) {
                s += static_cast<char>(video::CellAt(col - 1, row - 1).ch);
                s += static_cast<char>(Attr(col, row));
            }
        return s;
    }
};

TEST_F(ScreenLines, ThereAndBackWithTheStatusBar) {
    for (const Adapter& a : kAdapters) {
        SCOPED_TRACE(a.name);
        PowerOnWith(a.adapter);
        LocalWrite("door text\r\n");
        ShowStatusPage(1);
        ShowStatusPage(9);
        const std::string bar = BarRows();
        LocalWrite("\033[1;33;44mmore");

        for (int toggle = 1; toggle <= 4; ++toggle) {
            SCOPED_TRACE("toggle " + std::to_string(toggle));
            const bool tall = toggle % 2 == 1 && a.tallRows != 25;
            ToggleScreenLines();
            EXPECT_EQ(Door.TallScreen, tall);
            ExpectScreen(tall ? a.tallRows : 25, a.mode, 3);
            EXPECT_EQ(video::TextAttr(), 0x1E) << "the door's attribute";
            EXPECT_TRUE(Door.StatusBar.shown);
            EXPECT_EQ(Door.StatusBar.currentPage, 9);
            EXPECT_EQ(BarRows(), bar) << "the current page drawn again";
            EXPECT_EQ(Screen().find("door text"), std::string::npos) << "a mode set clears";
            EXPECT_EQ(video::CellAt(0, 2).attr, 7) << "cleared in light grey on black";
        }
    }
}

TEST_F(ScreenLines, WithoutTheBarTheWindowIsTheWholeScreen) {
    for (const Adapter& a : kAdapters) {
        SCOPED_TRACE(a.name);
        PowerOnWith(a.adapter);
        ShowStatusPage(1);
        ShowStatusPage(10);
        video::SetTextAttr(0x4F);
        ToggleScreenLines();
        ExpectScreen(a.tallRows, a.mode, 1);
        EXPECT_EQ(video::TextAttr(), 0x4F);
        EXPECT_EQ(Screen(), "") << "no bar drawn";
        ToggleScreenLines();
        ExpectScreen(25, a.mode, 1);
        EXPECT_FALSE(Door.TallScreen);
    }
}

}  // namespace
}  // namespace kit

#include "kit/output/screen_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/output/output.h"
#include "pc/dos/dos.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;
namespace dos = pc::dos;

class ScreenFiles : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        Door.CarrierCheck = false;
        Door.TimeLimitOn = false;  // no call whose time could run out
    }
    void TearDown() override {
        ClosePipe();
        KitTest::TearDown();
    }
    void File(const std::string& name, std::string_view content) {
        testsupport::WriteBytes(dir / name, content);
    }
    static std::string Lines(int n, const char* end = "\r\n") {
        std::string s;
        for (int i = 1; i <= n; ++i) s += "L" + std::to_string(i) + end;
        return s;
    }
    static void PageLength(std::uint16_t lines) { pc::Set(Door.Drop, drop::ScreenLines, lines); }
    // Keys on the keyboard's line: the answer to the first prompt, then "Y" for any later
    // one, so that a display with more prompts than expected shows them instead of waiting.
    // (Reading a key at the prompt discards the rest of the type-ahead in the BIOS buffer;
    // the line refills it.)
    void Answer(std::uint8_t first) {
        ClosePipe();
        ASSERT_EQ(pipe(pipe_), 0);
        const std::string keys = static_cast<char>(first) + std::string(1000, 'Y');
        ASSERT_EQ(write(pipe_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        pc::bios::SetKeySource(pipe_[0]);
    }
    void ClosePipe() {
        pc::bios::SetKeySource(-1);
        for (int& fd : pipe_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    int pipe_[2] = {-1, -1};
};

TEST_F(ScreenFiles, WhichFileIsShown) {
    const struct {
        std::vector<const char*> files;
        bool ansi;
        const char* name;
        const char* shown;
    } cases[] = {
        {{"DEMO", "DEMO.ANS", "DEMO.ASC"}, true, "DEMO", "DEMO"},
        {{"DEMO", "DEMO.ASC"}, false, "DEMO", "DEMO"},
        {{"DEMO.ANS", "DEMO.ASC"}, true, "DEMO", "DEMO.ANS"},
        {{"DEMO.ANS", "DEMO.ASC"}, false, "DEMO", "DEMO.ASC"},
        {{"DEMO.ASC"}, true, "DEMO", "DEMO.ASC"},
        {{"DEMO.ANS"}, false, "DEMO", ""},
        {{}, true, "DEMO", ""},
        {{"DEMO.ANS"}, true, "DEMO.ANS", "DEMO.ANS"},
        {{"DEMO.ANS.ASC"}, true, "DEMO.ANS", "DEMO.ANS.ASC"},
        {{"DEMO.ANS.ANS", "DEMO.ANS.ASC"}, false, "DEMO.ANS", "DEMO.ANS.ASC"},
    };
    for (const auto& c : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        for (const char* f : c.files) File(f, f);
        Door.AnsiOn = c.ansi;
        ClearScreen();
        DisplayFile(c.name, false);
        EXPECT_EQ(Screen(), c.shown)
            << c.name << " ansi " << c.ansi << ", " << c.files.size() << " files";
    }
}

TEST_F(ScreenFiles, NamesAreCutAt79Characters) {
    const std::string base(77, 'n');
    File(base + ".A", "cut extension");
    Door.AnsiOn = true;
    DisplayFile(base, false);
    EXPECT_EQ(Row(1), "cut extension") << "the name with \".ANS\" cut to 79 characters";

    ClearScreen();
    File(std::string(79, 'm'), "cut name");
    DisplayFile(std::string(79, 'm') + "-and-more", false);
    EXPECT_EQ(Row(1), "cut name");
}

TEST_F(ScreenFiles, FileExists) {
    File("PLAIN", "x");
    std::filesystem::create_directory(dir.path() / "FOLDER");
    File(std::string(79, 'f'), "x");
    const struct {
        std::string name;
        bool exists;
    } cases[] = {
        {"PLAIN", true},
        {"plain", true},
        {"FOLDER", false},
        {"MISSING", false},
        {std::string(79, 'f') + ".TXT", true},
    };
    for (const auto& c : cases) EXPECT_EQ(FileExists(c.name), c.exists) << c.name;

    File("FOLDER.ASC", "the text form");
    Door.AnsiOn = true;
    DisplayFile("FOLDER", false);
    EXPECT_EQ(Row(1), "the text form") << "a directory is not a screen";

    // Nor is a FIFO, which would keep the display waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "PIPE").c_str(), 0666), 0);
    File("PIPE.ASC", "the text form of the pipe");
    EXPECT_FALSE(FileExists("PIPE"));
    kittest::FailIfStuck guard;
    ClearScreen();
    DisplayFile("PIPE", false);
    EXPECT_EQ(Row(1), "the text form of the pipe");
}

TEST_F(ScreenFiles, EndOfTextAndLastLine) {
    const struct {
        std::string content;
        const char* screen;
        int cursorRow;
    } cases[] = {
        {"AB\x1a"
         "CD\r\nEF",
         "AB", 2},
        {"AB\r\n\x1a"
         "CD",
         "AB", 2},
        {"\x1a"
         "AB",
         "", 1},
        {"", "", 1},
        {"A\r\nB", "A\nB", 3},
        {"A\r\nB\r\n", "A\nB", 3},
        {"A\rB", "A\nB", 3},
        {std::string(300, 'x') + "\x1a", nullptr, 5},  // over two buffers' worth
    };
    for (const auto& c : cases) {
        File("SCREEN", c.content);
        ClearScreen();
        DisplayFile("SCREEN", false);
        if (c.screen) {
            EXPECT_EQ(Screen(), c.screen) << c.content;
        }
        EXPECT_EQ(pc::video::WhereY(), c.cursorRow) << c.content;
        EXPECT_EQ(pc::video::WhereX(), 1) << c.content;
    }
}

TEST_F(ScreenFiles, CodesInsideScreenFilesAreSentAsTheyStand) {
    pc::Set(Door.Drop, drop::UserName, "Ann");
    Door.AnsiOn = true;
    File("SCREEN", "@USERNAME@|12@X1F@CLS@");
    DisplayFile("SCREEN", false);
    EXPECT_EQ(Row(1), "@USERNAME@|12@X1F@CLS@");
    EXPECT_EQ(Attr(11, 1), 0x07);
}

TEST_F(ScreenFiles, PromptEveryPage) {
    // Lines shorter than the prompt leave its end visible where it stood.
    const struct {
        std::uint16_t pageLength;
        bool paging;
        int lines;
        const char* screen;
    } cases[] = {
        {3, true, 7, "L1\nL2\nL3re [Y/n] >\nL4\nL5re [Y/n] >\nL6\nL7re [Y/n] >"},
        {1, true, 3, "L1\nL2re [Y/n] >\nL3re [Y/n] >\nMore [Y/n] >"},
        {2, true, 3, "L1\nL2re [Y/n] >\nL3re [Y/n] >\nMore [Y/n] >"},
        {0, true, 5, "L1\nL2\nL3\nL4\nL5"},
        {3, false, 5, "L1\nL2\nL3\nL4\nL5"},
    };
    Answer('Y');
    for (const auto& c : cases) {
        File("SCREEN", Lines(c.lines));
        PageLength(c.pageLength);
        ClearScreen();
        DisplayFile("SCREEN", c.paging);
        EXPECT_EQ(Screen(), c.screen) << "page length " << c.pageLength << " paging " << c.paging;
    }
}

TEST_F(ScreenFiles, PromptAfter23LinesOfA24LinePage) {
    File("SCREEN", Lines(30));
    PageLength(24);
    Answer('N');
    DisplayFile("SCREEN", true);
    std::string expected;
    for (int i = 1; i <= 23; ++i) expected += "L" + std::to_string(i) + "\n";
    EXPECT_EQ(Screen(), expected + "More [Y/n] >");
    EXPECT_EQ(pc::video::WhereY(), 25) << "a new line after the answer";
}

TEST_F(ScreenFiles, PageLengthBeyondTheCounterNeverPauses) {
    Answer('Y');
    File("SCREEN", Lines(270));
    PageLength(257);
    DisplayFile("SCREEN", true);
    EXPECT_EQ(Screen().find("[Y/n]"), std::string::npos) << Screen();
    EXPECT_EQ(Row(24), "L270");
}

TEST_F(ScreenFiles, AnswerAtThePrompt) {
    const struct {
        std::uint8_t key;
        bool stops;
    } cases[] = {
        {'N', true},   {'n', true},  {'Y', false}, {'y', false},
        {'\r', false}, {' ', false}, {'x', false}, {27, false},
    };
    File("SCREEN", Lines(3));
    PageLength(3);
    for (const auto& c : cases) {
        ClearScreen();
        Answer(c.key);
        DisplayFile("SCREEN", true);
        if (c.stops) {
            EXPECT_EQ(Screen(), "L1\nL2\nMore [Y/n] >") << "key " << int{c.key};
            EXPECT_EQ(pc::video::WhereY(), 4) << "key " << int{c.key};
        } else {
            EXPECT_EQ(Screen(), "L1\nL2\nL3re [Y/n] >") << "key " << int{c.key};
        }
    }
}

TEST_F(ScreenFiles, OnlyLineEndsAfterTextAreCounted) {
    PageLength(3);
    // An empty line's CR and LF are shown as characters and not counted.
    File("SCREEN", "L1\r\n\r\nL2\r\nL3\r\n");
    Answer('N');
    DisplayFile("SCREEN", true);
    EXPECT_EQ(Screen(), "L1\n\nL2\nMore [Y/n] >");

    // A line ended by LF alone is never counted: only the file's end is.
    ClearScreen();
    File("SCREEN", Lines(4, "\n"));
    Answer('N');
    DisplayFile("SCREEN", true);
    EXPECT_EQ(Screen(), "L1\n  L2\n    L3\n      L4");
}

TEST_F(ScreenFiles, FileHeldByAnotherOpener) {
    const struct {
        std::uint8_t mode;
        bool shown;
    } cases[] = {
        {dos::mode::kRead | dos::mode::kDenyRead, false},
        {dos::mode::kRead | dos::mode::kDenyAll, false},
        {dos::mode::kRead | dos::mode::kDenyWrite, true},
        {dos::mode::kReadWrite | dos::mode::kDenyNone, true},
    };
    File("SCREEN", "shared screen");
    for (const auto& c : cases) {
        std::uint16_t handle = 0;
        ASSERT_EQ(dos::Open("SCREEN", c.mode, handle), 0) << int{c.mode};
        ClearScreen();
        DisplayFile("SCREEN", false);
        EXPECT_EQ(Screen(), c.shown ? "shared screen" : "") << "held with mode " << int{c.mode};
        EXPECT_EQ(pc::runtime::IoResult(), 0) << "no error is left pending";
        dos::Close(handle);
    }
    DisplayFile("SCREEN", false);
    EXPECT_EQ(Row(1), "shared screen") << "shown once the other opener let go";
}

}  // namespace
}  // namespace kit

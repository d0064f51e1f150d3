#include "pc/video/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pc/memory/memory.h"
#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace pc::video {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text does not end in a newline";
    return lines;
}

std::size_t Glyphs(const std::string& utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

class ScreenDump : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::Clear();
        Reset();
    }
};

TEST_F(ScreenDump, CharactersThenAttributesRowByRow) {
    SetCell(0, 0, {'H', 0x1F});
    SetCell(1, 0, {'i', 0x1F});
    SetCell(79, 0, {0xDB, 0x8C});
    SetCell(0, 24, {0x1B, 0x70});
    SetCell(40, 12, {0x00, 0x00});

    std::vector<std::string> lines = Lines(DumpScreen());
    ASSERT_EQ(lines.size(), 25u + 1 + 25);
    for (int row = 0; row < 25; ++row) {
        EXPECT_EQ(Glyphs(lines[row]), 80u) << "row " << row;
        EXPECT_EQ(lines[26 + row].size(), 160u) << "row " << row;
    }
    EXPECT_EQ(lines[0], "Hi" + std::string(77, ' ') + "\u2588");
    EXPECT_EQ(lines[24], "\u2190" + std::string(79, ' '));
    EXPECT_EQ(lines[12], std::string(80, ' '));  // 00h is a blank
    EXPECT_EQ(lines[25], "");
    std::string attrs0 = "1F1F";
    for (int i = 2; i < 79; ++i) attrs0 += "07";
    EXPECT_EQ(lines[26], attrs0 + "8C");
    EXPECT_EQ(lines[26 + 12].substr(80, 2), "00");
    EXPECT_EQ(lines[26 + 24].substr(0, 4), "7007");
}

TEST_F(ScreenDump, FollowsTheRowCount) {
    SetRows(50);
    SetCell(5, 49, {'z', 0xAB});
    std::vector<std::string> lines = Lines(DumpScreen());
    ASSERT_EQ(lines.size(), 50u + 1 + 50);
    EXPECT_EQ(lines[49].substr(5, 1), "z");
    EXPECT_EQ(lines[51 + 49].substr(10, 2), "AB");
}

TEST_F(ScreenDump, WritesWholeFilesOrFails) {
    std::string dirTemplate = ::testing::TempDir() + "dumpXXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
    const std::filesystem::path dir = dirTemplate;
    const std::string path = (dir / "screen.txt").string();

    { std::ofstream(path) << std::string(100000, 'x'); }  // a longer old dump is replaced
    SetCell(3, 3, {'Q', 0x4E});
    ASSERT_TRUE(WriteScreenDump(path));
    std::stringstream written;
    written << std::ifstream(path).rdbuf();
    EXPECT_EQ(written.str(), DumpScreen());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
        << "temporary file left behind";

    EXPECT_FALSE(WriteScreenDump((dir / "missing" / "screen.txt").string()));
    EXPECT_FALSE(WriteScreenDump(""));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pc::video

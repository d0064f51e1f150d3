// dump_to_bin, the pictures' converter: a screen dump back into the PC's video memory, and a
// file that is no screen dump refused with the place it goes wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;

const std::string kTool = BUILD_DIR "/dump_to_bin";

// Runs the tool through the shell and gives back its exit code, or -1 when it did not end by
// exiting, as after a signal. The single quotes keep a path with a blank in it as one argument,
// and the tool's messages land in "err" for the tests to read.
int Convert(const TempDir& dir) {
    const std::string command = "'" + kTool + "' '" + dir / "screen.dump" + "' '" +
                                dir / "screen.bin" + "' 2>'" + dir / "err" + "'";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string Text(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(DumpToBin, TheSampleScreenBecomesItsCellsAndAttributes) {
    TempDir dir;
    testsupport::WriteBytes(dir / "screen.dump",
                            ReadBytes(SOURCE_DIR "/tests/e2e/golden/sample_who.dump"));
    ASSERT_EQ(Convert(dir), 0) << Text(ReadBytes(dir / "err"));
    const auto bin = ReadBytes(dir / "screen.bin");
    ASSERT_EQ(bin.size(), 25u * 80 * 2);
    // A cell is two bytes, character then attribute, and the rows follow each other, 80 cells
    // apiece. Cell (14, 0) is thus bytes 28 and 29, and cell (79, 24) the last two of the 4000.
    auto cell = [&bin](int col, int row) {
        const std::size_t at = static_cast<std::size_t>(row * 80 + col) * 2;
        return std::pair<int, int>{bin[at], bin[at + 1]};
    };
    EXPECT_EQ(cell(0, 0), std::pair(0x20, 0x70)) << "a blank is 20h, not 00h";
    EXPECT_EQ(cell(14, 0), std::pair(int{'V'}, 0x70));
    EXPECT_EQ(cell(1, 1), std::pair(0xC4, 0x70)) << "─";
    EXPECT_EQ(cell(0, 2), std::pair(0xC9, 0x09)) << "╔";
    EXPECT_EQ(cell(12, 3), std::pair(0xFA, 0x01)) << "·";
    EXPECT_EQ(cell(79, 24), std::pair(0x20, 0x08));
}

TEST(DumpToBin, WhatIsNoScreenDumpIsRefused) {
    const std::string row(80, ' ');
    // Two hex digits for each of the 80 columns.
    const std::string attrs(160, '0');
    // Each dump breaks one rule, and the message has to say which and where. The euro sign
    // replaces one blank, so its row still counts 80 characters though it has more bytes. The bad
    // attribute comes after 158 good digits, which makes it the pair of column 80.
    const struct {
        const char* what;
        std::string dump;
        const char* says;
    } cases[] = {
        {"no attributes", row + "\n", "1 rows of characters, 0 of attributes"},
        {"a short row", row + "\n" + row.substr(1) + "\n\n" + attrs + "\n" + attrs + "\n",
         "row 2: fewer than 80 characters"},
        {"a long row", row + "x\n\n" + attrs + "\n", "row 1: more than 80 characters"},
        {"no PC glyph", "\u20AC" + row.substr(1) + "\n\n" + attrs + "\n",
         "row 1, column 1: not a character of code page 437"},
        {"a bad attribute", row + "\n\n" + attrs.substr(2) + "0G\n",
         "row 1, column 80: an attribute is two hex digits"},
        {"short attributes", row + "\n\n" + attrs.substr(1) + "\n", "row 1: 80 attributes"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testsupport::WriteBytes(dir / "screen.dump",
                                std::vector<unsigned char>(c.dump.begin(), c.dump.end()));
        EXPECT_EQ(Convert(dir), 1) << c.what;
        EXPECT_NE(Text(ReadBytes(dir / "err")).find(c.says), std::string::npos)
            << c.what << ": " << Text(ReadBytes(dir / "err"));
    }
}

}  // namespace

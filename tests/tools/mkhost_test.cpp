// mkhost run as the sysop runs it: the sample board's text forms build into files the kit
// reads at its own offsets, print then build gives any file back byte for byte, and bad
// input is refused without a file written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/lifecycle/host_records.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

const std::string kTool = BUILD_DIR "/mkhost";
const std::string kSample = SOURCE_DIR "/examples/bbs";

// What one run of the tool left behind; status stays -1 when the tool did not end by exiting.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so the word
// is closed, an escaped quote added and the word opened again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ReadText(const std::string& path) {
    const auto bytes = ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Copies record number index, counted from 0, out of a file of N-byte records. The range is not
// checked here, so the file must hold at least (index + 1) * N bytes.
template <std::size_t N>
pc::Record<N> RecordAt(const std::vector<unsigned char>& bytes, std::size_t index) {
    pc::Record<N> r;
    std::copy_n(bytes.begin() + static_cast<long>(index * N), N, r.bytes.begin());
    return r;
}

class MkhostTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so a tool that was not built
    // shows as this one message and not as a string of failed runs.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTool)) << kTool << " missing: build the mkhost target";
    }

    // Runs the tool with each argument quoted and collects its exit code and both output streams.
    // Every run writes over the "out" and "err" of the run before, so the texts are read back at
    // once.
    ToolRun Mkhost(const std::vector<std::string>& args) {
        std::string command = Quote(kTool);
        for (const std::string& a : args) command += " " + Quote(a);
        command += " >" + Quote(logs / "out") + " 2>" + Quote(logs / "err");
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(logs / "out"),
                ReadText(logs / "err")};
    }

    // Prints a file and builds the print back into "rebuilt".
    std::vector<unsigned char> RoundTrip(const std::string& kind, const std::string& file) {
        // The checks here do not stop the test, so a failed print still goes on to the build, and
        // the message then shows the printed text as well. "printed.txt" and "rebuilt" are reused
        // by each call.
        const ToolRun print = Mkhost({"print", kind, file});
        EXPECT_EQ(print.status, 0) << print.err;
        WriteBytes(dir / "printed.txt", print.out);
        const ToolRun build = Mkhost({"build", dir / "printed.txt", dir / "rebuilt"});
        EXPECT_EQ(build.status, 0) << build.err << "\n" << print.out;
        return ReadBytes(dir / "rebuilt");
    }

    TempDir dir;
    // Kept apart from dir because the refusal test lists dir and expects nothing but its own input
    // there; the captured output would spoil that list.
    TempDir logs;
};

TEST_F(MkhostTest, SampleBoardBuildsAtTheKitsOffsets) {
    struct Sample {
        std::string file, kind;
        std::size_t recordSize;
    };
    // The kind is the word that print needs, while build takes it from the text itself. The 346 of
    // a node record comes back below as the template argument that reads NODE.CFG.
    const Sample samples[] = {
        {"PCEDOOR.DA0", "drop", kit::DropFileRecord::kSize},
        {"EXPRESS.CF0", "config", kit::HostConfigRecord::kSize},
        {"CONFER.CFG", "conference", kit::ConferenceRecord::kSize},
        {"BBS.DAT", "bbsstats", kit::BbsStatsRecord::kSize},
        {"NODE.CFG", "node", 346},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const ToolRun r = Mkhost({"build", kSample + "/" + s.file + ".txt", dir / s.file});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto bytes = ReadBytes(dir / s.file);
        ASSERT_FALSE(bytes.empty());
        // A file may hold several records, as CONFER.CFG does, so the size has to be a whole
        // multiple and not just equal.
        EXPECT_EQ(bytes.size() % s.recordSize, 0u);
        EXPECT_EQ(RoundTrip(s.kind, dir / s.file), bytes);
    }

    using pc::Get;
    namespace drop = kit::drop;
    const auto caller = RecordAt<kit::DropFileRecord::kSize>(ReadBytes(dir / "PCEDOOR.DA0"), 0);
    EXPECT_EQ(Get(caller, drop::LastCallTime), "21:14:07");
    EXPECT_EQ(Get(caller, drop::TimeLeft), 45);
    EXPECT_TRUE(Get(caller, drop::LocalLogon));  // the sample needs no serial port
    EXPECT_TRUE(Get(caller, drop::AnsiGraphics));
    EXPECT_EQ(Get(caller, drop::ScreenLines), 24);
    EXPECT_EQ(Get(caller, drop::NodeNumber), 0);
    // What the WHO screen has room for.
    EXPECT_LE(Get(caller, drop::UserName).size(), 30u);
    EXPECT_LE(Get(caller, drop::Location).size(), 30u);
    EXPECT_LE(Get(caller, drop::PhoneNumber).size(), 15u);

    const auto config = RecordAt<kit::HostConfigRecord::kSize>(ReadBytes(dir / "EXPRESS.CF0"), 0);
    EXPECT_EQ(Get(config, kit::config::ColourPalette[0]), "\x1B[0;37m");
    EXPECT_EQ(Get(config, kit::config::ColourPalette[5]), "\x1B[0;1;36m");
    // Ties two files together: the computer type in the caller's record has to pick a name that
    // the config file fills in.
    EXPECT_FALSE(
        Get(config, kit::config::ComputerTypeName(Get(caller, drop::ComputerType))).empty());

    const auto conferences = ReadBytes(dir / "CONFER.CFG");
    // Has to be fatal: the next line copies the second record, which a shorter file would not
    // have.
    ASSERT_GE(conferences.size(), 2 * kit::ConferenceRecord::kSize);
    const auto second = RecordAt<kit::ConferenceRecord::kSize>(conferences, 1);
    EXPECT_FALSE(Get(second, kit::conference::ConferenceName).empty());

    const auto node = RecordAt<346>(ReadBytes(dir / "NODE.CFG"), 0);
    // Read by bare offset, so the tool's own layout of a node record is checked against fixed
    // numbers. The byte at 321 is the one the text form calls Value, as the overlap case further
    // down shows.
    EXPECT_EQ(Get(node, pc::U8Field{321}), 3);
    EXPECT_EQ(Get(node, pc::LenStringField{323, 22}), "Node 0 - Main Line");
}

// Every byte comes back: numbers of every width, strings with bytes after their text,
// flags that are not 0 or 1, length bytes beyond a field, and runs of unknown bytes.
TEST_F(MkhostTest, PrintThenBuildGivesTheFileBack) {
    struct Case {
        std::string kind;
        std::size_t recordSize, records;
    };
    const Case cases[] = {
        {"drop", kit::DropFileRecord::kSize, 1},
        {"config", kit::HostConfigRecord::kSize, 1},
        {"conference", kit::ConferenceRecord::kSize, 3},
        {"bbsstats", kit::BbsStatsRecord::kSize, 1},
        {"node", 346, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<unsigned char> bytes(c.recordSize * c.records);
        // Steps of 7 run through all 256 byte values before one repeats, since 7 and 256 share no
        // factor: 3, 10, 17 and so on up to 255, then 6. Neighbouring bytes therefore differ, and
        // a byte put back in the wrong place nearby shows up.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        WriteBytes(dir / "patterned", bytes);
        EXPECT_EQ(RoundTrip(c.kind, dir / "patterned"), bytes);
    }

    kit::DropFileRecord sparse;
    pc::Set(sparse, kit::drop::UserName, "Ann");
    sparse.bytes[10] = 0x55;  // inside UserName, after its text
    // Three bytes in a row, which the print is expected to gather into one line under the offset
    // of the first.
    sparse.bytes[1320] = 0x0A;
    sparse.bytes[1321] = 0x0B;
    sparse.bytes[1322] = 0x0C;
    WriteBytes(dir / "sparse", sparse.bytes);
    const ToolRun print = Mkhost({"print", "drop", dir / "sparse"});
    // The line ends on both sides pin the whole line: the run must begin at 1320 and stop after
    // its third byte, with no zeros carried along.
    EXPECT_NE(print.out.find("\n@1320 = 0A 0B 0C\n"), std::string::npos) << print.out;
    EXPECT_NE(print.out.find("\n@10 = 55\n"), std::string::npos) << print.out;
    const auto back = RoundTrip("drop", dir / "sparse");
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sparse.bytes.begin(), sparse.bytes.end()));

    // A file short of a record is shown, said to be short, and built whole.
    WriteBytes(dir / "short",
               std::vector<unsigned char>(sparse.bytes.begin(), sparse.bytes.begin() + 1321));
    // The cut after 1321 bytes keeps the 0A at offset 1320 and loses the 0B at 1321. The rebuilt
    // record must therefore agree up to 1320 and hold a zero at 1321.
    const ToolRun shortPrint = Mkhost({"print", "drop", dir / "short"});
    EXPECT_EQ(shortPrint.status, 0);
    EXPECT_NE(shortPrint.out.find("# NOTE: "), std::string::npos) << shortPrint.out;
    const auto whole = RoundTrip("drop", dir / "short");
    ASSERT_EQ(whole.size(), kit::DropFileRecord::kSize);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 1321, sparse.bytes.begin()));
    EXPECT_EQ(whole[1321], 0);
}

TEST_F(MkhostTest, BadInputIsRefusedAndNothingWritten) {
    struct Case {
        std::string what, text;
        std::vector<std::string> mentions;  // besides the file and line
    };
    const Case cases[] = {
        {"string too long",
         "kind = drop\nUserName = " + std::string(31, 'M') + "\n",
         {"UserName", "31", "30"}},
        {"number out of range", "kind = drop\nTimeLeft = 32768\n", {"TimeLeft", "-32768..32767"}},
        {"negative unsigned", "kind = drop\nSecurityLevel = -1\n", {"SecurityLevel", "0..65535"}},
        {"unknown field", "kind = drop\nUsrName = Mira\n", {"UsrName"}},
        {"duplicate field", "kind = node\nValue = 1\nValue = 2\n", {"Value", "line 2"}},
        {"bad flag", "kind = drop\nAnsiGraphics = 2\n", {"AnsiGraphics", "0, 1"}},
        {"bad escape", "kind = node\nText = \"a\\q\"\n", {"Text", "\\q"}},
        {"hex over a field", "kind = node\nValue = 3\n@321 = 01\n", {"321", "Value"}},
        {"malformed line", "kind = node\nValue 3\n", {"Value 3"}},
        {"unknown kind", "kind = dorp\n", {"dorp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = dir / "in.txt";
        WriteBytes(text, c.text);
        const ToolRun r = Mkhost({"build", text, dir / "OUT"});
        EXPECT_EQ(r.status, 1);
        const std::size_t lastLine =
            static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
        EXPECT_NE(r.err.find(text + ":" + std::to_string(lastLine) + ":"), std::string::npos)
            << r.err;
        for (const std::string& m : c.mentions)
            EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        // Listing the whole directory catches a half-written or temporary file of any name, not
        // only a leftover OUT.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path()))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"in.txt"});
    }

    // An earlier file of that name is kept as it was.
    const std::vector<unsigned char> earlier = {1, 2, 3};
    WriteBytes(dir / "OUT", earlier);
    // "in.txt" still holds the last case, the unknown kind, so this build fails too, now with an
    // output file already in place.
    EXPECT_EQ(Mkhost({"build", dir / "in.txt", dir / "OUT"}).status, 1);
    EXPECT_EQ(ReadBytes(dir / "OUT"), earlier);

    // Status 2 is for a wrong command line, 1 for bad input. The same unknown kind gives 2 as an
    // argument of print and 1 inside a text file.
    EXPECT_EQ(Mkhost({}).status, 2);
    EXPECT_EQ(Mkhost({"print", "dorp", dir / "OUT"}).status, 2);
    EXPECT_EQ(Mkhost({"build", dir / "in.txt"}).status, 2);
}

// The WHO screen leaves blank every span the door writes a field into, stays off column 80
// (a character there wraps at once) and within a screenful, and holds no '@' or '|' that the
// output core would take for a macro or a colour code.
TEST_F(MkhostTest, WhoScreenLeavesTheDoorsFieldsBlank) {
    const std::string art = ReadText(kSample + "/VN!WHO.ANS");
    // The screen as it looks, one string per row without its colour sequences, so that an index in
    // a row is a screen column less one.
    std::vector<std::string> rows(1);
    for (std::size_t i = 0; i < art.size(); ++i) {
        const char ch = art[i];
        if (ch == '\x1B') {
            // The search starts after ESC and '[' and passes over digits and semicolons, so it
            // stops at the letter that ends the sequence. For ESC[0;37m that is the 'm', and the
            // loop's own step then moves past it.
            const std::size_t end = art.find_first_not_of("0123456789;", i + 2);
            ASSERT_TRUE(art[i + 1] == '[' && end != std::string::npos && art[end] == 'm')
                << "only colour sequences, at byte " << i;
            i = end;
        } else if (ch == '\r') {
            // At the last byte of the text the index is the string's size, where a std::string
            // reads as a null character, so a lone CR at the end fails here as well.
            ASSERT_EQ(art[i + 1], '\n') << "CR LF line ends, at byte " << i;
            rows.emplace_back();
            ++i;
        } else {
            EXPECT_TRUE(ch != '@' && ch != '|') << "byte " << i;
            rows.back() += ch;
        }
    }
    EXPECT_TRUE(rows.back().empty()) << "the screen ends with CR LF";
    // The closing CR LF has opened one more, empty row, which is not counted.
    EXPECT_LE(rows.size() - 1, 16u);
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_LT(rows[r].size(), 80u) << "row " << r + 1;

    struct Span {
        std::size_t row, column, width;
    };
    // Rows and columns count from 1 as on the screen: {6, 7, 3} is row 6, columns 7 to 9, which
    // are indexes 6 to 8 of rows[5].
    const Span spans[] = {{6, 7, 3},   {6, 11, 30}, {6, 47, 8},   {6, 58, 5},
                          {6, 76, 3},  {7, 3, 6},   {7, 11, 30},  {7, 47, 5},
                          {8, 11, 15}, {8, 49, 22}, {10, 40, 12}, {10, 64, 8}};
    for (const Span& s : spans) {
        const std::string& row = rows[s.row - 1];
        // A row that ends before the span does is blank from there on, so the check stops at its
        // last character.
        for (std::size_t c = s.column; c < s.column + s.width && c <= row.size(); ++c)
            EXPECT_EQ(row[c - 1], ' ') << "row " << s.row << " column " << c;
    }
}

}  // namespace

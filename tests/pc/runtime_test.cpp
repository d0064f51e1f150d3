#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "pc/runtime/files.h"
#include "pc/runtime/lenstring.h"
#include "pc/runtime/program.h"
#include "tests/support/temp_dir.h"

namespace pc::runtime {
namespace {

class Runtime : public ::testing::Test {
  protected:
    void SetUp() override {
        Program() = ProgramState{};
        dir.Enter();
    }
    testsupport::TempDir dir;
};

// Each exit procedure comes off the chain before it runs; one that ends the program again
// passes on to whatever it left in the chain.
std::vector<int> g_order;
void Earliest() {
    g_order.push_back(1);
}
void Middle() {
    g_order.push_back(2);
    Program().exitProc = Earliest;
    Halt(42);
}
void Latest() {
    g_order.push_back(3);
    Program().exitProc = Middle;
}

TEST_F(Runtime, ExitChainRunsEachProcedureOnce) {
    g_order.clear();
    Program().exitProc = Latest;
    RunExitChain();
    EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(Program().exitCode, 42);
    EXPECT_EQ(Program().exitProc, nullptr);
}

TEST_F(Runtime, RunErrorRecordsCodeAndLocation) {
    EXPECT_THROW(RunError(201), ProgramEnd);
    EXPECT_EQ(Program().exitCode, 201);
    ASSERT_TRUE(Program().errorAddr.has_value());
    EXPECT_EQ(Program().errorAddr->offset, __LINE__ - 3) << "the line of the failing call";
    EXPECT_EQ(UnclearedErrorText().substr(0, 19), "Runtime error 201 a");
}

// An exit procedure that halts ends the program with its own code and no runtime error.
TEST_F(Runtime, HaltAfterARuntimeErrorEndsWithoutIt) {
    Program().exitProc = [] { Halt(99); };
    EXPECT_THROW(RunError(2), ProgramEnd);
    RunExitChain();
    EXPECT_EQ(Program().exitCode, 99);
    EXPECT_FALSE(Program().errorAddr.has_value());
    EXPECT_EQ(UnclearedErrorText(), "");
}

TEST_F(Runtime, PendingIoErrorSurfacesAtTheNextCheck) {
    TypedFile f;
    Assign(f, "NOSUCH.CFG");
    Reset(f, 346);
    EXPECT_EQ(Program().inOutRes, 2) << "an unchecked open leaves its error pending";
    EXPECT_THROW(IoCheck(), ProgramEnd);
    EXPECT_EQ(Program().exitCode, 2);
    EXPECT_EQ(Program().inOutRes, 0);
    EXPECT_EQ(IoResult(), 0);
}

TEST_F(Runtime, TypedFileRecords) {
    TypedFile f;
    Assign(f, "DATA.DAT");
    Rewrite(f, 4);
    ASSERT_EQ(IoResult(), 0);
    const std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    Write(f, a);
    Write(f, b);
    Close(f);
    ASSERT_EQ(IoResult(), 0);

    Program().fileMode = 0x20;  // read, deny write
    Reset(f, 4);
    ASSERT_EQ(IoResult(), 0);
    std::uint8_t got[4] = {};
    Seek(f, 1);
    EXPECT_EQ(Read(f, got), 4u);
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(Read(f, got), 0u);
    EXPECT_EQ(IoResult(), 100) << "read past the end";
    Close(f);
    IoResult();

    Reset(f, 3);  // records of 3 over 8 bytes: the third is short
    Seek(f, 2);
    std::uint8_t three[3] = {9, 9, 9};
    EXPECT_EQ(Read(f, three), 2u);
    EXPECT_EQ(IoResult(), 100);
    EXPECT_EQ(three[0], 7) << "the bytes that were there are kept";
    Close(f);
    IoResult();

    Close(f);
    EXPECT_EQ(IoResult(), 103) << "file not open";
    TypedFile unassigned;
    Reset(unassigned, 1);
    EXPECT_EQ(IoResult(), 102);
}

// A text driver over a string, as many bytes a fill as the buffer holds; the fill numbered
// failingFill fails with a read fault.
struct ScriptedText {
    std::string_view content;
    std::size_t at = 0;
    int fills = 0;
    int failingFill = -1;
} g_text;

std::uint16_t ScriptedFill(TextFile& f) {
    if (g_text.fills++ == g_text.failingFill) return 30;
    const std::size_t n = std::min(f.buffer.size(), g_text.content.size() - g_text.at);
    std::copy_n(g_text.content.data() + g_text.at, n, f.buffer.begin());
    g_text.at += n;
    f.bufPos = 0;
    f.bufEnd = static_cast<std::uint16_t>(n);
    return 0;
}

std::uint16_t ScriptedOpen(TextFile& f) {
    f.inOutFunc = ScriptedFill;
    return 0;
}

// Characters are looked at and taken across the driver's fills; Ctrl-Z is the end for Eof
// but can still be read; the physical end is -1 without an error; a failed fill leaves its
// error.
TEST_F(Runtime, TextFileCharactersAcrossFills) {
    std::array<std::uint8_t, 3> buffer{};
    TextFile f;
    f.buffer = buffer;
    f.openFunc = ScriptedOpen;
    EXPECT_EQ(PeekChar(f), -1);
    EXPECT_EQ(IoResult(), ioerror::kNotOpenForInput) << "not reset yet";

    g_text = {
        "ABCD\x1a"
        "E"};
    Reset(f);
    ASSERT_EQ(IoResult(), 0);
    for (const char want : std::string_view("ABCD")) {
        EXPECT_FALSE(Eof(f)) << want;
        EXPECT_EQ(PeekChar(f), want);
        EXPECT_EQ(ReadChar(f), want);
    }
    EXPECT_TRUE(Eof(f)) << "at Ctrl-Z";
    EXPECT_EQ(ReadChar(f), 26);
    EXPECT_EQ(ReadChar(f), 'E');
    EXPECT_TRUE(Eof(f));
    EXPECT_EQ(ReadChar(f), -1);
    EXPECT_EQ(IoResult(), 0) << "the physical end is no error";

    g_text = {"XYZW", 0, 0, 1};
    Reset(f);
    EXPECT_EQ(ReadChar(f), 'X');
    EXPECT_EQ(ReadChar(f), 'Y');
    EXPECT_EQ(ReadChar(f), 'Z');
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(PeekChar(f), -1) << "the second fill fails";
    EXPECT_EQ(IoResult(), 30);

    g_text = {"AB"};
    Reset(f);
    EXPECT_EQ(ReadChar(f), 'A');
    Close(f);
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(PeekChar(f), -1) << "what the buffer still holds is not for a closed file";
    EXPECT_EQ(IoResult(), ioerror::kNotOpenForInput);
}

TEST(LenString, CutsAtCapacityAndClampsFields) {
    LenString<5> s("abcdefgh");
    EXPECT_EQ(s, "abcde");
    s.Clear();
    s.Append("xyz").Append("123");
    EXPECT_EQ(s, "xyz12");
    Text t(std::string(300, 'a'));
    EXPECT_EQ(t.size(), 255u);

    std::uint8_t record[8] = {200, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    EXPECT_EQ(ReadField(record, {0, 4}), "abcd") << "a length byte past the field";
    WriteField(record, {0, 4}, "zzzzzz");
    EXPECT_EQ(record[0], 4);
    EXPECT_EQ(record[5], 'e') << "nothing written past the field";
}

}  // namespace
}  // namespace pc::runtime

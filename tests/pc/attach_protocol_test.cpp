#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/attach/console.h"
#include "pc/attach/protocol.h"
#include "pc/memory/memory.h"
#include "pc/video/video.h"

namespace pc::attach {
namespace {

using namespace std::string_literals;

std::string Encoded(MessageType type, std::string_view payload) {
    std::string out;
    AppendMessage(out, type, payload);
    return out;
}

TEST(AttachProtocol, MessagesAreTypeLengthAndPayload) {
    const struct {
        MessageType type;
        std::string payload;
        std::string bytes;
    } cases[] = {
        {MessageType::kHello, HelloPayload(kTakeOver), "H\x02\x00\x02\x01"s},
        {MessageType::kHello, HelloPayload(0), "H\x02\x00\x02\x00"s},
        {MessageType::kKeys, "x\x1b[A", "K\x04\x00x\x1b[A"s},
        {MessageType::kTakenOver, "", "T\x00\x00"s},
        {MessageType::kExit, "\x8f", "X\x01\x00\x8f"s},
        {MessageType::kRefused, std::string(300, 'r'), "R\x2c\x01"s + std::string(300, 'r')},
        {MessageType::kWindowSize, WindowSizePayload({50, 300}), "W\x04\x00\x32\x00\x2c\x01"s},
        {MessageType::kShell, "", "B\x00\x00"s},
        {MessageType::kShellOutput, "$ \x1b[K", "O\x05\x00$ \x1b[K"s},
        {MessageType::kShellEnd, "", "E\x00\x00"s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encoded(c.type, c.payload), c.bytes) << static_cast<char>(c.type);
    EXPECT_EQ(Encoded(MessageType::kKeys, std::string(kMaxPayload + 5, 'k')).size(),
              kHeaderBytes + kMaxPayload)
        << "a payload beyond the length field is cut, never wrapped";
}

TEST(AttachProtocol, ReaderJoinsMessagesSplitAnywhereAndSkipsUnknownTypes) {
    const std::vector<Message> sent = {
        {MessageType::kHello, HelloPayload(0)},
        {MessageType::kKeys, "\x1b[1;2P"},
        {MessageType::kScreen, std::string(4006, '\x07')},
        {MessageType::kTakenOver, ""},
        {MessageType::kExit, "\x00"s},
        {MessageType::kWindowSize, WindowSizePayload({25, 80})},
        {MessageType::kShell, ""},
        {MessageType::kShellOutput, std::string(5000, '\n')},
        {MessageType::kShellEnd, ""},
    };
    std::string stream;
    for (const Message& m : sent) {
        AppendMessage(stream, m.type, m.payload);
        stream += "Z\x03\x00zzz"s;  // a type this reader does not know, between each
    }
    for (std::size_t piece = 1; piece <= stream.size(); piece = piece * 3 + 1) {
        MessageReader reader;
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            reader.Feed(std::string_view(stream).substr(at, piece), got);
        EXPECT_EQ(got, sent) << "pieces of " << piece;
        EXPECT_EQ(reader.Held(), 0u) << "pieces of " << piece;
    }
    MessageReader reader;
    std::vector<Message> got;
    reader.Feed(
        "K\x05\x00"
        "ab"s,
        got);
    EXPECT_TRUE(got.empty()) << "a message is given only once it is whole";
    EXPECT_EQ(reader.Held(), 5u);
}

TEST(AttachProtocol, WindowSizeIsRowsThenColumns) {
    const struct {
        std::string payload;
        bool parses;
        WindowSize size;
    } cases[] = {
        {WindowSizePayload({25, 80}), true, {25, 80}},
        {WindowSizePayload({0xFFFF, 1}), true, {0xFFFF, 1}},
        {"\x18\x00\x50\x00more"s, true, {24, 80}},  // a later version may say more
        {"\x18\x00\x50"s, false, {}},
        {"\x00\x00\x50\x00"s, false, {}},
        {"\x18\x00\x00\x00"s, false, {}},
    };
    for (const auto& c : cases) {
        WindowSize size{7, 7};
        EXPECT_EQ(ParseWindowSize(c.payload, size), c.parses) << testing::PrintToString(c.payload);
        const WindowSize want = c.parses ? c.size : WindowSize{7, 7};  // untouched if not
        EXPECT_EQ(size, want) << testing::PrintToString(c.payload);
    }
}

class AttachScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        memory::Clear();
        video::Reset();
    }
};

TEST_F(AttachScreen, ScreenGoesOverWhole) {
    video::SetRows(50);
    for (int row = 0; row < 50; ++row)
        for (int col = 0; col < video::kColumns; ++col)
            video::SetCell(col, row,
                           {static_cast<std::uint8_t>(row * 7 + col),
                            static_cast<std::uint8_t>(row + col * 3)});
    video::SetCursorPosition(79, 49);
    video::SetCursorType(0x20, 7);  // hidden
    std::string stream;
    AppendScreen(stream);
    MessageReader reader;
    std::vector<Message> got;
    reader.Feed(stream, got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].type, MessageType::kScreen);

    std::vector<video::Cell> cells;
    for (int row = 0; row < 50; ++row)
        for (int col = 0; col < video::kColumns; ++col) cells.push_back(video::CellAt(col, row));
    memory::Clear();
    video::Reset();
    video::SetMode(video::kModeMonoText);
    ASSERT_TRUE(ApplyScreen(got[0].payload));
    EXPECT_EQ(video::Mode(), video::kModeColourText);
    EXPECT_EQ(video::Rows(), 50);
    EXPECT_EQ(video::CursorColumn(), 79);
    EXPECT_EQ(video::CursorRow(), 49);
    EXPECT_FALSE(video::CursorVisible());
    EXPECT_EQ(video::CursorEnd(), 7);
    for (int row = 0; row < 50; ++row)
        for (int col = 0; col < video::kColumns; ++col)
            ASSERT_EQ(video::CellAt(col, row), cells[static_cast<std::size_t>(row * 80 + col)])
                << "column " << col << " row " << row;
}

TEST_F(AttachScreen, AScreenThisMachineCannotShowChangesNothing) {
    std::string good;
    AppendScreen(good);
    const std::string payload = good.substr(kHeaderBytes);
    const auto with = [&payload](std::size_t at, char value) {
        std::string p = payload;
        p[at] = value;
        return p;
    };
    std::string mono43 = with(0, 7) + std::string(18 * 160, '\x07');
    mono43[1] = 43;
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"header only", payload.substr(0, 6)},
        {"a row short", payload.substr(0, payload.size() - 160)},
        {"a byte long", payload + "x"},
        {"mode 13h", with(0, 0x13)},
        {"30 rows", with(1, 30)},
        {"43 rows of 25 rows' cells", with(1, 43)},
        {"43 rows on mono", mono43},
    };
    video::SetCell(3, 3, {'#', 0x1E});
    for (const auto& c : cases) {
        const std::uint64_t before = video::Generation();
        EXPECT_FALSE(ApplyScreen(c.payload)) << c.what;
        EXPECT_EQ(video::Generation(), before) << c.what;
    }
    EXPECT_EQ(video::CellAt(3, 3), (video::Cell{'#', 0x1E}));
}

TEST(ConsolePrefix, CtrlBracketDetachesOrTypesItself) {
    const struct {
        std::vector<std::string> reads;  // what the terminal gave, read by read
        std::string keys;
        bool detach;
    } cases[] = {
        {{"hello\r"}, "hello\r", false},
        {{"\x1d\x1d"}, "\x1d", false},
        {{"\x1d", "\x1d"}, "\x1d", false},
        {{"a\x1d"
          "dzz"},
         "a",
         true},
        {{"ab\x1d", "D"}, "ab", true},
        {{"\x1dx\x1b[A"}, "\x1dx\x1b[A", false},
        {{"\x1d\x1d"
          "d"},
         "\x1d"
         "d",
         false},
    };
    for (const auto& c : cases) {
        PrefixState state;
        std::string keys;
        bool detach = false;
        for (const std::string& read : c.reads) detach = SortTyped(state, read, keys) || detach;
        EXPECT_EQ(keys, c.keys) << testing::PrintToString(c.reads);
        EXPECT_EQ(detach, c.detach) << testing::PrintToString(c.reads);
    }
}

}  // namespace
}  // namespace pc::attach

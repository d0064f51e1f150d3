#include "pc/video/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace pc::video {
namespace {

// Decodes one UTF-8 code point that fills the whole text, or returns -1.
long DecodeOne(std::string_view s) {
    if (s.empty()) return -1;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t len = b(0) < 0x80 ? 1 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
    if (len == 0 || s.size() != len) return -1;
    long cp = len == 1 ? b(0) : b(0) & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    return cp;
}

TEST(Cp437, GlyphsAcrossTheCodePage) {
    // Values from Unicode's mapping of the IBM PC character set.
    struct Case {
        std::uint8_t ch;
        char32_t glyph;
    } cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x02, U'\u263B'}, {0x07, U'\u2022'},
        {0x0A, U'\u25D9'}, {0x0D, U'\u266A'}, {0x10, U'\u25BA'}, {0x1B, U'\u2190'},
        {0x1F, U'\u25BC'}, {0x20, U' '},      {0x41, U'A'},      {0x7E, U'~'},
        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0x9B, U'\u00A2'}, {0x9E, U'\u20A7'},
        {0x9F, U'\u0192'}, {0xA9, U'\u2310'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'},
        {0xC9, U'\u2554'}, {0xCE, U'\u256C'}, {0xDB, U'\u2588'}, {0xDF, U'\u2580'},
        {0xE0, U'\u03B1'}, {0xE1, U'\u00DF'}, {0xE6, U'\u00B5'}, {0xEA, U'\u03A9'},
        {0xF9, U'\u2219'}, {0xFA, U'\u00B7'}, {0xFC, U'\u207F'}, {0xFE, U'\u25A0'},
        {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeOne(Cp437ToUtf8(c.ch)), static_cast<long>(c.glyph)) << std::hex << +c.ch;
}

TEST(Cp437, EveryByteIsOneGlyphAndComesBack) {
    std::set<long> seen;
    for (int ch = 0; ch < 256; ++ch) {
        long cp = DecodeOne(Cp437ToUtf8(static_cast<std::uint8_t>(ch)));
        ASSERT_GE(cp, 0x20) << "byte " << ch << " is not one printable code point";
        EXPECT_NE(cp, 0x7F) << "byte " << ch;
        // 00h shows the same blank as 20h and so comes back as 20h.
        EXPECT_EQ(UnicodeToCp437(static_cast<char32_t>(cp)), ch == 0 ? 0x20 : ch) << ch;
        if (ch != 0) {
            EXPECT_TRUE(seen.insert(cp).second) << "glyph of " << ch << " repeats";
        }
    }
}

TEST(Cp437, KeysWithoutAGlyphAndKeysThatAreControls) {
    for (char32_t cp : {U'\u20AC', U'\u00F8', U'\u4E00', U'\uFFFD', char32_t{0x1F600}})
        EXPECT_EQ(UnicodeToCp437(cp), -1) << static_cast<long>(cp);
    for (char32_t cp : {U'\0', U'\r', U'\x1b', U'\x7f'})
        EXPECT_EQ(UnicodeToCp437(cp), static_cast<int>(cp));
    EXPECT_EQ(UnicodeToCp437(U'\u03B2'), 0xE1);  // beta typed for the PC's sharp s
    EXPECT_EQ(UnicodeToCp437(U'\u2126'), 0xEA);  // ohm sign for omega
}

TEST(Cp437, AppendsWholeTexts) {
    std::string out = "> ";
    AppendCp437AsUtf8(out, std::string_view("\xC9\xCD\xBB\x1b[0m\x00", 8));
    EXPECT_EQ(out, "> \u2554\u2550\u2557\u2190[0m ");
}

}  // namespace
}  // namespace pc::video

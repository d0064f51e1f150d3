/*
 * Checks how colour codes inside text become ANSI escape sequences. The first test covers the two
 * functions that build a sequence from a colour number; they leave off the closing "m", which the
 * expanded codes do carry. The fixture stores a small palette in Door.HostConfig, and its helpers
 * set Door.AnsiOn and expand a Text in place, so one table row is one call. The last test checks
 * where an expansion that outgrows its text is cut.
 */
#include "kit/output/colours.h"

#include <string>

#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;

TEST(ColourSequences, ForegroundAndBackground) {
    const struct {
        int colour;
        const char* sequence;
    } foregrounds[] = {
        {7, "\x1b[0;37"},   {12, "\x1b[0;1;31"},  {0, "\x1b[0;30"},   {8, "\x1b[0;1;30"},
        {129, "\x1b[5;34"}, {143, "\x1b[5;1;37"}, {128, "\x1b[5;30"}, {3, "\x1b[0;36"},
    };
    // The low three bits choose the colour, 8 adds bright and 128 adds blinking: 143 is 128 + 8 +
    // 7 and gives "5;1;37".
    for (const auto& c : foregrounds)
        EXPECT_EQ(AnsiForeground(static_cast<std::uint8_t>(c.colour)), c.sequence) << c.colour;
    // PC colours keep blue in bit 0 and red in bit 2, ANSI the other way round: 1 becomes 44 and 4
    // becomes 41, while 0, 2, 5 and 7 keep their number.
    const char* backgrounds[8] = {"\x1b[40", "\x1b[44", "\x1b[42", "\x1b[46",
                                  "\x1b[41", "\x1b[45", "\x1b[43", "\x1b[47"};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(AnsiBackground(static_cast<std::uint8_t>(c)), backgrounds[c]) << c;
}

// The host's palette, with entries that are deliberately not all colour sequences: they are
// emitted as stored.
constexpr const char* kPalette[4] = {"\x1b[0;32m", "\x1b[1;35m", "\x1b[7m", "not-sgr!"};

class ColourCodes : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        for (int i = 0; i < 4; ++i) pc::Set(Door.HostConfig, config::ColourPalette[i], kPalette[i]);
    }
    // Door.AnsiOn outlives the call, so it is set before every expansion and no row depends on the
    // one before it.
    static std::string Pipe(std::string_view in, bool ansi) {
        Door.AnsiOn = ansi;
        Text t(in);
        ExpandPipeCodes(t);
        return t.str();
    }
    static std::string AtX(std::string_view in, bool ansi) {
        Door.AnsiOn = ansi;
        Text t(in);
        ExpandAtXCodes(t);
        return t.str();
    }
};

struct Case {
    const char* in;
    const char* out;
    bool ansi = true;
};

TEST_F(ColourCodes, PipeCodes) {
    // 00 to 15 are foregrounds, 20 to 35 the same colours blinking, 40 to 47 backgrounds and 51 to
    // 54 the palette. So 28 is colour 28 - 20 = 8, bright black, with blinking added.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a|07b", "a\x1b[0;37mb"},
        {"|12", "\x1b[0;1;31m"},
        {"|00|15", "\x1b[0;30m\x1b[0;1;37m"},
        {"|20", "\x1b[5;30m"},
        {"|28", "\x1b[5;1;30m"},
        {"|35", "\x1b[5;1;37m"},
        {"|40", "\x1b[40m"},
        {"|41", "\x1b[44m"},
        {"|47", "\x1b[47m"},
        {"|51", kPalette[0]},
        {"|52|53|54", "\x1b[1;35m\x1b[7mnot-sgr!"},
        // Numbers 00-59 that the table does not list vanish.
        {"a|16b|19c|36d|39e|48f|50g|55h|59i", "abcdefghi"},
        // Not codes: the text stays.
        {"end|", "end|"},
        {"end|1", "end|1"},
        {"|7x", "|7x"},
        {"|61", "|61"},
        {"|6", "|6"},
        {"|a1", "|a1"},
        {"||07", "|\x1b[0;37m"},
        {"|1|07", "|1\x1b[0;37m"},
        {"|0|", "|0|"},
        // Without ANSI the codes vanish and everything else stays.
        {"a|07b", "ab", false},
        {"|51|20|41x", "x", false},
        {"a|7xb|", "a|7xb|", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pipe(c.in, c.ansi), c.out) << '"' << c.in << "\" ansi " << c.ansi;
}

TEST_F(ColourCodes, AtXCodes) {
    // The first hex digit is the background and the second the foreground; a first digit of 8
    // means blinking on black, and 9 leads to a reset (90) or the palette (91 to 94). On
    // background 0 a plain reset goes first, which clears an earlier background.
    const Case cases[] = {
        {"@X04", "\x1b[0m\x1b[0;31m"},
        {"@X07", "\x1b[0m\x1b[0;37m"},
        {"@X0F", "\x1b[0m\x1b[1;37m"},
        {"@X0f", "\x1b[0m\x1b[1;37m"},
        {"@X17", "\x1b[0;37;44m"},
        {"@X70", "\x1b[0;30;47m"},
        {"@X4E", "\x1b[1;33;41m"},
        {"@X1F", "\x1b[0;1;44m"},
        {"@x1f", "\x1b[0;1;44m"},
        {"@X7F", "\x1b[0;1;47m"},
        {"@X84", "\x1b[0;31m\x1b[5m"},
        {"@X81", "\x1b[0;34m\x1b[5m"},
        {"@X88", "\x1b[1;30m\x1b[5m"},
        {"@X89", "\x1b[1;34m\x1b[5m"},
        {"@X8C", "\x1b[1;31m\x1b[5m"},
        {"@X90", "\x1b[00m"},
        {"@X91", kPalette[0]},
        {"@X92@X93@X94", "\x1b[1;35m\x1b[7mnot-sgr!"},
        {"A@X95B", "AB"},
        {"A@X9FB", "AB"},
        {"A@X99B@X9aC", "ABC"},
        {"@X0EHi @X07there", "\x1b[0m\x1b[1;33mHi \x1b[0m\x1b[0;37mthere"},
        {"@@X07", "@\x1b[0m\x1b[0;37m"},
        // Not codes: the "@" stays.
        {"@X", "@X"},
        {"end@X0", "end@X0"},
        {"@X1G", "@X1G"},
        {"@XA0", "@XA0"},
        {"Price @ 5", "Price @ 5"},
        {"@Y07", "@Y07"},
        {"mail@x", "mail@x"},
        {"a@b@X07", "a@b\x1b[0m\x1b[0;37m"},
        // Without ANSI the codes vanish.
        {"a@X1Fb", "ab", false},
        {"@X91@X88x", "x", false},
        {"@X1G @", "@X1G @", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AtX(c.in, c.ansi), c.out) << '"' << c.in << "\" ansi " << c.ansi;
}

TEST_F(ColourCodes, ExpansionIsCutAt255Characters) {
    // 85 codes of three characters fill the text; each becomes seven.
    std::string pipes;
    for (int i = 0; i < 85; ++i) pipes += "|07";
    // 36 whole sequences take 36 * 7 = 252 characters, so just three characters of the 37th still
    // fit.
    const std::string pipeOut = Pipe(pipes, true);
    EXPECT_EQ(pipeOut.size(), 255u);
    EXPECT_EQ(pipeOut.substr(0, 14), "\x1b[0;37m\x1b[0;37m");
    EXPECT_EQ(pipeOut.substr(252), "\x1b[0");

    const std::string atx = std::string(250, 'a') + "@X1F";  // ten more characters
    // The 250 letters leave room for five characters, so the sequence is cut in the middle and not
    // dropped as a whole.
    EXPECT_EQ(AtX(atx, true), std::string(250, 'a') + "\x1b[0;1");
}

}  // namespace
}  // namespace kit

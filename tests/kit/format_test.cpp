/*
 * Checks the functions that turn numbers, text and the clock into fixed text forms, and text back
 * into a number. The plain conversions are called directly; for time and date the fixture first
 * sets a virtual clock, as TimeText and DateText take just a letter for the form and read the
 * moment from the clock.
 */
#include "kit/output/format.h"

#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

using kittest::KitTest;

TEST(Format, NumbersAndPadding) {
    // The width is a minimum: short numbers get blanks in front, longer ones stay whole.
    EXPECT_EQ(NumberText(-5, 4), "  -5");
    EXPECT_EQ(NumberText(123456, 3), "123456");
    EXPECT_EQ(NumberText(0, 0), "0");
    EXPECT_EQ(NumberText(INT32_MIN, 0), "-2147483648");
    EXPECT_EQ(ZeroPad(5), "05");
    EXPECT_EQ(ZeroPad(12), "12");
    EXPECT_EQ(TwoDigits(7), "07");
    EXPECT_EQ(TwoDigits(12345), "1234") << "only the first four digits remain";
    // PadRight also cuts, so its result has exactly the width asked for.
    EXPECT_EQ(PadRight(std::string(40, 'n'), 30, ' '), std::string(30, 'n'));
    EXPECT_EQ(PadRight("ab", 5, '.'), "ab...");
    // Three fill characters are left over; the odd one goes to the right. Text that is too long
    // loses both ends: (10 - 4) / 2 = 3 characters on the left in the next check.
    EXPECT_EQ(CentreText("abc", 6, '*'), "*abc**");
    EXPECT_EQ(CentreText("0123456789", 4, '*'), "3456") << "characters 4 to 7";
    EXPECT_EQ(CentreText(std::string(60, 't'), 84, ' '),
              std::string(12, ' ') + std::string(60, 't') + std::string(12, ' '));
    EXPECT_EQ(LeftPart("Friday", 3), "Fri");
    EXPECT_EQ(LeftPart("Fr", 3), "Fr");
    // Only a to z change; bytes above 127 pass through.
    EXPECT_EQ(UpperText("abc\x82xyz-Z"), "ABC\x82XYZ-Z");
}

// One sign at most, then decimal digits only, within the 16-bit range; anything else is 0.
TEST(Format, TextToNumber) {
    const struct {
        const char* text;
        std::int16_t value;
    } cases[] = {
        {"7", 7},         {"X", 0},     {"", 0},       {"-32768", -32768},
        {"32767", 32767}, {"32768", 0}, {"-32769", 0}, {"99999999999", 0},
        {"12a", 0},       {" 5", 0},    {"5 ", 0},     {"+9", 9},
        {"-5", -5},       {"007", 7},   {"+-5", 0},    {"-+5", 0},
        {"++5", 0},       {"--5", 0},   {"+", 0},      {"-", 0},
        {"5-", 0},
    };
    // Values out of range give 0 and do not wrap: 32768 must not turn into -32768.
    for (const auto& c : cases) EXPECT_EQ(TextToNumber(c.text), c.value) << '"' << c.text << '"';
}

class ClockFormat : public KitTest {
  protected:
    void At(int year, int month, int day, int hour, int minute, int second) {
        pc::clock::UseVirtualClock(pc::clock::Compose(year, month, day, hour, minute, second));
    }
};

TEST_F(ClockFormat, TimeInBothForms) {
    const struct {
        int h, m, s;
        const char* u;
        const char* e;
    } cases[] = {
        {9, 5, 3, "9:05:03 a.m.", "9:05:03"},    {21, 5, 3, " 9:05:03 p.m.", "21:05:03"},
        {12, 0, 0, "12:00:00 p.m.", "12:00:00"}, {12, 30, 0, "12:30:00 p.m.", "12:30:00"},
        {0, 10, 0, "0:10:00 a.m.", "0:10:00"},   {23, 59, 59, "11:59:59 p.m.", "23:59:59"},
    };
    // A letter in either case selects the a.m./p.m. form, and a letter with no form of its own,
    // such as 'x', gives the 24-hour one. Hour 21 becomes 9 with a blank in front, while midnight
    // stays hour 0.
    for (const auto& c : cases) {
        At(1996, 1, 5, c.h, c.m, c.s);
        EXPECT_EQ(TimeText('U'), c.u);
        EXPECT_EQ(TimeText('u'), c.u);
        EXPECT_EQ(TimeText('E'), c.e);
        EXPECT_EQ(TimeText('x'), c.e);
    }
}

TEST_F(ClockFormat, DateInEveryForm) {
    At(1996, 1, 5, 21, 5, 3);
    EXPECT_EQ(DateText('L'), "Friday January 5, 1996");
    EXPECT_EQ(DateText('m'), "Fri 1996-01-05");
    EXPECT_EQ(DateText('U'), "01/05/96");
    EXPECT_EQ(DateText('E'), "96-01-05");
    // A second date whose year ends in 05 shows that the short year keeps its leading zero.
    At(2005, 11, 27, 0, 0, 0);
    EXPECT_EQ(DateText('U'), "11/27/05");
    EXPECT_EQ(DateText('L'), "Sunday November 27, 2005");
}

}  // namespace
}  // namespace kit

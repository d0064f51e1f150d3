/*
 * Tests the modem model from both of its ends. Bytes typed by the computer go in through the
 * modem's send operation and are either run as commands or, during a call, passed on to far->sent;
 * bytes the test injects at the far end come back through receive, in one stream with the modem's
 * own answers. The far end's kDcd bit plays the part of a caller. Guard times, ring periods and
 * DTR delays run on a virtual clock that the tests advance by hand, so the order of typing,
 * waiting and taking is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pc/clock/clock.h"
#include "pc/line/pair.h"
#include "pc/modem/modem.h"

namespace pc::modem {
namespace {

using clock::kSecond;
using line::status::kCts;
using line::status::kDcd;
using line::status::kDsr;
using line::status::kRi;

constexpr clock::Micros kMillisecond = kSecond / 1000;

// The modem's computer side driven through its line operations, as a UART would; the
// telephone side is a test pair whose far end the test plays.
class ModemModel : public ::testing::Test {
  protected:
    void SetUp() override { clock::UseVirtualClock(clock::Compose(1996, 1, 5, 21, 0, 0)); }
    // Tests that loop over cases call this by hand before the framework does. Emptying the modem
    // after destroying it keeps a second call from destroying it again.
    void TearDown() override {
        if (modem) modem.ops->destroy(modem.self);
        modem = {};
        clock::UseRealClock();
    }

    // Powers the modem on over a telephone side whose status the test chose first.
    void Start(ModemModelSettings settings = {}, std::uint8_t telephoneStatus = kCts | kDsr) {
        // The status is set before the modem exists because carrier present at power on is not an
        // incoming call, while carrier that appears later rings. Once MakeModem succeeds the
        // telephone line belongs to the modem, so the fixture destroys the modem alone.
        line::Line telephone = line::MakePair(far);
        far->status = telephoneStatus;
        modem = MakeModem(telephone, settings);
        ASSERT_TRUE(modem);
    }

    // The computer's bytes, one at a time.
    void Type(std::string_view text) {
        // The result of send is ignored, so a refused byte would be lost silently; the flow
        // control test calls send itself for that reason.
        for (char c : text) modem.ops->send(modem.self, static_cast<std::uint8_t>(c));
    }
    // Everything the modem has for the computer now.
    std::string Take() {
        // Reads until receive returns nothing, in pieces of up to 16 bytes. The error flags of the
        // bytes are dropped here.
        std::string got;
        line::RxByte buf[16];
        while (std::size_t n = modem.ops->receive(modem.self, buf, std::size(buf)))
            for (std::size_t i = 0; i < n; ++i) got += static_cast<char>(buf[i].value);
        return got;
    }
    std::string Command(std::string_view text) {
        Type(text);
        return Take();
    }
    std::uint8_t Status() { return modem.ops->modemStatus(modem.self); }
    void Dtr(bool on) { modem.ops->control(modem.self, on, true); }
    void Wait(clock::Micros t) { clock::Advance(t); }

    // Echo off, then a call up.
    void StartOnline() {
        // Carrier is up from the start, so ATD connects at once. The ATE0 line is still echoed
        // because echo goes off only when the line runs. Clearing far->sent leaves the tests with
        // just the bytes they send during the call.
        Start({}, kCts | kDsr | kDcd);
        ASSERT_EQ(Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
        ASSERT_EQ(Command("ATD5551234\r"), "\r\nCONNECT 14400\r\n");
        far->sent.clear();
    }
    // Guard time, the escape characters 10 ms apart, guard time.
    void Escape(clock::Micros before = 1100 * kMillisecond,
                clock::Micros after = 1100 * kMillisecond) {
        // The default guard time is S12 = 50 fiftieths of a second, or 1 s, and 1100 ms exceeds
        // it. The wait after the third + adds its 10 ms to the closing guard time.
        Wait(before);
        for (char c : std::string_view("+++")) {
            Type(std::string(1, c));
            Wait(10 * kMillisecond);
        }
        Wait(after);
    }

    line::PairFar* far = nullptr;
    line::Line modem;
};

TEST_F(ModemModel, CommandStateAtPowerOnEchoesAndAnswersVerbally) {
    Start();
    EXPECT_EQ(Command("AT\r"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(Command("at\r"), "at\r\r\nOK\r\n");
    // The prefix is "AT" or "at"; bytes before it, and mixed case, start nothing.
    EXPECT_EQ(Command("At\r"), "At\r");
    EXPECT_EQ(Command("xyzAT\r"), "xyzAT\r\r\nOK\r\n");
    EXPECT_EQ(Status() & (kDsr | kCts | kDcd), kDsr | kCts) << "no call: no carrier";
}

// Each line is typed with echo off; the expected text is everything the modem answers.
TEST_F(ModemModel, CommandLines) {
    // The rows are one session on one modem, so their order matters: V0 makes the answers numeric
    // and Q1 silences them until the row with Q0V1, and after S3=33 a line ends with "!" instead
    // of CR. New rows that end in CR must go before that one. A setting already shapes the answer
    // to its own line, as ATV0 shows with "0". The DEL row is split into two literals because the
    // 0 would otherwise be read as part of the hex escape.
    const struct {
        const char* typed;
        const char* answer;
    } cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"AT E0 V1 Q0 X4\r", "\r\nOK\r\n"},
        {"ATM1L2B0&K3&W\r", "\r\nOK\r\n"},  // accepted, no effect here
        {"ATS0?\r", "\r\n000\r\n\r\nOK\r\n"},
        {"ATS2?S3?\r", "\r\n043\r\n\r\n013\r\n\r\nOK\r\n"},
        {"ATS4?S5?S12?\r", "\r\n010\r\n\r\n008\r\n\r\n050\r\n\r\nOK\r\n"},
        {"ATS7=30S7?\r", "\r\n030\r\n\r\nOK\r\n"},
        {"ATS7=256\r", "\r\nERROR\r\n"},
        {"ATJ\r", "\r\nERROR\r\n"},
        {"AT\\N3\r", "\r\nERROR\r\n"},
        {"ATE2\r", "\r\nERROR\r\n"},
        {"ATX5\r", "\r\nERROR\r\n"},
        {"AT&C2\r", "\r\nERROR\r\n"},
        {"AT&D4\r", "\r\nERROR\r\n"},
        {"AT&\r", "\r\nERROR\r\n"},
        // The first failing command ends the line: S8 is not set.
        {"ATJS8=9\r", "\r\nERROR\r\n"},
        {"ATS8?\r", "\r\n002\r\n\r\nOK\r\n"},
        // BS (S5) takes back the character before it.
        {"ATQ9\b0\r", "\r\nOK\r\n"},
        {"AT\b\b\r", "\r\nOK\r\n"},
        // 40 characters fit the command buffer; 41 do not.
        {"ATM0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0\r", "\r\nOK\r\n"},
        {"ATM0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M0M\r", "\r\nERROR\r\n"},
        {"ATH0\r", "\r\nOK\r\n"},
        {"ATO\r", "\r\nNO CARRIER\r\n"},  // no call to go back to
        {"ATDT5551234;\r", "\r\nOK\r\n"},
        {"ATV0\r", "0\r"},
        {"ATJ\r", "4\r"},
        {"ATS12?\r", "050\r\n0\r"},
        {"ATQ1\r", ""},
        {"ATJ\r", ""},
        {"ATS12?\r", "050\r\n"},  // information text is not a result: Q1 keeps it
        {"ATQ0V1\r", "\r\nOK\r\n"},
        {"ATS5=127\r", "\r\nOK\r\n"},
        {"ATQ9\x7f"
         "0\r",
         "\r\nOK\r\n"},
        {"ATS3=33\r", "!\nOK!\n"},  // the new line end shapes this very result
        {"AT!", "!\nOK!\n"},
        {"AT\r", ""},  // CR no longer ends a line
    };
    Start();
    ASSERT_EQ(Command("ATE0\r"), "ATE0\r\r\nOK\r\n");
    for (const auto& c : cases) EXPECT_EQ(Command(c.typed), c.answer) << c.typed;
}

TEST_F(ModemModel, ResetAndRepeat) {
    Start();
    Command("ATE0V0S12=10\r");
    // V0 was in force, so a verbal OK shows that the reset comes before the answer. Echo is still
    // off while ATZ is typed and is back for the next line.
    EXPECT_EQ(Command("ATZ\r"), "\r\nOK\r\n") << "Z answers with its restored settings";
    EXPECT_EQ(Command("ATS12?\r"), "ATS12?\r\r\n050\r\n\r\nOK\r\n");
    // A/ runs the last line again at once, without a CR.
    EXPECT_EQ(Command("A/"), "A/\r\n050\r\n\r\nOK\r\n");
    Command("ATE0S12=20\r");
    EXPECT_EQ(Command("AT&F\r"), "\r\nOK\r\n");
    EXPECT_EQ(Command("ATS12?\r"), "ATS12?\r\r\n050\r\n\r\nOK\r\n");
}

TEST_F(ModemModel, ConnectResultsFollowTheRateAndTheResultLevel) {
    const struct {
        std::int32_t rate;
        const char* level;
        const char* verbal;
        const char* numeric;
    } cases[] = {
        {300, "X4", "CONNECT", "1"},          {1200, "X4", "CONNECT 1200", "5"},
        {2400, "X1", "CONNECT 2400", "10"},   {9600, "X4", "CONNECT 9600", "12"},
        {14400, "X4", "CONNECT 14400", "13"}, {28800, "X4", "CONNECT 28800", "15"},
        {57600, "X3", "CONNECT 57600", "18"}, {14400, "X0", "CONNECT", "1"},
    };
    // Each row runs with verbal and numeric results. X0 reduces 14400 to a plain CONNECT, or 1,
    // and 300 has no rate in its result even with X4.
    for (const auto& c : cases) {
        for (bool verbal : {true, false}) {
            SCOPED_TRACE(std::to_string(c.rate) + c.level + (verbal ? "V1" : "V0"));
            // A new modem for each combination. Start would otherwise overwrite the old one
            // without destroying it.
            TearDown();
            SetUp();
            Start({.connectRate = c.rate}, kCts | kDsr | kDcd);
            Command(std::string("ATE0") + c.level + (verbal ? "V1" : "V0") + "\r");
            // A verbal result has a line end on both sides, a numeric one just a CR after it:
            // "13\r" for 14400.
            std::string expected =
                verbal ? std::string("\r\n") + c.verbal + "\r\n" : std::string(c.numeric) + "\r";
            EXPECT_EQ(Command("ATD\r"), expected);
            EXPECT_EQ(Status() & kDcd, kDcd);
        }
    }
}

TEST_F(ModemModel, UnsupportedRateLeavesTheTelephoneLineWithTheCaller) {
    line::PairFar* telephoneFar = nullptr;
    line::Line telephone = line::MakePair(telephoneFar);
    EXPECT_FALSE(IsSupportedRate(33600));
    // A refused rate gives an empty line and leaves ownership of the telephone line where it was,
    // so this test has to destroy that line itself at the end.
    EXPECT_FALSE(MakeModem(telephone, {.connectRate = 33600}));
    telephoneFar->Inject("x");
    line::RxByte b;
    EXPECT_EQ(telephone.ops->receive(telephone.self, &b, 1), 1u) << "still usable";
    telephone.ops->destroy(telephone.self);
}

TEST_F(ModemModel, DialAndAnswerNeedCarrierOnTheTelephoneSide) {
    Start();
    Command("ATE0\r");
    // No carrier at the far end means nobody is there, so dialling fails at once, and so does
    // answering.
    EXPECT_EQ(Command("ATDT5551234\r"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(Command("ATA\r"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(Status() & kDcd, 0);
    far->status |= kDcd;  // a call comes in
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    EXPECT_EQ(Command("ATA\r"), "\r\nCONNECT 14400\r\n");
    EXPECT_TRUE(far->dtr) << "off hook";
    EXPECT_EQ(Status() & kDcd, kDcd);
}

TEST_F(ModemModel, OnlineBytesPassBothWaysWithoutEcho) {
    StartOnline();
    Type("hello AT\r");
    EXPECT_EQ(far->sent, "hello AT\r");
    far->Inject("caller\xff", line::rxerror::kParity);
    line::RxByte buf[16];
    // Calls receive directly because Take drops the error flags. The six letters of "caller" come
    // first, so the 0xFF is at index 6.
    ASSERT_EQ(modem.ops->receive(modem.self, buf, std::size(buf)), 7u);
    EXPECT_EQ(buf[6].value, 0xFF);
    EXPECT_EQ(buf[6].errors, line::rxerror::kParity) << "line errors pass through";
    EXPECT_EQ(Take(), "");
}

TEST_F(ModemModel, FlowFollowsTheTelephoneSideOnlyWhileOnline) {
    Start({}, kDsr);  // the telephone side holds CTS low
    EXPECT_TRUE(modem.ops->canSend(modem.self));
    EXPECT_EQ(Status() & kCts, kCts) << "the modem itself takes commands";
    Command("ATE0\r");
    far->status |= kDcd;
    Command("ATD\r");
    // From here on the call is up, so a far end that takes no bytes makes the modem refuse them
    // too. In command state the low CTS of the telephone side was hidden from the computer.
    far->acceptsBytes = false;
    EXPECT_FALSE(modem.ops->canSend(modem.self));
    EXPECT_EQ(modem.ops->send(modem.self, 'x'), line::Sent::kRefused);
    EXPECT_TRUE(far->sent.empty());
    EXPECT_EQ(Status() & kCts, 0);
    // The arguments are DTR, then RTS. DTR stays on, so no hang-up gets mixed into the check of
    // RTS.
    modem.ops->control(modem.self, true, false);
    EXPECT_FALSE(far->rts) << "RTS reaches the telephone side";
    modem.ops->control(modem.self, true, true);
    EXPECT_TRUE(far->rts);
}

TEST_F(ModemModel, EscapeWithGuardTimesKeepsTheCall) {
    StartOnline();
    Escape(1100 * kMillisecond, 900 * kMillisecond);
    EXPECT_EQ(Take(), "") << "not before a whole guard time after the third +";
    far->Inject("late");
    // 900 + 10 ms had passed since the third +, short of 1 s; these 200 ms make it 1110 and the OK
    // falls due.
    Wait(200 * kMillisecond);
    EXPECT_EQ(Take(), "late\r\nOK\r\n") << "data from the guard time comes first";
    EXPECT_EQ(far->sent, "+++") << "the escape characters went to the caller too";
    EXPECT_EQ(Status() & kDcd, kDcd);
    EXPECT_TRUE(far->dtr);
    // Bytes that arrive in command state are kept rather than lost, and ATO hands them over after
    // its CONNECT result.
    far->Inject("held");
    EXPECT_EQ(Command("ATS12?\r"), "\r\n050\r\n\r\nOK\r\n") << "command state: no data";
    EXPECT_EQ(Command("ATO\r"), "\r\nCONNECT 14400\r\nheld");
    Type("x");
    // The ATS12? and ATO lines are missing from the far end's bytes: commands are not passed on,
    // even with a call up.
    EXPECT_EQ(far->sent, "+++x");
}

TEST_F(ModemModel, EscapeNeedsItsTiming) {
    // An escape is exactly three S2 characters with quiet of at least the guard time on both
    // sides. S2=42 makes the character "*", and a value such as 200 turns the escape off. S12=10
    // shortens the guard time to 10 fiftieths, 200 ms, so 250 ms is enough and 150 ms is not.
    const struct {
        const char* name;
        const char* setup;  // command line before the call, or ""
        clock::Micros before;
        const char* typed;    // with 10 ms between bytes
        clock::Micros after;  // then this long quiet
        bool escapes;
    } cases[] = {
        {"plain", "", 1100 * kMillisecond, "+++", 1100 * kMillisecond, true},
        {"no guard before", "", 500 * kMillisecond, "+++", 1100 * kMillisecond, false},
        {"four in a row", "", 1100 * kMillisecond, "++++", 1100 * kMillisecond, false},
        {"a byte after", "", 1100 * kMillisecond, "+++a", 1100 * kMillisecond, false},
        {"two only", "", 1100 * kMillisecond, "++", 1100 * kMillisecond, false},
        {"other char", "ATS2=42\r", 1100 * kMillisecond, "+++", 1100 * kMillisecond, false},
        {"own char", "ATS2=42\r", 1100 * kMillisecond, "***", 1100 * kMillisecond, true},
        {"disabled", "ATS2=200\r", 1100 * kMillisecond, "+++", 1100 * kMillisecond, false},
        {"short guard", "ATS12=10\r", 250 * kMillisecond, "+++", 250 * kMillisecond, true},
        {"short guard, too soon", "ATS12=10\r", 150 * kMillisecond, "+++", 250 * kMillisecond,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start({}, kCts | kDsr | kDcd);
        Command("ATE0\r");
        if (*c.setup) Command(c.setup);
        ASSERT_EQ(Command("ATD\r"), "\r\nCONNECT 14400\r\n");
        Wait(c.before);
        for (const char* p = c.typed; *p; ++p) {
            Type(std::string(1, *p));
            Wait(10 * kMillisecond);
        }
        Wait(c.after);
        EXPECT_EQ(Take(), c.escapes ? "\r\nOK\r\n" : "");
        // The characters reach the caller whether or not they turn out to be an escape, since the
        // modem cannot know that until the guard time is over.
        EXPECT_EQ(far->sent, c.typed);
    }
}

TEST_F(ModemModel, GapsBetweenEscapeCharactersBreakTheEscape) {
    StartOnline();
    Wait(1100 * kMillisecond);
    Type("+");
    Wait(1200 * kMillisecond);  // longer than the guard time: this + starts over
    // The first + is 1210 ms old by now and no longer counts, so this run has two characters and
    // the quiet after it gives no escape.
    Type("++");
    Wait(1100 * kMillisecond);
    EXPECT_EQ(Take(), "");
    Type("+");  // after a guard time: the first of a new run
    Wait(1100 * kMillisecond);
    EXPECT_EQ(Take(), "");
    // A full run of three. If the single + before it still counted, this would be four in a row
    // and no escape.
    Type("+++");
    Wait(1100 * kMillisecond);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
}

TEST_F(ModemModel, HangUpInCommandState) {
    StartOnline();
    Escape();
    ASSERT_EQ(Take(), "\r\nOK\r\n");
    EXPECT_EQ(Command("ATH\r"), "\r\nOK\r\n");
    EXPECT_FALSE(far->dtr) << "on hook";
    // The test has not lowered kDcd at the far end. The modem reports carrier for its own call,
    // and that call is over.
    EXPECT_EQ(Status() & kDcd, 0);
    EXPECT_EQ(Command("ATO\r"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(Command("ATZ\r"), "\r\nOK\r\n");
}

TEST_F(ModemModel, DtrGoingOffActsPerAmpersandD) {
    // With &D0 the drop is ignored, with &D1 the modem goes to command state and keeps the call,
    // with &D2 it hangs up, and with &D3 it also resets, which is why the last row shows echo
    // again.
    const struct {
        const char* setting;
        const char* answer;
        bool callStays;
        bool online;          // bytes still pass
        const char* atAfter;  // the answer to AT in command state
    } cases[] = {
        {"AT&D0\r", "", true, true, ""},
        {"AT&D1\r", "\r\nOK\r\n", true, false, "\r\nOK\r\n"},
        {"AT&D2\r", "\r\nOK\r\n", false, false, "\r\nOK\r\n"},
        {"AT&D3\r", "\r\nOK\r\n", false, false, "AT\r\r\nOK\r\n"},  // reset: echo again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        TearDown();
        SetUp();
        Start({}, kCts | kDsr | kDcd);
        // DTR has to be on first, because the modem acts on its going off and not on its being
        // off.
        Dtr(true);
        Command("ATE0\r");
        Command(c.setting);
        ASSERT_EQ(Command("ATD\r"), "\r\nCONNECT 14400\r\n");
        Dtr(false);
        Wait(60 * kMillisecond);  // longer than S25
        EXPECT_EQ(Take(), c.answer);
        Type("AT\r");
        EXPECT_EQ(far->sent, c.online ? "AT\r" : "");
        EXPECT_EQ(Take(), c.atAfter);
        // While the call stays, the far end sees DTR on although the computer's DTR is off: toward
        // the telephone it means off hook and does not copy the computer's signal.
        EXPECT_EQ(far->dtr, c.callStays);
        EXPECT_EQ(Status() & kDcd, c.callStays ? kDcd : 0);
    }
}

TEST_F(ModemModel, DtrOffWithoutItHavingBeenOnIsNoDrop) {
    Start({.startOnline = true}, kCts | kDsr | kDcd);
    Dtr(false);  // the UART's power-on state
    Type("x");
    EXPECT_EQ(far->sent, "x");
    EXPECT_EQ(Status() & kDcd, kDcd);
    EXPECT_TRUE(far->dtr) << "the modem holds the call off hook";
    // Now a real change from on to off, which does hang up under the default &D setting.
    Dtr(true);
    Dtr(false);
    Wait(60 * kMillisecond);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    EXPECT_FALSE(far->dtr);
    EXPECT_EQ(Status() & kDcd, 0);
    // Idle: DTR changes do nothing.
    Dtr(true);
    Dtr(false);
    Wait(60 * kMillisecond);
    EXPECT_EQ(Take(), "");
}

TEST_F(ModemModel, DtrMustStayOffForS25) {
    StartOnline();
    Dtr(true);
    Dtr(false);
    // S25 is 50 ms by default. DTR is back after 40, so the call survives even the long wait that
    // follows; the later drop of exactly 50 ms ends it.
    Wait(40 * kMillisecond);
    Dtr(true);  // a driver rewriting its modem control register
    Wait(kSecond);
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(Status() & kDcd, kDcd);
    Dtr(false);
    Wait(50 * kMillisecond);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    EXPECT_FALSE(far->dtr);
}

TEST_F(ModemModel, DtrActsAtOnceWithS25Zero) {
    Start({}, kCts | kDsr | kDcd);
    Dtr(true);
    // S25=0 and the dial command share one line, so the call comes up with the new delay in force.
    Command("ATE0S25=0D\r");
    Dtr(false);
    // Checked without any Wait or Take in between: the hang-up happens inside the control call
    // itself.
    EXPECT_FALSE(far->dtr);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
}

TEST_F(ModemModel, LostCarrierEndsTheCallAfterTheDataBeforeIt) {
    StartOnline();
    far->Inject("bye");
    // The carrier drops with "bye" still unread. The modem delivers those bytes before it reports
    // the loss, so the last words of a call are not cut off. The cast is needed because ~ works on
    // int.
    far->status &= static_cast<std::uint8_t>(~kDcd);
    EXPECT_EQ(Take(), "bye\r\nNO CARRIER\r\n");
    EXPECT_EQ(Status() & kDcd, 0);
    EXPECT_FALSE(far->dtr);
    EXPECT_EQ(Command("AT\r"), "\r\nOK\r\n") << "command state";
}

TEST_F(ModemModel, LostCarrierInCommandState) {
    StartOnline();
    Escape();
    ASSERT_EQ(Take(), "\r\nOK\r\n");
    far->status &= static_cast<std::uint8_t>(~kDcd);
    EXPECT_EQ(Take(), "\r\nNO CARRIER\r\n");
    // The call was dropped when its carrier went, so there is nothing to go back to.
    EXPECT_EQ(Command("ATO\r"), "\r\nNO CARRIER\r\n");
}

TEST_F(ModemModel, IncomingCallRingsUntilAnswered) {
    Start();
    Command("ATE0\r");
    EXPECT_EQ(Take(), "");
    far->status |= kDcd;
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    EXPECT_EQ(Status() & kRi, kRi);
    // A ring period is 6 s, with RI on for the first part of it. At 2.1 s RI is off again, and 4 s
    // later, at 6.1 s, the second RING is due and S1 has counted two.
    Wait(2100 * kMillisecond);
    EXPECT_EQ(Status() & kRi, 0);
    EXPECT_EQ(Take(), "");
    Wait(4 * kSecond);
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    EXPECT_EQ(Command("ATS1?\r"), "\r\n002\r\n\r\nOK\r\n");
    EXPECT_EQ(Status() & kRi, kRi);
    EXPECT_EQ(Command("ATA\r"), "\r\nCONNECT 14400\r\n");
    EXPECT_EQ(Status() & kRi, 0) << "answered: the ringing stops";
    Wait(6 * kSecond);
    EXPECT_EQ(Take(), "");
}

TEST_F(ModemModel, CallerWhoGivesUpStopsTheRinging) {
    Start();
    Command("ATE0\r");
    far->status |= kDcd;
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    far->status &= static_cast<std::uint8_t>(~kDcd);
    Wait(6 * kSecond);
    EXPECT_EQ(Take(), "");
    // The ring count goes back to 0 when the caller gives up, so rings of an abandoned call do not
    // count toward the next one. No NO CARRIER is reported, because no call was ever up.
    EXPECT_EQ(Command("ATS1?\r"), "\r\n000\r\n\r\nOK\r\n");
}

TEST_F(ModemModel, AutoAnswerAfterS0RingsWhileDtrIsOn) {
    for (bool dtr : {true, false}) {
        SCOPED_TRACE(dtr ? "DTR on" : "DTR off");
        TearDown();
        SetUp();
        Start();
        Dtr(dtr);
        Command("ATE0S0=2\r");
        far->status |= kDcd;
        EXPECT_EQ(Take(), "\r\nRING\r\n");
        Wait(6 * kSecond);
        // S0=2 answers on the second ring, 6 s after the first, so one Take holds both the RING
        // and the CONNECT. With DTR off the modem rings but stays on hook.
        EXPECT_EQ(Take(), dtr ? "\r\nRING\r\n\r\nCONNECT 14400\r\n" : "\r\nRING\r\n");
        EXPECT_EQ(far->dtr, dtr);
    }
}

TEST_F(ModemModel, CarrierAlreadyThereAtPowerOnIsNoCall) {
    Start({}, kCts | kDsr | kDcd);
    // Long enough for a ring if this carrier counted as a call. StartOnline depends on this rule,
    // as a RING would otherwise get into its expected answers.
    Wait(10 * kSecond);
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(Status() & kDcd, 0);
}

TEST_F(ModemModel, DcdAlwaysOnWithAmpersandC0) {
    Start();
    EXPECT_EQ(Status() & kDcd, 0);
    // &C0 reports carrier at once with no call up, and &C1 goes back to reporting the real state.
    Command("AT&C0\r");
    EXPECT_EQ(Status() & kDcd, kDcd);
    Command("AT&C1\r");
    EXPECT_EQ(Status() & kDcd, 0);
}

}  // namespace
}  // namespace pc::modem

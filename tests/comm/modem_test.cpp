// The Hayes modem layer on a 16550A: against the modem model in front of a test telephone
// line, and against a plain test line where the test plays a modem whose answers the model
// does not give (CONNECT 2400/ARQ, numeric 9, long lines).
#include "comm/modem.h"

#include <string>
#include <vector>

#include "comm/timers.h"
#include "pc/modem/modem.h"
#include "tests/comm/comm_fixture.h"

namespace commtest {
namespace {

using comm::AsyncStatus;
using comm::ModemRecord;
using comm::Ops;

constexpr pc::clock::Micros kMillisecond = pc::clock::kSecond / 1000;

// What the UART did to its line, with the tick count or the clock at that moment: a line in
// front of another that logs modem control changes and sent bytes.
struct LineLog {
    // Has to be filled before the UART is installed on the logged line: the callbacks below go
    // through inner.ops without a null check.
    pc::line::Line inner;
    // Null means no echo. When set, an accepted byte is also queued towards the UART side of that
    // pair, as if the far terminal had sent it back.
    pc::line::PairFar* echoInto = nullptr;            // a far end that sends every byte back
    std::vector<std::pair<std::uint32_t, bool>> dtr;  // (tick count, DTR)
    // One entry per accepted byte, so the differences between neighbours give the pacing of a
    // command.
    std::vector<pc::clock::Micros> sentAt;
};

// The returned line keeps a pointer to the log, so the log must stay at its address for as long as
// the line is fitted. The lambdas capture nothing and find their log through self, which lets
// several logs share the one static table. The table is filled by position, so the lambdas must
// stay in the order of the LineOps fields.
pc::line::Line Logged(LineLog& log) {
    static constexpr pc::line::LineOps kOps = {
        [](void* s, pc::line::RxByte* out, std::size_t room) {
            auto& l = *static_cast<LineLog*>(s);
            return l.inner.ops->receive(l.inner.self, out, room);
        },
        [](void* s) {
            auto& l = *static_cast<LineLog*>(s);
            return l.inner.ops->canSend(l.inner.self);
        },
        [](void* s, std::uint8_t b) {
            auto& l = *static_cast<LineLog*>(s);
            const pc::line::Sent sent = l.inner.ops->send(l.inner.self, b);
            // A refused byte is neither logged nor echoed. Otherwise a retry of the same byte
            // would count twice in sentAt.
            if (sent == pc::line::Sent::kRefused) return sent;
            l.sentAt.push_back(pc::clock::Now());
            if (l.echoInto) l.echoInto->toUart.push_back({b, 0});
            return sent;
        },
        [](void* s) {
            auto& l = *static_cast<LineLog*>(s);
            l.inner.ops->flush(l.inner.self);
        },
        [](void* s) {
            auto& l = *static_cast<LineLog*>(s);
            return l.inner.ops->modemStatus(l.inner.self);
        },
        [](void* s, bool dtr, bool rts) {
            auto& l = *static_cast<LineLog*>(s);
            // An RTS change at an unchanged DTR adds nothing. With an empty log the first call is
            // recorded whatever its level, so after the clear in Start() the first entry is simply
            // the first control call.
            if (l.dtr.empty() || l.dtr.back().second != dtr)
                l.dtr.emplace_back(pc::bios::TickCount(), dtr);
            l.inner.ops->control(l.inner.self, dtr, rts);
        },
        [](void* s, pollfd* fds, int max) {
            auto& l = *static_cast<LineLog*>(s);
            return l.inner.ops->waitFds(l.inner.self, fds, max);
        },
        [](void* s, const pollfd* fds, int n) {
            auto& l = *static_cast<LineLog*>(s);
            l.inner.ops->ready(l.inner.self, fds, n);
        },
        [](void* s) {
            auto& l = *static_cast<LineLog*>(s);
            // Destroys the wrapped line alone; the LineLog belongs to the fixture or test that
            // made it.
            l.inner.ops->destroy(l.inner.self);
        },
    };
    return {&kOps, &log};
}

// Points at the running fixture's errors vector. The port's handler is a plain function and has no
// other way to the fixture; while this is null, codes are dropped.
std::vector<std::uint16_t>* g_errors = nullptr;

// Takes the code by reference but leaves it unchanged, so recording does not influence the status
// a test sees afterwards.
void RecordError(void*, std::uint16_t& code) {
    if (g_errors) g_errors->push_back(code);
}

// What a response's result passes through the port's error path: an unknown result 19940
// (and ends as 9940), a failure itself; OK, CONNECT and RING nothing.
std::vector<std::uint16_t> ErrorPath(std::uint16_t status) {
    if (status == 9940) return {19940};
    // 19945 (BUSY) gives {19945}, while 0, 9941 and 9942 lie below the bound and give an empty
    // list.
    if (status > 10000) return {status};
    return {};
}

// Polled by the port through AbortNow once Start() has hooked it in. SetUp() resets it, so an
// abort set by one test does not reach the next.
bool g_abort = false;
bool AbortNow() {
    return g_abort;
}

// COM1 with a modem record on it. The line is either the modem model in front of a test
// telephone line, or a plain test line on which the test answers for the modem.
class ModemLayer : public CommMachine {
  protected:
    void SetUp() override {
        CommMachine::SetUp();
        comm::InitialiseCommStack();
        g_errors = &errors;
        g_abort = false;
    }
    // Takes things down in the reverse order of Start(): the modem record refers to the port and
    // goes first. g_errors is cleared after the port is closed, so a code raised while closing
    // still has a live vector to go to. The port is null if a test never got as far as opening it.
    void TearDown() override {
        comm::FreeModem(modem);
        if (port) Ops.ClosePort(port);
        g_errors = nullptr;
        CommMachine::TearDown();
    }

    // The model, its telephone side with the given status, COM1 open and a modem record.
    void FitModel(pc::modem::ModemModelSettings settings = {},
                  std::uint8_t telephoneStatus = pc::line::status::kCts | pc::line::status::kDsr |
                                                 pc::line::status::kDcd) {
        // MakePair fills far, so the telephone status can be set only after this call. It is set
        // before the modem is built on top of the line.
        pc::line::Line telephone = pc::line::MakePair(far);
        far->status = telephoneStatus;
        log.inner = pc::modem::MakeModem(telephone, settings);
        // A failed ASSERT leaves just this function, which means that Start() is then skipped and
        // port and modem stay null.
        ASSERT_TRUE(log.inner);
        Start();
    }
    // A plain test line: the test is the modem.
    void FitPlain() {
        log.inner = pc::line::MakePair(far);
        Start();
    }
    // Needs log.inner to be set. The order matters: the UART must exist before the port is opened,
    // and the error handler is hooked in before CreateModem so that its failures are recorded too.
    void Start() {
        ASSERT_NE(pc::uart::Install(kCom1, kCom1Irq, pc::uart::Type::k16550A, Logged(log)),
                  nullptr);
        Ops.OpenPort(port, 0, 512, 512);
        ASSERT_EQ(AsyncStatus, 0);
        port->ErrorHandler = RecordError;
        port->AbortCheck = AbortNow;
        comm::CreateModem(modem, port);
        ASSERT_EQ(AsyncStatus, 0);
        ASSERT_NE(modem, nullptr);
        // Opening the port may already have moved DTR. Clearing here makes index 0 in both logs
        // the first thing the test itself caused.
        log.dtr.clear();
        log.sentAt.clear();
    }
    // The modem's answer, already in the port's input ring.
    void Answer(std::string_view bytes) {
        far->Inject(bytes);
        // Inject leaves the bytes at the far end; servicing the UART carries them into the ring,
        // so ReadResponse finds them without waiting.
        pc::uart::Service();
    }
    // The same counter that stamps the DTR log, so the two can be compared directly.
    std::uint32_t Ticks() { return pc::bios::TickCount(); }

    // Its address is handed to the UART, so a test may assign a new value to it but not replace
    // the object.
    LineLog log;           // between the UART and the modem (or the plain line)
    LineLog telephoneLog;  // between the modem and its telephone line, where one is logged
    // What it stands for depends on the setup. After FitModel it is the far end of the telephone
    // line and sees on-line data; after FitPlain it is the modem's place and sees the commands
    // themselves.
    pc::line::PairFar* far = nullptr;
    comm::PortRecord* port = nullptr;
    ModemRecord* modem = nullptr;
    std::vector<std::uint16_t> errors;  // codes through the port's error path
};

// ---- the record and its tables ----

TEST_F(ModemLayer, CreateModemFillsTheInitialValues) {
    FitPlain();
    EXPECT_EQ(modem->Port, port);
    EXPECT_TRUE(modem->Buffer.empty());
    EXPECT_EQ(modem->Verbal, 0);
    EXPECT_EQ(modem->WaitForResponse, 1);
    EXPECT_EQ(modem->LineEnd, 0x0D);
    EXPECT_EQ(modem->LineFeed, 0x0A);
    EXPECT_EQ(modem->SpeedEnd, '/');
    // Both time-outs are in BIOS ticks of about 18.2 a second: 182 is about 10 seconds and 1092
    // about 60.
    EXPECT_EQ(modem->ShortTimeout, 182);
    EXPECT_EQ(modem->LongTimeout, 1092);
    EXPECT_EQ(modem->CommandDelay, 2);
    EXPECT_EQ(modem->Prefix, "AT");
    EXPECT_EQ(modem->CommandEnd, 0x0D);
    EXPECT_EQ(modem->CommandFlags, 0);
    EXPECT_TRUE(modem->ErrorCorrectionMark.empty());
    EXPECT_EQ(modem->ErrorCorrected, 0);
    EXPECT_EQ(modem->ConnectSpeed, 0);
    // Capacities are in bytes and include the zero padding after the last entry.
    EXPECT_EQ(modem->Commands.Capacity, 110);
    EXPECT_EQ(modem->Responses.Capacity, 120);
    EXPECT_EQ(modem->NumericCodes.Capacity, 60);
}

TEST_F(ModemLayer, CreateModemWithoutMemoryReports8) {
    FitPlain();
    std::vector<void*> taken;
    // The loop takes 64-byte blocks until Allocate fails, which leaves no room for a new record.
    for (void* p = nullptr; comm::Allocate(p, 64);) taken.push_back(p);
    // Starts as a copy of the valid pointer, so the null expected below can only have been written
    // by CreateModem. The fixture's own record is not affected.
    ModemRecord* second = modem;
    errors.clear();
    comm::CreateModem(second, port);
    EXPECT_EQ(AsyncStatus, 8);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(errors, std::vector<std::uint16_t>{8});
    // Blocks go back with the size they were taken with, so that TearDown() finds the heap as it
    // was.
    for (void* p : taken) comm::Release(p, 64);
}

// An entry starts with a length byte that counts what follows it. In the commands these are flags,
// text and code: {3, 0x07, 'A', 1} fills four bytes, so the next entry begins at offset 4. The
// responses have text and result, where 8 covers the seven letters of CONNECT and the result 1.
// Numeric entries have no length and take four bytes, the code first and the result last.
TEST(ModemTables, EachFollowsItsNameAndIsPaddedWithZeros) {
    const struct {
        comm::ModemTable table;
        std::string_view name;
        std::vector<std::uint8_t> first;  // the first entries
        std::size_t used;                 // bytes before the padding
    } cases[] = {
        {comm::BuiltInCommands(), "hayes commands", {3, 0x07, 'A', 1, 4, 0x00, 'A', '/', 2}, 85},
        {comm::BuiltInResponses(),
         "hayes responses",
         {8, 'C', 'O', 'N', 'N', 'E', 'C', 'T', 1, 11, 'N', 'O', ' ', 'C'},
         80},
        {comm::BuiltInNumericCodes(), "hayes codes", {0, 0, 0, 0, 1, 0, 2, 1, 2, 0, 0, 2}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name lies just before the data, behind its own length byte. For "hayes codes", 11
        // characters, the length is at Data - 12.
        const std::uint8_t* nameAt = c.table.Data - c.name.size() - 1;
        EXPECT_EQ(nameAt[0], c.name.size());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(nameAt + 1), c.name.size()),
                  c.name);
        for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(c.table.Data[i], c.first[i]);
        // The padding matters to the table walk: a zero length byte is the end marker.
        for (std::size_t i = c.used; i < c.table.Capacity; ++i)
            EXPECT_EQ(c.table.Data[i], 0) << "at " << i;
    }
    // The last numeric entry: 255 OK.
    const std::uint8_t* last = comm::BuiltInNumericCodes().Data + 44;
    EXPECT_EQ(std::vector<std::uint8_t>(last, last + 4), (std::vector<std::uint8_t>{255, 0, 0, 0}));
}

// The result is the offset of an entry's length byte, or -1. Lengths 3 and 4 put the second and
// third entries at 0 + 1 + 3 = 4 and 4 + 1 + 4 = 9. The last, "+++", takes length, flags, three
// characters and code, six bytes from 79 up to the 85 used.
TEST_F(ModemLayer, FindCommandWalksTheTable) {
    FitPlain();
    EXPECT_EQ(comm::FindCommand(modem, 1), 0);
    EXPECT_EQ(comm::FindCommand(modem, 2), 4);
    EXPECT_EQ(comm::FindCommand(modem, 3), 9);
    EXPECT_EQ(comm::FindCommand(modem, 12), comm::FindCommand(modem, 11) + 4);
    EXPECT_EQ(comm::FindCommand(modem, 21), 79);
    EXPECT_EQ(comm::FindCommand(modem, 18), -1) << "there is no code 18";
    EXPECT_EQ(comm::FindCommand(modem, 0), -1) << "the end marker is no entry";
    EXPECT_EQ(comm::FindCommand(modem, 22), -1);
    // 257 is 0x101. Cut down to its low byte it would wrongly find code 1.
    EXPECT_EQ(comm::FindCommand(modem, 257), -1);
    // A table whose last entry runs past its capacity ends there.
    const std::uint8_t cut[] = {3, 0x03, 'H', 7, 9, 0x03, 'X'};
    // The second entry starts at 4 and claims 9 bytes, up to offset 14, but the table has 7. The
    // walk has to stop there instead of reading on.
    modem->Commands = {cut, sizeof cut};
    EXPECT_EQ(comm::FindCommand(modem, 7), 0);
    // 3 occurs here as a length and as flags, but not as the code of a complete entry, so it must
    // not be found.
    EXPECT_EQ(comm::FindCommand(modem, 0x03), -1);
}

// An entry matches anywhere in the text and in either case, and 99 means that none did. Because
// containment is enough, RINGING counts as RING. Among several matches the length decides and not
// the table order: NO CARRIER has 10 characters and beats the 7 of CONNECT.
TEST_F(ModemLayer, MatchResponseTakesTheLongestContainedEntry) {
    FitPlain();
    const struct {
        const char* text;
        std::uint8_t result;
    } cases[] = {
        {"OK", 0},
        {"ok", 0},
        {"CONNECT", 1},
        {"CONNECT 2400/ARQ", 1},
        {"RING", 2},
        {"NO CARRIER", 3},
        {"ERROR", 4},
        {"NO DIALTONE", 6},
        {"NO DIAL TONE", 6},
        {"BUSY", 7},
        {"NO ANSWER", 8},
        {"VOICE", 9},
        {"RINGING", 2},
        {"", 99},
        {"HELLO", 99},
        // NO CARRIER is longer than CONNECT although CONNECT comes first.
        {"CONNECT NO CARRIER", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(comm::MatchResponse(modem, c.text), c.result) << c.text;
}

// The number is read after the word and any spaces, and ends at the first character that is not a
// digit. Text without the word, without a number, or with one that does not fit 32 bits gives 0,
// the same as a plain CONNECT, so 0 means that the speed is unknown.
TEST_F(ModemLayer, ParseConnectSpeed) {
    FitPlain();
    const struct {
        const char* text;
        std::int32_t speed;
    } cases[] = {
        {"CONNECT 14400/V42BIS", 14400},
        {"CONNECT", 0},
        {"connect 2400", 2400},
        {"CONNECT  57600 ", 57600},
        {"CONNECT FAST", 0},
        {"NO CARRIER", 0},
        {"CONNECT 9600\rX", 9600},
        {"CONNECT 115200", 115200},
        {"CONNECT 99999999999", 0},  // no 32-bit number
    };
    for (const auto& c : cases)
        EXPECT_EQ(comm::ParseConnectSpeed(modem, c.text), c.speed) << c.text;
    // Without bit 0, 0x0011 is 0x0010, and that alone selects the speed.
    EXPECT_EQ(comm::SpeedOfWord(0x0011), 2400) << "bit 0 marks error correction only";
}

// ---- responses, on a plain line ----

TEST_F(ModemLayer, VerbalResponses) {
    FitPlain();
    const struct {
        const char* name;
        const char* bytes;
        const char* mark;
        std::uint16_t status;
        std::int32_t speed;
        bool corrected;
        const char* lastText;
    } cases[] = {
        {"echo dropped", "ATH\r\r\nOK\r\n", "", 0, 0, false, "OK"},
        {"CONNECT 2400/ARQ", "\r\nCONNECT 2400/ARQ\r\n", "", 9941, 2400, false, "CONNECT 2400/ARQ"},
        {"with a mark", "\r\nCONNECT 2400/ARQ\r\n", "ARQ", 9941, 2400, true, "CONNECT 2400/ARQ"},
        {"empty line first", "\r\n\r\nRING\r\n", "", 9942, 0, false, "RING"},
        {"VOICE", "\r\nVOICE\r\n", "", 9940, 0, false, "VOICE"},
        // Matched on its first 30 characters: the NO CARRIER after them does not count.
        {"longer than 30", "\r\nCONNECT 9600/AT SOME LENGTH ..NO CARRIER\r\n", "", 9941, 9600,
         false, "CONNECT 9600/AT SOME LENGTH .."},
        {"failure result", "\r\nBUSY\r\n", "", 19945, 0, false, "BUSY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modem->ErrorCorrectionMark = c.mark;
        // -5 and 7 are values that no response here produces, so a field that was left alone can
        // be told from one that was set to 0.
        modem->ConnectSpeed = -5;
        modem->ErrorCorrected = 7;
        Answer(c.bytes);
        comm::ReadResponse(modem, 18);
        EXPECT_EQ(AsyncStatus, c.status);
        EXPECT_EQ(modem->Verbal, 1);
        EXPECT_EQ(modem->LastText, c.lastText);
        EXPECT_EQ(modem->LastCode, -1);
        if (c.status == 9941) {
            EXPECT_EQ(modem->ConnectSpeed, c.speed);
            // An empty mark, the initial value, never reports error correction, even where the
            // line says ARQ.
            EXPECT_EQ(modem->ErrorCorrected, c.corrected ? 1 : 0);
        } else {
            EXPECT_EQ(modem->ConnectSpeed, -5) << "only a CONNECT sets it";
        }
        // The line end has to be consumed as well, or a leftover line feed would stand in front of
        // the next response.
        EXPECT_EQ(comm::InputCount(port), 0);
    }
}

// Digits ended by a CR are looked up by the low byte of the number, while LastCode keeps the whole
// of it: 261 is 0x105 and is treated as 5, CONNECT at 1200. Code 1 is a CONNECT without a speed
// and sets 0, whereas the other results leave ConnectSpeed alone. Codes 9 and 13 have no entry and
// end as 9940.
TEST_F(ModemLayer, NumericResponses) {
    FitPlain();
    const struct {
        const char* bytes;
        std::int16_t code;
        std::uint16_t status;
        std::int32_t speed;  // -5: left as it was
    } cases[] = {
        {"0\r", 0, 0, -5},        {"5\r", 5, 9941, 1200},     {"1\r", 1, 9941, 0},
        {"10\r", 10, 9941, 2400}, {"9\r", 9, 9940, -5},       {"2\r", 2, 9942, -5},
        {"3\r", 3, 19943, -5},    {"4\r", 4, 19950, -5},      {"6\r", 6, 19944, -5},
        {"7\r", 7, 19945, -5},    {"8\r", 8, 19947, -5},      {"13\r", 13, 9940, -5},
        {"255\r", 255, 0, -5},    {"261\r", 261, 9941, 1200},  // the low byte: 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        modem->ConnectSpeed = -5;
        errors.clear();
        Answer(c.bytes);
        comm::ReadResponse(modem, 18);
        EXPECT_EQ(AsyncStatus, c.status);
        EXPECT_EQ(modem->Verbal, 0);
        EXPECT_EQ(modem->LastCode, c.code);
        EXPECT_TRUE(modem->LastText.empty());
        EXPECT_EQ(modem->ConnectSpeed, c.speed);
        EXPECT_EQ(errors, ErrorPath(c.status));
    }
}

// Two failures are kept apart: 19940 for input that cannot be a response, and 12923 when the time
// runs out before a complete line has arrived.
TEST_F(ModemLayer, UnreadableResponses) {
    FitPlain();
    const struct {
        const char* name;
        const char* bytes;
        std::uint16_t status;
    } cases[] = {
        {"stray byte", "#OK\r\n", 19940},
        {"not a number", "12x\r", 19940},
        {"too large a number", "99999\r", 19940},
        {"nothing", "", 12923},
        {"a line without its end", "\r\nCONN", 12923},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the remains of one case from becoming the start of the next.
        comm::PurgeInput(port);
        Answer(c.bytes);
        comm::ReadResponse(modem, 9);
        EXPECT_EQ(AsyncStatus, c.status);
    }
    // Repeated outside the loop because the purge at the top of the loop would hide any bytes left
    // behind. The "OK" after the stray byte must be gone too, or the next command would take it
    // for its answer.
    Answer("#OK\r\n");
    comm::ReadResponse(modem, 9);
    EXPECT_EQ(comm::InputCount(port), 0) << "an unreadable response is purged";
}

// ---- commands ----

TEST_F(ModemLayer, SendCommandOfAnUnknownCodeSendsNothing) {
    FitPlain();
    errors.clear();
    comm::SendCommand(modem, 18, 0);
    EXPECT_EQ(AsyncStatus, 12931);
    EXPECT_EQ(errors, std::vector<std::uint16_t>{12931});
    // The ring is checked as well as the far end, since a byte could be queued without having been
    // sent yet.
    EXPECT_EQ(port->OutCount, 0);
    EXPECT_EQ(far->sent, "");
}

// Commands without an answer: what is sent, and how long the response is awaited.
TEST_F(ModemLayer, SendCommandBuildsTheTextAndWaitsItsTimeout) {
    FitPlain();
    const struct {
        std::uint16_t code;
        std::int16_t param;
        const char* sent;
        std::uint32_t wait;
    } cases[] = {
        {4, -1, "ATD\r", 1092}, {1, -1, "ATA\r", 1092},         {7, 0, "ATH0\r", 182},
        {11, 7, "ATS7\r", 182}, {16, 32767, "ATZ32767\r", 182}, {2, -1, "A/", 182},
        {21, -1, "+++", 182},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        far->sent.clear();
        const std::uint32_t start = Ticks();
        comm::SendCommand(modem, c.code, c.param);
        const std::uint32_t took = Ticks() - start;
        EXPECT_EQ(far->sent, c.sent);
        EXPECT_EQ(AsyncStatus, 12923);
        // The command delay, 10 ms a byte, then the response's time-out.
        EXPECT_GE(took, c.wait + 2);
        // The longest text, "ATZ32767\r", takes 9 x 10 ms, less than two ticks. The bound leaves
        // six ticks above the delay and time-out for this and for rounding.
        EXPECT_LE(took, c.wait + 8);
        EXPECT_EQ(modem->CommandFlags, 0) << "cleared after the response read";
    }
}

TEST_F(ModemLayer, CommandTextIsPacedAfterTheCommandDelay) {
    FitPlain();
    // Without this IssueCommand would wait for an answer that nobody gives here and end with
    // 12923.
    modem->WaitForResponse = 0;
    const pc::clock::Micros start = pc::clock::Now();
    comm::IssueCommand(modem, pc::Text("ATZ"));
    EXPECT_EQ(AsyncStatus, 0);
    pc::uart::Service();  // the last byte's character time
    EXPECT_EQ(far->sent, "ATZ") << "no flags: no CR";
    ASSERT_EQ(log.sentAt.size(), 3u);
    // 54 ms is a BIOS tick of about 54.9 ms rounded down, so the bound is 108 ms.
    EXPECT_GE(log.sentAt[0] - start, 2 * 54 * kMillisecond) << "two ticks first";
    for (std::size_t i = 1; i < log.sentAt.size(); ++i)
        EXPECT_GE(log.sentAt[i] - log.sentAt[i - 1], 10 * kMillisecond);

    // CommandEnd only where the flags ask for it and the text has no CR of its own.
    const struct {
        std::uint16_t flags;
        const char* text;
        const char* sent;
    } cases[] = {
        {0x02, "ATZ", "ATZ\r"},
        {0x02, "AT\rZ", "AT\rZ"},
        {0x01, "ATZ", "ATZ"},
    };
    for (const auto& c : cases) {
        far->sent.clear();
        modem->CommandFlags = c.flags;
        // Called directly, so the flags are set by hand. 0x01 adds nothing at this level, which
        // shows that the prefix is not put on here. A CR anywhere in the text suppresses the added
        // one, even in the middle as in "AT\rZ".
        comm::SendCommandText(modem, pc::Text(c.text));
        pc::uart::Service();
        EXPECT_EQ(far->sent, c.sent) << c.text;
    }
}

TEST_F(ModemLayer, AnAbortDuringTheCommandDelaySendsNothing) {
    FitPlain();
    // Set after the port and the modem record are ready, so that the command is what meets the
    // abort.
    g_abort = true;
    comm::SendCommand(modem, 7, 0);
    EXPECT_EQ(AsyncStatus, 12926);
    EXPECT_EQ(far->sent, "");
    EXPECT_EQ(modem->CommandFlags, 0x03) << "the flags stay after a failed send";
}

// ---- dialogs with the modem model ----

TEST_F(ModemLayer, EchoedCommandThenOk) {
    FitModel();
    // The model echoes the command before its answer, so LastText being OK shows that the echo was
    // skipped.
    comm::SendCommand(modem, 7, 0);
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(modem->Verbal, 1);
    EXPECT_EQ(modem->LastText, "OK");
    EXPECT_EQ(modem->CommandFlags, 0);
    EXPECT_EQ(far->sent, "") << "a command reaches the modem, not the telephone line";
}

TEST_F(ModemLayer, DialsAndCommandsAgainstTheModel) {
    const struct {
        const char* name;
        std::int32_t rate;
        const char* setup;  // a command line sent first, or ""
        bool telephoneCarrier;
        std::uint16_t code;
        std::int16_t param;
        std::uint16_t status;
        std::int32_t speed;
        bool connected;
    } cases[] = {
        {"dial", 14400, "", true, 4, -1, 9941, 14400, true},
        {"answer", 2400, "", true, 1, -1, 9941, 2400, true},
        {"no carrier", 14400, "", false, 4, -1, 19943, 0, false},
        {"error", 14400, "", true, 15, 9, 19950, 0, false},  // ATX9
        {"X0: CONNECT alone", 14400, "ATX0", true, 4, -1, 9941, 0, true},
        {"numeric 5", 1200, "ATV0", true, 4, -1, 9941, 1200, true},
        {"numeric 1", 14400, "ATV0X0", true, 4, -1, 9941, 0, true},
        {"numeric 13 is not in the table", 14400, "ATV0", true, 4, -1, 9940, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows need a fresh machine and modem, so the fixture is cycled by hand. The first
        // pass takes down what gtest set up, and gtest's own TearDown() takes down the last row.
        TearDown();
        SetUp();
        // The fixture object survives the cycle and would keep the old log. Reset after
        // TearDown(), because until then the fitted line still works through it.
        log = LineLog{};
        FitModel({.connectRate = c.rate}, pc::line::status::kCts | pc::line::status::kDsr |
                                              (c.telephoneCarrier ? pc::line::status::kDcd : 0));
        if (*c.setup) {
            // IssueCommand is given no flags and adds no CR itself. WaitForResponse is 1, so the
            // modem's OK is read here and cannot be mistaken for the answer to the command under
            // test.
            comm::IssueCommand(modem, pc::Text(c.setup) + "\r");
            ASSERT_EQ(AsyncStatus, 0);
        }
        errors.clear();
        comm::SendCommand(modem, c.code, c.param);
        EXPECT_EQ(AsyncStatus, c.status);
        // The record is new, so 0 means either that no CONNECT came or that it carried no speed.
        EXPECT_EQ(modem->ConnectSpeed, c.speed);
        // Carrier and status can differ: numeric 13 is unknown to the table and ends as 9940
        // although the call is up.
        EXPECT_EQ(comm::CarrierDetect(port), c.connected);
        EXPECT_EQ(errors, ErrorPath(c.status));
    }
}

TEST_F(ModemLayer, OnlineDataAfterConnect) {
    FitModel();
    comm::SendCommand(modem, 4, -1);
    ASSERT_EQ(AsyncStatus, 9941);
    Ops.WriteChar(port, 'x');
    comm::DrainOutput(port, 18);
    EXPECT_TRUE(comm::TransmitterEmpty(port));
    // Exactly "x" also proves that the dial command did not leak onto the telephone line.
    EXPECT_EQ(far->sent, "x");
    far->Inject("y");
    std::uint8_t c = 0;
    comm::ReadCharTimed(port, c, 18);
    EXPECT_EQ(c, 'y');
}

TEST_F(ModemLayer, HangUpByDtrHoldsItLowEightTicks) {
    FitModel({.startOnline = true});
    ASSERT_TRUE(comm::CarrierDetect(port));
    // The call was up from the start and no CONNECT was read, so a speed is planted to see HangUp
    // clear it.
    modem->ConnectSpeed = 14400;
    const std::uint32_t start = Ticks();
    // The last argument chooses the way: true drops DTR, false sends the escape and then the
    // hang-up command.
    comm::HangUp(modem, 0, true);
    EXPECT_EQ(AsyncStatus, 0);
    ASSERT_EQ(log.dtr.size(), 2u);
    EXPECT_FALSE(log.dtr[0].second);
    EXPECT_TRUE(log.dtr[1].second);
    EXPECT_LE(log.dtr[0].first - start, 1u);
    EXPECT_GE(log.dtr[1].first - log.dtr[0].first, 8u);
    // DTR must be back after eight ticks, about 0.44 seconds, with one tick allowed for where in a
    // tick the wait began.
    EXPECT_LE(log.dtr[1].first - log.dtr[0].first, 9u);
    EXPECT_TRUE(log.sentAt.empty()) << "nothing sent";
    EXPECT_EQ(modem->ConnectSpeed, 0);
    // The model took the drop as a hang-up.
    EXPECT_FALSE(far->dtr) << "the telephone line is on hook";
    EXPECT_FALSE(comm::CarrierDetect(port));
}

TEST_F(ModemLayer, HangUpByEscapeAndHangUpCommand) {
    FitModel({.startOnline = true});
    ASSERT_TRUE(comm::CarrierDetect(port));
    modem->ConnectSpeed = 14400;
    comm::HangUp(modem, 0, false);
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(modem->LastText, "OK");
    EXPECT_EQ(far->sent, "+++") << "the escape went out on line, ATH0 to the modem";
    EXPECT_FALSE(far->dtr);
    EXPECT_FALSE(comm::CarrierDetect(port));
    EXPECT_EQ(modem->ConnectSpeed, 0);
    EXPECT_EQ(modem->WaitForResponse, 1) << "restored after the escape";
}

TEST_F(ModemLayer, EscapeLeavesTheCallUpInCommandState) {
    FitModel({.startOnline = true});
    comm::EscapeToCommand(modem);
    // The model does not echo the escape: WaitForText runs out (taking the OK with it).
    EXPECT_EQ(AsyncStatus, 12923);
    // The setting comes back even though the escape itself timed out.
    EXPECT_EQ(modem->WaitForResponse, 1);
    EXPECT_TRUE(comm::CarrierDetect(port));
    comm::SendCommand(modem, 9, -1);  // ATO
    EXPECT_EQ(AsyncStatus, 9941);
    // No CONNECT had been read before, so the speed comes from the answer to ATO.
    EXPECT_EQ(modem->ConnectSpeed, 14400);
    // The "+++" went out on line and is still recorded here.
    far->sent.clear();
    Ops.WriteChar(port, 'z');
    comm::DrainOutput(port, 18);
    EXPECT_TRUE(comm::TransmitterEmpty(port));
    EXPECT_EQ(far->sent, "z") << "on line again";
}

TEST_F(ModemLayer, EscapeEchoedByTheFarEndReadsTheOk) {
    // A caller whose terminal echoes: "+++" comes back through the modem at once, and the
    // modem's OK follows after the guard time.
    pc::line::PairFar* telephoneFar = nullptr;
    telephoneLog.inner = pc::line::MakePair(telephoneFar);
    // Two logs are chained: UART, log, modem model, telephoneLog, far end. The echo is attached on
    // the telephone side, so it passes back through the modem. The fixture's far stays null in
    // this test.
    telephoneLog.echoInto = telephoneFar;
    log.inner = pc::modem::MakeModem(Logged(telephoneLog), {.startOnline = true});
    ASSERT_TRUE(log.inner);
    Start();
    comm::EscapeToCommand(modem);
    EXPECT_EQ(telephoneFar->sent, "+++");
    // The echo satisfies the wait for the escape's text, which leaves the OK for the response
    // read. Without an echo that wait swallows the OK and ends with 12923.
    EXPECT_EQ(AsyncStatus, 0);
    EXPECT_EQ(modem->LastText, "OK");
    EXPECT_EQ(modem->WaitForResponse, 1);
}

TEST_F(ModemLayer, EscapeWithoutItsTableEntry) {
    FitPlain();
    // A single entry for code 7, then a zero length as end marker, so the lookup of code 21 fails.
    const std::uint8_t onlyHangUp[] = {3, 0x03, 'H', 7, 0};
    modem->Commands = {onlyHangUp, sizeof onlyHangUp};
    comm::EscapeToCommand(modem);
    EXPECT_EQ(AsyncStatus, 12931);
    // The failure path must leave the setting at 1 too, or later commands would no longer read
    // their answers.
    EXPECT_EQ(modem->WaitForResponse, 1);
    EXPECT_EQ(far->sent, "");
}

}  // namespace
}  // namespace commtest

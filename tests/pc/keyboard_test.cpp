/*
 * Drives the keyboard buffer in the BIOS data area from three sides: keys put in with StoreKey,
 * bytes from a pipe, and bytes from a pseudo-terminal. A pipe's bytes are taken one by one as
 * keys, while a terminal's escape sequences are first joined into single keys, which may mean
 * waiting for the rest of one. PeekKey and ReadKey then take keys out, and the Shift flag and the
 * key's origin follow along. The keyboard's state outlives a test, so the fixtures reset it and
 * detach the source.
 */
#include "pc/bios/keyboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pc/clock/clock.h"
#include "pc/memory/memory.h"

namespace pc::bios {
namespace {

// Takes the next key like ReadKey, but fails where ReadKey would wait for ever: gives the
// source a second to deliver.
testing::AssertionResult TakeKey(KeyWord& key) {
    // 200 tries 5 ms apart make the second. PeekKey goes first because ReadKey would block on an
    // empty buffer.
    for (int i = 0; i < 200; ++i) {
        if (PeekKey(key)) {
            key = ReadKey();
            return testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testing::AssertionFailure() << "no key came";
}

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetKeyboard();
        SetKeySource(-1);
        SetEscapeWait(kEscapeWait);
    }
    void TearDown() override {
        // Detaches the source, so the next test does not read from a descriptor this one has
        // closed.
        SetKeySource(-1);
        SetEscapeWait(kEscapeWait);
    }
};

TEST_F(Keyboard, BufferHoldsFifteenKeysAndWrapsAround) {
    // Three rounds pass 45 keys through 16 words, so head and tail both wrap more than once.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 15; ++i)
            EXPECT_TRUE(StoreKey({static_cast<std::uint8_t>('a' + i), 0x1E}));
        // One word stays unused because equal head and tail mean an empty buffer; a sixteenth key
        // would make a full one look the same.
        EXPECT_FALSE(StoreKey({'z', 0})) << "sixteen words hold fifteen keys";
        for (int i = 0; i < 15; ++i) {
            KeyWord k = ReadKey();
            EXPECT_EQ(k.ascii, 'a' + i);
            EXPECT_EQ(k.scan, 0x1E);
        }
        KeyWord k;
        EXPECT_FALSE(PeekKey(k));
    }
    const std::uint16_t head = memory::PeekWord(kBdaSegment, kKeyboardHead);
    EXPECT_GE(head, kKeyboardBufferStart);
    EXPECT_LT(head, kKeyboardBufferEnd);
}

TEST_F(Keyboard, KeysComeFromTheSourceWithoutLoss) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string typed = "abcdefghijklmnopqrstuvwxyz";  // more than the buffer holds
    ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // With the write end closed, the reader meets the end of the input after the last letter
    // instead of an empty pipe.
    close(p[1]);
    SetKeySource(p[0]);
    std::string got;
    // The length is tested before TakeKey, so no second is lost waiting after the last letter.
    for (KeyWord k; got.size() < typed.size() && TakeKey(k);) got += static_cast<char>(k.ascii);
    EXPECT_EQ(got, typed);
    KeyWord k;
    EXPECT_FALSE(PeekKey(k));
    EXPECT_EQ(KeySource(), -1) << "the end of the input closes the source";
    close(p[0]);
}

TEST_F(Keyboard, PipedBytesAreKeysAsTheyAre) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string typed = "x\n\x1b[A";  // `echo x | door`, then bytes no terminal made
    ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(p[1]);
    SetKeySource(p[0]);
    // The newline arrives as Enter (0D/1C), and ESC [ A stays three keys instead of becoming
    // cursor up.
    const KeyWord want[] = {{'x', 0x2D}, {0x0D, 0x1C}, {0x1B, 0x01}, {'[', 0x1A}, {'A', 0x1E}};
    for (const KeyWord& w : want) {
        KeyWord k;
        ASSERT_TRUE(TakeKey(k));
        EXPECT_EQ(k.ascii, w.ascii);
        EXPECT_EQ(k.scan, w.scan) << "key " << int{w.ascii};
    }
    KeyWord k;
    EXPECT_FALSE(PeekKey(k));
    close(p[0]);
}

TEST_F(Keyboard, AKeyAfterAWaitThatFoundNoneStillComes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    SetKeySource(p[0]);
    KeyWord k;
    // After this note a key may be seen late, which is why TakeKey polls here; after
    // NoteSourceReady(true) a single PeekKey has to find it.
    NoteSourceReady(false);  // the machine's wait found the source empty
    ASSERT_EQ(write(p[1], "a", 1), 1);
    ASSERT_TRUE(TakeKey(k)) << "a moment later the source is looked at again";
    EXPECT_EQ(k.ascii, 'a');
    NoteSourceReady(false);
    ASSERT_EQ(write(p[1], "b", 1), 1);
    NoteSourceReady(true);  // the next wait found it ready
    ASSERT_TRUE(PeekKey(k)) << "at once";
    EXPECT_EQ(k.ascii, 'b');
    close(p[1]);
    close(p[0]);
}

std::uint8_t LeftShift() {
    return ShiftFlags() & kLeftShift;
}

TEST_F(Keyboard, ShiftIsHeldFromTheNextKeyUntilItIsHandled) {
    StoreKey({0, 0x48}, true);  // Shift-Up
    StoreKey({'a', 0x1E});
    KeyWord k;
    ASSERT_TRUE(PeekKey(k));
    EXPECT_TRUE(LeftShift()) << "Shift-Up is the next key";
    k = ReadKey();
    EXPECT_EQ(k.scan, 0x48);
    EXPECT_TRUE(LeftShift()) << "the program handles Shift-Up: Shift is still down";
    // Looking at the next key is what ends the previous one: the flag changes here and not in the
    // ReadKey before it.
    ASSERT_TRUE(PeekKey(k));
    EXPECT_FALSE(LeftShift()) << "the next key, 'a', has no Shift";
    ReadKey();
    EXPECT_FALSE(LeftShift());

    StoreKey({0, 0x53}, true);  // Shift-Delete
    ReadKey();
    EXPECT_TRUE(LeftShift());
    EXPECT_FALSE(PeekKey(k));
    EXPECT_FALSE(LeftShift()) << "asked for the next key: Shift-Delete is done";

    // A program that empties the buffer itself (head := tail) lets go of Shift too.
    StoreKey({0, 0x49}, true);
    StoreKey({0, 0x51}, true);
    ASSERT_TRUE(PeekKey(k));
    EXPECT_TRUE(LeftShift());
    memory::PokeWord(kBdaSegment, kKeyboardHead, memory::PeekWord(kBdaSegment, kKeyboardTail));
    EXPECT_FALSE(PeekKey(k));
    EXPECT_FALSE(LeftShift());
}

TEST_F(Keyboard, ShiftFlagsSetByTheProgramAreLeftAlone) {
    // These bits come from the program and not from a stored key, so taking an unshifted key must
    // not clear them.
    memory::PokeByte(kBdaSegment, kKeyboardFlags, kLeftShift | kRightShift);
    StoreKey({'a', 0x1E});
    ReadKey();
    KeyWord k;
    EXPECT_FALSE(PeekKey(k));
    EXPECT_EQ(ShiftFlags(), kLeftShift | kRightShift);
}

// Each key keeps where it was typed through the buffer, wrapping around it, until it is taken.
TEST_F(Keyboard, TheKeyTakenTellsWhereItWasTyped) {
    EXPECT_EQ(LastKeyOrigin(), KeyOrigin::kKeySource);
    // Thirty keys go through 16 words, so the origins have to wrap in step with the keys they
    // belong to.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(StoreKey({static_cast<std::uint8_t>('a' + i), 0}, false,
                                 i % 3 == 0 ? KeyOrigin::kAttachedConsole : KeyOrigin::kKeySource));
        for (int i = 0; i < 10; ++i) {
            KeyWord k;
            ASSERT_TRUE(PeekKey(k));
            ReadKey();
            EXPECT_EQ(LastKeyOrigin(),
                      i % 3 == 0 ? KeyOrigin::kAttachedConsole : KeyOrigin::kKeySource)
                << "round " << round << " key " << i;
        }
    }
    // The last key taken, number 9, came from the attached console, so the reset visibly changes
    // the answer.
    ResetKeyboard();
    EXPECT_EQ(LastKeyOrigin(), KeyOrigin::kKeySource);
}

// The sysop's terminal: a pty in raw mode, as the terminal unit leaves it.
class TerminalKeyboard : public Keyboard {
  protected:
    void SetUp() override {
        Keyboard::SetUp();
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        // Raw mode passes ESC and carriage return through unchanged and does not hold bytes back
        // until a line is complete.
        cfmakeraw(&t);
        // With VMIN and VTIME both 0 a read returns at once even when nothing has come, so
        // fetching cannot hang on an idle terminal.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
        SetKeySource(slave_);
    }
    void TearDown() override {
        // The thread uses master_, so it has to finish before the descriptor is closed.
        if (later_.joinable()) later_.join();
        Keyboard::TearDown();
        if (master_ >= 0) close(master_);
        close(slave_);
    }

    // Types on the terminal and waits until the bytes have reached the keyboard's side.
    void Type(std::string_view bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Readiness proves only that the first bytes are there; FetchUntil copes with a write that
        // arrives in pieces.
        pollfd p{slave_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the pty did not deliver";
    }
    // Types a moment from now, while the keyboard waits for the rest of a sequence.
    void TypeLater(std::string bytes) {
        // The bytes are captured by value because the thread outlives this call. An earlier thread
        // must be joined first: assigning over one that is still joinable terminates the process.
        later_ = std::thread([this, bytes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(write(master_, bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        });
    }
    // Fetches until `count` keys are in the buffer (the pty may hand over a write in pieces).
    void FetchUntil(int count) {
        for (int i = 0; i < 200 && Buffered() < count; ++i) {
            FetchKeys();
            if (Buffered() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(Buffered(), count);
    }
    static int Buffered() {
        const int head = memory::PeekWord(kBdaSegment, kKeyboardHead);
        const int tail = memory::PeekWord(kBdaSegment, kKeyboardTail);
        // The pointers step by two bytes. With head 26 bytes beyond a wrapped tail, -26 / 2 + 16
        // gives 3 keys; the result runs from 0 to 15.
        return ((tail - head) / 2 + 16) % 16;
    }
    // The keys must match in order and be the whole content: a key left over at the end fails too.
    static void ExpectKeys(std::initializer_list<KeyWord> keys) {
        for (const KeyWord& want : keys) {
            KeyWord got;
            ASSERT_TRUE(TakeKey(got));
            EXPECT_EQ(got.ascii, want.ascii) << "scan " << int{want.scan};
            EXPECT_EQ(got.scan, want.scan) << "ascii " << int{want.ascii};
        }
        KeyWord k;
        EXPECT_FALSE(PeekKey(k));
    }

    // -1 means there is nothing to close; a test that closes the master itself puts this back.
    int master_ = -1;
    int slave_ = -1;
    std::thread later_;
};

TEST_F(TerminalKeyboard, KeysArriveAsAPcKeyboardGivesThem) {
    // Eight items make seven keys: the unknown sequence ESC [ 99 ~ is dropped whole, and the two
    // bytes of é become the one character 82h.
    Type("a\x1b[A\x1b[1;5P\xc3\xa9\x7f\r\x1b[99~\x1bq");
    FetchUntil(7);
    ExpectKeys(
        {{'a', 0x1E}, {0, 0x48}, {0, 0x5E}, {0x82, 0}, {0x08, 0x0E}, {0x0D, 0x1C}, {0, 0x10}});
}

TEST_F(TerminalKeyboard, ALoneEscIsTheEscKey) {
    Type("\x1b");
    EXPECT_TRUE(FetchKeys()) << "nothing followed the ESC within the escape wait";
    EXPECT_EQ(Buffered(), 1);
    Type("x");
    FetchUntil(2);
    ExpectKeys({{0x1B, 0x01}, {'x', 0x2D}});

    SetEscapeWait(0);  // only what came in the same read
    Type("\x1b");
    FetchUntil(1);
    ExpectKeys({{0x1B, 0x01}});
}

TEST_F(TerminalKeyboard, ASequenceSplitBetweenReadsIsWaitedFor) {
    SetEscapeWait(10 * clock::kSecond);  // far longer than the 20 ms the rest takes
    Type("\x1b[1;");
    TypeLater("5C");
    // Starts with only ESC [ 1 ; at hand and returns once the thread has added 5C, which completes
    // Ctrl-Right (scan 74h).
    EXPECT_TRUE(FetchKeys());
    // Has to come before the next TypeLater, which assigns to the same thread object.
    later_.join();
    Type("\x1b");
    TypeLater("j");  // ESC and a letter: Alt and the letter
    EXPECT_TRUE(FetchKeys());
    ExpectKeys({{0, 0x74}, {0, 0x24}});
}

TEST_F(TerminalKeyboard, ShiftReportedByTheTerminalIsHeld) {
    Type("\x1b[1;2H\x1b[H");  // Shift-Home, Home
    // Both keys are buffered and share scan code 47h; only the Shift flag, which follows the key
    // at the head, tells them apart.
    FetchUntil(2);
    EXPECT_TRUE(LeftShift());
    EXPECT_EQ(ReadKey().scan, 0x47);
    EXPECT_TRUE(LeftShift());
    EXPECT_EQ(ReadKey().scan, 0x47);
    EXPECT_FALSE(LeftShift());
}

TEST_F(TerminalKeyboard, AFullBufferKeepsTheRestWaiting) {
    std::string typed;
    // Twenty Shift-Ups and an x make 21 keys, so six have to wait outside the buffer without
    // losing their Shift.
    for (int i = 0; i < 20; ++i) typed += "\x1b[1;2A";
    typed += "x";
    Type(typed);
    FetchUntil(15);  // sixteen words hold fifteen keys
    for (int i = 0; i < 20; ++i) {
        KeyWord k;
        // PeekKey gets a single try: each key taken makes room, and a waiting one must move up
        // without delay.
        ASSERT_TRUE(PeekKey(k)) << i;
        EXPECT_TRUE(LeftShift()) << i;
        k = ReadKey();
        EXPECT_EQ(k.scan, 0x48) << i;
    }
    ExpectKeys({{'x', 0x2D}});
    EXPECT_FALSE(LeftShift());
}

TEST_F(TerminalKeyboard, ATerminalThatHangsUpMidSequenceEndsTheSource) {
    SetEscapeWait(10 * clock::kSecond);
    Type("a\x1b");
    later_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(master_);
    });
    // The hang-up has to end this wait after about 20 ms, well before the ten seconds are over.
    FetchKeys();
    later_.join();
    // Set only after the join, when the thread has closed the descriptor; otherwise TearDown would
    // close it a second time.
    master_ = -1;
    EXPECT_EQ(KeySource(), -1);
    // The ESC that was still waiting for its sequence is delivered as the Esc key, and keys
    // already buffered outlive the source.
    ExpectKeys({{'a', 0x1E}, {0x1B, 0x01}});
}

}  // namespace
}  // namespace pc::bios

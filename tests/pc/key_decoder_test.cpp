#include "pc/bios/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// Expected scan codes are those of the IBM PC/AT keyboard BIOS (scan code set 1, the enhanced
// keyboard's INT 16h function 10h codes for F11, F12 and the Ctrl-cursor keys); the sequences
// are what xterm, VTE, Konsole, tmux, screen, the Linux console and PuTTY send.

namespace pc::bios {
namespace {

struct Key {
    std::uint8_t ascii;
    std::uint8_t scan;
    bool shift = false;
};

std::string Show(const std::vector<KeyEvent>& keys) {
    std::string s;
    for (const KeyEvent& k : keys) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %02X/%02X%s", k.key.ascii, k.key.scan,
                      k.shift ? "+shift" : "");
        s += buf;
    }
    return s.empty() ? " (none)" : s;
}

std::string Show(const std::vector<Key>& keys) {
    std::vector<KeyEvent> events;
    for (const Key& k : keys) events.push_back({{k.ascii, k.scan}, k.shift});
    return Show(events);
}

std::string Printable(std::string_view bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == 0x1B) {
            s += "ESC";
        } else if (c >= 0x21 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            s += buf;
        }
    }
    return s;
}

// All bytes in one read, then nothing more.
std::vector<KeyEvent> Whole(std::string_view bytes, KeyBytes kind) {
    KeyDecoder d{kind};
    std::vector<KeyEvent> out;
    DecodeKeys(d, bytes, out);
    FinishDecoding(d, out);
    return out;
}

// Every byte in a read of its own, coming close enough together to count as one key.
std::vector<KeyEvent> Split(std::string_view bytes, KeyBytes kind) {
    KeyDecoder d{kind};
    std::vector<KeyEvent> out;
    for (std::size_t i = 0; i < bytes.size(); ++i) DecodeKeys(d, bytes.substr(i, 1), out);
    FinishDecoding(d, out);
    return out;
}

struct Case {
    std::string_view bytes;
    std::vector<Key> keys;
};

void ExpectDecodes(const std::vector<Case>& cases, KeyBytes kind) {
    for (const Case& c : cases) {
        const std::string want = Show(c.keys);
        EXPECT_EQ(Show(Whole(c.bytes, kind)), want) << Printable(c.bytes) << " in one read";
        EXPECT_EQ(Show(Split(c.bytes, kind)), want) << Printable(c.bytes) << " a byte a read";
    }
}

TEST(KeyDecoder, OrdinaryKeysCarryTheirScanCodes) {
    ExpectDecodes({{"a", {{'a', 0x1E}}},
                   {"A", {{'A', 0x1E}}},
                   {"q", {{'q', 0x10}}},
                   {"m", {{'m', 0x32}}},
                   {"1", {{'1', 0x02}}},
                   {"0", {{'0', 0x0B}}},
                   {"!", {{'!', 0x02}}},
                   {"=", {{'=', 0x0D}}},
                   {"[", {{'[', 0x1A}}},
                   {"\"", {{'"', 0x28}}},
                   {"~", {{'~', 0x29}}},
                   {"\\", {{'\\', 0x2B}}},
                   {"?", {{'?', 0x35}}},
                   {" ", {{' ', 0x39}}},
                   {"\r", {{0x0D, 0x1C}}},
                   {"\t", {{0x09, 0x0F}}},
                   {"\x7f", {{0x08, 0x0E}}},  // Backspace, as most terminals send it
                   {"\x08", {{0x08, 0x0E}}},  // Backspace, as some send it
                   {"\x03", {{0x03, 0x2E}}},  // Ctrl-C
                   {"\x11", {{0x11, 0x10}}},  // Ctrl-Q
                   {"\n", {{0x0A, 0x24}}},    // Ctrl-J
                   {std::string_view("\0", 1), {{0x00, 0x03}}},  // Ctrl-@ is Ctrl-2
                   {"\x1d", {{0x1D, 0x1B}}},                     // Ctrl-]
                   {"hi\r", {{'h', 0x23}, {'i', 0x17}, {0x0D, 0x1C}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, EscAndAltKeys) {
    ExpectDecodes({{"\x1b", {{0x1B, 0x01}}},
                   {"\x1b\x1b", {{0x1B, 0x01}, {0x1B, 0x01}}},
                   {"\x1b"
                    "c",
                    {{0, 0x2E}}},
                   {"\x1bq", {{0, 0x10}}},
                   {"\x1bj", {{0, 0x24}}},
                   {"\x1bh", {{0, 0x23}}},
                   {"\x1bS", {{0, 0x1F}}},  // Alt-Shift-S is Alt-S
                   {"\x1bO", {{0, 0x18}}},  // nothing after ESC O: Alt-Shift-O, not SS3
                   {"\x1b[", {}},           // Alt-[: no such key
                   {"\x1b"
                    "1",
                    {{0, 0x78}}},
                   {"\x1b"
                    "0",
                    {{0, 0x81}}},
                   {"\x1b-", {{0, 0x82}}},
                   {"\x1b=", {{0, 0x83}}},
                   {"\x1b ", {{' ', 0x39}}},
                   {"\x1b\x1b[A", {{0x1B, 0x01}, {0, 0x48}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, FunctionKeysInEveryTerminalsForm) {
    ExpectDecodes({{"\x1bOP", {{0, 0x3B}}},  // xterm, VTE, Konsole, tmux, screen
                   {"\x1bOS", {{0, 0x3E}}},
                   {"\x1b[11~", {{0, 0x3B}}},  // PuTTY, rxvt
                   {"\x1b[14~", {{0, 0x3E}}},
                   {"\x1b[[A", {{0, 0x3B}}},  // Linux console
                   {"\x1b[[E", {{0, 0x3F}}},
                   {"\x1b[15~", {{0, 0x3F}}},
                   {"\x1b[17~", {{0, 0x40}}},
                   {"\x1b[18~", {{0, 0x41}}},
                   {"\x1b[19~", {{0, 0x42}}},
                   {"\x1b[20~", {{0, 0x43}}},
                   {"\x1b[21~", {{0, 0x44}}},
                   {"\x1b[23~", {{0, 0x85}}},
                   {"\x1b[24~", {{0, 0x86}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, ShiftCtrlAndAltFunctionKeys) {
    ExpectDecodes({{"\x1b[1;2P", {{0, 0x54, true}}},  // xterm's modifier parameter
                   {"\x1bO2P", {{0, 0x54, true}}},    // its older SS3 form
                   {"\x1b[1;2S", {{0, 0x57, true}}},
                   {"\x1b[15;2~", {{0, 0x58, true}}},
                   {"\x1b[21;2~", {{0, 0x5D, true}}},
                   {"\x1b[1;5P", {{0, 0x5E}}},
                   {"\x1b[21;5~", {{0, 0x67}}},
                   {"\x1b[1;3P", {{0, 0x68}}},
                   {"\x1b[1;9P", {{0, 0x68}}},  // Meta counts as Alt
                   {"\x1b[21;3~", {{0, 0x71}}},
                   {"\x1b[1;6P", {{0, 0x5E, true}}},  // Ctrl before Shift, as the BIOS
                   {"\x1b[1;7P", {{0, 0x68}}},        // Alt before Ctrl
                   {"\x1b[23;2~", {{0, 0x87, true}}},
                   {"\x1b[24;2~", {{0, 0x88, true}}},
                   {"\x1b[23;5~", {{0, 0x89}}},
                   {"\x1b[24;3~", {{0, 0x8C}}},
                   {"\x1b[25~", {{0, 0x54, true}}},  // the Linux console's Shift-F1 (F13)
                   {"\x1b[28~", {{0, 0x56, true}}},
                   {"\x1b[34~", {{0, 0x5B, true}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, CursorAndEditingKeys) {
    ExpectDecodes({{"\x1b[A", {{0, 0x48}}},
                   {"\x1b[B", {{0, 0x50}}},
                   {"\x1b[C", {{0, 0x4D}}},
                   {"\x1b[D", {{0, 0x4B}}},
                   {"\x1bOA", {{0, 0x48}}},  // application cursor mode
                   {"\x1bOD", {{0, 0x4B}}},
                   {"\x1b[H", {{0, 0x47}}},
                   {"\x1b[F", {{0, 0x4F}}},
                   {"\x1bOH", {{0, 0x47}}},
                   {"\x1bOF", {{0, 0x4F}}},
                   {"\x1b[1~", {{0, 0x47}}},  // tmux, screen, the Linux console, PuTTY
                   {"\x1b[4~", {{0, 0x4F}}},
                   {"\x1b[7~", {{0, 0x47}}},  // rxvt
                   {"\x1b[8~", {{0, 0x4F}}},
                   {"\x1b[2~", {{0, 0x52}}},
                   {"\x1b[3~", {{0, 0x53}}},
                   {"\x1b[5~", {{0, 0x49}}},
                   {"\x1b[6~", {{0, 0x51}}},
                   {"\x1b[Z", {{0, 0x0F, true}}}},  // Shift-Tab
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, ModifiedCursorKeys) {
    ExpectDecodes({{"\x1b[1;2A", {{0, 0x48, true}}},
                   {"\x1b[1;2B", {{0, 0x50, true}}},
                   {"\x1b[1;2C", {{0, 0x4D, true}}},
                   {"\x1b[1;2D", {{0, 0x4B, true}}},
                   {"\x1b[1;2H", {{0, 0x47, true}}},
                   {"\x1b[1;2F", {{0, 0x4F, true}}},
                   {"\x1b[2;2~", {{0, 0x52, true}}},
                   {"\x1b[3;2~", {{0, 0x53, true}}},
                   {"\x1b[5;2~", {{0, 0x49, true}}},
                   {"\x1b[6;2~", {{0, 0x51, true}}},
                   {"\x1b[1;5A", {{0, 0x8D}}},
                   {"\x1b[1;5B", {{0, 0x91}}},
                   {"\x1b[1;5D", {{0, 0x73}}},
                   {"\x1b[1;5C", {{0, 0x74}}},
                   {"\x1b[1;5H", {{0, 0x77}}},
                   {"\x1b[1;5F", {{0, 0x75}}},
                   {"\x1b[1;5~", {{0, 0x77}}},
                   {"\x1b[4;5~", {{0, 0x75}}},
                   {"\x1b[5;5~", {{0, 0x84}}},
                   {"\x1b[6;5~", {{0, 0x76}}},
                   {"\x1b[2;5~", {{0, 0x92}}},
                   {"\x1b[3;5~", {{0, 0x93}}},
                   {"\x1b[1;6A", {{0, 0x8D, true}}},
                   {"\x1bO5D", {{0, 0x73}}},
                   // Alt and a grey cursor key would fold onto the Alt-letters: no key.
                   {"\x1b[1;3A", {}},
                   {"\x1b[3;3~", {}},
                   {"\x1b[1;3F", {}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, KeypadInApplicationMode) {
    ExpectDecodes({{"\x1bOM", {{0x0D, 0x1C}}},
                   {"\x1bOp", {{'0', 0x52}}},
                   {"\x1bOq", {{'1', 0x4F}}},
                   {"\x1bOy", {{'9', 0x49}}},
                   {"\x1bOk", {{'+', 0x4E}}},
                   {"\x1bOm", {{'-', 0x4A}}},
                   {"\x1bOj", {{'*', 0x37}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, Utf8BecomesCp437) {
    ExpectDecodes({{"\xc3\xa9", {{0x82, 0}}},      // é
                   {"\xc3\x87", {{0x80, 0}}},      // Ç
                   {"\xe2\x96\x91", {{0xB0, 0}}},  // light shade
                   {"\xce\xa9", {{0xEA, 0}}},      // Ω
                   {"\xc3\x9f", {{0xE1, 0}}},      // ß
                   {"\xe2\x82\xac", {}},           // €: not in CP437
                   {"\xf0\x9f\x98\x80", {}},       // an emoji
                   {"\xc0\xaf", {}},               // overlong '/'
                   {"\xed\xa0\x80", {}},           // a surrogate
                   {"\xff\xfe", {}},               // never UTF-8
                   {"\xa9", {}},                   // a stray continuation byte
                   {"\xc3", {}},                   // cut short at the end
                   {"\xe2\x96"
                    "a",
                    {{'a', 0x1E}}},       // cut short by a key
                   {"\x1b\xc3\xa9", {}},  // Alt-é: no PC key
                   {"x\xc3\xa9y", {{'x', 0x2D}, {0x82, 0}, {'y', 0x15}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    ExpectDecodes({{"\x1b[99~", {}},
                   {"\x1b[200~", {}},      // bracketed paste start
                   {"\x1b[?1;2c", {}},     // a device attributes report
                   {"\x1b[<0;10;5M", {}},  // an SGR mouse report
                   {"\x1b[M !!", {}},      // an X10 mouse report and its three bytes
                   {"\x1b[I", {}},         // focus in
                   {"\x1b[E", {}},         // keypad 5
                   {"\x1bOE", {}},
                   {"\x1b[1;2;3A", {}},
                   {"\x1b[2A", {}},
                   {"\x1b[1;17A", {}},    // no such modifier
                   {"\x1b[27;5;9~", {}},  // xterm's modifyOtherKeys
                   {"\x1b[1 q", {}},      // an intermediate byte
                   {"\x1b[11111111111111111111~", {}},
                   {"\x1b[[Z", {}},
                   {"\x1b!", {}},
                   {"\x1b\r", {}},    // Alt-Enter
                   {"\x1b\x7f", {}},  // Alt-Backspace
                   {"\x1b[1;5", {}},  // cut short at the end
                   {"a\x1b[99~b\x1b[Ac", {{'a', 0x1E}, {'b', 0x30}, {0, 0x48}, {'c', 0x2E}}},
                   {"\x1b[1;\x1b[B", {{0, 0x50}}},  // broken off by a new ESC
                   {"\x1b[1\r", {{0x0D, 0x1C}}},    // broken off by a key
                   {"\x1b[[\x1b[C", {{0, 0x4D}}}},
                  KeyBytes::kTerminal);
}

TEST(KeyDecoder, PipedBytesAreTheirOwnKeys) {
    ExpectDecodes({{"x\n", {{'x', 0x2D}, {0x0D, 0x1C}}},
                   {"x\r\ny\r\n", {{'x', 0x2D}, {0x0D, 0x1C}, {'y', 0x15}, {0x0D, 0x1C}}},
                   {"\n\n", {{0x0D, 0x1C}, {0x0D, 0x1C}}},
                   {"\r\r", {{0x0D, 0x1C}, {0x0D, 0x1C}}},
                   {"\x1b[A", {{0x1B, 0x01}, {'[', 0x1A}, {'A', 0x1E}}},
                   {"\x7f\x08", {{0x7F, 0x0E}, {0x08, 0x0E}}},
                   {"\xc3\xa9", {{0xC3, 0}, {0xA9, 0}}}},
                  KeyBytes::kLiteral);
}

TEST(KeyDecoder, HoldsAnUnfinishedKeyUntilItIsFinished) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    DecodeKeys(d, "a\x1b", out);
    EXPECT_EQ(Show(out), Show(std::vector<Key>{{'a', 0x1E}}));
    EXPECT_TRUE(DecodePending(d)) << "the ESC may start a sequence";
    DecodeKeys(d, "[1;", out);
    EXPECT_TRUE(DecodePending(d));
    DecodeKeys(d, "5C", out);
    EXPECT_FALSE(DecodePending(d));
    EXPECT_EQ(Show(out), Show(std::vector<Key>{{'a', 0x1E}, {0, 0x74}}));

    // Once finished, an ESC is the Esc key and what follows it is a key of its own.
    out.clear();
    DecodeKeys(d, "\x1b", out);
    FinishDecoding(d, out);
    EXPECT_FALSE(DecodePending(d));
    DecodeKeys(d, "c", out);
    EXPECT_EQ(Show(out), Show(std::vector<Key>{{0x1B, 0x01}, {'c', 0x2E}}));

    KeyDecoder literal{KeyBytes::kLiteral};
    out.clear();
    DecodeKeys(literal, "\x1b", out);
    EXPECT_FALSE(DecodePending(literal)) << "a pipe's ESC is the Esc key at once";
    EXPECT_EQ(Show(out), Show(std::vector<Key>{{0x1B, 0x01}}));
}

}  // namespace
}  // namespace pc::bios

#include "pc/bios/key_decoder.h"

#include <array>
#include <optional>

#include "pc/video/cp437.h"

namespace pc::bios {
namespace {

using State = KeyDecoder::State;

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDel = 0x7F;

// The keys of the US keyboard's main block, a row at a time: the scan code of the row's first
// key, then what each key types without and with Shift (IBM PC/AT keyboard, scan code set 1).
struct KeyRow {
    std::uint8_t firstScan;
    std::string_view plain;
    std::string_view shifted;
};
constexpr KeyRow kRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
};

// The scan code a PC keyboard gives with each ASCII character.
constexpr std::array<std::uint8_t, 128> kScanOfAscii = [] {
    std::array<std::uint8_t, 128> scan{};
    for (const KeyRow& row : kRows) {
        for (std::size_t i = 0; i < row.plain.size(); ++i) {
            const auto code = static_cast<std::uint8_t>(row.firstScan + i);
            scan[static_cast<std::uint8_t>(row.plain[i])] = code;
            scan[static_cast<std::uint8_t>(row.shifted[i])] = code;
        }
    }
    for (int c = 1; c <= 26; ++c) scan[c] = scan['a' + c - 1];  // Ctrl and a letter
    scan[0x00] = 0x03;                                          // Ctrl-2 (Ctrl-@)
    scan[0x08] = 0x0E;                                          // Backspace
    scan[0x09] = 0x0F;                                          // Tab
    scan[0x0D] = 0x1C;                                          // Enter
    scan[0x1B] = 0x01;                                          // Esc
    scan[0x1C] = 0x2B;                                          // Ctrl-backslash
    scan[0x1D] = 0x1B;                                          // Ctrl-]
    scan[0x1E] = 0x07;                                          // Ctrl-6 (Ctrl-^)
    scan[0x1F] = 0x0C;                                          // Ctrl-minus (Ctrl-_)
    scan[' '] = 0x39;
    scan[kDel] = 0x0E;  // Ctrl-Backspace
    return scan;
}();

constexpr KeyEvent kEscKey{{kEsc, 0x01}, false};
constexpr KeyEvent kEnterKey{{'\r', 0x1C}, false};

// The extended keys, and their scan codes plain and with Shift, Ctrl and Alt (0: the PC has
// no such key). The BIOS gives Alt precedence over Ctrl, and Ctrl over Shift.
enum class Extended : std::uint8_t {
    kF1,
    kF2,
    kF3,
    kF4,
    kF5,
    kF6,
    kF7,
    kF8,
    kF9,
    kF10,
    kF11,
    kF12,
    kHome,
    kUp,
    kPgUp,
    kLeft,
    kRight,
    kEnd,
    kDown,
    kPgDn,
    kInsert,
    kDelete,
};
struct ExtendedScans {
    std::uint8_t plain, shift, ctrl, alt;
};
// The Alt forms of the grey cursor keys (97h..A3h) are left out: a program that folds scan
// codes into one byte cannot tell them from its Alt-letter keys (Alt-Delete, A3h, would read as
// Alt-H).
constexpr ExtendedScans kExtendedScans[] = {
    {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A},
    {0x3E, 0x57, 0x61, 0x6B}, {0x3F, 0x58, 0x62, 0x6C}, {0x40, 0x59, 0x63, 0x6D},
    {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F}, {0x43, 0x5C, 0x66, 0x70},
    {0x44, 0x5D, 0x67, 0x71}, {0x85, 0x87, 0x89, 0x8B}, {0x86, 0x88, 0x8A, 0x8C},
    {0x47, 0x47, 0x77, 0},    {0x48, 0x48, 0x8D, 0},    {0x49, 0x49, 0x84, 0},
    {0x4B, 0x4B, 0x73, 0},    {0x4D, 0x4D, 0x74, 0},    {0x4F, 0x4F, 0x75, 0},
    {0x50, 0x50, 0x91, 0},    {0x51, 0x51, 0x76, 0},    {0x52, 0x52, 0x92, 0},
    {0x53, 0x53, 0x93, 0},
};

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta); Meta counts as Alt.
struct Modifiers {
    bool shift = false, alt = false, ctrl = false;
};
std::optional<Modifiers> ModifiersOf(int parameter) {
    if (parameter < 1 || parameter > 16) return std::nullopt;
    const int bits = parameter - 1;
    return Modifiers{(bits & 1) != 0, (bits & (2 | 8)) != 0, (bits & 4) != 0};
}

void EmitExtended(Extended key, Modifiers mods, std::vector<KeyEvent>& out) {
    const ExtendedScans& s = kExtendedScans[static_cast<std::size_t>(key)];
    const std::uint8_t scan = mods.alt     ? s.alt
                              : mods.ctrl  ? s.ctrl
                              : mods.shift ? s.shift
                                           : s.plain;
    if (scan != 0) out.push_back({{0, scan}, mods.shift});
}

// The final byte of CSI 1;m X and SS3 X (xterm's cursor and PF keys).
std::optional<Extended> LetterKey(std::uint8_t final) {
    static constexpr std::string_view kFinals = "ABCDHFPQRS";
    static constexpr Extended kKeys[] = {
        Extended::kUp,  Extended::kDown, Extended::kRight, Extended::kLeft, Extended::kHome,
        Extended::kEnd, Extended::kF1,   Extended::kF2,    Extended::kF3,   Extended::kF4};
    const std::size_t i = kFinals.find(static_cast<char>(final));
    if (i == std::string_view::npos) return std::nullopt;
    return kKeys[i];
}

// CSI n ~: the VT220's editing and function keys, as xterm, the Linux console, screen, tmux and
// PuTTY number them (rxvt's Home and End are 7 and 8). The Linux console sends Shift-F1..F8 as
// F13..F20.
struct TildeKey {
    int number;
    Extended key;
    bool shifted;
};
constexpr TildeKey kTildeKeys[] = {
    {1, Extended::kHome, false}, {2, Extended::kInsert, false}, {3, Extended::kDelete, false},
    {4, Extended::kEnd, false},  {5, Extended::kPgUp, false},   {6, Extended::kPgDn, false},
    {7, Extended::kHome, false}, {8, Extended::kEnd, false},    {11, Extended::kF1, false},
    {12, Extended::kF2, false},  {13, Extended::kF3, false},    {14, Extended::kF4, false},
    {15, Extended::kF5, false},  {17, Extended::kF6, false},    {18, Extended::kF7, false},
    {19, Extended::kF8, false},  {20, Extended::kF9, false},    {21, Extended::kF10, false},
    {23, Extended::kF11, false}, {24, Extended::kF12, false},   {25, Extended::kF1, true},
    {26, Extended::kF2, true},   {28, Extended::kF3, true},     {29, Extended::kF4, true},
    {31, Extended::kF5, true},   {32, Extended::kF6, true},     {33, Extended::kF7, true},
    {34, Extended::kF8, true},
};
const TildeKey* TildeKeyOf(int number) {
    for (const TildeKey& k : kTildeKeys)
        if (k.number == number) return &k;
    return nullptr;
}

// SS3 with a keypad final, sent in the keypad's application mode: the character with the
// scan code of the numeric keypad's key (NumLock on).
std::optional<KeyEvent> KeypadKey(std::uint8_t final) {
    static constexpr std::uint8_t kDigitScans[] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                                   0x4C, 0x4D, 0x47, 0x48, 0x49};
    if (final >= 'p' && final <= 'y')
        return KeyEvent{{static_cast<std::uint8_t>('0' + final - 'p'), kDigitScans[final - 'p']}};
    switch (final) {
        case 'M':
            return kEnterKey;
        case 'j':
            return KeyEvent{{'*', 0x37}};
        case 'k':
            return KeyEvent{{'+', 0x4E}};
        case 'm':
            return KeyEvent{{'-', 0x4A}};
        case 'n':
            return KeyEvent{{'.', 0x53}};
        case 'o':
            return KeyEvent{{'/', 0x35}};
        case 'X':
            return KeyEvent{{'=', 0x0D}};
        default:
            return std::nullopt;
    }
}

// The numbers of a parameter string "n;m": at most two, each empty (0, the default) or
// decimal; nullopt for anything else (private markers, sub-parameters, more numbers).
struct Numbers {
    int value[2] = {0, 0};
    int count = 0;
};
std::optional<Numbers> ParseNumbers(const KeyDecoder& d) {
    Numbers n;
    if (d.malformed) return std::nullopt;
    if (d.paramLength == 0) return n;
    n.count = 1;
    for (std::uint8_t i = 0; i < d.paramLength; ++i) {
        const char c = d.params[i];
        if (c == ';') {
            if (n.count == 2) return std::nullopt;
            ++n.count;
        } else if (c >= '0' && c <= '9') {
            int& v = n.value[n.count - 1];
            v = v * 10 + (c - '0');
            if (v > 999) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return n;
}

// CSI 1;m X and SS3 m X: the first number, when there are two, is 1 (or empty).
std::optional<Modifiers> LetterModifiers(const Numbers& n) {
    if (n.count == 0) return Modifiers{};
    if (n.count == 2 && n.value[0] > 1) return std::nullopt;
    const int m = n.value[n.count - 1];
    return ModifiersOf(m == 0 ? 1 : m);
}

void DispatchCsi(const KeyDecoder& d, std::uint8_t final, std::vector<KeyEvent>& out) {
    const std::optional<Numbers> n = ParseNumbers(d);
    if (!n) return;
    if (final == '~') {
        if (n->count == 0) return;
        const TildeKey* key = TildeKeyOf(n->value[0]);
        const std::optional<Modifiers> mods = ModifiersOf(n->count == 2 ? n->value[1] : 1);
        if (!key || !mods) return;
        Modifiers m = *mods;
        if (key->shifted) {
            if (m.alt || m.ctrl) return;
            m.shift = true;
        }
        EmitExtended(key->key, m, out);
        return;
    }
    if (final == 'Z') {  // back tab
        if (n->count == 0) out.push_back({{0, 0x0F}, true});
        return;
    }
    // CSI X and CSI 1;m X; CSI n X is no key.
    if (n->count == 1) return;
    const std::optional<Extended> key = LetterKey(final);
    const std::optional<Modifiers> mods = LetterModifiers(*n);
    if (key && mods) EmitExtended(*key, *mods, out);
}

void DispatchSs3(const KeyDecoder& d, std::uint8_t final, std::vector<KeyEvent>& out) {
    const std::optional<Numbers> n = ParseNumbers(d);
    if (!n) return;
    if (n->count == 0) {
        if (const std::optional<KeyEvent> keypad = KeypadKey(final)) {
            out.push_back(*keypad);
            return;
        }
    }
    const std::optional<Extended> key = LetterKey(final);
    const std::optional<Modifiers> mods = LetterModifiers(*n);
    if (key && mods) EmitExtended(*key, *mods, out);
}

// Alt and a key of the main block, as a terminal sends it: ESC, then what the key types.
// Alt-letters, Alt-digits, Alt-minus and Alt-equals have scan codes of their own; Alt-Space is
// the space.
void EmitAlt(std::uint8_t c, std::vector<KeyEvent>& out) {
    static constexpr std::string_view kAltDigits = "1234567890-=";  // 78h..83h
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        out.push_back({{0, kScanOfAscii[c]}});
    } else if (const std::size_t i = kAltDigits.find(static_cast<char>(c));
               i != std::string_view::npos) {
        out.push_back({{0, static_cast<std::uint8_t>(0x78 + i)}});
    } else if (c == ' ') {
        out.push_back({{' ', 0x39}});
    }
}

void StartSequence(KeyDecoder& d, State state) {
    d.state = state;
    d.paramLength = 0;
    d.malformed = false;
}

void Ground(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out);

void StartUtf8(KeyDecoder& d, std::uint8_t b, bool drop) {
    d.state = State::kGround;
    if (b >= 0xC2 && b <= 0xDF) {
        d.codePoint = b & 0x1Fu;
        d.bytesLeft = 1;
        d.smallestCodePoint = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        d.codePoint = b & 0x0Fu;
        d.bytesLeft = 2;
        d.smallestCodePoint = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        d.codePoint = b & 0x07u;
        d.bytesLeft = 3;
        d.smallestCodePoint = 0x10000;
    } else {
        return;  // not the start of a character: dropped
    }
    d.dropCharacter = drop;
    d.state = State::kUtf8;
}

void ContinueUtf8(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    if ((b & 0xC0) != 0x80) {  // the character broke off: it is dropped, b starts afresh
        d.state = State::kGround;
        Ground(d, b, out);
        return;
    }
    d.codePoint = (d.codePoint << 6) | (b & 0x3Fu);
    if (--d.bytesLeft > 0) return;
    d.state = State::kGround;
    const char32_t cp = d.codePoint;
    const bool valid = cp >= d.smallestCodePoint && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid || d.dropCharacter) return;
    const int ch = video::UnicodeToCp437(cp);
    if (ch >= 0) out.push_back({{static_cast<std::uint8_t>(ch), 0}});
}

void Ground(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    if (b == kEsc) {
        StartSequence(d, State::kEscape);
    } else if (b == kDel) {  // what a terminal's Backspace key sends
        out.push_back({{0x08, 0x0E}});
    } else if (b < 0x80) {
        out.push_back({{b, kScanOfAscii[b]}});
    } else {
        StartUtf8(d, b, false);
    }
}

void Escape(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    if (b == kEsc) {  // Esc pressed twice, or Esc before a key that sends a sequence
        out.push_back(kEscKey);
        return;
    }
    d.state = State::kGround;
    if (b == '[') {
        StartSequence(d, State::kCsi);
    } else if (b == 'O') {
        StartSequence(d, State::kSs3);
    } else if (b >= 0x80) {
        StartUtf8(d, b, true);
    } else {
        EmitAlt(b, out);
    }
}

// The bytes of a control sequence (ECMA-48 5.4): parameters 30h..3Fh, intermediates 20h..2Fh,
// a final byte 40h..7Eh. Any other byte breaks the sequence off and starts afresh.
void Sequence(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    if (b >= 0x30 && b <= 0x3F) {
        if (d.paramLength < KeyDecoder::kMaxParams)
            d.params[d.paramLength++] = static_cast<char>(b);
        else
            d.malformed = true;
    } else if (b >= 0x20 && b <= 0x2F) {
        d.malformed = true;  // no key sends intermediates
    } else if (b >= 0x40 && b <= 0x7E) {
        const bool csi = d.state == State::kCsi;
        d.state = State::kGround;
        if (csi && d.paramLength == 0 && b == '[') {
            d.state = State::kLinuxFunction;
        } else if (csi && d.paramLength == 0 && b == 'M') {
            d.state = State::kMouse;
            d.bytesLeft = 3;
        } else if (csi) {
            DispatchCsi(d, b, out);
        } else {
            DispatchSs3(d, b, out);
        }
    } else {
        d.state = State::kGround;
        Ground(d, b, out);
    }
}

void Step(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    switch (d.state) {
        case State::kGround:
            Ground(d, b, out);
            break;
        case State::kEscape:
            Escape(d, b, out);
            break;
        case State::kCsi:
        case State::kSs3:
            Sequence(d, b, out);
            break;
        case State::kLinuxFunction:
            d.state = State::kGround;
            if (b >= 'A' && b <= 'E')
                EmitExtended(static_cast<Extended>(b - 'A'), {}, out);
            else if (b == kEsc)
                StartSequence(d, State::kEscape);
            break;
        case State::kMouse:
            if (--d.bytesLeft == 0) d.state = State::kGround;
            break;
        case State::kUtf8:
            ContinueUtf8(d, b, out);
            break;
    }
}

// A pipe or a file: the byte is the character. LF is Enter (CR), once for a CR LF pair.
void Literal(KeyDecoder& d, std::uint8_t b, std::vector<KeyEvent>& out) {
    const bool afterCr = d.afterCr;
    d.afterCr = b == '\r';
    if (b == '\n') {
        if (!afterCr) out.push_back(kEnterKey);
    } else {
        out.push_back({{b, b < 0x80 ? kScanOfAscii[b] : std::uint8_t{0}}});
    }
}

}  // namespace

void DecodeKeys(KeyDecoder& decoder, std::string_view bytes, std::vector<KeyEvent>& out) {
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (decoder.bytes == KeyBytes::kLiteral)
            Literal(decoder, b, out);
        else
            Step(decoder, b, out);
    }
}

bool DecodePending(const KeyDecoder& decoder) {
    return decoder.state != State::kGround;
}

void FinishDecoding(KeyDecoder& decoder, std::vector<KeyEvent>& out) {
    if (decoder.state == State::kEscape) out.push_back(kEscKey);
    if (decoder.state == State::kSs3 && decoder.paramLength == 0 && !decoder.malformed)
        EmitAlt('O', out);
    decoder.state = State::kGround;
}

}  // namespace pc::bios

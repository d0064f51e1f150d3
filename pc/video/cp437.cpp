#include "pc/video/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pc::video {
namespace {

// The glyphs of the PC's character generator for code page 437, as Unicode's mapping of
// IBM PC graphics has them. 00h shows as a blank, like FFh, but FFh is the no-break space.
// clang-format off
constexpr char32_t kGlyphs[256] = {
    // 00h-1Fh: the pictures of the control codes
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
    // 20h-7Eh: ASCII
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.',
    U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=',
    U'>', U'?', U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L',
    U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[',
    U'\\', U']', U'^', U'_', U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j',
    U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y',
    U'z', U'{', U'|', U'}', U'~',
    // 7Fh: the house
    U'⌂',
    // 80h-AFh: accented letters, currency, punctuation
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    // B0h-DFh: shades, box drawing, blocks
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    // E0h-FFh: Greek letters and mathematics
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■',
    U'\u00A0',
};
// clang-format on

// Code points a sysop may type for a glyph the PC draws with another one: the PC's sharp s
// served as beta, its micro sign as mu, its omega as the ohm sign, and so on.
constexpr std::pair<char32_t, std::uint8_t> kAliases[] = {
    {U'\u03B2', 0xE1}, {U'\u03BC', 0xE6}, {U'\u2126', 0xEA},
    {U'\u2211', 0xE4}, {U'\u03D5', 0xED}, {U'\u2208', 0xEE},
};

struct Utf8Glyph {
    char bytes[4] = {};
    std::uint8_t length = 0;
};

constexpr Utf8Glyph Encode(char32_t c) {
    Utf8Glyph g;
    auto put = [&g](unsigned v) { g.bytes[g.length++] = static_cast<char>(v); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
    return g;
}

constexpr std::array<Utf8Glyph, 256> kUtf8 = [] {
    std::array<Utf8Glyph, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = Encode(kGlyphs[i]);
    return table;
}();

// Non-ASCII code points to bytes, sorted for a binary search. 00h is left out: its blank is
// U+0020, which belongs to 20h.
constexpr std::size_t kInverseSize = 256 - 0x7F + 31 + std::size(kAliases);
constexpr auto kInverse = [] {
    std::array<std::pair<char32_t, std::uint8_t>, kInverseSize> table{};
    std::size_t n = 0;
    for (int i = 1; i < 32; ++i) table[n++] = {kGlyphs[i], static_cast<std::uint8_t>(i)};
    for (int i = 0x7F; i < 256; ++i) table[n++] = {kGlyphs[i], static_cast<std::uint8_t>(i)};
    for (const auto& alias : kAliases) table[n++] = alias;
    std::sort(table.begin(), table.end());
    return table;
}();

static_assert(std::adjacent_find(kInverse.begin(), kInverse.end(),
                                 [](auto& a, auto& b) { return a.first == b.first; }) ==
                  kInverse.end(),
              "every glyph belongs to one byte");

}  // namespace

std::string_view Cp437ToUtf8(std::uint8_t ch) {
    const Utf8Glyph& g = kUtf8[ch];
    return {g.bytes, g.length};
}

void AppendCp437AsUtf8(std::string& out, std::string_view cp437) {
    for (char c : cp437) out += Cp437ToUtf8(static_cast<std::uint8_t>(c));
}

int UnicodeToCp437(char32_t codePoint) {
    // ASCII is itself; so are the control codes and DEL, which a keyboard sends as such
    // (Enter, Esc, Ctrl-letters, Backspace) rather than as the pictures the screen shows.
    if (codePoint <= 0x7F) return static_cast<int>(codePoint);
    auto it = std::lower_bound(kInverse.begin(), kInverse.end(), codePoint,
                               [](const auto& entry, char32_t c) { return entry.first < c; });
    if (it == kInverse.end() || it->first != codePoint) return -1;
    return it->second;
}

}  // namespace pc::video

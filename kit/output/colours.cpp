/*
 * Replaces the colour codes in a text with ANSI sequences, or removes them when AnsiOn is false.
 * The two expanders scan from left to right, copy everything that is no complete code unchanged,
 * and assign the result at the end. Palette codes insert strings from the host configuration; the
 * other codes are built here.
 */
#include "kit/output/colours.h"

#include "kit/lifecycle/door_state.h"
#include "pc/runtime/hex.h"

namespace kit {
namespace {

constexpr char kEsc = 27;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// n counts from 1. An int argument selects this overload, while a std::uint8_t selects the later
// one that builds a sequence from a colour, so a cast at a call changes the result.
Text PaletteEntry(int n) {
    return pc::Get(Door.HostConfig, config::ColourPalette[n - 1]);
}

void AppendSgr(Text& out, std::string_view body) {
    out += kEsc;
    out += '[';
    out += body;
    out += 'm';
}

// The sequence of one @X code, hl = background and foreground digits.
void AppendAtX(Text& out, int h, int l) {
    const char d = AnsiColourDigit(static_cast<std::uint8_t>(l & 7));
    const bool bright = l >= 8;
    const char fg[] = {'3', d, '\0'};
    if (h == 0) {
        AppendSgr(out, "0");
        AppendSgr(out, Text(bright ? "1;" : "0;") + fg);
    } else if (h >= 1 && h <= 7) {
        const char b = AnsiColourDigit(static_cast<std::uint8_t>(h));
        const char bg[] = {';', '4', b, '\0'};
        // Bright white on a background names no foreground: after the reset, the text keeps the
        // terminal's default colour, made bright.
        if (l == 15)
            AppendSgr(out, Text("0;1;4") + std::string_view(&b, 1));
        else
            AppendSgr(out, Text(bright ? "1;" : "0;") + fg + bg);
    } else if (h == 8) {
        AppendSgr(out, Text(bright ? "1;" : "0;") + fg);
        AppendSgr(out, "5");
    } else if (h == 9) {
        if (l == 0)
            AppendSgr(out, "00");
        else if (l >= 1 && l <= 4)
            out += PaletteEntry(l).view();
    }
}

}  // namespace

// Takes 0..15, or 128..143 for blinking, and leaves the final 'm' to the caller. For 140, 128
// comes off for "5;", then 8 for "1;", leaving colour 4. Only the non-blinking form starts with a
// reset.
Text AnsiForeground(std::uint8_t colour) {
    Text out;
    out += kEsc;
    out += '[';
    if (colour >= 128) {
        out += "5;";
        colour = static_cast<std::uint8_t>(colour - 128);
    } else {
        out += "0;";
    }
    if (colour >= 8) {
        out += "1;";
        colour = static_cast<std::uint8_t>(colour - 8);
    }
    out += '3';
    out += AnsiColourDigit(colour);
    return out;
}

// Sends no reset, so the foreground survives. The reverse fails: |41|14 loses its background to
// the reset in |14.
Text AnsiBackground(std::uint8_t colour) {
    Text out;
    out += kEsc;
    out += "[4";
    out += AnsiColourDigit(colour);
    return out;
}

Text PaletteEntry(std::uint8_t colour) {
    return AnsiForeground(colour) + "m";
}

void SetDefaultPalette() {
    for (int i = 0; i < 6; ++i)
        pc::Set(Door.HostConfig, config::ColourPalette[i], PaletteEntry(kDefaultPaletteColours[i]));
}

void ExpandPipeCodes(Text& text) {
    Text out;
    std::string_view rest = text.view();
    for (std::size_t p; (p = rest.find('|')) != std::string_view::npos;) {
        // A bar without a valid code is copied alone and the scan resumes right after it, so in
        // "||05" the second bar still starts a code.
        if (p + 2 >= rest.size() || rest[p + 1] < '0' || rest[p + 1] > '5' ||
            !IsDigit(rest[p + 2])) {
            out += rest.substr(0, p + 1);
            rest.remove_prefix(p + 1);
            continue;
        }
        const int n = (rest[p + 1] - '0') * 10 + (rest[p + 2] - '0');
        out += rest.substr(0, p);
        rest.remove_prefix(p + 3);
        if (!Door.AnsiOn) continue;
        // Numbers in the gaps, such as 16..19 or 55..59, add nothing, yet the code is still
        // removed.
        if (n <= 15)
            out += AnsiForeground(static_cast<std::uint8_t>(n)) + "m";
        else if (n >= 20 && n <= 35)
            out += AnsiForeground(static_cast<std::uint8_t>(n - 20 + 128)) + "m";
        else if (n >= 40 && n <= 47)
            out += AnsiBackground(static_cast<std::uint8_t>(n - 40)) + "m";
        else if (n >= 51 && n <= 54)
            out += PaletteEntry(n - 50).view();
    }
    // rest is a view into text, so text may be replaced only after this last use.
    out += rest;
    text = out;
}

void ExpandAtXCodes(Text& text) {
    Text out;
    std::string_view rest = text.view();
    for (std::size_t p; (p = rest.find('@')) != std::string_view::npos;) {
        // A code is four characters, a decimal digit before a hex one: @X1F gives h = 1 and l =
        // 15.
        if (p + 3 >= rest.size() || (rest[p + 1] != 'X' && rest[p + 1] != 'x') ||
            !IsDigit(rest[p + 2]) || pc::HexValue(rest[p + 3]) < 0) {
            out += rest.substr(0, p + 1);
            rest.remove_prefix(p + 1);
            continue;
        }
        const int h = rest[p + 2] - '0';
        const int l = pc::HexValue(rest[p + 3]);
        out += rest.substr(0, p);
        rest.remove_prefix(p + 4);
        if (Door.AnsiOn) AppendAtX(out, h, l);
    }
    out += rest;
    text = out;
}

}  // namespace kit

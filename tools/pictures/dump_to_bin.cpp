// dump_to_bin DUMP BIN: a screen dump (TAVRIN_SCREEN_DUMP) back into the bytes of the PC's
// text video memory, a character and its attribute per cell, 80 cells a row: the BIN form
// that ansilove draws with the PC's own font and colours.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pc/runtime/hex.h"
#include "pc/video/cp437.h"
#include "pc/video/video.h"

namespace {

constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

// The CP437 byte of every glyph as the dump writes it. 00h and 20h both show as a blank:
// the blank is 20h, which comes later.
std::map<std::string, std::uint8_t, std::less<>> GlyphBytes() {
    std::map<std::string, std::uint8_t, std::less<>> bytes;
    for (int b = 0; b < 256; ++b)
        bytes[std::string(pc::video::Cp437ToUtf8(static_cast<std::uint8_t>(b)))] =
            static_cast<std::uint8_t>(b);
    return bytes;
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

bool Fail(const std::string& message) {
    std::cerr << "dump_to_bin: " << message << '\n';
    return false;
}

// The dump's rows of glyphs and of attributes as cells; false with a message when it is not
// a screen dump.
bool Convert(std::istream& in, std::string& bin) {
    std::vector<std::string> glyphRows;
    std::vector<std::string> attrRows;
    std::string line;
    bool inAttributes = false;
    while (std::getline(in, line)) {
        if (!inAttributes && line.empty())
            inAttributes = true;
        else
            (inAttributes ? attrRows : glyphRows).push_back(line);
    }
    if (glyphRows.empty() || glyphRows.size() != attrRows.size())
        return Fail("not a screen dump: " + std::to_string(glyphRows.size()) +
                    " rows of characters, " + std::to_string(attrRows.size()) + " of attributes");
    const auto bytes = GlyphBytes();
    for (std::size_t row = 0; row < glyphRows.size(); ++row) {
        const std::string& glyphs = glyphRows[row];
        const std::string& attrs = attrRows[row];
        const std::string where = "row " + std::to_string(row + 1);
        if (attrs.size() != 2 * pc::video::kColumns)
            return Fail(where + ": " + std::to_string(pc::video::kColumns) +
                        " attributes expected");
        std::size_t at = 0;
        for (int col = 0; col < pc::video::kColumns; ++col) {
            if (at >= glyphs.size()) return Fail(where + ": fewer than 80 characters");
            const std::size_t length = SequenceLength(static_cast<unsigned char>(glyphs[at]));
            const auto found = bytes.find(std::string_view(glyphs).substr(at, length));
            if (found == bytes.end())
                return Fail(where + ", column " + std::to_string(col + 1) +
                            ": not a character of code page 437");
            at += length;
            const int high = pc::HexValue(attrs[2 * col]);
            const int low = pc::HexValue(attrs[2 * col + 1]);
            if (high < 0 || low < 0)
                return Fail(where + ", column " + std::to_string(col + 1) +
                            ": an attribute is two hex digits");
            bin += static_cast<char>(found->second);
            bin += static_cast<char>(high * 16 + low);
        }
        if (at != glyphs.size()) return Fail(where + ": more than 80 characters");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: dump_to_bin DUMP BIN\n";
        return kExitUsage;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "dump_to_bin: cannot read " << argv[1] << '\n';
        return kExitBadInput;
    }
    std::string bin;
    if (!Convert(in, bin)) return kExitBadInput;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!(out << bin) || !out.flush()) {
        std::cerr << "dump_to_bin: cannot write " << argv[2] << '\n';
        return kExitBadInput;
    }
    return 0;
}

// The terminal key decoder: bytes split into reads at the points the input chooses must give
// the same keys as all of them in one read, since a terminal's writes reach the keyboard in
// whatever pieces the kernel hands over.
//
// Input: a flags byte (bit 0: the bytes of a pipe, not of a terminal), a count of cut points,
// two bytes for each (a position, little-endian, modulo the length), then the bytes typed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pc/bios/key_decoder.h"

namespace {

using pc::bios::KeyDecoder;
using pc::bios::KeyEvent;

bool Same(const std::vector<KeyEvent>& a, const std::vector<KeyEvent>& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const KeyEvent& x, const KeyEvent& y) {
            return x.key.ascii == y.key.ascii && x.key.scan == y.key.scan && x.shift == y.shift;
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto kind = data[0] & 1 ? pc::bios::KeyBytes::kLiteral : pc::bios::KeyBytes::kTerminal;
    const std::size_t cutCount = std::min<std::size_t>(data[1], (size - 2) / 2);
    const std::uint8_t* cutBytes = data + 2;
    const std::string_view typed(reinterpret_cast<const char*>(data + 2 + 2 * cutCount),
                                 size - 2 - 2 * cutCount);

    KeyDecoder whole{kind};
    std::vector<KeyEvent> wholeKeys;
    pc::bios::DecodeKeys(whole, typed, wholeKeys);
    pc::bios::FinishDecoding(whole, wholeKeys);
    fuzz::Check(!pc::bios::DecodePending(whole), "a key pending after the end");

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount; ++i)
        cuts.push_back((cutBytes[2 * i] | cutBytes[2 * i + 1] << 8) % (typed.size() + 1));
    cuts.push_back(typed.size());
    std::sort(cuts.begin(), cuts.end());

    KeyDecoder split{kind};
    std::vector<KeyEvent> splitKeys;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        pc::bios::DecodeKeys(split, typed.substr(at, cut - at), splitKeys);
        at = cut;
    }
    pc::bios::FinishDecoding(split, splitKeys);
    fuzz::Check(Same(wholeKeys, splitKeys), "the keys depend on where the reads were cut");
    return 0;
}

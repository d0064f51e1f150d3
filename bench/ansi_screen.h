// A synthetic ANSI screen of a given size, the same for every run, for the benchmarks that
// send screens to a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// ANSI art as BBS screens are drawn: colour changes every few cells, shaded and solid blocks,
// words, cursor moves, 79 cells and CR LF a line. No "|" or "@" (the kit would look for
// codes), no IAC, no ^Z: the wire then carries the file byte for byte.
inline std::string AnsiScreen(std::size_t size) {
    static const char* const kColours[] = {"\x1b[0;30;40m", "\x1b[1;34m", "\x1b[0;36m",
                                           "\x1b[1;37;44m", "\x1b[0;33m", "\x1b[1;32m",
                                           "\x1b[0;35;40m", "\x1b[1;31m"};
    static const char* const kWords[] = {"The ",  "caller ", "board ", "door ",
                                         "node ", "files ",  "quick ", "ANSI "};
    std::string art;
    std::uint32_t x = 2718281;
    const auto next = [&x] { return (x = x * 1664525u + 1013904223u) >> 16; };
    while (art.size() < size) {
        int column = 0;
        while (column < 79) {
            switch (next() % 6) {
                case 0:
                    art += kColours[next() % 8];
                    break;
                case 1:
                case 2: {
                    const int n = 1 + static_cast<int>(next() % 6);
                    const char block = static_cast<char>(0xB0 + next() % 4);  // shades
                    for (int i = 0; i < n && column < 79; ++i, ++column) art += block;
                    break;
                }
                case 3: {
                    const int n = 1 + static_cast<int>(next() % 4);
                    const char block = static_cast<char>(0xDB + next() % 5);  // solid, halves
                    for (int i = 0; i < n && column < 79; ++i, ++column) art += block;
                    break;
                }
                case 4: {
                    const std::string word = kWords[next() % 8];
                    for (char c : word) {
                        if (column == 79) break;
                        art += c;
                        ++column;
                    }
                    break;
                }
                default: {
                    const int n = 1 + static_cast<int>(next() % 3);
                    if (column + n > 79) break;
                    art += "\x1b[" + std::to_string(n) + "C";
                    column += n;
                }
            }
        }
        art += "\r\n";
    }
    art.resize(size - 2);
    art += "\r\n";
    return art;
}

}  // namespace bench

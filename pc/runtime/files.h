// The runtime's files over DOS handles: typed files of fixed-size records, and text files
// whose open, fill, flush and close are operations a program can plug in.
//
// Like the language runtime they come from, the operations do not stop the program: each
// leaves its result in the pending I/O result (see IoResult and IoCheck in program.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pc::runtime {

// Runtime I/O error codes (DOS codes pass through unchanged).
namespace ioerror {
inline constexpr std::uint16_t kReadPastEof = 100;
inline constexpr std::uint16_t kDiskWrite = 101;
inline constexpr std::uint16_t kNotAssigned = 102;
inline constexpr std::uint16_t kNotOpen = 103;
inline constexpr std::uint16_t kNotOpenForInput = 104;
inline constexpr std::uint16_t kNotOpenForOutput = 105;
}  // namespace ioerror

struct TypedFile {
    std::string name;  // empty: not assigned
    std::uint16_t handle = 0;
    bool open = false;
    std::uint16_t recordSize = 0;
};

void Assign(TypedFile& f, std::string_view name);
// Opens the existing file with the open-mode byte of Program().fileMode.
void Reset(TypedFile& f, std::uint16_t recordSize);
// Creates the file, or truncates it.
void Rewrite(TypedFile& f, std::uint16_t recordSize);
void Seek(TypedFile& f, std::uint32_t record);
// Reads one record. A record cut short by the end of the file gives error 100; the bytes
// that were there are stored all the same, and their number is returned.
std::size_t Read(TypedFile& f, std::span<std::uint8_t> record);
// Writes one record; a record that does not fit on the disk gives error 101.
void Write(TypedFile& f, std::span<const std::uint8_t> record);
void Close(TypedFile& f);

struct TextFile;
// A text file operation; returns an I/O error code, 0 for success.
using TextOperation = std::uint16_t (*)(TextFile&);

enum class TextMode : std::uint8_t { kClosed, kInput, kOutput };

struct TextFile {
    std::uint16_t handle = 0;
    TextMode mode = TextMode::kClosed;
    std::span<std::uint8_t> buffer;  // storage the driver attached
    std::uint16_t bufPos = 0;        // next byte to read
    std::uint16_t bufEnd = 0;        // bytes in the buffer: none unless open for input
    std::string name;
    std::uint8_t openMode = 0;  // what the driver's open asks DOS for
    TextOperation openFunc = nullptr;
    TextOperation inOutFunc = nullptr;  // input: fill the buffer
    TextOperation flushFunc = nullptr;
    TextOperation closeFunc = nullptr;
};

// Opens for reading through the file's open operation.
void Reset(TextFile& f);
// PeekChar once the buffer is used up, or the file is not open for input: fills through the
// driver, or leaves the I/O error.
int PeekCharRefill(TextFile& f);
// The next character without taking it; -1 at the physical end. A character already in the
// buffer costs a test, as in the runtime it comes from: screen files are read one character
// at a time, with a look at the next one after each.
inline int PeekChar(TextFile& f) {
    if (f.bufPos < f.bufEnd) [[likely]]
        return f.buffer[f.bufPos];
    return PeekCharRefill(f);
}
// Whether a character PeekChar gave is the text's end: the physical end, or Ctrl-Z.
inline constexpr bool EndsText(int c) {
    return c < 0 || c == 26;
}
// True at the physical end of the file, or when the next character is Ctrl-Z.
inline bool Eof(TextFile& f) {
    return EndsText(PeekChar(f));
}
// Takes the next character; -1 at the physical end.
inline int ReadChar(TextFile& f) {
    const int c = PeekChar(f);
    if (c >= 0) ++f.bufPos;
    return c;
}
void Close(TextFile& f);

}  // namespace pc::runtime

/*
 * Frames messages for the attach socket and takes them apart again, and turns the machine's text
 * screen into a payload and back. AppendMessage writes the three header bytes that
 * MessageReader::Feed later reads, so the two must agree on the layout. AppendScreen reads the
 * pc/video screen and ends in AppendMessage; ApplyScreen takes the payload of such a message and
 * writes it to the pc/video screen on the other side. Between calls only the reader's buffer holds
 * stream state.
 */
#include "pc/attach/protocol.h"

#include "pc/video/video.h"

namespace pc::attach {
namespace {

constexpr std::size_t kScreenHeader = 6;  // mode, rows, column, row, cursor start, end

// A new MessageType must be listed here as well, or Feed drops its messages.
bool KnownType(std::uint8_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::kHello:
        case MessageType::kKeys:
        case MessageType::kScreen:
        case MessageType::kRefused:
        case MessageType::kTakenOver:
        case MessageType::kExit:
        case MessageType::kWindowSize:
        case MessageType::kShell:
        case MessageType::kShellOutput:
        case MessageType::kShellEnd:
            return true;
    }
    return false;
}

}  // namespace

void AppendMessage(std::string& out, MessageType type, std::string_view payload) {
    // The cut comes before the length is written, so the 16-bit length matches the bytes that
    // follow; the excess is lost, not sent as a second message.
    payload = payload.substr(0, kMaxPayload);
    out += static_cast<char>(type);
    out += static_cast<char>(payload.size() & 0xFF);
    out += static_cast<char>(payload.size() >> 8);
    out += payload;
}

void MessageReader::Feed(std::string_view bytes, std::vector<Message>& out) {
    buffer_ += bytes;
    std::size_t at = 0;
    while (buffer_.size() - at >= kHeaderBytes) {
        const auto type = static_cast<std::uint8_t>(buffer_[at]);
        // The bytes go through uint8_t because char may be signed. A length of 300 arrives as 2C
        // 01: 0x2C | 0x01 << 8.
        const std::size_t length =
            static_cast<std::uint8_t>(buffer_[at + 1]) |
            static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[at + 2])) << 8;
        // `at` still points at the type byte here, so the next Feed parses this header again with
        // more bytes behind it.
        if (buffer_.size() - at - kHeaderBytes < length) break;
        if (KnownType(type))
            out.push_back(
                {static_cast<MessageType>(type), buffer_.substr(at + kHeaderBytes, length)});
        // Unknown types advance too, which keeps the reader aligned on the next header.
        at += kHeaderBytes + length;
    }
    buffer_.erase(0, at);
}

std::string HelloPayload(std::uint8_t flags) {
    return {static_cast<char>(kProtocolVersion), static_cast<char>(flags)};
}

bool ParseHello(std::string_view payload, std::uint8_t& version, std::uint8_t& flags) {
    if (payload.size() < 2) return false;
    version = static_cast<std::uint8_t>(payload[0]);
    flags = static_cast<std::uint8_t>(payload[1]);
    return true;
}

std::string WindowSizePayload(WindowSize size) {
    return {static_cast<char>(size.rows & 0xFF), static_cast<char>(size.rows >> 8),
            static_cast<char>(size.columns & 0xFF), static_cast<char>(size.columns >> 8)};
}

bool ParseWindowSize(std::string_view payload, WindowSize& size) {
    if (payload.size() < 4) return false;
    const auto word = [&payload](std::size_t i) {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[i]) |
                                          static_cast<std::uint8_t>(payload[i + 1]) << 8);
    };
    // Both words are checked before `size` is assigned, so a refused payload leaves the caller's
    // value alone.
    if (word(0) == 0 || word(2) == 0) return false;
    size = {word(0), word(2)};
    return true;
}

void AppendScreen(std::string& out) {
    const int rows = video::Rows();
    std::string payload;
    payload.reserve(kScreenHeader + static_cast<std::size_t>(rows * video::kColumns * 2));
    payload += static_cast<char>(video::Mode());
    payload += static_cast<char>(rows);
    payload += static_cast<char>(video::CursorColumn());
    payload += static_cast<char>(video::CursorRow());
    payload += static_cast<char>(video::CursorStart());
    payload += static_cast<char>(video::CursorEnd());
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < video::kColumns; ++col) {
            const video::Cell cell = video::CellAt(col, row);
            payload += static_cast<char>(cell.ch);
            payload += static_cast<char>(cell.attr);
        }
    AppendMessage(out, MessageType::kScreen, payload);
}

bool ApplyScreen(std::string_view payload) {
    if (payload.size() < kScreenHeader) return false;
    const auto byte = [&payload](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
    const std::uint8_t mode = byte(0);
    const int rows = byte(1);
    if (mode != video::kModeColourText && mode != video::kModeMonoText) return false;
    if (rows != 25 && rows != 43 && rows != 50) return false;
    if (mode == video::kModeMonoText && rows != 25) return false;  // no EGA fonts on mono
    // An exact match keeps every cell index below inside the payload: 25 rows of 80 need 6 + 4000
    // = 4006 bytes, and the last attribute is byte 4005. No video call that changes the screen
    // comes before this check.
    if (payload.size() != kScreenHeader + static_cast<std::size_t>(rows * video::kColumns * 2))
        return false;

    // The mode goes first; Rows() is read after it, so a row count changed by the mode set is
    // still corrected.
    if (video::Mode() != mode) video::SetMode(mode);
    if (video::Rows() != rows) video::SetRows(rows);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < video::kColumns; ++col) {
            const std::size_t at =
                kScreenHeader + static_cast<std::size_t>((row * video::kColumns + col) * 2);
            video::SetCell(col, row, {byte(at), byte(at + 1)});
        }
    const int column = byte(2);  // past the screen's edge the renderer shows no cursor
    const int row = byte(3);
    if (video::CursorColumn() != column || video::CursorRow() != row)
        video::SetCursorPosition(column, row);
    if (video::CursorStart() != byte(4) || video::CursorEnd() != byte(5))
        video::SetCursorType(byte(4), byte(5));
    return true;
}

}  // namespace pc::attach

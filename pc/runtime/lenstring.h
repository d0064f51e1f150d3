// Length-prefixed strings of a fixed capacity: the string type of the program's language
// runtime. One length byte, then up to Capacity bytes; anything longer is cut. No allocation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pc {

template <std::size_t Capacity>
class LenString {
    static_assert(Capacity >= 1 && Capacity <= 255, "a length byte holds at most 255");

  public:
    static constexpr std::size_t kCapacity = Capacity;

    constexpr LenString() = default;
    constexpr LenString(std::string_view text) { Assign(text); }  // NOLINT: implicit on purpose
    constexpr LenString(const char* text) : LenString(std::string_view(text)) {}
    LenString(const std::string& text) : LenString(std::string_view(text)) {}  // NOLINT
    template <std::size_t Other>
    constexpr LenString(const LenString<Other>& other) {  // NOLINT: cut like an assignment
        Assign(other.view());
    }

    constexpr std::size_t size() const { return length_; }
    constexpr bool empty() const { return length_ == 0; }
    constexpr const char* data() const { return chars_; }
    constexpr char* data() { return chars_; }
    constexpr std::string_view view() const { return {chars_, length_}; }
    std::string str() const { return std::string(view()); }
    constexpr operator std::string_view() const { return view(); }  // NOLINT

    constexpr char operator[](std::size_t i) const { return chars_[i]; }
    constexpr char& operator[](std::size_t i) { return chars_[i]; }
    // The character as the byte value 0..255 it stands for.
    constexpr std::uint8_t Byte(std::size_t i) const {
        return static_cast<std::uint8_t>(chars_[i]);
    }

    constexpr void Assign(std::string_view text) {
        length_ = static_cast<std::uint8_t>(std::min(text.size(), Capacity));
        if (length_ == 1)
            chars_[0] = text[0];  // the output core's one character at a time
        else
            std::copy_n(text.data(), length_, chars_);
    }
    constexpr void Clear() { length_ = 0; }
    constexpr void Truncate(std::size_t n) {
        if (n < length_) length_ = static_cast<std::uint8_t>(n);
    }
    // Appends what fits; the rest is lost.
    constexpr LenString& Append(std::string_view text) {
        std::size_t n = std::min(text.size(), Capacity - length_);
        std::copy_n(text.data(), n, chars_ + length_);
        length_ = static_cast<std::uint8_t>(length_ + n);
        return *this;
    }
    constexpr LenString& Append(char c) {
        if (length_ < Capacity) chars_[length_++] = c;
        return *this;
    }
    constexpr LenString& operator+=(std::string_view text) { return Append(text); }
    constexpr LenString& operator+=(char c) { return Append(c); }

    // Texts are short (often one character): a plain scan, not a call into the C library.
    constexpr bool Contains(char c) const {
        for (std::size_t i = 0; i < length_; ++i)
            if (chars_[i] == c) return true;
        return false;
    }

    template <std::size_t Other>
    constexpr bool operator==(const LenString<Other>& b) const {
        return view() == b.view();
    }
    constexpr bool operator==(std::string_view b) const { return view() == b; }

  private:
    std::uint8_t length_ = 0;
    // Only the first length_ characters are ever read. The rest is deliberately left
    // uninitialised: the output core builds a Text for every character it sends, and clearing
    // 255 bytes each time would cost more than everything else it does with it.
    char chars_[Capacity];
};

// Texts handed between the program's operations.
using Text = LenString<255>;

template <std::size_t A>
constexpr Text operator+(const LenString<A>& a, std::string_view b) {
    Text t(a.view());
    t.Append(b);
    return t;
}

// A LenString field inside a record of bytes: a length byte at `offset` and `capacity`
// characters after it. A length byte larger than the field is taken as the field's capacity,
// so a damaged record never makes us read or write past the field.
struct LenStringField {
    std::size_t offset;
    std::size_t capacity;
    constexpr std::size_t Width() const { return capacity + 1; }
};

inline Text ReadField(std::span<const std::uint8_t> record, LenStringField f) {
    std::size_t len = std::min<std::size_t>(record[f.offset], f.capacity);
    return Text(std::string_view(reinterpret_cast<const char*>(record.data() + f.offset + 1), len));
}

// Writes the length byte and the characters; bytes of the field after the text stay as they
// were, as the host expects of an unchanged record.
inline void WriteField(std::span<std::uint8_t> record, LenStringField f, std::string_view text) {
    std::size_t len = std::min(text.size(), f.capacity);
    record[f.offset] = static_cast<std::uint8_t>(len);
    std::copy_n(text.data(), len, reinterpret_cast<char*>(record.data() + f.offset + 1));
}

}  // namespace pc

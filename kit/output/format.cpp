#include "kit/output/format.h"

#include <charconv>
#include <string>

#include "pc/dos/dos.h"

namespace kit {
namespace {

Text Decimal(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return Text(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

}  // namespace

Text NumberText(std::int32_t value, std::uint8_t width) {
    Text digits = Decimal(value);
    Text out;
    for (std::size_t i = digits.size(); i < width; ++i) out += ' ';
    out += digits.view();
    return out;
}

std::int16_t TextToNumber(std::string_view text) {
    int value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        // A leading "+" is a sign too, but only one sign: from_chars would take a "-" after it.
        ++first;
        if (first == last || *first < '0' || *first > '9') return 0;
    }
    auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc{} || end != last || value < INT16_MIN || value > INT16_MAX)
        return 0;
    return static_cast<std::int16_t>(value);
}

Text ZeroPad(std::uint16_t n) {
    Text t = Decimal(n);
    if (t.size() == 1) return Text("0") + t.view();
    return t;
}

Text TwoDigits(std::uint16_t n) {
    Text t = ZeroPad(n);
    t.Truncate(4);
    return t;
}

Text PadRight(std::string_view text, std::uint8_t width, char fill) {
    Text out(text.substr(0, width));
    while (out.size() < width) out += fill;
    return out;
}

Text CentreText(std::string_view text, std::uint8_t width, char fill) {
    if (text.size() > width) return Text(text.substr((text.size() - width) / 2, width));
    Text out;
    std::size_t left = (width - text.size()) / 2;
    for (std::size_t i = 0; i < left; ++i) out += fill;
    out += text;
    while (out.size() < width) out += fill;
    return out;
}

Text LeftPart(std::string_view text, std::uint8_t n) {
    return Text(text.substr(0, n));
}

Text UpperText(std::string_view text) {
    Text out(text);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Upper(out[i]);
    return out;
}

Text TimeText(char format) {
    pc::dos::Time t = pc::dos::GetTime();
    Text out;
    const char* suffix = nullptr;
    if (Upper(format) == 'U') {
        int hour = t.hour;
        suffix = hour >= 12 ? " p.m." : " a.m.";
        if (hour >= 13) {
            hour -= 12;
            if (hour < 10) out += ' ';
        }
        out += Decimal(hour).view();
    } else {
        out += Decimal(t.hour).view();
    }
    out += ':';
    out += ZeroPad(static_cast<std::uint16_t>(t.minute)).view();
    out += ':';
    out += ZeroPad(static_cast<std::uint16_t>(t.second)).view();
    if (suffix) out += suffix;
    return out;
}

Text DateText(char format) {
    pc::dos::Date d = pc::dos::GetDate();
    Text year = Decimal(d.year);
    Text shortYear(year.view().substr(std::min<std::size_t>(2, year.size())));
    Text month = ZeroPad(static_cast<std::uint16_t>(d.month));
    Text day = ZeroPad(static_cast<std::uint16_t>(d.day));
    Text out;
    switch (Upper(format)) {
        case 'L':
            out += kWeekdayNames[d.weekday];
            out += ' ';
            out += kMonthNames[d.month - 1];
            out += ' ';
            out += Decimal(d.day).view();
            out += ", ";
            out += year.view();
            break;
        case 'M':
            out += LeftPart(kWeekdayNames[d.weekday], 3).view();
            out += ' ';
            out += year.view();
            out += '-';
            out += month.view();
            out += '-';
            out += day.view();
            break;
        case 'U':
            out += month.view();
            out += '/';
            out += day.view();
            out += '/';
            out += shortYear.view();
            break;
        default:
            out += shortYear.view();
            out += '-';
            out += month.view();
            out += '-';
            out += day.view();
    }
    return out;
}

}  // namespace kit

#include "pc/clock/clock.h"

#include <atomic>
#include <ctime>

namespace pc::clock {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<Micros> g_virtualNow{0};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// The local time zone's offset changes only on a whole second, so one conversion a second is
// enough; the machine reads the clock on every wait.
long LocalOffsetSeconds(time_t seconds) {
    thread_local time_t cachedSecond = -1;
    thread_local long cachedOffset = 0;
    if (seconds != cachedSecond) {
        tm local{};
        localtime_r(&seconds, &local);
        cachedOffset = local.tm_gmtoff;
        cachedSecond = seconds;
    }
    return cachedOffset;
}

Micros RealNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<Micros>(ts.tv_sec) + LocalOffsetSeconds(ts.tv_sec)) * kSecond +
           ts.tv_nsec / 1000;
}

}  // namespace

Micros Now() {
    return g_virtual.load() ? g_virtualNow.load() : RealNow();
}

DateTime Local() {
    return BreakDown(Now());
}

DateTime BreakDown(Micros t) {
    std::int64_t days = t / kDay;
    Micros rest = t % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    DateTime dt;
    CivilFromDays(days, dt.year, dt.month, dt.day);
    dt.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    std::int64_t secs = rest / kSecond;
    dt.hour = static_cast<int>(secs / 3600);
    dt.minute = static_cast<int>(secs / 60 % 60);
    dt.second = static_cast<int>(secs % 60);
    dt.hundredths = static_cast<int>(rest % kSecond / 10'000);
    return dt;
}

Micros Compose(int year, int month, int day, int hour, int minute, int second, int hundredths) {
    return DaysFromCivil(year, month, day) * kDay + ((hour * 60 + minute) * 60 + second) * kSecond +
           hundredths * 10'000;
}

// Up to `width` decimal digits at `at`, then `sep` unless it is 0.
bool Field(std::string_view text, std::size_t& at, int width, char sep, int& value) {
    value = 0;
    int digits = 0;
    while (digits < width && at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        ++digits;
    }
    if (digits == 0) return false;
    if (sep == 0) return true;
    if (at >= text.size() || text[at] != sep) return false;
    ++at;
    return true;
}

bool Parse(std::string_view text, Micros& out) {
    int y, mo, d, h, mi, s, hu = 0;
    std::size_t used = 0;
    if (!Field(text, used, 4, '-', y) || !Field(text, used, 2, '-', mo) ||
        !Field(text, used, 2, 'T', d) || !Field(text, used, 2, ':', h) ||
        !Field(text, used, 2, ':', mi) || !Field(text, used, 2, 0, s))
        return false;
    std::string_view rest = text.substr(used);
    if (!rest.empty()) {
        if (rest.size() != 3 || rest[0] != '.' || rest[1] < '0' || rest[1] > '9' || rest[2] < '0' ||
            rest[2] > '9')
            return false;
        hu = (rest[1] - '0') * 10 + (rest[2] - '0');
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    out = Compose(y, mo, d, h, mi, s, hu);
    return true;
}

bool IsVirtual() {
    return g_virtual.load();
}

void UseRealClock() {
    g_virtual.store(false);
}

void UseVirtualClock(Micros start) {
    g_virtualNow.store(start);
    g_virtual.store(true);
}

void Advance(Micros delta) {
    if (delta > 0) g_virtualNow.fetch_add(delta);
}

void AdvanceTo(Micros t) {
    Micros cur = g_virtualNow.load();
    while (t > cur && !g_virtualNow.compare_exchange_weak(cur, t)) {
    }
}

}  // namespace pc::clock

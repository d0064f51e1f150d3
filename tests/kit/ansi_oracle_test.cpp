// The sysop's screen against a caller's terminal, on real ANSI art that nobody here drew.
//
// Every file under the shared testdata/ansi folder goes, up to its first Ctrl-Z, through
// LocalWrite on a cleared 80x25 screen, and through the reference terminal: a headless xterm in
// the DOS profile of the shared tools/ansi-oracle. The screens are compared cell by cell
// (character, foreground, background, blink), and the final cursor with them.
//
// Where our emulation departs from an ANSI terminal on purpose, the difference is one of the
// kinds in kKinds. Most kinds have an exact equivalent in plain ANSI, so the test rewrites the
// reference's input by that rule (a sequence we replay as text becomes that text, a move we
// ignore is taken out, ...) and renders it again, one kind more each time. A cell that differs
// from the plain rendering is counted under the kind whose rewrite made it agree. Cells that
// still differ after every rewrite must be of a cell kind (blanks as our window services fill
// them). Any other difference fails, with the file, the cell, both values and the byte of the
// art that last wrote the cell on our side.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/console/local_screen.h"
#include "pc/memory/memory.h"
#include "pc/video/video.h"
#include "tests/kit/kit_fixture.h"

namespace kit {
namespace {

namespace fs = std::filesystem;
namespace video = pc::video;

constexpr int kCols = 80;
constexpr int kRows = 25;
constexpr char kEsc = 27;
constexpr char kCtrlZ = 26;

const fs::path kArtDir = fs::path(SHARED_DIR) / "testdata" / "ansi";
const fs::path kOracleDir = fs::path(SHARED_DIR) / "tools" / "ansi-oracle";
const fs::path kWorkDir = fs::path(BUILD_DIR) / "ansi-oracle";

// A PC/ANSI.SYS caller: wrap as soon as column 80 is written (the BIOS teletype), ESC[s/u keep
// the screen position only, ESC[2J homes, FF clears; 25 rows; the input ends at the first
// Ctrl-Z as a screen file does. LF keeps the column, as our window's LF does. Blink stays blink
// (no iCE colours), as in the PC's default text mode. At 25 rows the erase commands' fixed
// 80x25 size is the screen's own, so it makes no difference here.
constexpr std::string_view kOracleOptions =
    "--profile dos --format compact --eof ctrlz --rows 25 --lf keep";

// --- Kinds of difference ------------------------------------------------------------------

enum Kind : int {
    // Rewrites of the reference's input, applied in this order.
    kModes,
    kPrivateMarker,
    kEraseDefault,
    kColourValues,
    kParameterLimits,
    kUnlistedFinal,
    kAbandoned,
    kCursorOutside,  // last: it is decided on our cursor, which must agree by then
    // Cell kinds, judged on the last rendering.
    kBlankForeground,
    kLfBlackRow,
    kKindCount
};

struct KindInfo {
    const char* name;
    const char* reason;
};

const KindInfo kKinds[kKindCount] = {
    {"modes", "ESC[...h and ESC[...l are not carried out (xterm acts on ?7l, 4h, 20h and more)"},
    {"private-marker", "\"?\" and \"=\" are dropped, so ESC[?5C is taken as ESC[5C"},
    {"erase-default", "ESC[J and ESC[K without a parameter erase the whole screen or line"},
    {"colour-values",
     "the colour command knows 0, 1, 4, 5, 6, 7, 8, 27, 30-37 and 40-47 only: 4 is bright, 6 "
     "blinks, 8 is black on black, and 22, 25, 39 or 90-107 change nothing"},
    {"parameter-limits", "a parameter keeps its first five digits, read as a signed 16-bit number"},
    {"unlisted-final",
     "a sequence with an unlisted final shows what came after the ESC (ten characters at most)"},
    {"abandoned",
     "ESC not followed by \"[\", two \";\" in a row or a sixth parameter: the characters after the "
     "ESC show as text"},
    {"cursor-outside",
     "a cursor move whose target lies outside the window is ignored (xterm stops at the edge); "
     "targets keep their low 8 bits"},
    {"blank-foreground",
     "erased and scrolled-in blanks carry the whole text attribute, as on a PC; xterm gives them "
     "its default foreground and the background only"},
    {"lf-black-row", "a row scrolled in by LF is blank on black, whatever the background"},
};

// --- Screens ------------------------------------------------------------------------------

struct PcCell {
    int ch = ' ';
    int fg = 7;
    int bg = 0;
    bool blink = false;
    friend bool operator==(const PcCell&, const PcCell&) = default;
};

std::ostream& operator<<(std::ostream& os, const PcCell& c) {
    return os << "[ch " << c.ch << " fg " << c.fg << " bg " << c.bg << (c.blink ? " blink]" : "]");
}

struct Grid {
    std::array<PcCell, kCols * kRows> cells{};
    int cursorColumn = 1;
    int cursorRow = 1;
    long fed = -1;  // bytes the reference took from its input
};

Grid OurScreen() {
    Grid s;
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kCols; ++col) {
            const video::Cell c = video::CellAt(col, row);
            s.cells[row * kCols + col] = {c.ch, c.attr & 15, (c.attr >> 4) & 7,
                                          (c.attr & 128) != 0};
        }
    s.cursorColumn = video::WhereX();
    s.cursorRow = video::WhereY();
    return s;
}

// The reference's compact JSON: the cursor, the count of bytes fed, and 25 rows of 80
// [ch, fg, bg, blink] cells.
bool ParseScreen(const std::string& json, Grid& screen) {
    auto numberAfter = [&](std::string_view key, std::size_t from) -> long {
        const std::size_t at = json.find(key, from);
        if (at == std::string::npos) return -1;
        return std::strtol(json.c_str() + at + key.size(), nullptr, 10);
    };
    const std::size_t cursor = json.find("\"cursor\":");
    screen.cursorRow = static_cast<int>(numberAfter("\"row\":", cursor));
    screen.cursorColumn = static_cast<int>(numberAfter("\"col\":", cursor));
    screen.fed = numberAfter("\"fed\":", 0);
    const std::size_t lines = json.find("\"lines\":");
    if (cursor == std::string::npos || lines == std::string::npos) return false;
    std::vector<int> numbers;
    for (std::size_t i = lines + 8; i < json.size(); ++i) {
        if (json[i] < '0' || json[i] > '9') continue;
        int n = 0;
        for (; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) n = n * 10 + json[i] - '0';
        numbers.push_back(n);
    }
    if (numbers.size() != screen.cells.size() * 4) return false;
    for (std::size_t i = 0; i < screen.cells.size(); ++i)
        screen.cells[i] = {numbers[i * 4], numbers[i * 4 + 1], numbers[i * 4 + 2],
                           numbers[i * 4 + 3] != 0};
    return true;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// A few bytes of the art around an offset, controls escaped, the byte itself in <>.
std::string Excerpt(const std::string& art, std::size_t at) {
    std::string out;
    const std::size_t from = at > 16 ? at - 16 : 0;
    for (std::size_t i = from; i < std::min(art.size(), at + 8); ++i) {
        const auto b = static_cast<unsigned char>(art[i]);
        if (i == at) out += '<';
        if (b == 27) {
            out += "\\e";
        } else if (b < 32 || b >= 127 || b == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += static_cast<char>(b);
        }
        if (i == at) out += '>';
    }
    return out;
}

// --- Where our cells came from ------------------------------------------------------------

enum class Source : std::uint8_t {
    kInitial,  // the cleared screen at the start
    kGlyph,    // a character written at the cursor
    kFill,     // an erase, a clear, or a row scrolled in by wrapping
    kLfRow,    // a row scrolled in by an LF
    kReplay,   // characters of a sequence shown as text
    kOther,    // anything else (no cell should change)
};

struct Written {
    Source source = Source::kInitial;
    std::size_t offset = 0;
};

std::string Describe(const Written& w, const std::string& art) {
    if (w.source == Source::kInitial) return "our cell was never written";
    return "our cell was last written by byte " + std::to_string(w.offset) + ": " +
           Excerpt(art, w.offset);
}

// Follows, byte by byte, which byte of the art last wrote each of our cells. A byte that
// scrolls the window moves the rows' records up with them.
class Provenance {
  public:
    static constexpr int kRowBytes = kCols * 2;
    using Bytes = std::array<std::uint8_t, kRowBytes * kRows>;

    Provenance() { Take(before_); }

    void After(std::size_t offset, Source source) {
        if (video::Generation() == generation_) return;
        generation_ = video::Generation();
        Bytes now;
        Take(now);
        const int scrolled = ScrolledRows(now);
        if (scrolled > 0) {
            std::copy(written_.begin() + scrolled * kCols, written_.end(), written_.begin());
            const Source rowSource = source == Source::kLfRow ? Source::kLfRow : Source::kFill;
            for (int i = (kRows - scrolled) * kCols; i < kCols * kRows; ++i)
                written_[i] = {now[i * 2] == ' ' ? rowSource : source, offset};
        }
        const Source cellSource = source == Source::kLfRow ? Source::kOther : source;
        const int shift = scrolled * kRowBytes;
        for (int i = 0; i < (kRows - scrolled) * kCols; ++i)
            if (now[i * 2] != before_[i * 2 + shift] ||
                now[i * 2 + 1] != before_[i * 2 + 1 + shift])
                written_[i] = {cellSource, offset};
        before_ = now;
    }

    const Written& At(int index) const { return written_[index]; }

  private:
    // The test machine runs in colour text mode: cells are at B800:0000.
    static void Take(Bytes& cells) {
        const std::uint8_t* screen = pc::memory::Bytes() + pc::memory::Linear(0xB800, 0);
        std::copy(screen, screen + cells.size(), cells.begin());
    }
    int ChangedRows(const Bytes& now, int k) const {
        int changed = 0;
        for (int row = 0; row + k < kRows; ++row)
            changed +=
                std::memcmp(&now[row * kRowBytes], &before_[(row + k) * kRowBytes], kRowBytes) != 0;
        return changed;
    }
    // How many rows the byte scrolled: the shift that leaves the fewest rows changed (a replay
    // can scroll more than once; equal screens count as no scroll).
    int ScrolledRows(const Bytes& now) const {
        int best = 0;
        int bestChanged = ChangedRows(now, 0);
        for (int k = 1; k <= 10 && bestChanged > 1; ++k)
            if (const int changed = ChangedRows(now, k); changed < bestChanged) {
                best = k;
                bestChanged = changed;
            }
        return best;
    }

    std::uint64_t generation_ = video::Generation();
    Bytes before_{};
    std::array<Written, kCols * kRows> written_{};
};

// --- What the reference must be told ------------------------------------------------------

struct Rewrite {
    std::size_t begin = 0;  // bytes [begin, end) of the art ...
    std::size_t end = 0;
    Kind kind = kModes;
    std::string text;  // ... become this text in the reference's input
};

// Our escape parser's rules, followed alongside the emulation: for every sequence on which
// we depart from an ANSI terminal, the plain-ANSI text that makes the reference do what we do.
// Sequences that have no such text (a replayed ESC shows as a glyph, which the reference
// cannot be told) are listed in noPlainForm and left as they are; what they change fails.
class SequenceModel {
  public:
    explicit SequenceModel(const std::string& art) : art_(art) {}

    // Called for each byte before the emulation gets it; says how the byte writes.
    Source Feed(std::size_t i) {
        const char ch = art_[i];
        if (state_ == kGround) {
            switch (ch) {
                case kEsc:
                    state_ = kEscape;
                    start_ = i;
                    raw_.clear();
                    params_.assign(1, "");
                    separator_ = marker_ = false;
                    return Source::kOther;
                case '\n':
                    return Source::kLfRow;
                case '\f':
                    return Source::kFill;
                case '\a':
                case '\r':
                case '\b':
                    return Source::kOther;
                default:
                    return Source::kGlyph;
            }
        }
        if (raw_.size() < 10) raw_ += ch;
        if (state_ == kEscape) {
            if (ch != '[') return Abandon(i);
            state_ = kSequence;
            return Source::kOther;
        }
        if (ch >= '0' && ch <= '9') {
            params_.back() += ch;
            separator_ = false;
        } else if (ch == '?' || ch == '=') {
            marker_ = true;
        } else if (ch == ';') {
            if (separator_ || params_.size() == 5) return Abandon(i);
            separator_ = true;
            params_.emplace_back();
        } else {
            return Final(i, ch);
        }
        return Source::kOther;
    }

    std::vector<Rewrite> rewrites;
    std::vector<std::size_t> noPlainForm;

  private:
    enum State { kGround, kEscape, kSequence };

    // Ours: the first five digits as a signed 16-bit number; empty is 1 and "defaulted".
    int Value(std::size_t k, bool* defaulted = nullptr) const {
        const std::string text = k < params_.size() ? params_[k].substr(0, 5) : "";
        if (defaulted) *defaulted = text.empty();
        if (text.empty()) return 1;
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(std::stol(text)));
    }
    // A plain terminal's reading: every digit; empty is 0.
    long Plain(std::size_t k) const {
        if (k >= params_.size() || params_[k].empty()) return 0;
        return params_[k].size() > 8 ? 99999999 : std::stol(params_[k]);
    }
    bool LongParameter() const {
        for (const std::string& p : params_)
            if (p.size() > 5) return true;
        return false;
    }

    void Add(std::size_t i, Kind kind, std::string text) {
        rewrites.push_back({start_, i + 1, kind, std::move(text)});
    }

    Source Abandon(std::size_t i) {
        state_ = kGround;
        // Shown through the window's character output, where ESC, FF and BEL are glyphs.
        if (raw_.find_first_of("\x1b\f\a") == std::string::npos)
            Add(i, kAbandoned, raw_);
        else
            noPlainForm.push_back(start_);
        return Source::kReplay;
    }

    Source Final(std::size_t i, char final) {
        state_ = kGround;
        const std::string csi = "\x1b[";
        const bool limits = LongParameter();
        const Kind plainKind = marker_ ? kPrivateMarker : kParameterLimits;
        switch (final) {
            case 'h':
            case 'l':
                Add(i, kModes, "");
                return Source::kOther;
            case 'J':
            case 'K': {
                bool defaulted = false;
                const int n = Value(0, &defaulted);
                if (defaulted)
                    Add(i, kEraseDefault, csi + '2' + final);
                else if (marker_ || limits || n != Plain(0))
                    Add(i, plainKind, csi + std::to_string(n) + final);
                return Source::kFill;
            }
            case 'm':
                Colours(i);
                return Source::kOther;
            case 's':
            case 'u':
                if (marker_ || limits) Add(i, plainKind, csi + final);
                return Source::kOther;
            case 'H':
            case 'f':
            case 'A':
            case 'B':
            case 'C':
            case 'D':
                Cursor(i, final);
                return Source::kOther;
            default:
                // Replayed through the window, except that FF clears and BEL beeps, as the
                // reference does with them; only a replayed ESC has no plain form.
                if (raw_.find(kEsc) == std::string::npos)
                    Add(i, kUnlistedFinal, raw_);
                else
                    noPlainForm.push_back(start_);
                return Source::kReplay;
        }
    }

    void Colours(std::size_t i) {
        bool mapped = false;
        bool changed = marker_;
        std::string out;
        for (std::size_t k = 0; k < params_.size(); ++k) {
            bool defaulted = false;
            int v = Value(k, &defaulted);
            if (defaulted) v = 0;
            if (v != Plain(k)) changed = true;
            std::string put;
            if (v == 0 || v == 1 || v == 5 || v == 7 || v == 27 || (v >= 30 && v <= 37) ||
                (v >= 40 && v <= 47)) {
                put = std::to_string(v);
            } else {
                mapped = true;
                put = v == 4 ? "1" : v == 6 ? "5" : v == 8 ? "30;40" : "";
            }
            if (!put.empty()) out += (out.empty() ? "" : ";") + put;
        }
        if (mapped)
            Add(i, kColourValues, out.empty() ? "" : "\x1b[" + out + "m");
        else if (changed)
            Add(i, marker_ ? kPrivateMarker : kParameterLimits, "\x1b[" + out + "m");
    }

    void Cursor(std::size_t i, char final) {
        const int x = video::WhereX();
        const int y = video::WhereY();
        // Ours: below 1 becomes 1, the low 8 bits go to the window, which ignores a target
        // outside it.
        auto ours = [&](int col, int row) {
            col = std::max(col, 1) & 0xFF;
            row = std::max(row, 1) & 0xFF;
            return col > kCols || row > kRows ? std::pair{x, y} : std::pair{col, row};
        };
        // A plain terminal: the target stops at the screen's edges.
        auto plain = [](long col, long row) {
            return std::pair{static_cast<int>(std::clamp(col, 1L, long{kCols})),
                             static_cast<int>(std::clamp(row, 1L, long{kRows}))};
        };
        std::pair<int, int> mine;
        std::pair<int, int> theirs;
        if (final == 'H' || final == 'f') {
            mine = ours(Value(1), Value(0));
            theirs = plain(Plain(1), Plain(0));
        } else {
            const int n = Value(0) == 0 ? 1 : Value(0);
            const long p = Plain(0) == 0 ? 1 : Plain(0);
            const int dx = final == 'C' ? 1 : final == 'D' ? -1 : 0;
            const int dy = final == 'B' ? 1 : final == 'A' ? -1 : 0;
            mine = ours(x + dx * n, y + dy * n);
            theirs = plain(x + dx * p, y + dy * p);
        }
        if (mine == theirs && !marker_ && !LongParameter()) return;
        std::string to;  // from where the cursor is to where ours goes
        const int dx = mine.first - x;
        const int dy = mine.second - y;
        if (dx != 0) to += "\x1b[" + std::to_string(std::abs(dx)) + (dx > 0 ? 'C' : 'D');
        if (dy != 0) to += "\x1b[" + std::to_string(std::abs(dy)) + (dy > 0 ? 'B' : 'A');
        Add(i, mine != theirs ? kCursorOutside : marker_ ? kPrivateMarker : kParameterLimits, to);
    }

    const std::string& art_;
    State state_ = kGround;
    std::size_t start_ = 0;
    std::string raw_;
    std::vector<std::string> params_;
    bool separator_ = false;
    bool marker_ = false;
};

// The art with the rewrites of every kind up to `last` applied.
std::string Rewritten(const std::string& art, const std::vector<Rewrite>& rewrites, int last) {
    std::string out;
    std::size_t at = 0;
    for (const Rewrite& r : rewrites) {
        if (r.kind > last) continue;
        out.append(art, at, r.begin - at);
        out += r.text;
        at = r.end;
    }
    out.append(art, at);
    return out;
}

// The difference at one cell of the last rendering, when it is a way our window services
// fill blanks: xterm fills with its default foreground, no blink and the current background.
std::optional<Kind> CellKind(const PcCell& mine, const PcCell& ref, const Written& written) {
    if (mine.ch != ' ' || ref.ch != ' ' || ref.fg != 7 || ref.blink) return std::nullopt;
    if (written.source == Source::kLfRow && mine.bg == 0 && !mine.blink && ref.bg != 0)
        return kLfBlackRow;
    const bool filled = written.source == Source::kFill || written.source == Source::kLfRow;
    if (filled && mine.bg == ref.bg) return kBlankForeground;
    return std::nullopt;
}

// --- The reference terminal ---------------------------------------------------------------

std::uint64_t Fnv(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::string Quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Unique() {
    static std::mt19937_64 random{std::random_device{}()};
    return Hex(random());
}

// Runs a /bin/sh command line; true when it exits with 0.
bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

struct Oracle {
    std::string skip;   // why the reference cannot run here
    std::string error;  // why it failed to install
    fs::path nodePath;
    std::uint64_t digest = 0;  // of the oracle's own files: rendered screens are kept under it
};

Oracle g_oracle;

Oracle PrepareOracle() {
    Oracle o;
    std::error_code ec;
    fs::create_directories(kWorkDir, ec);
    const fs::path versionFile = kWorkDir / ("node-version-" + Unique());
    const bool ran = Shell("node --version > " + Quoted(versionFile) + " 2>&1");
    const std::string version = ReadFile(versionFile);
    fs::remove(versionFile, ec);
    if (!ran) {
        o.skip = "node is not installed: the reference terminal needs Node.js 18 or later";
        return o;
    }
    if (version.size() < 2 || version[0] != 'v' || std::atoi(version.c_str() + 1) < 18) {
        o.skip = "the reference terminal needs Node.js 18 or later, found " + version;
        return o;
    }
    const std::string lock = ReadFile(kOracleDir / "package-lock.json");
    for (const char* f : {"ansi-oracle.js", "lib/oracle.js", "lib/cp437.js", "lib/sauce.js"})
        o.digest = Fnv(ReadFile(kOracleDir / f), o.digest);
    o.digest = Fnv(kOracleOptions, Fnv(lock, o.digest));

    // The shared folder may be read-only: the pinned dependency goes into the build folder,
    // once per lock file. A fresh folder is renamed into place, so parallel runs cannot
    // see half an install.
    const fs::path deps = kWorkDir / ("node-" + Hex(Fnv(lock)));
    o.nodePath = deps / "node_modules";
    if (fs::exists(o.nodePath / "@xterm" / "headless" / "package.json")) return o;
    const fs::path fresh = kWorkDir / ("install-" + Unique());
    fs::create_directories(fresh, ec);
    fs::copy_file(kOracleDir / "package.json", fresh / "package.json", ec);
    fs::copy_file(kOracleDir / "package-lock.json", fresh / "package-lock.json", ec);
    if (!Shell("cd " + Quoted(fresh) + " && npm ci --no-audit --no-fund > npm.log 2>&1")) {
        o.error =
            "npm ci of the reference terminal's package failed:\n" + ReadFile(fresh / "npm.log");
    } else {
        fs::rename(fresh, deps, ec);
    }
    fs::remove_all(fresh, ec);
    if (o.error.empty() && !fs::exists(o.nodePath / "@xterm" / "headless" / "package.json"))
        o.error = "the reference terminal's package is missing from " + o.nodePath.string();
    return o;
}

// Renders each input on the reference terminal, all at once; a screen rendered before comes
// from the build folder (the reference is deterministic for its files, options and input).
bool Render(const std::vector<std::string>& inputs, std::vector<Grid>& screens,
            std::string& error) {
    const fs::path cache = kWorkDir / "screens";
    std::error_code ec;
    fs::create_directories(cache, ec);
    std::vector<fs::path> done(inputs.size());
    std::vector<fs::path> base(inputs.size());
    std::string command;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        done[i] = cache / (Hex(Fnv(inputs[i], g_oracle.digest)) + ".json");
        if (fs::exists(done[i])) continue;
        base[i] = cache / ("run-" + Unique());
        if (!WriteFile(base[i].string() + ".in", inputs[i])) {
            error = "cannot write " + base[i].string() + ".in";
            return false;
        }
        const std::string b = base[i].string();
        command += "( NODE_PATH=" + Quoted(g_oracle.nodePath) + " node " +
                   Quoted(kOracleDir / "ansi-oracle.js") + " " + std::string(kOracleOptions) + " " +
                   Quoted(b + ".in") + " > " + Quoted(b + ".out") + " 2> " + Quoted(b + ".err") +
                   "; echo $? > " + Quoted(b + ".rc") + " ) & ";
    }
    if (!command.empty()) Shell(command + "wait");
    bool ok = true;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!base[i].empty()) {
            const std::string b = base[i].string();
            if (ReadFile(b + ".rc") == "0\n") {
                fs::rename(b + ".out", done[i], ec);
            } else if (ok) {
                error = "the reference terminal failed: " + ReadFile(b + ".err");
                ok = false;
            }
            for (const char* ext : {".in", ".out", ".err", ".rc"}) fs::remove(b + ext, ec);
        }
        Grid s;
        if (ok && !ParseScreen(ReadFile(done[i]), s)) {
            error = "cannot read the reference's screen " + done[i].string();
            fs::remove(done[i], ec);
            ok = false;
        }
        screens.push_back(s);
    }
    return ok;
}

// --- The comparison -----------------------------------------------------------------------

std::vector<fs::path> ArtFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kArtDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file() && (ext == ".ans" || ext == ".ANS")) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class AnsiOracle : public kittest::KitTest, public ::testing::WithParamInterface<fs::path> {
  protected:
    static void SetUpTestSuite() { g_oracle = PrepareOracle(); }
    void SetUp() override {
        KitTest::SetUp();
        if (!g_oracle.skip.empty()) GTEST_SKIP() << g_oracle.skip;
        ASSERT_TRUE(g_oracle.error.empty()) << g_oracle.error;
    }
};

TEST_P(AnsiOracle, ShowsWhatTheCallersTerminalShows) {
    const std::string name = fs::relative(GetParam(), kArtDir).generic_string();
    const std::string file = ReadFile(GetParam());
    const std::string art = file.substr(0, file.find(kCtrlZ));

    LocalWrite(art);
    const Grid ours = OurScreen();

    // Again a byte at a time, to follow our parser and where each cell came from. The parser
    // keeps its state between writes, so the screen must come out the same.
    video::Reset();
    Emulator = EmulatorState{};
    SequenceModel model(art);
    Provenance provenance;
    for (std::size_t i = 0; i < art.size(); ++i) {
        const Source source = model.Feed(i);
        LocalWrite(std::string_view(art).substr(i, 1));
        provenance.After(i, source);
    }
    const Grid bytewise = OurScreen();
    ASSERT_TRUE(bytewise.cells == ours.cells && bytewise.cursorColumn == ours.cursorColumn &&
                bytewise.cursorRow == ours.cursorRow)
        << name << ": one write and a write per byte leave different screens";

    // Rendering 0 is the file itself; each further one adds the rewrites of one more kind.
    std::vector<int> stageKind{-1};
    std::vector<std::string> inputs{file};
    std::array<int, kKindCount> rewrites{};
    for (const Rewrite& r : model.rewrites) ++rewrites[r.kind];
    for (int k = 0; k < kKindCount; ++k)
        if (rewrites[k] > 0) {
            stageKind.push_back(k);
            inputs.push_back(Rewritten(art, model.rewrites, k));
        }
    std::vector<Grid> refs;
    std::string error;
    ASSERT_TRUE(Render(inputs, refs, error)) << error;
    ASSERT_EQ(refs[0].fed, static_cast<long>(art.size())) << name << ": the Ctrl-Z cut differs";

    int identical = 0;
    std::array<int, kKindCount> explained{};
    int unexplained = 0;
    for (int i = 0; i < kCols * kRows; ++i) {
        const PcCell& mine = ours.cells[i];
        const PcCell& last = refs.back().cells[i];
        std::optional<Kind> kind;
        if (mine == last) {
            std::size_t s = refs.size() - 1;
            while (s > 0 && mine == refs[s - 1].cells[i]) --s;
            if (s > 0) kind = static_cast<Kind>(stageKind[s]);
        } else {
            kind = CellKind(mine, last, provenance.At(i));
            if (!kind) {
                if (++unexplained <= 10)
                    ADD_FAILURE() << name << ", row " << i / kCols + 1 << " column "
                                  << i % kCols + 1 << ": ours " << mine << ", the reference's "
                                  << last << " (" << refs[0].cells[i] << " before rewrites); "
                                  << Describe(provenance.At(i), art);
                continue;
            }
        }
        if (mine == refs[0].cells[i])
            ++identical;
        else
            ++explained[*kind];
    }
    std::string untold;
    for (std::size_t at : model.noPlainForm)
        untold += "\n  byte " + std::to_string(at) + ": " + Excerpt(art, at);
    std::string accepted;
    for (const KindInfo& k : kKinds) accepted += std::string("\n  ") + k.name + ": " + k.reason;
    EXPECT_EQ(unexplained, 0) << name
                              << ": cells that differ for none of these reasons:" << accepted
                              << (untold.empty() ? ""
                                                 : "; sequences whose text includes an ESC, "
                                                   "FF or BEL glyph, which the reference "
                                                   "cannot be told:")
                              << untold;
    EXPECT_EQ(std::pair(ours.cursorColumn, ours.cursorRow),
              std::pair(refs.back().cursorColumn, refs.back().cursorRow))
        << name << ": final cursor (column, row)";

    std::ostringstream line;
    int total = 0;
    std::string kinds;
    for (int k = 0; k < kKindCount; ++k)
        if (explained[k] > 0) {
            total += explained[k];
            kinds += std::string(kinds.empty() ? "" : ", ") + kKinds[k].name + " " +
                     std::to_string(explained[k]);
        }
    line << name << ": " << identical << " identical, " << total << " explained";
    if (total > 0) line << " (" << kinds << ")";
    if (!model.rewrites.empty()) {
        line << "; reference input rewritten at " << model.rewrites.size() << " places (";
        for (int k = 0, n = 0; k < kKindCount; ++k)
            if (rewrites[k] > 0) line << (n++ ? ", " : "") << kKinds[k].name << " " << rewrites[k];
        line << ")";
    }
    std::cout << line.str() << "\n";
}

std::string TestName(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = fs::relative(info.param, kArtDir).generic_string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Art, AnsiOracle, ::testing::ValuesIn(ArtFiles()), TestName);
// A checkout without the shared art beside it instantiates nothing; the test below says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AnsiOracle);

TEST(AnsiOracleArt, TheSharedArtIsThere) {
    if (!std::filesystem::is_directory(kArtDir))
        GTEST_SKIP() << "the shared ANSI art is not beside this checkout (" << kArtDir
                     << "): the emulation was not held against the reference terminal";
    EXPECT_FALSE(ArtFiles().empty()) << "no *.ans files under " << kArtDir;
}

}  // namespace
}  // namespace kit

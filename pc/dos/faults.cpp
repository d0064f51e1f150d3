// Faults set up for tests: an operation on a file that fails with the DOS error it is told to.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/dos/internal.h"

namespace pc::dos {
namespace {

std::vector<Fault> g_faults;

struct OpName {
    std::string_view name;
    FileOp op;
};
constexpr OpName kOps[] = {
    {"open", FileOp::kOpen},     {"create", FileOp::kCreate}, {"read", FileOp::kRead},
    {"write", FileOp::kWrite},   {"seek", FileOp::kSeek},     {"close", FileOp::kClose},
    {"delete", FileOp::kDelete}, {"find", FileOp::kFind},     {"chdir", FileOp::kChdir}};

std::string_view LastComponent(std::string_view name) {
    const std::size_t cut = name.find_last_of("\\/:");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One OP:NAME:ERROR; false with what is wrong with it.
bool ParseFault(std::string_view item, Fault& fault, std::string& problem) {
    const std::size_t first = item.find(':');
    const std::size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
    if (second == std::string_view::npos) {
        problem = "expected OP:NAME:ERROR";
        return false;
    }
    const std::string_view op = item.substr(0, first);
    const std::string_view name = item.substr(first + 1, second - first - 1);
    const std::string_view error = item.substr(second + 1);
    const auto known = std::find_if(std::begin(kOps), std::end(kOps),
                                    [&](const OpName& o) { return o.name == op; });
    if (known == std::end(kOps)) {
        problem =
            "the operation is one of open, create, read, write, seek, close, delete, find, chdir";
        return false;
    }
    fault.op = known->op;
    if (name.empty() || name.find_first_of("\\/") != std::string_view::npos) {
        problem = "the name is a file name without a directory, or *";
        return false;
    }
    fault.name = std::string(name);
    if (error == "full") {
        if (fault.op != FileOp::kWrite) {
            problem = "full is a fault of write only";
            return false;
        }
        fault.diskFull = true;
        return true;
    }
    unsigned code = 0;
    const bool digits =
        !error.empty() && error.size() <= 3 &&
        std::all_of(error.begin(), error.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) code = static_cast<unsigned>(std::stoul(std::string(error)));
    if (!digits || code < 1 || code > 255) {
        problem = "the error is a DOS error code in decimal, 1 to 255, or full for write";
        return false;
    }
    fault.error = static_cast<std::uint16_t>(code);
    return true;
}

}  // namespace

bool ParseFaults(std::string_view text, std::vector<Fault>& faults, std::string& problem) {
    faults.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        Fault fault;
        if (!ParseFault(item, fault, problem)) {
            problem = "\"" + std::string(item) + "\": " + problem;
            faults.clear();
            return false;
        }
        faults.push_back(fault);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

void SetFaults(std::vector<Fault> faults) {
    g_faults = std::move(faults);
}

const Fault* FindFault(FileOp op, std::string_view name) {
    if (g_faults.empty()) [[likely]]
        return nullptr;
    const std::string_view file = LastComponent(name);
    for (const Fault& f : g_faults)
        if (f.op == op && (f.name == "*" || EqualNoCase(f.name, file))) return &f;
    return nullptr;
}

std::uint16_t FailAsInjected(const Fault& fault) {
    if (fault.error == error::kSharingViolation || fault.error == error::kLockViolation)
        return Fail(error::kAccessDenied, fault.error);
    return Fail(fault.error);
}

}  // namespace pc::dos

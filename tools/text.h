// Text helpers the tools share when they read what a sysop or a host wrote.
#pragma once

#include <string_view>

namespace tools {

// Without the blanks (spaces and tabs) at either end.
inline std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace tools

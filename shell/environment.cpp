#include "shell/environment.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/runtime/heap.h"

namespace shell {
namespace {

// A heap block holding `text` as a LenString, allocated to exactly its length plus one; null
// when the heap has no room.
std::uint8_t* NewEntry(std::string_view text) {
    const std::size_t length = std::min<std::size_t>(text.size(), 255);
    auto* block = static_cast<std::uint8_t*>(pc::runtime::GetMem(length + 1));
    if (!block) return nullptr;
    block[0] = static_cast<std::uint8_t>(length);
    std::memcpy(block + 1, text.data(), length);
    return block;
}

void FreeEntry(std::uint8_t*& block) {
    if (block) pc::runtime::FreeMem(block, std::size_t{block[0]} + 1);
    block = nullptr;
}

std::string_view View(const std::uint8_t* block) {
    return {reinterpret_cast<const char*>(block + 1), block[0]};
}

// An entry matches N when its first length(N) characters are N, letter case aside, and "="
// follows them.
bool Matches(const std::uint8_t* block, std::string_view name) {
    if (!block) return false;
    const std::string_view entry = View(block);
    if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(entry[i])) !=
            std::toupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

int Find(std::string_view name) {
    for (int i = 0; i < EnvTable.Count; ++i)
        if (Matches(EnvTable.Entries[i], name)) return i;
    return -1;
}

// The table made from the process environment, one entry per string in its order. False
// when the table itself cannot be allocated; an entry that cannot be stays null.
bool Build() {
    const std::vector<std::string> strings = pc::dos::EnvironmentStrings();
    const std::size_t count = std::min<std::size_t>(strings.size(), 0x7FFF);
    auto** table = static_cast<std::uint8_t**>(
        pc::runtime::GetMem(std::max<std::size_t>(count, 1) * sizeof(std::uint8_t*)));
    if (!table) return false;
    for (std::size_t i = 0; i < count; ++i) table[i] = NewEntry(strings[i]);
    EnvTable.Entries = table;
    EnvTable.Count = static_cast<std::int16_t>(count);
    return true;
}

}  // namespace

EnvTableState EnvTable;

void PutEnv(const Text& entry) {
    if (!EnvTable.Entries && !Build()) return;
    const std::size_t p = entry.view().find('=');
    if (p == std::string_view::npos) return;
    Text s = entry;
    for (std::size_t i = 0; i <= p; ++i)
        s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    const std::string_view name = s.view().substr(0, p);
    const bool hasValue = s.size() > p + 1;
    const int found = Find(name);
    if (found >= 0) {
        FreeEntry(EnvTable.Entries[found]);
        if (hasValue) EnvTable.Entries[found] = NewEntry(s.view());
        return;
    }
    if (!hasValue) return;
    const auto count = static_cast<std::size_t>(EnvTable.Count);
    auto** longer =
        static_cast<std::uint8_t**>(pc::runtime::GetMem((count + 1) * sizeof(std::uint8_t*)));
    if (!longer) return;
    for (std::size_t i = 0; i < count; ++i) longer[i] = EnvTable.Entries[i];
    pc::runtime::FreeMem(EnvTable.Entries, std::max<std::size_t>(count, 1) * sizeof(std::uint8_t*));
    EnvTable.Entries = longer;
    longer[count] = NewEntry(s.view());
    ++EnvTable.Count;
}

Text GetEnv(std::string_view name) {
    if (!EnvTable.Entries) return Text(pc::dos::GetEnv(name));
    const int found = Find(name);
    if (found < 0) return Text();
    const std::string_view entry = View(EnvTable.Entries[found]);
    return Text(entry.substr(entry.find('=') + 1));
}

Text EnvEntry(std::int16_t index) {
    if (!EnvTable.Entries || index < 0 || index >= EnvTable.Count || !EnvTable.Entries[index])
        return Text();
    return Text(View(EnvTable.Entries[index]));
}

void ResetEnvTable() {
    EnvTable = EnvTableState{};
}

}  // namespace shell

// The kit's own copy of the environment, from which every child program gets its
// environment: a table of heap blocks, one "NAME=value" text each, made from the process
// environment at the first PutEnv and kept to the end of the program.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/runtime/lenstring.h"

namespace shell {

using pc::Text;

struct EnvTableState {
    std::int16_t Count = 0;
    // `Count` pointers into the heap, each to a block of one LenString (length byte and
    // characters, exactly that long); null for a deleted entry or one that could not be had.
    std::uint8_t** Entries = nullptr;
};

extern EnvTableState EnvTable;

// Sets, replaces (a text with a value) or deletes (a name with "=" and nothing after it) one
// variable. The table is built first if it does not exist; without heap for it nothing is set.
void PutEnv(const Text& entry);
// The value of a variable: from the table while it exists, else from the process
// environment; empty when there is none.
Text GetEnv(std::string_view name);

// The table's entry as text (for the environment block and for tests); empty for a null one.
Text EnvEntry(std::int16_t index);

// Forgets the table without giving its blocks back (the heap starts afresh with the machine).
void ResetEnvTable();

}  // namespace shell

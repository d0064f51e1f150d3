// The program's heap, inside its main memory block in the machine's conventional memory
// (so that swapping the program's memory out and back takes the heap with it).
//
// An allocation that cannot be met asks the heap-failure hook: a hook that answers 1 makes
// GetMem return none; without one (or with 0) the program ends with runtime error 203, as the
// language runtime does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc::runtime {

// Called with the size that could not be met: 0 = runtime error, 1 = return none.
using HeapErrorHook = int (*)(std::size_t size);
void SetHeapErrorHook(HeapErrorHook hook);

void* GetMem(std::size_t size);
void FreeMem(void* p, std::size_t size);
std::size_t MemAvail();  // free bytes in all
std::size_t MaxAvail();  // the largest free block

// Power on: the heap spans [start, start + size) of the machine's memory.
void ResetHeap(std::uint8_t* start, std::size_t size);

}  // namespace pc::runtime

#include "pc/runtime/heap.h"

#include <cstring>

#include "pc/runtime/program.h"

namespace pc::runtime {
namespace {

// Blocks are whole multiples of 8 bytes, as the runtime's heap manager hands them out; a free
// block then always has room for its own header.
constexpr std::size_t kGranule = 8;
// The largest single request: a block must fit one 64 KiB segment with its offset rounded.
constexpr std::size_t kMaxRequest = 65520;
// Heap offsets are 32-bit, so that a free block's header fits its smallest size.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr int kReturnNone = 1;

// A free block starts with this header, in the heap's own bytes: the offset of the next free
// block (in address order, kEnd after the last) and its own size in bytes. Keeping the list
// in the heap means that copying the heap's memory out and back keeps the list with it.
struct FreeHeader {
    std::uint32_t next = kEnd;
    std::uint32_t size = 0;
};
static_assert(sizeof(FreeHeader) == kGranule);

std::uint8_t* g_start = nullptr;
std::uint32_t g_size = 0;
std::uint32_t g_freeList = kEnd;  // offset of the lowest free block
HeapErrorHook g_hook = nullptr;

FreeHeader Header(std::uint32_t offset) {
    FreeHeader h;
    std::memcpy(&h, g_start + offset, sizeof h);
    return h;
}

void SetHeader(std::uint32_t offset, FreeHeader h) {
    std::memcpy(g_start + offset, &h, sizeof h);
}

// Links `offset` in after `prev` (kEnd: at the head of the list).
void Link(std::uint32_t prev, std::uint32_t offset) {
    if (prev == kEnd) {
        g_freeList = offset;
    } else {
        FreeHeader p = Header(prev);
        p.next = offset;
        SetHeader(prev, p);
    }
}

std::size_t Rounded(std::size_t size) {
    return (size + kGranule - 1) / kGranule * kGranule;
}

void* Take(std::size_t size) {
    const auto need = static_cast<std::uint32_t>(Rounded(size));
    std::uint32_t prev = kEnd;
    for (std::uint32_t at = g_freeList; at != kEnd;) {
        FreeHeader h = Header(at);
        if (h.size >= need) {
            // First fit, taken from the block's low end; what remains stays in its place.
            if (h.size == need) {
                Link(prev, h.next);
            } else {
                std::uint32_t rest = at + need;
                SetHeader(rest, {h.next, h.size - need});
                Link(prev, rest);
            }
            return g_start + at;
        }
        prev = at;
        at = h.next;
    }
    return nullptr;
}

}  // namespace

void SetHeapErrorHook(HeapErrorHook hook) {
    g_hook = hook;
}

void* GetMem(std::size_t size) {
    if (size == 0) return nullptr;
    if (size <= kMaxRequest)
        if (void* p = Take(size)) return p;
    if (g_hook && g_hook(size) == kReturnNone) return nullptr;
    RunError(203);  // heap overflow
}

void FreeMem(void* p, std::size_t size) {
    if (p == nullptr || size == 0) return;
    auto* bytes = static_cast<std::uint8_t*>(p);
    const std::size_t need = Rounded(size);
    // Only a block the heap gave out can come back: inside the heap, on a block boundary, and
    // not overlapping what is already free.
    if (g_start == nullptr || bytes < g_start || bytes >= g_start + g_size || size > kMaxRequest ||
        static_cast<std::size_t>(bytes - g_start) % kGranule != 0 ||
        need > static_cast<std::size_t>(g_start + g_size - bytes))
        RunError(204);  // invalid pointer operation
    auto offset = static_cast<std::uint32_t>(bytes - g_start);
    auto length = static_cast<std::uint32_t>(need);

    std::uint32_t prev = kEnd;
    std::uint32_t next = g_freeList;
    while (next != kEnd && next < offset) {
        prev = next;
        next = Header(next).next;
    }
    FreeHeader before = prev == kEnd ? FreeHeader{} : Header(prev);
    if ((prev != kEnd && prev + before.size > offset) || (next != kEnd && offset + length > next))
        RunError(204);  // freed twice, or overlaps a free block

    FreeHeader block{next, length};
    if (next != kEnd && offset + length == next) {  // joins the free block above
        FreeHeader above = Header(next);
        block = {above.next, length + above.size};
    }
    if (prev != kEnd && prev + before.size == offset) {  // and the one below
        SetHeader(prev, {block.next, before.size + block.size});
        return;
    }
    SetHeader(offset, block);
    Link(prev, offset);
}

std::size_t MemAvail() {
    std::size_t total = 0;
    for (std::uint32_t at = g_freeList; at != kEnd; at = Header(at).next) total += Header(at).size;
    return total;
}

std::size_t MaxAvail() {
    std::size_t largest = 0;
    for (std::uint32_t at = g_freeList; at != kEnd; at = Header(at).next)
        if (Header(at).size > largest) largest = Header(at).size;
    return largest;
}

void ResetHeap(std::uint8_t* start, std::size_t size) {
    g_hook = nullptr;
    g_freeList = kEnd;
    // Whole granules only, starting on a granule's boundary.
    auto misalign = reinterpret_cast<std::uintptr_t>(start) % kGranule;
    std::size_t skip = misalign ? kGranule - misalign : 0;
    if (start == nullptr || size <= skip) {
        g_start = start;
        g_size = 0;
        return;
    }
    size = (size - skip) / kGranule * kGranule;
    if (size > kEnd - kGranule) size = (kEnd - kGranule) / kGranule * kGranule;
    g_start = start + skip;
    g_size = static_cast<std::uint32_t>(size);
    if (g_size == 0) return;
    SetHeader(0, {kEnd, g_size});
    g_freeList = 0;
}

}  // namespace pc::runtime

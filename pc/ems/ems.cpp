#include "pc/ems/ems.h"

#include <array>
#include <cstring>
#include <vector>

#include "pc/cpu/cpu.h"
#include "pc/memory/memory.h"

namespace pc::ems {
namespace {

// The driver's device header, where DOS keeps character devices: the name "EMMXXXX0" at
// offset 10, the interrupt entry right after the header.
constexpr std::uint16_t kDriverSegment = 0x00C0;
constexpr std::uint16_t kNameOffset = 10;
constexpr char kDeviceName[8] = {'E', 'M', 'M', 'X', 'X', 'X', 'X', '0'};
constexpr std::uint16_t kEntryOffset = 0x0012;
constexpr std::uint8_t kEmsVector = 0x67;
constexpr std::uint8_t kVersion = 0x40;  // LIM EMS 4.0
constexpr int kPhysicalPages = 4;
constexpr std::size_t kMaxHandles = 255;

struct Handle {
    bool open = false;
    std::vector<std::uint8_t> pages;  // pages * kPageBytes
};

bool g_installed = false;
std::uint16_t g_totalPages = 0;
std::uint16_t g_freePages = 0;
std::array<Handle, kMaxHandles> g_handles;
struct Mapping {
    int handle = -1;
    std::uint16_t page = 0;
};
std::array<Mapping, kPhysicalPages> g_frame;

std::uint8_t* Frame(int physical) {
    return memory::Bytes() + memory::Linear(kPageFrame, 0) + std::size_t{kPageBytes} * physical;
}

// The frame shows the mapped page: what the program wrote there goes back to the page when
// another one is mapped in its place.
void WriteBack(int physical) {
    Mapping& m = g_frame[physical];
    if (m.handle < 0) return;
    std::memcpy(g_handles[m.handle].pages.data() + std::size_t{m.page} * kPageBytes,
                Frame(physical), kPageBytes);
    m.handle = -1;
}

bool Valid(std::uint16_t handle) {
    return handle < kMaxHandles && g_handles[handle].open;
}

}  // namespace

void Reset(std::uint32_t kilobytes) {
    g_installed = kilobytes > 0;
    g_totalPages = static_cast<std::uint16_t>(kilobytes / 16);
    g_freePages = g_totalPages;
    // Only the entries ever used: a machine without EMS leaves the table's pages untouched.
    for (Handle& h : g_handles)
        if (h.open || h.pages.capacity() != 0) h = Handle{};
    g_frame.fill(Mapping{});
    if (!g_installed) return;
    std::memcpy(memory::Bytes() + memory::Linear(kDriverSegment, kNameOffset), kDeviceName,
                sizeof kDeviceName);
    memory::PokeByte(kDriverSegment, kEntryOffset, 0xCF);  // IRET: the calls are made below
    cpu::SetVector(kEmsVector, cpu::FarPtr{kDriverSegment, kEntryOffset});
}

bool Installed() {
    return g_installed;
}

std::uint8_t GetStatus() {
    return g_installed ? status::kOk : status::kSoftwareMalfunction;
}

std::uint8_t GetPageFrame(std::uint16_t& segment) {
    if (!g_installed) return status::kSoftwareMalfunction;
    segment = kPageFrame;
    return status::kOk;
}

std::uint8_t GetPageCounts(std::uint16_t& freePages, std::uint16_t& totalPages) {
    if (!g_installed) return status::kSoftwareMalfunction;
    freePages = g_freePages;
    totalPages = g_totalPages;
    return status::kOk;
}

std::uint8_t AllocatePages(std::uint16_t pages, std::uint16_t& handle) {
    if (!g_installed) return status::kSoftwareMalfunction;
    if (pages > g_totalPages) return status::kNotEnoughPages;
    if (pages > g_freePages) return status::kNotEnoughFreePages;
    for (std::size_t h = 1; h < kMaxHandles; ++h) {  // handle 0 is the operating system's
        if (g_handles[h].open) continue;
        g_handles[h].open = true;
        g_handles[h].pages.assign(std::size_t{pages} * kPageBytes, 0);
        g_freePages = static_cast<std::uint16_t>(g_freePages - pages);
        handle = static_cast<std::uint16_t>(h);
        return status::kOk;
    }
    return status::kNoHandles;
}

std::uint8_t MapPage(std::uint8_t physicalPage, std::uint16_t logicalPage, std::uint16_t handle) {
    if (!g_installed) return status::kSoftwareMalfunction;
    if (!Valid(handle)) return status::kBadHandle;
    if (physicalPage >= kPhysicalPages) return status::kPhysicalPageOutOfRange;
    const std::size_t pages = g_handles[handle].pages.size() / kPageBytes;
    if (logicalPage != kUnmap && logicalPage >= pages) return status::kLogicalPageOutOfRange;
    WriteBack(physicalPage);
    if (logicalPage == kUnmap) return status::kOk;
    std::memcpy(Frame(physicalPage),
                g_handles[handle].pages.data() + std::size_t{logicalPage} * kPageBytes, kPageBytes);
    g_frame[physicalPage] = Mapping{handle, logicalPage};
    return status::kOk;
}

std::uint8_t ReleaseHandle(std::uint16_t handle) {
    if (!g_installed) return status::kSoftwareMalfunction;
    if (!Valid(handle)) return status::kBadHandle;
    for (Mapping& m : g_frame)
        if (m.handle == handle) m.handle = -1;
    g_freePages =
        static_cast<std::uint16_t>(g_freePages + g_handles[handle].pages.size() / kPageBytes);
    g_handles[handle] = Handle{};
    return status::kOk;
}

std::uint8_t GetVersion(std::uint8_t& version) {
    if (!g_installed) return status::kSoftwareMalfunction;
    version = kVersion;
    return status::kOk;
}

int OpenHandles() {
    int n = 0;
    for (const Handle& h : g_handles) n += h.open ? 1 : 0;
    return n;
}

}  // namespace pc::ems

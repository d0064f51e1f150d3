// Expanded memory (LIM EMS 4.0) as an expanded memory manager answers interrupt 67h: 16 KB
// logical pages of a handle mapped into the four physical pages of a 64 KB page frame in
// conventional address space. Present only when the machine's setting gives it a size.
#pragma once

#include <cstdint>

namespace pc::ems {

// The EMM's status codes (AH): 0 success, the rest as LIM EMS 4.0 numbers them.
namespace status {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kSoftwareMalfunction = 0x80;
inline constexpr std::uint8_t kBadHandle = 0x83;
inline constexpr std::uint8_t kNoHandles = 0x85;
inline constexpr std::uint8_t kNotEnoughPages = 0x87;
inline constexpr std::uint8_t kNotEnoughFreePages = 0x88;
inline constexpr std::uint8_t kLogicalPageOutOfRange = 0x8A;
inline constexpr std::uint8_t kPhysicalPageOutOfRange = 0x8B;
}  // namespace status

inline constexpr std::uint16_t kPageBytes = 16 * 1024;
inline constexpr std::uint16_t kPageFrame = 0xD000;  // the frame's segment, D000:0000-FFFF
inline constexpr std::uint16_t kUnmap = 0xFFFF;      // logical page FFFFh unmaps (4.0)

// Power on: `kilobytes` of expanded memory (0: no EMM, vector 67h left as it is). With one,
// vector 67h points into the driver's segment, whose device header carries "EMMXXXX0" at
// offset 10, as programs test for the driver.
void Reset(std::uint32_t kilobytes);
bool Installed();

// Function 40h: get status.
std::uint8_t GetStatus();
// Function 41h: the page frame's segment.
std::uint8_t GetPageFrame(std::uint16_t& segment);
// Function 42h: unallocated and total pages.
std::uint8_t GetPageCounts(std::uint16_t& freePages, std::uint16_t& totalPages);
// Function 43h: allocates `pages` logical pages under a new handle.
std::uint8_t AllocatePages(std::uint16_t pages, std::uint16_t& handle);
// Function 44h: maps a logical page of a handle into physical page 0..3 of the frame
// (kUnmap takes the page out). What the program wrote into the frame belongs to the page
// that was mapped there.
std::uint8_t MapPage(std::uint8_t physicalPage, std::uint16_t logicalPage, std::uint16_t handle);
// Function 45h: releases a handle and its pages.
std::uint8_t ReleaseHandle(std::uint16_t handle);
// Function 46h: the version, BCD in AL (0x40 = 4.0).
std::uint8_t GetVersion(std::uint8_t& version);

// For tests: the open handles (0 after every swap has given its pages back).
int OpenHandles();

}  // namespace pc::ems

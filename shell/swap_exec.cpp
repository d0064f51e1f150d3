#include "shell/swap_exec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "pc/cpu/cpu.h"
#include "pc/dos/dos.h"
#include "pc/dos/exec.h"
#include "pc/dos/memory.h"
#include "pc/ems/ems.h"
#include "pc/memory/memory.h"
#include "pc/runtime/heap.h"
#include "pc/xms/xms.h"
#include "shell/environment.h"
#include "shell/lookup.h"

namespace shell {
namespace {

namespace dos = pc::dos;
namespace mem = pc::memory;
using pc::cpu::FarPtr;

constexpr std::int8_t kMethodEms = 1;
constexpr std::int8_t kMethodXms = 2;
constexpr std::int8_t kMethodFile = 4;
constexpr std::int8_t kNoMethod = -1;
constexpr std::int8_t kOverlap = -2;

constexpr std::uint16_t kParagraph = 16;
constexpr std::uint16_t kMainDataOffset = 0x0590;  // from the main block's MCB: PSP:0580h
constexpr std::uint16_t kFilePieceAll = 2303;      // paragraphs written at once when no more remain
constexpr std::uint16_t kFilePiece = 2048;         // else 32 KB at a time
constexpr std::uint16_t kEmsPageParagraphs = 1024;
constexpr std::uint16_t kXmsKilobyteParagraphs = 64;
constexpr std::uint8_t kDivideErrorVector = 0x00;
constexpr std::uint8_t kEmsVector = 0x67;
constexpr std::uint16_t kClosed = 0xFFFF;
constexpr std::uint16_t kNotRedirected = 0xFFFF;
constexpr std::uint8_t kFreeSlot = 0xFF;
constexpr std::uint16_t kFirstFreedSlot = 5;
constexpr std::uint16_t kLastSlot = 19;
constexpr std::uint16_t kMovedSlots = 6;  // 5 to 10
constexpr std::uint16_t kCarry = 0x0001;
constexpr char kEmsName[8] = {'E', 'M', 'M', 'X', 'X', 'X', 'X', '0'};

// The vectors the runtime may hook, exchanged for the ones found at start around a child.
constexpr std::uint8_t kRuntimeVectors[] = {0x00, 0x02, 0x1B, 0x21, 0x23, 0x24, 0x34,
                                            0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
                                            0x3C, 0x3D, 0x3E, 0x3F, 0x75};
std::array<FarPtr, sizeof kRuntimeVectors> g_startVectors{};

// The stub's code image: what stands at its places in the PSP while the child runs. The
// routines themselves are this unit's (RunStub and what it calls); the image keeps the bytes
// a DOS stub has at the addresses others see: the bare IRET the divide-error vector points
// at, and the entry.
constexpr std::uint8_t kIret = 0xCF;
constexpr std::uint8_t kNop = 0x90;

// Kit data: the swap control block and the PSP bytes kept aside.
std::array<std::uint8_t, control::kSize> g_control{};
std::array<std::uint8_t, stub::kSavedBytes> g_savedPsp{};
std::int8_t g_lastMethod = 0;
Text g_lastSwapFile;

std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void SetWord(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint8_t* At(std::uint16_t segment, std::uint16_t offset) {
    return mem::Bytes() + mem::Linear(segment, offset);
}

struct Mcb {
    std::uint16_t segment = 0;
    std::uint8_t type = 0;
    std::uint16_t owner = 0;
    std::uint16_t size = 0;
    std::uint32_t Next() const { return std::uint32_t{segment} + 1 + size; }
};

Mcb ReadMcb(std::uint16_t segment) {
    return {segment, mem::PeekByte(segment, 0), mem::PeekWord(segment, 1),
            mem::PeekWord(segment, 3)};
}
void WriteMcb(const Mcb& m) {
    mem::PokeByte(m.segment, 0, m.type);
    mem::PokeWord(m.segment, 1, m.owner);
    mem::PokeWord(m.segment, 3, m.size);
}
bool ValidMcb(const Mcb& m) {
    return (m.type == 'M' && m.Next() < dos::kConventionalTop) ||
           (m.type == 'Z' && m.Next() <= dos::kConventionalTop);
}

// The first MCB, from the word before the list of lists.
std::uint16_t FirstMcbOfChain() {
    std::uint16_t segment = 0, offset = 0;
    dos::ListOfLists(segment, offset);
    return mem::PeekWord(segment, static_cast<std::uint16_t>(offset - 2));
}

// The exec unit's code must lie above the stub's 88 paragraphs, or copying the stub into
// place would overwrite it.
FarPtr CodeOfUnit();
bool StubOverlapsCode(std::uint16_t psp) {
    return CodeOfUnit().segment < psp + stub::kParagraphs;
}

// --- The swap control block, in the kit's data or in the stub ---------------------------------

struct Control {
    std::span<std::uint8_t> b;
    FarPtr XmsEntry() const {
        return {Word(b, control::kXmsEntry + 2), Word(b, control::kXmsEntry)};
    }
    std::uint16_t Get(std::uint16_t field) const { return Word(b, field); }
    void Set(std::uint16_t field, std::uint16_t v) const { SetWord(b, field, v); }
    std::int8_t Method() const { return static_cast<std::int8_t>(b[control::kMethod]); }
    std::string SwapFile() const {
        const char* name = reinterpret_cast<const char*>(b.data() + control::kSwapFileName);
        return std::string(name, strnlen(name, 80));
    }
};

Control KitControl() {
    return {g_control};
}
Control StubControl(std::uint16_t psp) {
    return {std::span<std::uint8_t>(At(psp, stub::kControlBlock), control::kSize)};
}

// --- The destinations: writing out and reading back -------------------------------------------

// Where the next bytes go in (or come from) the swap area.
struct Cursor {
    std::uint16_t page = 0;        // EMS: logical page
    std::uint16_t pageOffset = 0;  // EMS: bytes used in it
    std::uint32_t offset = 0;      // XMS: running offset
};

// Moves `bytes` between conventional memory at `linear` and the swap area; `out` writes.
bool MoveEms(const Control& c, Cursor& k, std::uint32_t linear, std::uint32_t bytes, bool out) {
    const std::uint16_t frame = c.Get(control::kPageFrame);
    const std::uint16_t handle = c.Get(control::kHandle);
    while (bytes > 0) {
        if (k.pageOffset == 0 && pc::ems::MapPage(0, k.page, handle) != pc::ems::status::kOk)
            return false;
        const std::uint32_t piece =
            std::min<std::uint32_t>(bytes, pc::ems::kPageBytes - k.pageOffset);
        std::uint8_t* page = At(frame, k.pageOffset);
        if (out)
            std::memcpy(page, mem::Bytes() + linear, piece);
        else
            std::memcpy(mem::Bytes() + linear, page, piece);
        linear += piece;
        bytes -= piece;
        k.pageOffset = static_cast<std::uint16_t>(k.pageOffset + piece);
        if (k.pageOffset == pc::ems::kPageBytes) {
            k.pageOffset = 0;
            ++k.page;
        }
    }
    return true;
}

// One XMS move through the structure at `moveAt` (the stub's, or the kit's scratch).
bool MoveXms(const Control& c, Cursor& k, std::uint32_t linear, std::uint32_t bytes, bool out,
             std::uint16_t moveSegment, std::uint16_t moveOffset) {
    const std::uint32_t far = (linear >> 4) << 16 | (linear & 0xF);
    pc::xms::MoveStructure m;
    m.length = bytes;
    if (out) {
        m.sourceHandle = 0;
        m.sourceOffset = far;
        m.destinationHandle = c.Get(control::kHandle);
        m.destinationOffset = k.offset;
    } else {
        m.sourceHandle = c.Get(control::kHandle);
        m.sourceOffset = k.offset;
        m.destinationHandle = 0;
        m.destinationOffset = far;
    }
    pc::xms::WriteMove(moveSegment, moveOffset, m);
    std::uint8_t bl = 0;
    if (!pc::xms::MoveBlock(c.XmsEntry(), moveSegment, moveOffset, bl)) return false;
    k.offset += bytes;
    return true;
}

// Sequential file transfers in pieces of every remaining paragraph when there are 2,303 or
// fewer, else of 2,048; each must move all its bytes.
bool MoveFile(std::uint16_t handle, std::uint32_t linear, std::uint32_t paragraphs, bool out) {
    while (paragraphs > 0) {
        const std::uint32_t piece = paragraphs <= kFilePieceAll ? paragraphs : kFilePiece;
        const std::size_t bytes = piece * kParagraph;
        std::uint16_t moved = 0;
        std::uint16_t err = out ? dos::Write(handle, {mem::Bytes() + linear, bytes}, moved)
                                : dos::Read(handle, {mem::Bytes() + linear, bytes}, moved);
        if (err != dos::error::kNone || moved != bytes) return false;
        linear += static_cast<std::uint32_t>(bytes);
        paragraphs -= piece;
    }
    return true;
}

bool Transfer(const Control& c, Cursor& k, std::uint16_t fileHandle, std::uint32_t linear,
              std::uint32_t paragraphs, bool out, std::uint16_t moveSegment,
              std::uint16_t moveOffset) {
    switch (c.Method()) {
        case kMethodEms:
            return MoveEms(c, k, linear, paragraphs * kParagraph, out);
        case kMethodXms:
            return MoveXms(c, k, linear, paragraphs * kParagraph, out, moveSegment, moveOffset);
        case kMethodFile:
            return MoveFile(fileHandle, linear, paragraphs, out);
        default:
            return false;
    }
}

// Gives the swap area back: EMS pages, the XMS block, or the file closed and deleted.
void ReleaseArea(const Control& c) {
    std::uint8_t bl = 0;
    switch (c.Method()) {
        case kMethodEms:
            pc::ems::ReleaseHandle(c.Get(control::kHandle));
            break;
        case kMethodXms:
            pc::xms::FreeBlock(c.XmsEntry(), c.Get(control::kHandle), bl);
            break;
        case kMethodFile:
            if (c.Get(control::kHandle) != kClosed) dos::Close(c.Get(control::kHandle));
            c.Set(control::kHandle, kClosed);
            dos::Delete(c.SwapFile());
            break;
        default:
            break;
    }
}

// --- PrepareSwap -----------------------------------------------------------------------------

bool EmsPresent() {
    const FarPtr vector = pc::cpu::GetVector(kEmsVector);
    return std::memcmp(At(vector.segment, 10), kEmsName, sizeof kEmsName) == 0;
}

}  // namespace

namespace detail {

std::int8_t PrepareSwap(std::uint8_t destinations, bool networkCheck, bool inherit,
                        const std::string& swapName, bool uniqueName) {
    Control c = KitControl();
    std::fill(g_control.begin(), g_control.end(), 0);
    const std::uint16_t psp = dos::ProgramPsp();
    const auto ownMcb = static_cast<std::uint16_t>(psp - 1);
    const auto envMcb = static_cast<std::uint16_t>(mem::PeekWord(psp, dos::psp::kEnvironment) - 1);
    c.Set(control::kOwnMcb, ownMcb);
    c.Set(control::kEnvironmentMcb, envMcb);
    c.Set(control::kKeptBlock, inherit ? envMcb : 0);
    c.Set(control::kHandle, kClosed);
    g_control[control::kMethod] = static_cast<std::uint8_t>(kNoMethod);
    if (StubOverlapsCode(psp)) {
        g_control[control::kMethod] = static_cast<std::uint8_t>(kOverlap);
        return kOverlap;
    }

    // The further blocks, walking the chain from its first block.
    const std::uint16_t ownSize = ReadMcb(ownMcb).size;
    std::uint32_t paragraphs = ownSize - stub::kParagraphs;
    std::uint16_t further = 0;
    const std::uint16_t first = FirstMcbOfChain();
    if (ReadMcb(first).type == 'M') {
        for (std::uint16_t at = first;;) {
            const Mcb m = ReadMcb(at);
            if (!ValidMcb(m)) break;
            if (m.owner == psp && m.segment != ownMcb && !(inherit && m.segment == envMcb)) {
                if (further == 0) c.Set(control::kFirstBlock, m.segment);
                ++further;
                paragraphs += std::uint32_t{m.size} + 2;
            }
            if (m.type == 'Z') break;
            at = static_cast<std::uint16_t>(m.Next());
        }
    }
    c.Set(control::kFurtherBlocks, further);

    if ((destinations & swapto::kEms) && EmsPresent() &&
        pc::ems::GetStatus() == pc::ems::status::kOk) {
        std::uint8_t version = 0;
        std::uint16_t frame = 0, handle = 0;
        const auto pages =
            static_cast<std::uint16_t>((paragraphs + kEmsPageParagraphs - 1) / kEmsPageParagraphs);
        if (pc::ems::GetVersion(version) == pc::ems::status::kOk && version >= 0x30 &&
            pc::ems::GetPageFrame(frame) == pc::ems::status::kOk &&
            pc::ems::AllocatePages(pages, handle) == pc::ems::status::kOk) {
            c.Set(control::kPageFrame, frame);
            c.Set(control::kHandle, handle);
            g_control[control::kMethod] = static_cast<std::uint8_t>(kMethodEms);
            return kMethodEms;
        }
    }
    if (destinations & swapto::kXms) {
        std::uint8_t al = 0;
        FarPtr entry;
        std::uint16_t handle = 0;
        std::uint8_t bl = 0;
        const auto kilobytes = static_cast<std::uint16_t>(
            (paragraphs + kXmsKilobyteParagraphs - 1) / kXmsKilobyteParagraphs);
        if (pc::xms::Multiplex(0x4300, al, entry) && al == 0x80 &&
            pc::xms::Multiplex(0x4310, al, entry) &&
            pc::xms::AllocateBlock(entry, kilobytes, handle, bl)) {
            c.Set(control::kXmsEntry, entry.offset);
            c.Set(control::kXmsEntry + 2, entry.segment);
            c.Set(control::kHandle, handle);
            g_control[control::kMethod] = static_cast<std::uint8_t>(kMethodXms);
            return kMethodXms;
        }
    }
    if ((destinations & swapto::kFile) && !swapName.empty()) {
        std::uint16_t handle = 0;
        std::string full = swapName;
        const std::uint16_t err = uniqueName ? dos::CreateUnique(swapName, 0, full, handle)
                                             : dos::Create(swapName, 0, handle, true);
        if (err == dos::error::kNone && full.size() <= 80) {
            std::memcpy(g_control.data() + control::kSwapFileName, full.data(), full.size());
            c.Set(control::kHandle, handle);
            g_control[control::kMethod] = static_cast<std::uint8_t>(kMethodFile);
            std::uint16_t dx = 0;
            const bool remote = networkCheck &&
                                dos::IsRemoteHandle(handle, dx) == dos::error::kNone &&
                                (dx & 0x8000);
            bool reserved = true;
            if (!remote) {
                // The space is taken now, so that a full disk fails here and not half-way.
                std::uint32_t position = 0;
                std::uint16_t written = 0;
                const std::uint8_t byte = 0;
                const auto last = static_cast<std::int32_t>(paragraphs * kParagraph - 1);
                reserved =
                    dos::Seek(handle, last, dos::SeekOrigin::kStart, position) ==
                        dos::error::kNone &&
                    position == static_cast<std::uint32_t>(last) &&
                    dos::Write(handle, {&byte, 1}, written) == dos::error::kNone && written == 1 &&
                    dos::Seek(handle, 0, dos::SeekOrigin::kStart, position) == dos::error::kNone;
            }
            if (reserved) return kMethodFile;
            ReleaseArea(c);
            g_control[control::kMethod] = static_cast<std::uint8_t>(kNoMethod);
        } else if (err == dos::error::kNone) {
            dos::Close(handle);
            dos::Delete(full);
        }
    }
    return kNoMethod;
}

}  // namespace detail

namespace {

// --- The resident stub --------------------------------------------------------------------------

struct Descriptor {
    std::uint16_t mcb = 0, size = 0, dataOffset = 0, saved = 0, following = 0;
};

void WriteDescriptor(std::uint8_t* at, const Descriptor& d) {
    std::span<std::uint8_t> b(at, descriptor::kBytes);
    std::fill(b.begin(), b.end(), 0);
    SetWord(b, descriptor::kMcb, d.mcb);
    SetWord(b, descriptor::kSize, d.size);
    SetWord(b, descriptor::kDataOffset, d.dataOffset);
    SetWord(b, descriptor::kSaved, d.saved);
    SetWord(b, descriptor::kFollowing, d.following);
}

Descriptor ReadDescriptor(const std::uint8_t* at) {
    std::span<const std::uint8_t> b(at, descriptor::kBytes);
    return {Word(b, descriptor::kMcb), Word(b, descriptor::kSize), Word(b, descriptor::kDataOffset),
            Word(b, descriptor::kSaved), Word(b, descriptor::kFollowing)};
}

// Makes the memory at `target` available again for a block of `size` paragraphs, walking from
// `scan` (the last reclaimed block): a free block spanning the target is split there, the
// block at the target must be free, following free blocks join it until it is large enough,
// and what it has too much becomes a free block of its own.
bool Reclaim(std::uint16_t& scan, std::uint16_t target, std::uint16_t size) {
    for (std::uint16_t at = scan;;) {
        Mcb m = ReadMcb(at);
        if (!ValidMcb(m)) return false;
        if (m.segment == target) break;
        if (m.segment < target && target < m.Next()) {
            if (m.owner != 0) return false;
            Mcb rest{target, m.type, 0, static_cast<std::uint16_t>(m.Next() - target - 1)};
            m.type = 'M';
            m.size = static_cast<std::uint16_t>(target - m.segment - 1);
            WriteMcb(m);
            WriteMcb(rest);
            break;
        }
        if (m.type == 'Z' || m.segment > target) return false;
        at = static_cast<std::uint16_t>(m.Next());
    }
    Mcb m = ReadMcb(target);
    if (!ValidMcb(m) || m.owner != 0) return false;
    while (m.size < size && m.type == 'M') {
        const Mcb next = ReadMcb(static_cast<std::uint16_t>(m.Next()));
        if (!ValidMcb(next) || next.owner != 0) return false;
        m.size = static_cast<std::uint16_t>(m.size + 1 + next.size);
        m.type = next.type;
    }
    if (m.size < size) return false;
    if (m.size > size) {
        Mcb rest{static_cast<std::uint16_t>(target + 1 + size), m.type, 0,
                 static_cast<std::uint16_t>(m.size - size - 1)};
        WriteMcb(rest);
        std::memset(At(rest.segment, 5), 0, 11);  // a new free block's header, as DOS writes it
        m.type = 'M';
        m.size = size;
    }
    WriteMcb(m);
    scan = target;
    return true;
}

// The stub's work, from its entry: everything it needs is in the PSP's first 1,408 bytes.
// `environment` and `environmentBytes` are the new environment to copy in (DS:SI, CX).
void RunStub(std::uint16_t psp, const std::uint8_t* environment, std::uint16_t environmentBytes) {
    const Control c = StubControl(psp);
    const std::uint16_t ownMcb = c.Get(control::kOwnMcb);
    const std::uint16_t kept = c.Get(control::kKeptBlock);
    const std::uint16_t envMcb = c.Get(control::kEnvironmentMcb);
    const std::uint16_t ownSize = ReadDescriptor(At(psp, stub::kDescriptor)).size;
    const auto envParagraphs =
        static_cast<std::uint16_t>((environmentBytes + kParagraph - 1) / kParagraph);

    // 1-3: the new environment in place, the main block shrunk to the stub, the further blocks
    // freed.
    if (environmentBytes) std::memcpy(At(psp, stub::kEnvironment), environment, environmentBytes);
    std::uint16_t largest = 0;
    dos::ResizeMemory(psp, static_cast<std::uint16_t>(stub::kParagraphs + envParagraphs), largest);
    for (bool freed = true; freed && c.Get(control::kFurtherBlocks) > 0;) {
        freed = false;
        for (std::uint16_t at = FirstMcbOfChain();;) {
            const Mcb m = ReadMcb(at);
            if (!ValidMcb(m)) break;
            if (m.owner == psp && m.segment != ownMcb && m.segment != kept &&
                m.segment >= c.Get(control::kFirstBlock)) {
                dos::FreeMemory(static_cast<std::uint16_t>(m.segment + 1));
                if (m.segment == envMcb) mem::PokeWord(psp, dos::psp::kEnvironment, 0);
                freed = true;
                break;
            }
            if (m.type == 'Z') break;
            at = static_cast<std::uint16_t>(m.Next());
        }
    }

    // 4: the child.
    char name[82] = {};
    std::memcpy(name, At(psp, stub::kProgramName), 81);
    const std::uint16_t ax = dos::Exec(name, psp, stub::kExecBlock);
    mem::PokeWord(psp, stub::kExecAx, ax);
    mem::PokeWord(psp, stub::kExecFlags, ax != dos::error::kNone ? kCarry : 0);

    // 5: slots 5 to 10 back, the standard handles as they were.
    std::memcpy(At(psp, static_cast<std::uint16_t>(dos::psp::kJobFileTable + kFirstFreedSlot)),
                At(psp, stub::kSlots5To10), kMovedSlots);
    for (std::uint16_t h = 0; h < 3; ++h) {
        const std::uint16_t duplicate =
            mem::PeekWord(psp, static_cast<std::uint16_t>(stub::kStandardDuplicates + 2 * h));
        if (duplicate == kNotRedirected) continue;
        dos::ForceDuplicateHandle(duplicate, h);
        dos::Close(duplicate);
    }

    // 6: the main block grown back; a child that stayed resident above the stub keeps it
    // from growing, and the door cannot come back.
    const FarPtr divide{mem::PeekWord(psp, stub::kDivideVector + 2),
                        mem::PeekWord(psp, stub::kDivideVector)};
    if (dos::ResizeMemory(psp, ownSize, largest) != dos::error::kNone) {
        ReleaseArea(c);
        pc::cpu::SetVector(kDivideErrorVector, divide);
        dos::TerminateProcess(255);
    }

    // 7: the door copied back, block after block.
    const bool xms = c.Method() == kMethodXms;
    auto fail = [&] {
        ReleaseArea(c);
        pc::cpu::SetVector(kDivideErrorVector, divide);
        dos::TerminateProcess(xms ? 0 : 255);
    };
    std::uint16_t file = kClosed;
    if (c.Method() == kMethodFile) {
        if (dos::Open(c.SwapFile(), dos::mode::kRead, file) != dos::error::kNone) fail();
        c.Set(control::kHandle, file);
    }
    Cursor k;
    std::uint16_t scan = FirstMcbOfChain();
    Descriptor d = ReadDescriptor(At(psp, stub::kDescriptor));
    for (;;) {
        if (!Transfer(c, k, file, mem::Linear(d.mcb, d.dataOffset), d.saved, false, psp,
                      stub::kXmsMove))
            fail();
        if (d.following == 0) break;
        if (!Transfer(c, k, file, mem::Linear(psp, stub::kDescriptor), 1, false, psp,
                      stub::kXmsMove))
            fail();
        d = ReadDescriptor(At(psp, stub::kDescriptor));
        if (!Reclaim(scan, d.mcb, d.size)) fail();
        if (d.mcb == envMcb)
            mem::PokeWord(psp, dos::psp::kEnvironment, static_cast<std::uint16_t>(envMcb + 1));
    }
    if (c.Method() == kMethodEms) pc::ems::MapPage(0, pc::ems::kUnmap, c.Get(control::kHandle));
    ReleaseArea(c);
}

void StubEntry() {}  // the address the stub's entry stands for

FarPtr CodeOfUnit() {
    return pc::cpu::CodeAddress(StubEntry);
}

void ExchangeVectors() {
    for (std::size_t i = 0; i < g_startVectors.size(); ++i) {
        const FarPtr now = pc::cpu::GetVector(kRuntimeVectors[i]);
        pc::cpu::SetVector(kRuntimeVectors[i], g_startVectors[i]);
        g_startVectors[i] = now;
    }
}

// --- Spawn --------------------------------------------------------------------------------------

// Opens the file a standard handle is redirected to: input for reading; output and error
// created, or with ">" first opened for writing at its end (created when it cannot be).
std::uint16_t OpenRedirection(int handle, const Text& name, std::uint16_t& file) {
    if (handle == 0) return dos::Open(name.view(), dos::mode::kRead, file);
    if (!name.empty() && name[0] == '>') {
        const std::string_view target = name.view().substr(1);
        if (dos::Open(target, dos::mode::kWrite, file) == dos::error::kNone) {
            std::uint32_t position = 0;
            return dos::Seek(file, 0, dos::SeekOrigin::kEnd, position);
        }
        return dos::Create(target, 0, file);
    }
    return dos::Create(name.view(), 0, file);
}

// Puts the PSP back as it was before the stub was built (and the divide-error vector, once
// the stub had it).
void RestorePsp(std::uint16_t psp, bool divideVector) {
    std::memcpy(At(psp, dos::psp::kJobFileTable), At(psp, stub::kJobFileTable),
                dos::psp::kJobFileTableSize);
    std::memcpy(At(psp, dos::psp::kHandleCount), At(psp, stub::kHandleFields), 6);
    if (divideVector)
        pc::cpu::SetVector(kDivideErrorVector, {mem::PeekWord(psp, stub::kDivideVector + 2),
                                                mem::PeekWord(psp, stub::kDivideVector)});
    std::memcpy(At(psp, stub::kSavedFrom), g_savedPsp.data(), g_savedPsp.size());
}

}  // namespace

namespace detail {

std::uint16_t Spawn(const Text& program, const Text& parameters, const Redirections& redirect,
                    const std::uint8_t* environment, std::uint16_t environmentBytes) {
    const std::uint16_t psp = dos::ProgramPsp();
    Control c = KitControl();
    if (StubOverlapsCode(psp)) return swapresult::kStubOverlap;
    if (c.Method() <= 0) return swapresult::kNotPrepared;
    g_lastMethod = c.Method();
    g_lastSwapFile = c.Method() == kMethodFile ? Text(c.SwapFile()) : Text();

    // 2-3: the PSP's upper bytes kept aside, then the door copied out.
    std::memcpy(g_savedPsp.data(), At(psp, stub::kSavedFrom), g_savedPsp.size());
    const std::uint16_t ownMcb = c.Get(control::kOwnMcb);
    const std::uint16_t kept = c.Get(control::kKeptBlock);
    const std::uint16_t ownSize = ReadMcb(ownMcb).size;
    const std::uint16_t further = c.Get(control::kFurtherBlocks);
    Descriptor d{ownMcb, ownSize, kMainDataOffset,
                 static_cast<std::uint16_t>(ownSize - stub::kParagraphs), further};
    WriteDescriptor(At(psp, stub::kDescriptor), d);
    const Descriptor main = d;
    Cursor k;
    std::uint16_t at = c.Get(control::kFirstBlock);
    const std::uint16_t file = c.Get(control::kHandle);
    for (;;) {
        if (!Transfer(c, k, file, mem::Linear(d.mcb, d.dataOffset), d.saved, true, psp,
                      stub::kXmsMove)) {
            ReleaseArea(c);
            std::memcpy(At(psp, stub::kSavedFrom), g_savedPsp.data(), g_savedPsp.size());
            return swapresult::kSwapWriteError;
        }
        if (d.following == 0) break;
        // The next further block: the next one of the door's along the chain.
        Mcb m;
        bool found = false;
        while (!found) {
            m = ReadMcb(at);
            if (!ValidMcb(m)) break;
            found = m.owner == psp && m.segment != ownMcb && m.segment != kept;
            if (!found && m.type == 'Z') break;
            if (!found) at = static_cast<std::uint16_t>(m.Next());
        }
        if (!found) {
            ReleaseArea(c);
            std::memcpy(At(psp, stub::kSavedFrom), g_savedPsp.data(), g_savedPsp.size());
            return swapresult::kBlockLost;
        }
        d = Descriptor{m.segment, m.size, 0, static_cast<std::uint16_t>(m.size + 1),
                       static_cast<std::uint16_t>(d.following - 1)};
        WriteDescriptor(At(psp, stub::kDescriptor), d);
        if (!Transfer(c, k, file, mem::Linear(psp, stub::kDescriptor), 1, true, psp,
                      stub::kXmsMove)) {
            ReleaseArea(c);
            std::memcpy(At(psp, stub::kSavedFrom), g_savedPsp.data(), g_savedPsp.size());
            return swapresult::kSwapWriteError;
        }
        at = static_cast<std::uint16_t>(m.Next());
    }
    // 4: the file closed, EMS page 0 unmapped.
    if (c.Method() == kMethodFile) {
        const std::uint16_t err = dos::Close(file);
        c.Set(control::kHandle, kClosed);
        if (err != dos::error::kNone) {
            ReleaseArea(c);
            std::memcpy(At(psp, stub::kSavedFrom), g_savedPsp.data(), g_savedPsp.size());
            return swapresult::kSwapWriteError;
        }
    }
    if (c.Method() == kMethodEms) pc::ems::MapPage(0, pc::ems::kUnmap, c.Get(control::kHandle));

    // 5: the stub built: its code, the control block, the main block's descriptor, the
    // handles kept aside and only handles 0 to 4 left for the child.
    std::memset(At(psp, stub::kCommonCode), kNop, stub::kCommonCodeBytes);
    mem::PokeByte(psp, stub::kBareIret, kIret);
    std::memset(At(psp, stub::kSwapInCode), kNop, stub::kSwapInCodeBytes);
    mem::PokeWord(psp, stub::kReclaimAddress, stub::kCommonCode);
    std::memcpy(At(psp, stub::kControlBlock), g_control.data(), control::kSize);
    WriteDescriptor(At(psp, stub::kDescriptor), main);
    std::memcpy(At(psp, stub::kJobFileTable), At(psp, dos::psp::kJobFileTable),
                dos::psp::kJobFileTableSize);
    std::memcpy(At(psp, stub::kHandleFields), At(psp, dos::psp::kHandleCount), 6);
    mem::PokeWord(psp, dos::psp::kHandleCount, dos::psp::kJobFileTableSize);
    const dos::Version v = dos::GetVersion();
    const bool dos333 = v.major > 3 || (v.major == 3 && v.minor >= 33);
    const FarPtr table{mem::PeekWord(psp, dos::psp::kHandlePointer + 2),
                       mem::PeekWord(psp, dos::psp::kHandlePointer)};
    if (dos333 && !(table.segment == psp && table.offset == dos::psp::kJobFileTable)) {
        std::memcpy(At(psp, dos::psp::kJobFileTable), At(table.segment, table.offset), 5);
        mem::PokeWord(psp, dos::psp::kHandlePointer, dos::psp::kJobFileTable);
        mem::PokeWord(psp, dos::psp::kHandlePointer + 2, psp);
    }
    for (std::uint16_t h = kFirstFreedSlot; h <= kLastSlot; ++h)
        mem::PokeByte(psp, static_cast<std::uint16_t>(dos::psp::kJobFileTable + h), kFreeSlot);

    // 6: the redirections.
    for (std::uint16_t h = 0; h < 3; ++h)
        mem::PokeWord(psp, static_cast<std::uint16_t>(stub::kStandardDuplicates + 2 * h),
                      kNotRedirected);
    for (std::uint16_t h = 0; h < 3; ++h) {
        if (!redirect[h]) continue;
        std::uint16_t opened = 0, duplicate = 0;
        std::uint16_t err = OpenRedirection(h, RedirectionName(redirect[h]), opened);
        if (err == dos::error::kNone) {
            err = dos::DuplicateHandle(h, duplicate);
            if (err == dos::error::kNone) {
                mem::PokeWord(psp, static_cast<std::uint16_t>(stub::kStandardDuplicates + 2 * h),
                              duplicate);
                err = dos::ForceDuplicateHandle(opened, h);
            }
            dos::Close(opened);
        }
        if (err != dos::error::kNone) {
            for (std::uint16_t u = 0; u <= h; ++u) {
                const std::uint16_t saved = mem::PeekWord(
                    psp, static_cast<std::uint16_t>(stub::kStandardDuplicates + 2 * u));
                if (saved == kNotRedirected) continue;
                dos::ForceDuplicateHandle(saved, u);
                dos::Close(saved);
            }
            RestorePsp(psp, false);
            ReleaseArea(c);
            return static_cast<std::uint16_t>(swapresult::kRedirection + (err & 0xFF));
        }
    }

    // 7: the duplicates kept out of the child's reach.
    std::memcpy(At(psp, stub::kSlots5To10),
                At(psp, static_cast<std::uint16_t>(dos::psp::kJobFileTable + kFirstFreedSlot)),
                kMovedSlots);
    std::memset(At(psp, static_cast<std::uint16_t>(dos::psp::kJobFileTable + kFirstFreedSlot)),
                kFreeSlot, kMovedSlots);

    // 8: the EXEC parameter block, the FCBs, the command tail and the program's name.
    std::memset(At(psp, stub::kFcb1), 0, 32);
    std::size_t used = 0;
    dos::ParseFilename(parameters.view(), 0x01, psp, stub::kFcb1, used);
    dos::ParseFilename(parameters.view().substr(used), 0x01, psp, stub::kFcb2, used);
    mem::PokeByte(psp, stub::kOwnTail, 0);
    mem::PokeByte(psp, stub::kOwnTail + 1, 0x0D);
    const auto paragraphsOfEnvironment =
        static_cast<std::uint16_t>((environmentBytes + kParagraph - 1) / kParagraph);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kEnvironment,
                  environmentBytes ? static_cast<std::uint16_t>(psp + stub::kParagraphs) : 0);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kCommandTail, stub::kCommandTail);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kCommandTail + 2, psp);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kFcb1, stub::kFcb1);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kFcb1 + 2, psp);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kFcb2, stub::kFcb2);
    mem::PokeWord(psp, stub::kExecBlock + dos::execblock::kFcb2 + 2, psp);
    mem::PokeByte(psp, stub::kCommandTail, static_cast<std::uint8_t>(parameters.size()));
    std::memcpy(At(psp, stub::kCommandTail + 1), parameters.data(), parameters.size());
    mem::PokeByte(psp, static_cast<std::uint16_t>(stub::kCommandTail + 1 + parameters.size()),
                  0x0D);
    std::memset(At(psp, stub::kProgramName), 0, 82);
    std::memcpy(At(psp, stub::kProgramName), program.data(),
                std::min<std::size_t>(program.size(), 81));
    (void)paragraphsOfEnvironment;

    // 10: into the stub. There is no 8086 stack to switch here: the door's stack pointer
    // field stays zero, the stub's stack top is recorded as the stub keeps it.
    {
        pc::cpu::InterruptsDisabled cli;
        mem::PokeWord(psp, stub::kDoorStack, 0);
        mem::PokeWord(psp, stub::kDoorStack + 2, 0);
        mem::PokeWord(psp, stub::kStubStack, stub::kStackTop);
    }
    const FarPtr divide = pc::cpu::GetVector(kDivideErrorVector);
    mem::PokeWord(psp, stub::kDivideVector, divide.offset);
    mem::PokeWord(psp, stub::kDivideVector + 2, divide.segment);
    pc::cpu::SetVector(kDivideErrorVector, FarPtr{psp, stub::kBareIret});
    RunStub(psp, environment, environmentBytes);

    // Back in the door.
    const std::uint16_t ax = mem::PeekWord(psp, stub::kExecAx);
    const bool failed = (mem::PeekWord(psp, stub::kExecFlags) & kCarry) != 0;
    RestorePsp(psp, true);
    return failed ? static_cast<std::uint16_t>(swapresult::kExecFailed + (ax & 0xFF))
                  : dos::ReturnCode();
}

}  // namespace detail

namespace {

// The swap file's name before DOS 3: the directory and "TAVRIN.SWP", raised while a file of
// that name exists: the last character up by one, the one before it once it has reached "Z"
// (the "." passed over), and so on.
std::string OldStyleSwapName(const std::string& directory) {
    std::string name = "TAVRIN.SWP";
    for (int attempt = 0; attempt < 26 * 9; ++attempt) {
        std::uint16_t attributes = 0;
        if (dos::GetAttributes(directory + name, attributes) != dos::error::kNone)
            return directory + name;
        std::size_t pos = name.size() - 1;
        while (pos > 0 && (name[pos] == 'Z' || name[pos] == '.')) --pos;
        if (name[pos] == 'Z') return "";
        ++name[pos];
    }
    return "";
}

}  // namespace

void InitialiseSwapExec() {
    for (std::size_t i = 0; i < g_startVectors.size(); ++i)
        g_startVectors[i] = pc::cpu::GetVector(kRuntimeVectors[i]);
    CommandProcessorName.Clear();
    CommandProcessorArgs.Clear();
    g_lastMethod = 0;
    g_lastSwapFile.Clear();
}

std::uint16_t SwapExec(const Text& programName, const Text& parametersIn, std::uint8_t destinations,
                       bool networkCheck, bool newEnvironment) {
    // 1-2: the program, or the command processor.
    ResolveCommandProcessor();
    Text program = programName;
    Text parameters = parametersIn;
    const std::int16_t kind = FindProgram(program);
    if (kind <= 0) return static_cast<std::uint16_t>(swapresult::kNotFound + (-kind & 0xFF));
    if (kind == kind::kBatch || kind == kind::kCommandProcessor) {
        if (CommandProcessorName.empty()) return swapresult::kNoCommandProcessor;
        Text p(CommandProcessorArgs.view());
        if (kind == kind::kBatch) {
            p += "/c ";
            p += program.view();
            p += " ";
        }
        p += parameters.view();
        parameters = p;
        program = CommandProcessorName;
    }

    // 3: redirections.
    Redirections redirect{};
    const std::size_t angle = parameters.view().find_first_of("<>");
    if (angle != std::string_view::npos && !ParseRedirection(parameters, angle, redirect)) {
        ReleaseRedirections(redirect);
        return swapresult::kRedirection;
    }

    // 4: the new environment from the kit's table.
    std::uint8_t* environment = nullptr;
    std::size_t environmentBytes = 0;
    if (newEnvironment && EnvTable.Entries) {
        for (std::int16_t i = 0; i < EnvTable.Count; ++i)
            if (EnvTable.Entries[i]) environmentBytes += EnvTable.Entries[i][0] + 1u;
        if (environmentBytes > 0) {
            ++environmentBytes;
            environment = static_cast<std::uint8_t*>(pc::runtime::GetMem(environmentBytes));
            if (!environment) {
                ReleaseRedirections(redirect);
                return swapresult::kNoEnvironmentHeap;
            }
            std::size_t at = 0;
            for (std::int16_t i = 0; i < EnvTable.Count; ++i) {
                const std::uint8_t* e = EnvTable.Entries[i];
                if (!e) continue;
                std::memcpy(environment + at, e + 1, e[0]);
                at += e[0];
                environment[at++] = 0;
            }
            environment[at] = 0;
        }
    }

    // 5: the swap file's directory and name.
    std::string swapName;
    bool unique = true;
    if (destinations & swapto::kFile) {
        Text directory;
        if (FindSwapDir(directory)) {
            if (dos::GetVersion().major >= 3) {
                swapName = directory.str();
            } else {
                swapName = OldStyleSwapName(directory.str());
                unique = false;
            }
        }
        if (swapName.empty())
            destinations = static_cast<std::uint8_t>(destinations & ~swapto::kFile);
    }

    // 6-8: the swap area, the child, and everything given back.
    std::uint16_t result = 0;
    const std::int8_t prepared =
        detail::PrepareSwap(destinations, networkCheck, environment == nullptr, swapName, unique);
    if (prepared < 0) {
        result = static_cast<std::uint16_t>(0x0100 + (-prepared));
    } else {
        ExchangeVectors();
        result = detail::Spawn(program, parameters, redirect, environment,
                               static_cast<std::uint16_t>(environmentBytes));
        ExchangeVectors();
    }
    if (environment) pc::runtime::FreeMem(environment, environmentBytes);
    ReleaseRedirections(redirect);
    return result;
}

std::int8_t LastSwapMethod() {
    return g_lastMethod;
}

Text LastSwapFileName() {
    return g_lastSwapFile;
}

}  // namespace shell

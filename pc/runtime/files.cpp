#include "pc/runtime/files.h"

#include "pc/dos/dos.h"
#include "pc/runtime/program.h"

namespace pc::runtime {
namespace {

bool Ready(const TypedFile& f) {
    if (!f.open) {
        SetInOutRes(ioerror::kNotOpen);
        return false;
    }
    return true;
}

}  // namespace

void Assign(TypedFile& f, std::string_view name) {
    if (f.open) {
        std::uint16_t ignored = dos::Close(f.handle);
        (void)ignored;
    }
    f = TypedFile{std::string(name), 0, false, 0};
}

void Reset(TypedFile& f, std::uint16_t recordSize) {
    if (f.name.empty()) return SetInOutRes(ioerror::kNotAssigned);
    if (f.open) Close(f);
    std::uint16_t handle = 0;
    if (std::uint16_t err = dos::Open(f.name, Program().fileMode, handle)) return SetInOutRes(err);
    f.handle = handle;
    f.open = true;
    f.recordSize = recordSize;
    SetInOutRes(0);
}

void Rewrite(TypedFile& f, std::uint16_t recordSize) {
    if (f.name.empty()) return SetInOutRes(ioerror::kNotAssigned);
    if (f.open) Close(f);
    std::uint16_t handle = 0;
    if (std::uint16_t err = dos::Create(f.name, 0, handle)) return SetInOutRes(err);
    f.handle = handle;
    f.open = true;
    f.recordSize = recordSize;
    SetInOutRes(0);
}

void Seek(TypedFile& f, std::uint32_t record) {
    if (!Ready(f)) return;
    std::uint32_t pos = 0;
    auto offset = static_cast<std::int64_t>(record) * f.recordSize;
    if (offset > INT32_MAX) return SetInOutRes(ioerror::kReadPastEof);
    SetInOutRes(
        dos::Seek(f.handle, static_cast<std::int32_t>(offset), dos::SeekOrigin::kStart, pos));
}

std::size_t Read(TypedFile& f, std::span<std::uint8_t> record) {
    if (!Ready(f)) return 0;
    std::uint16_t count = 0;
    if (std::uint16_t err = dos::Read(f.handle, record.first(f.recordSize), count)) {
        SetInOutRes(err);
        return 0;
    }
    SetInOutRes(count < f.recordSize ? ioerror::kReadPastEof : 0);
    return count;
}

void Write(TypedFile& f, std::span<const std::uint8_t> record) {
    if (!Ready(f)) return;
    std::uint16_t count = 0;
    if (std::uint16_t err = dos::Write(f.handle, record.first(f.recordSize), count))
        return SetInOutRes(err);
    SetInOutRes(count < f.recordSize ? ioerror::kDiskWrite : 0);
}

void Close(TypedFile& f) {
    if (!Ready(f)) return;
    f.open = false;
    SetInOutRes(dos::Close(f.handle));
}

void Reset(TextFile& f) {
    if (!f.openFunc) return SetInOutRes(ioerror::kNotAssigned);
    if (f.mode != TextMode::kClosed) Close(f);
    f.mode = TextMode::kInput;
    f.bufPos = f.bufEnd = 0;
    if (std::uint16_t err = f.openFunc(f)) {
        f.mode = TextMode::kClosed;
        return SetInOutRes(err);
    }
    SetInOutRes(0);
}

int PeekCharRefill(TextFile& f) {
    if (f.mode != TextMode::kInput) {
        SetInOutRes(ioerror::kNotOpenForInput);
        return -1;
    }
    if (f.bufPos >= f.bufEnd) {
        if (std::uint16_t err = f.inOutFunc ? f.inOutFunc(f) : ioerror::kNotOpenForInput) {
            SetInOutRes(err);
            return -1;
        }
        if (f.bufPos >= f.bufEnd) return -1;
    }
    return f.buffer[f.bufPos];
}

void Close(TextFile& f) {
    if (f.mode == TextMode::kClosed) return SetInOutRes(ioerror::kNotOpen);
    std::uint16_t err = f.closeFunc ? f.closeFunc(f) : 0;
    f.mode = TextMode::kClosed;
    f.bufPos = f.bufEnd = 0;  // PeekChar's one test needs it
    SetInOutRes(err);
}

}  // namespace pc::runtime

// Door texts through the output core: pipe codes, @-macros and @X codes expanded, bells
// removed in quiet mode, the result on the local screen through the ANSI emulation. The
// caller's data that macros bring in comes from the input too, so a value may itself hold
// codes and macros.
//
// Input: a flags byte (bit 0: ANSI, bit 1: pipe codes, bit 2: @X codes, bit 3: macros, bit 4:
// quiet, bit 5: WriteLine instead of WriteText, bit 6: the default palette instead of one from
// the input), then NUL-separated pieces: the caller's name, location and phone number, the
// board's name, the first palette entry, then the texts.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kit/lifecycle/host_records.h"
#include "kit/output/colours.h"
#include "kit/output/output.h"

namespace {

std::vector<std::string_view> Pieces(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t nul = bytes.find('\0', at);
        pieces.push_back(bytes.substr(at, nul == std::string_view::npos ? nul : nul - at));
        if (nul == std::string_view::npos) return pieces;
        at = nul + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::string_view> pieces =
        Pieces(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    pieces.resize(std::max<std::size_t>(pieces.size(), 5));

    fuzz::PowerOn();
    kit::Door.AnsiOn = flags & 1;
    kit::Door.PipeCodesOn = flags & 2;
    kit::Door.AtXCodesOn = flags & 4;
    kit::Door.MacrosOn = flags & 8;
    kit::Door.QuietMode = flags & 16;
    kit::Door.CarrierCheck = false;
    kit::Door.TimeLimitOn = false;
    // No host files: the macros that read the board's files find none.
    kit::Door.HostDir = fuzz::ScratchDir::Get().path().string() + "/";
    fuzz::ScratchDir::Get().Empty();
    pc::Set(kit::Door.Drop, kit::drop::UserName, pieces[0]);
    pc::Set(kit::Door.Drop, kit::drop::Location, pieces[1]);
    pc::Set(kit::Door.Drop, kit::drop::PhoneNumber, pieces[2]);
    pc::Set(kit::Door.HostConfig, kit::config::BoardName, pieces[3]);
    if (flags & 64) {
        kit::SetDefaultPalette();
    } else {
        for (const pc::LenStringField& entry : kit::config::ColourPalette)
            pc::Set(kit::Door.HostConfig, entry, pieces[4]);
    }

    fuzz::RunProgram([&] {
        for (std::size_t i = 5; i < pieces.size(); ++i) {
            if (flags & 32)
                kit::WriteLine(pieces[i]);
            else
                kit::WriteText(pieces[i]);
        }
    });
    pc::machine::PowerOff();
    return 0;
}

#include "kit/output/output.h"

#include "comm/timers.h"
#include "kit/console/local_screen.h"
#include "kit/input/keys.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/port_policy.h"
#include "kit/output/colours.h"
#include "kit/output/format.h"
#include "kit/output/macros.h"
#include "pc/bios/keyboard.h"
#include "pc/bios/timer.h"
#include "pc/cpu/cpu.h"
#include "pc/machine/machine.h"
#include "pc/memory/memory.h"
#include "pc/scheduler/scheduler.h"

namespace kit {
namespace {

constexpr char kEsc = 27;

// The call's last texts, once its end is decided, are offered to a caller whose line takes
// nothing for this long; then the rest is dropped, so that the hang-up comes.
constexpr std::int32_t kGoodbyeWaitTicks = 36;  // two seconds

// The carrier check every text starts with.
void CheckCarrier() {
    if (CarrierLost()) NoCarrierExit();
}

// The translations in their fixed order (pipe codes, macros, @X codes).
void Expand(Text& text) {
    if (Door.PipeCodesOn && text.Contains('|')) ExpandPipeCodes(text);
    if (Door.MacrosOn && text.Contains('@')) ExpandMacros(text);
    if (Door.AtXCodesOn && text.Contains('@')) ExpandAtXCodes(text);
}

// Steps shared by WriteText and WriteLine: carrier check, then the translations.
void Translate(Text& text) {
    CheckCarrier();
    Expand(text);
}

// Whether a translation would act on a text of this one character.
bool Translates(char c) {
    return (c == '|' && Door.PipeCodesOn) || (c == '@' && (Door.MacrosOn || Door.AtXCodesOn));
}

void Emit(Text& text) {
    if (Door.QuietMode && text.Contains('\a')) {
        Text kept;
        for (char c : text.view())
            if (c != '\a') kept += c;
        text = kept;
    }
    LocalWrite(text.view());
    if (!Door.LocalMode)
        for (char c : text.view()) SendChar(static_cast<std::uint8_t>(c));
}

[[gnu::noinline]] void SendCharWhenRoom(std::uint8_t byte);

// SendChar, inline where a screen file's characters take it.
[[gnu::always_inline]] inline void SendOne(std::uint8_t byte) {
    if (PortCanWrite()) [[likely]]
        return PortWriteChar(byte);
    SendCharWhenRoom(byte);
}

// Emit of a text of one character that no translation touched, without building a Text:
// screen files are sent one character at a time.
void EmitChar(char c) {
    if (Door.QuietMode && c == '\a') return LocalWrite({});
    LocalWriteChar(c);
    if (!Door.LocalMode) SendOne(static_cast<std::uint8_t>(c));
}

void WriteSequence(std::string_view body) {
    Text seq;
    seq += kEsc;
    seq += '[';
    seq += body;
    WriteText(seq.view());
}

}  // namespace

void NoCarrierExit() {
    pc::machine::WriteStandardOutput("No carrier..., Exiting with error level 99.\r\n");
    pc::runtime::Halt(99);
}

namespace {

// WriteText of a text that may need its copy translated. Out of line, so that a screen file's
// characters do not pay for its frame.
[[gnu::noinline]] void WriteTextCopy(std::string_view text) {
    if (text.size() == 1) {
        Text t(text);
        Expand(t);
        return Emit(t);
    }
    Text t(text);
    Translate(t);
    Emit(t);
}

}  // namespace

void WriteText(std::string_view text) {
    if (text.size() == 1) {
        const char c = text[0];
        CheckCarrier();
        if (!Translates(c)) return EmitChar(c);
    }
    WriteTextCopy(text);
}

void WriteLine(std::string_view text) {
    Text t(text);
    Translate(t);
    t += "\r\n";
    Emit(t);
}

void NewLine() {
    WriteText("\r\n");
}

void BoundOutputWait() {
    Door.OutputWaitBounded = true;
}

namespace {

// SendChar once the port had no room. Out of line, so that the byte that finds room does not
// pay for this wait's frame.
void SendCharWhenRoom(std::uint8_t byte) {
    if (Door.OutputDropped) return;
    // A caller who vanished without a clean hang-up, or who stopped reading, must not hold the
    // door here for ever.
    comm::TickTimer stalled;
    comm::StartTimerTicks(stalled, 0);
    while (!PortCanWrite()) {
        if (!Door.OutputWaitBounded) {
            SuperviseStalledOutput(stalled);
        } else {
            if (CarrierLost()) NoCarrierExit();
            if (comm::ElapsedTicks(stalled) >= kGoodbyeWaitTicks) {
                Door.OutputDropped = true;
                return;
            }
            pc::scheduler::AddWakeup(pc::bios::TimeOfTicks(
                static_cast<std::uint32_t>(stalled.Start + kGoodbyeWaitTicks)));
        }
        ReleaseTimeSlice();
    }
    PortWriteChar(byte);
}

}  // namespace

void SendChar(std::uint8_t byte) {
    SendOne(byte);
}

void GotoXY(std::uint8_t column, std::uint8_t row) {
    WriteSequence(NumberText(row, 0) + ";" + NumberText(column, 0).view() + "H");
}

void SetForeground(std::uint8_t colour) {
    if (Door.AnsiOn) WriteText(AnsiForeground(colour) + "m");
}

void SetBackground(std::uint8_t colour) {
    if (Door.AnsiOn) WriteText(AnsiBackground(colour) + "m");
}

void SetColourPair(std::uint8_t foreground, std::uint8_t background) {
    if (!Door.AnsiOn) return;
    const bool pipeCodes = Door.PipeCodesOn;
    Door.PipeCodesOn = true;
    WriteText(Text("|") + TwoDigits(foreground).view() + "|" +
              TwoDigits(static_cast<std::uint16_t>(background + 40)).view());
    Door.PipeCodesOn = pipeCodes;
}

void ClearScreen() {
    WriteSequence("2J");
}
void SaveCursorPos() {
    WriteSequence("s");
}
void RestoreCursorPos() {
    WriteSequence("u");
}

void FlushInput() {
    {
        pc::cpu::InterruptsDisabled cli;
        pc::memory::PokeWord(pc::bios::kBdaSegment, pc::bios::kKeyboardHead,
                             pc::memory::PeekWord(pc::bios::kBdaSegment, pc::bios::kKeyboardTail));
    }
    if (!Door.LocalMode) PortPurgeInput();
}

void FlushOutput() {
    if (!Door.LocalMode) PortPurgeOutput();
}

void FlushAll() {
    FlushOutput();
    FlushInput();
}

}  // namespace kit

// The sysop console (build/sysop-console PATH): attaches from any terminal to a door that
// publishes its local screen and keyboard at PATH (attach.h), shows the screen as the door's
// own terminal would (pc/terminal's renderer, from the cells the door sends) and types the
// sysop's keys at the door. The terminal's bytes go to the door as they are and the door
// decodes them with its own key decoder; the console only keeps a key's bytes together,
// waiting the escape wait for the rest of a sequence as the door does on its own terminal.
//
// Every byte is a key to the door, so the console reads one prefix itself: Ctrl-] then d
// detaches (the door goes on running), Ctrl-] twice types one Ctrl-], Ctrl-] then any other
// key types both.
//
// While a DOS shell of the door's runs here (Alt-J typed on this console), the console leaves
// the door's screen as the door's own terminal would, shows the shell's output as it comes
// and sends the keys raw, for the shell's pseudo-terminal; the prefix still works, and
// detaching leaves the shell running for the next console. The door is told this terminal's
// size whenever it changes, and gives it to the shell's pseudo-terminal.
#pragma once

#include <string>
#include <string_view>

namespace pc::attach {

inline constexpr char kPrefixKey = 0x1D;  // Ctrl-]

struct PrefixState {
    bool afterPrefix = false;  // the last byte typed was a lone Ctrl-]
};

// Sorts typed bytes: what is for the door is appended to `keys`. True when the sysop asked to
// detach; the bytes after that request are not looked at.
bool SortTyped(PrefixState& state, std::string_view typed, std::string& keys);

// Attaches to the door at `path` on this process's terminal (standard input and output) until
// the door ends, the sysop detaches or another console takes over; the terminal is left as it
// was found. Returns the program's exit code: 0 when it attached, 1 when it could not (a
// message on standard error says why), 128 + the signal that ended it.
int RunConsole(const std::string& path, bool takeOver);

}  // namespace pc::attach

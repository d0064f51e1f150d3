// The sysop's terminal: the far side of the machine's text screen and keyboard.
//
// The renderer draws the emulated screen on it from the cells alone: no byte of the caller's,
// of a screen file or of a host file ever reaches it as a control sequence (codes below 32
// are drawn as their CP437 pictures). It follows the screen lazily: changed cells are drawn
// when the program waits, or at most at a modest frame rate while it writes, never per
// character. Whatever ends the program, the terminal is left as it was found.
#pragma once

#include <string>

namespace pc::terminal {

// Takes over the terminal on these descriptors: saves its modes, switches to raw input, the
// alternate screen and the renderer's own cursor handling. False (and nothing changed) when
// outFd is not a terminal.
bool Open(int inFd, int outFd);
bool IsOpen();
// Puts back everything Open changed. Safe to call more than once, and from a fatal-signal
// path (async-signal-safe: only write(2) and tcsetattr(3)).
void Restore();

// Gives the terminal to another program for a while (a DOS shell's child): leaves the
// alternate screen and puts the terminal's modes back as Restore does, but stays open; nothing
// is drawn until Resume takes it again, switches back to raw input and redraws the whole
// screen as it stands then. With `relay` the terminal stays raw, its output unprocessed too:
// for a program that relays another terminal's bytes both ways (the sysop console showing a
// shell that runs on a pseudo-terminal, whose own line discipline did that work).
void Suspend(bool relay = false);
void Resume();

// True once a frame was drawn: the alternate screen is entered by the first frame, so that a
// program that ends before it shows anything (switch help, a switch error) leaves the
// terminal untouched.
bool HasDrawn();

// The descriptor the terminal is drawn on while it is open, else -1.
int OutputFd();

// The descriptor keys are read from while the terminal is open, else -1.
int InputFd();

// Draws whatever changed on the screen since the last draw (cells, cursor place and shape).
void Present();
// Whether the last draw is older than the frame interval.
bool FrameDue();
// Draws only if a frame is due; called while the program writes, so that a long output stays
// visible without drawing per character.
void PresentLazy();
// Rings the terminal's bell: a BEL after a frame of what the screen shows now, so that it
// never lands inside a frame's sequences.
void Bell();

}  // namespace pc::terminal

// The door's side of the sysop console (TAVRIN_ATTACH): the local screen and keyboard
// published on a Unix-domain stream socket, so that a sysop can watch and steer a door that
// the BBS host started without a terminal (build/sysop-console PATH attaches; console.h).
//
// One console at a time; a second one is refused unless it asks to take over. A peer of
// another user id is refused (SO_PEERCRED), and the socket is created with mode 0600. The
// door never waits for a console: what it sends goes out without blocking, a screen that does
// not fit behind what is still unsent is dropped (the next one brings the console up to date),
// and keys are read from the console only while the BIOS buffer has room, as from the
// sysop's own terminal, so none is lost. Part of the machine's wait (pc/scheduler): it wakes
// only for a console that connects, types or can take more.
//
// A DOS shell's child may run on the console: on a pseudo-terminal of the door's, of the
// console terminal's size, relayed through the socket (the console's keys are its input,
// its output is shown as it comes). A console that detaches meanwhile leaves the child
// running, its output waiting in the pseudo-terminal; the next console to attach gets it.
#pragma once

#include <string>

struct pollfd;

namespace pc::attach {

// Creates the socket at `path` and starts listening. Refused, with a message naming the
// setting and nothing at the path touched, when something is there other than a socket
// nobody listens on (a stale one of an earlier run, which is replaced).
bool Open(const std::string& path, std::string& error);
bool IsOpen();
// Whether an attached console is owed a frame: its last is older than the frame interval.
bool FrameDue();
// The program changed the screen while it runs: an attached console follows at the frame
// rate (the machine's wait sends whatever changed before it blocks).
void PresentLazy();
// The program ended with this exit code: an attached console gets the last screen and the
// code. Waits a moment at most for a console that reads slowly.
void SendExit(int exitCode);
// A console is attached now.
bool Attached();

// A DOS shell's child is about to run on the console: opens a pseudo-terminal of the
// console's size and tells the console that its output follows. Returns the pseudo-terminal's
// slave, which stays open (close-on-exec) until EndShell; -1, and nothing started, without a
// console or when no pseudo-terminal can be had.
int StartShell();
// The child ended: what it wrote last goes to the console, which is told that the shell ended
// (the door's screen follows as ever); the pseudo-terminal is closed.
void EndShell();
// The machine's wait for a child (a shell or any program of the door's): the socket's
// descriptors and, while a shell runs on the console, the pseudo-terminal's; and what the
// wait found on them. A console may attach, detach, type and be shown the shell meanwhile.
int ChildWaitFds(pollfd* fds, int max);
void ChildReady(const pollfd* fds, int n);

// Closes the console's connection and the socket, and removes the socket's file (only if it
// still is the one this door made). Also run at exit and before a crash signal's action.
void Close();

}  // namespace pc::attach

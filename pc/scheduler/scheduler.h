// The machine's one wait. A program that gives up its time slice, waits for a byte or pauses
// comes here; the devices that can wake it (the keyboard, the UARTs and their lines, the
// modem model, the program's own deadlines) register with it, so that it knows none of them
// by name. A wait blocks only while nothing the program could see has changed: input it has
// just taken, a key or a byte that came, or a deadline that is due make it return at once.
#pragma once

#include "pc/clock/clock.h"

namespace pc::scheduler {

// Waits until something happens: a key, a byte on a line, a signal, or the earliest wakeup
// that is due; returns at once when the program took input since the last wait or a wakeup is
// due already. With the virtual clock, a wait moves the clock to the earliest wakeup: at once
// when nothing could come, else after 50 ms of real time without a key or a byte.
void Idle();
// Waits about this many milliseconds (the screen library's delay); the devices' time passes
// meanwhile.
void Delay(unsigned milliseconds);
// The program took input (a key, a received byte) or its output moved: it may have more to
// do, so the next Idle comes back at once, as a multitasker gives a busy program its slice
// back.
void NoteActivity();
// The flag NoteActivity sets, for a device whose accesses the I/O space completes itself.
bool* ActivityFlag();
// The devices' time passes without a wait: bytes move between the UARTs and their lines, as
// they do while a program polls a chip in a loop.
void Service();
// Service, then what each device does before a wait (the lines write what they hold): what the
// program sent is on its way before the machine turns to something slow of its own, as drawing
// the sysop's screen.
void LetOutputGo();
// Asks Idle to return no later than this time; a time already past makes the next Idle
// return at once. Each moment is held once however often it is asked for.
void AddWakeup(clock::Micros at);

// Ends the program through the installed handler when a terminating signal has arrived
// (SIGTERM, SIGHUP, SIGINT). The machine's services call it wherever they may wait.
void CheckSignals();

}  // namespace pc::scheduler

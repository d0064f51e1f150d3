/*
 * Collects the start-up's notes in one process-wide list; both kinds pass through Add, which
 * stores a note and then logs it as NoteLine words it.
 */
#include "kit/lifecycle/startup_notes.h"

#include <utility>

#include "pc/machine/machine.h"

namespace kit {
namespace {

std::vector<StartupNote> g_notes;

void Add(bool problem, std::string text) {
    g_notes.push_back({problem, std::move(text)});
    pc::machine::Log(NoteLine(g_notes.back()));
}

}  // namespace

void Note(std::string text) {
    Add(false, std::move(text));
}
void NoteProblem(std::string text) {
    Add(true, std::move(text));
}

std::string NoteLine(const StartupNote& note) {
    return note.problem ? "problem: " + note.text : note.text;
}

// Refers to the live list, so later notes and ClearStartupNotes show through it.
const std::vector<StartupNote>& StartupNotes() {
    return g_notes;
}
void ClearStartupNotes() {
    g_notes.clear();
}

}  // namespace kit

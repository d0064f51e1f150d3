// What the start-up decided and why, one line each, in the order it decided: each line goes
// to the machine's log (TAVRIN_LOG) as it is made, and all are kept for a report of the setup
// (mkhost check). The door itself says nothing of them.
#pragma once

#include <string>
#include <vector>

namespace kit {

struct StartupNote {
    bool problem = false;  // forced by something wrong with the setup
    std::string text;
};

void Note(std::string text);
void NoteProblem(std::string text);
// The note as it is logged and reported: "problem: " before a problem.
std::string NoteLine(const StartupNote& note);
const std::vector<StartupNote>& StartupNotes();
void ClearStartupNotes();

}  // namespace kit

// The sysop's file viewer: the status bar becomes an input field for a file name typed on
// the local keyboard, and the named file is shown to both sides with its More prompt.
#pragma once

namespace kit {

void TypeFilePrompt();

}  // namespace kit

// The sysop's shell to DOS (Alt-J).
#pragma once

namespace kit {

// Tells the caller, runs a command processor with the kit's prompt while the door is swapped
// out and the port suspended, then empties every buffer and welcomes the caller back. The
// local screen is not put back: the door goes on writing where the cursor stands.
void ShellToDos();

}  // namespace kit

// @-macros in door texts: "@", a name, "@", replaced by the caller's and the board's data
// just before the text is shown and sent.
#pragma once

#include "pc/runtime/lenstring.h"

namespace kit {

// After this many substitutions in one text the expansion stops: a text of 255 characters
// cannot hold more macros than that, so only a value that brings its own macro along (a
// caller who calls himself "@USERNAME@") ever reaches it.
inline constexpr int kMaxMacroSubstitutions = 64;

void ExpandMacros(pc::Text& text);

}  // namespace kit

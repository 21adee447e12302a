// Folders of the user's own: made private, and the place where a user's
// data lives. Safe to call from any thread that does not change the
// environment meanwhile.
#pragma once

#include <string>

#include "base/error.h"

namespace korvel {

// Creates dir and its missing parents, each folder it makes with mode
// mode; folders that exist are left as they are. A failure is
// SysFail("mkdir", the folder, errno).
Status MkdirAll(const std::string& dir, unsigned mode);

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share. Fails
// with "$XDG_DATA_HOME is relative" or "neither $XDG_DATA_HOME nor $HOME
// are defined".
Result<std::string> UserDataDir();

}  // namespace korvel

// The terminal PIN prompt the client gives the sign-in layer, for an
// authenticator that collects the PIN of a passkey held in this computer's
// TPM itself. The PIN is typed at the keyboard without echo, never read
// from a pipe or a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::cli {

// A console: where prompts go, and one line typed without echo after a
// prompt (written once echo is off, so nothing typed ahead shows).
struct Console {
  std::function<Result<std::string>(std::string_view prompt)> readLine;
  std::FILE* out = nullptr;
};
// Opens the console on standard input; tests replace it.
using ConsoleOpener = std::function<Result<Console>()>;
ConsoleOpener& consoleOpener();
// The opener over the terminal fd, prompts on out: refuses when fd is no
// terminal.
Result<Console> openTerminal(int fd, std::FILE* out);

std::string pinIntro(bool newPIN, uint32_t triesLeft, bool wrong, const std::string& label);
Result<std::string> terminalPIN(bool newPIN, uint32_t triesLeft, bool wrong,
                                const std::string& label);

// The client's hooks at start: terminalPIN as the sign-in layer's PIN
// prompt; the profile layer keeps its defaults for the rest.
void installHooks();

}  // namespace korvel::cli

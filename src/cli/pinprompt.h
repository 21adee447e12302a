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
#include <thread>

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

// While one lives, an end signal (Ctrl-C, a terminate, a hang-up, a quit)
// doesn't end the process at once: it is kept, a PIN prompt asking then or
// later ends with the sign-in layer's cancellation, and cancel runs (on a
// thread of its own) so that waits on the work's context stop too. The work
// then undoes what it made and ends by the signal (EndByIt). A second one
// ends the process at once. One at a time per process.
class EndSignalsHeld {
 public:
  explicit EndSignalsHeld(std::function<void()> cancel);
  ~EndSignalsHeld();
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;
  // Ends the process by the kept signal, as it would have ended without
  // this; returns when none came.
  void EndByIt();

 private:
  std::function<void()> cancel_;
  int quit_[2] = {-1, -1};
  std::thread watcher_;
};

// The client's hooks at start: terminalPIN as the sign-in layer's PIN
// prompt; the profile layer keeps its defaults for the rest.
void installHooks();

}  // namespace korvel::cli

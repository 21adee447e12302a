#include "cli/pinprompt.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "cliprofile/login.h"
#include "signin/errors.h"

namespace korvel::cli {
namespace pinprompt {

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The signals that end the client at a terminal. While echo is off, each
// one first puts the terminal back as it was, then takes its earlier course
// (by default the end of the process): no way out leaves echo off.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written before the handlers go in and read only by them; one prompt at a
// time per process (the PIN hook is asked from one thread).
int quiet_fd = -1, quiet_out = -1;
std::string_view quiet_prompt;
termios quiet_saved{}, quiet_mode{};
struct sigaction quiet_old[std::size(kEndSignals)], quiet_old_stop, quiet_old_cont, quiet_on_stop;

// tcsetattr, sigaction, pthread_sigmask, raise and write are
// async-signal-safe.
extern "C" void restoreEcho(int sig) {
  (void)::tcsetattr(quiet_fd, TCSANOW, &quiet_saved);
  for (size_t i = 0; i < std::size(kEndSignals); ++i)
    if (kEndSignals[i] == sig) (void)::sigaction(sig, &quiet_old[i], nullptr);
  // Delivered once this handler returns, under the earlier disposition.
  (void)::raise(sig);
}

// Ctrl-Z: the shell has the terminal back as it was while the client is
// stopped (the stop taken under the earlier disposition: by default,
// stopping). Going on, echo is off again and the prompt shows once more,
// since the suspend threw away what was typed of the line.
extern "C" void stopWithEcho(int) {
  (void)::tcsetattr(quiet_fd, TCSANOW, &quiet_saved);
  (void)::sigaction(SIGTSTP, &quiet_old_stop, nullptr);
  (void)::raise(SIGTSTP);
  // Blocked while its own handler runs: unblocked, it stops the process
  // here, until a SIGCONT.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTSTP);
  (void)::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  (void)::sigaction(SIGTSTP, &quiet_on_stop, nullptr);
  (void)::tcsetattr(quiet_fd, TCSANOW, &quiet_mode);
  (void)!::write(quiet_out, quiet_prompt.data(), quiet_prompt.size());
}

// Continued after any stop (during which the shell may have set the
// terminal its own way): echo off again, as the prompt has it.
extern "C" void quietAgain(int) { (void)::tcsetattr(quiet_fd, TCSANOW, &quiet_mode); }

// Echo off on fd from construction to destruction, whatever ends the read;
// a stop and its continuing show prompt on out again.
class EchoOff {
 public:
  static Result<std::unique_ptr<EchoOff>> Take(int fd, std::FILE* out, std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
      return Fail(fmt::format("reading the PIN: {}", std::strerror(errno)));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    quiet_fd = fd;
    quiet_out = ::fileno(out);
    quiet_prompt = prompt;
    quiet_saved = saved;
    quiet_mode = quiet;
    const auto handle = [](int sig, void (*fn)(int), struct sigaction* old) {
      struct sigaction sa = {};
      sa.sa_handler = fn;
      ::sigemptyset(&sa.sa_mask);
      (void)::sigaction(sig, &sa, old);
      return sa;
    };
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      handle(kEndSignals[i], restoreEcho, &quiet_old[i]);
    quiet_on_stop = handle(SIGTSTP, stopWithEcho, &quiet_old_stop);
    handle(SIGCONT, quietAgain, &quiet_old_cont);
    (void)::tcsetattr(fd, TCSANOW, &quiet);
    return std::unique_ptr<EchoOff>(new EchoOff(fd, saved));
  }
  ~EchoOff() {
    (void)::sigaction(SIGCONT, &quiet_old_cont, nullptr);
    (void)::sigaction(SIGTSTP, &quiet_old_stop, nullptr);
    (void)::tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      (void)::sigaction(kEndSignals[i], &quiet_old[i], nullptr);
  }

 private:
  EchoOff(int fd, termios saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// The prompt on out, then one line from fd with echo off, echo restored
// after. Echo goes off before the prompt shows: a PIN typed as soon as it
// does never echoes.
Result<std::string> readQuiet(int fd, std::FILE* out, std::string_view prompt) {
  std::unique_ptr<EchoOff> quiet = KORVEL_TRY(EchoOff::Take(fd, out, prompt));
  put(out, prompt);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("reading the PIN: {}", std::strerror(errno)));
    if (n == 0) {
      if (line.empty()) return Fail("reading the PIN: EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string nfc(const std::string& s) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) return s;
  icu::UnicodeString u = n->normalize(icu::UnicodeString::fromUTF8(s), ec);
  if (U_FAILURE(ec)) return s;
  std::string out;
  u.toUTF8String(out);
  return out;
}

Result<std::string> ask(const Console& c, std::string_view prompt) {
  Result<std::string> got = c.readLine(prompt);
  put(c.out, "\n");
  if (!got) return got;
  if (got->empty()) return Fail(signin::kErrPromptCancelled);
  return got;
}

}  // namespace pinprompt

Result<Console> openTerminal(int fd, std::FILE* out) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Fail(cliprofile::kErrPINNotTyped);
  return Console{
      [fd, out](std::string_view prompt) { return pinprompt::readQuiet(fd, out, prompt); }, out};
}

ConsoleOpener& consoleOpener() {
  static ConsoleOpener opener = [] { return openTerminal(STDIN_FILENO, stderr); };
  return opener;
}

std::string pinIntro(bool newPIN, uint32_t triesLeft, bool wrong, const std::string& label) {
  std::string part = label.empty() ? "" : " (" + label + ")";
  if (newPIN)
    return fmt::format(
        "Set the PIN for this computer's Korvel passkey{}: at least {} letters or digits, and not "
        "your login password.\nThis computer's TPM allows {} wrong PINs before it locks its "
        "passkeys for a while. Press Enter alone to cancel.\n",
        part, 6, triesLeft);
  return fmt::format(
      "{}Your Korvel passkey PIN{}. {} wrong {} left before this computer locks its passkeys for a "
      "while. Press Enter alone to cancel.\n",
      wrong ? "Wrong PIN. " : "", part, triesLeft, triesLeft == 1 ? "try" : "tries");
}

Result<std::string> terminalPIN(bool newPIN, uint32_t triesLeft, bool wrong,
                                const std::string& label) {
  Console c = KORVEL_TRY(consoleOpener()());
  pinprompt::put(c.out, pinIntro(newPIN, triesLeft, wrong, label));
  Result<std::string> first = pinprompt::ask(c, "PIN: ");
  if (!first || !newPIN) return first;
  std::string second = KORVEL_TRY(pinprompt::ask(c, "The same PIN again: "));
  if (pinprompt::nfc(*first) != pinprompt::nfc(second))
    return Fail("the two PINs differ: nothing was saved");
  return first;
}

void installHooks() { cliprofile::SetHooks({.PIN = terminalPIN}); }

}  // namespace korvel::cli

#include "cli/pinprompt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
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
#include <utility>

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

// The kept end signal of an EndSignalsHeld, and the pipe its handler
// writes to once: readable from then on, so that a prompt and the watcher
// both see it whenever they look.
volatile sig_atomic_t held_signal = 0;
int held_pipe[2] = {-1, -1};
struct sigaction held_old[std::size(kEndSignals)];

// write and sigaction are async-signal-safe.
extern "C" void holdEnd(int sig) {
  if (held_signal != 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
    (void)::raise(sig);
    return;
  }
  held_signal = sig;
  (void)!::write(held_pipe[1], "x", 1);
}

bool endHeld() { return held_pipe[0] >= 0 && held_signal != 0; }

// Echo off on fd from construction to destruction, whatever ends the read;
// a stop and its continuing show prompt on out again.
class EchoOff {
 public:
  static Result<std::unique_ptr<EchoOff>> Take(int fd, std::FILE* out, std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
      return Fail(Error::Wrap(cliprofile::kErrPINUnread, std::strerror(errno)));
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
    if (held_pipe[0] >= 0) {
      // A kept end signal ends the question; the caller undoes its work.
      pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = held_pipe[0], .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR)
        return Fail(Error::Wrap(cliprofile::kErrPINUnread, std::strerror(errno)));
      if (endHeld()) return Fail(signin::kErrPromptCancelled);
      if (p[0].revents == 0) continue;
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Wrap(cliprofile::kErrPINUnread, std::strerror(errno)));
    if (n == 0) {
      if (line.empty()) return Fail(Error::Wrap(cliprofile::kErrPINUnread, "EOF"));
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
  if (pinprompt::endHeld()) return Fail(signin::kErrPromptCancelled);
  Console c = KORVEL_TRY(consoleOpener()());
  pinprompt::put(c.out, pinIntro(newPIN, triesLeft, wrong, label));
  Result<std::string> first = pinprompt::ask(c, "PIN: ");
  if (!first || !newPIN) return first;
  std::string second = KORVEL_TRY(pinprompt::ask(c, "The same PIN again: "));
  if (pinprompt::nfc(*first) != pinprompt::nfc(second))
    return Fail("the two PINs differ: nothing was saved");
  return first;
}

EndSignalsHeld::EndSignalsHeld(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  using namespace pinprompt;
  if (::pipe2(held_pipe, O_CLOEXEC) != 0 || ::pipe2(quit_, O_CLOEXEC) != 0) {
    // Without its pipes the signals keep their course.
    for (int* fd : {&held_pipe[0], &held_pipe[1], &quit_[0], &quit_[1]})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    return;
  }
  held_signal = 0;
  // The watcher takes no signal: they reach the thread that waits at the
  // prompt.
  sigset_t ends, before;
  ::sigemptyset(&ends);
  for (int sig : kEndSignals) ::sigaddset(&ends, sig);
  (void)::pthread_sigmask(SIG_BLOCK, &ends, &before);
  watcher_ = std::thread([this, held = held_pipe[0], quit = quit_[0]] {
    pollfd p[2] = {{.fd = held, .events = POLLIN, .revents = 0},
                   {.fd = quit, .events = POLLIN, .revents = 0}};
    bool cancelled = false;
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents != 0 && !cancelled) {
        cancelled = true;
        if (cancel_) cancel_();
        p[0].fd = -1;  // seen: from now on only the quit
      }
    }
  });
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    struct sigaction sa = {};
    sa.sa_handler = holdEnd;
    ::sigemptyset(&sa.sa_mask);
    (void)::sigaction(kEndSignals[i], &sa, &held_old[i]);
  }
}

EndSignalsHeld::~EndSignalsHeld() {
  using namespace pinprompt;
  if (quit_[1] < 0) return;
  for (size_t i = 0; i < std::size(kEndSignals); ++i)
    (void)::sigaction(kEndSignals[i], &held_old[i], nullptr);
  ::close(quit_[1]);
  watcher_.join();
  for (int* fd : {&held_pipe[0], &held_pipe[1], &quit_[0]}) ::close(std::exchange(*fd, -1));
  quit_[1] = -1;
}

void EndSignalsHeld::EndByIt() {
  const int sig = pinprompt::held_signal;
  if (sig == 0) return;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
}

void installHooks() { cliprofile::SetHooks({.PIN = terminalPIN}); }

}  // namespace korvel::cli

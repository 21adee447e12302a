#include "cli/pinprompt.h"

#include <fmt/format.h>
#include <termios.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cliprofile/login.h"
#include "signin/errors.h"

namespace korvel::cli {
namespace pinprompt {

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The prompt on out, then one line from fd with echo off, echo restored
// after. Echo goes off before the prompt shows: a PIN typed as soon as it
// does never echoes.
Result<std::string> readQuiet(int fd, std::FILE* out, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0)
    return Fail(fmt::format("reading the PIN: {}", std::strerror(errno)));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  (void)::tcsetattr(fd, TCSANOW, &quiet);
  put(out, prompt);
  std::string line;
  Status st = Ok();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(fmt::format("reading the PIN: {}", std::strerror(errno)));
      break;
    }
    if (n == 0) {
      if (line.empty()) st = Fail("reading the PIN: EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  (void)::tcsetattr(fd, TCSANOW, &saved);
  if (!st) return std::unexpected(st.error());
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

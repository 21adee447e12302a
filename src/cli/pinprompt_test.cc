/*
 * Drives terminalPIN through a real pseudo-terminal: the tests write keystrokes to one side while
 * openTerminal reads the other, and the prompts go to a stream the tests can read back. The
 * fixture swaps the process-wide consoleOpener for its own and puts the old one back afterwards.
 * One test holds end signals and raises SIGINT in mid-question; another offers descriptors that
 * are no terminal and checks that their content stays unread.
 */
#include "cli/pinprompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "base/context.h"
#include "signin/errors.h"

namespace korvel::cli {
namespace {

TEST(CliPinPrompt, Introductions) {
  // One try takes the singular "try", and an empty label leaves out the brackets as well as the
  // name.
  EXPECT_EQ(pinIntro(false, 1, false, ""),
            "Your Korvel passkey PIN. 1 wrong try left before this computer locks its passkeys "
            "for a while. Press Enter alone to cancel.\n");
  EXPECT_EQ(pinIntro(false, 3, true, "work"),
            "Wrong PIN. Your Korvel passkey PIN (work). 3 wrong tries left before this computer "
            "locks its passkeys for a while. Press Enter alone to cancel.\n");
  EXPECT_EQ(pinIntro(true, 8, false, ""),
            "Set the PIN for this computer's Korvel passkey: at least 6 letters or digits, and not "
            "your login password.\nThis computer's TPM allows 8 wrong PINs before it locks its "
            "passkeys for a while. Press Enter alone to cancel.\n");
}

// A pseudo-terminal whose far side types the given text.
class CliPinTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // master_ plays the keyboard; slave_ is the terminal that terminalPIN reads and whose echo it
    // switches.
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    prompts_ = std::tmpfile();
    saved_ = consoleOpener();
    // The opener runs again for every terminalPIN call, so each call gets a new Console over the
    // same terminal and prompt file.
    consoleOpener() = [this] { return openTerminal(slave_, prompts_); };
  }
  void TearDown() override {
    consoleOpener() = saved_;
    ::close(master_);
    ::close(slave_);
    std::fclose(prompts_);
  }
  // Tests type before the question is asked, so the line waits in the terminal. That relies on
  // EchoOff using TCSANOW: a mode change that discards unread input would leave the read waiting
  // forever.
  void Type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
  }
  std::string Prompts() {
    // Reads from the start and leaves the position at the end, so later prompts are appended and a
    // second call would return them all.
    std::rewind(prompts_);
    std::string s;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, prompts_)) > 0) s.append(buf, n);
    return s;
  }
  int master_ = -1, slave_ = -1;
  std::FILE* prompts_ = nullptr;
  ConsoleOpener saved_;
};

TEST_F(CliPinTerminal, ExistingAndNewPINs) {
  Type("2468\n");
  Result<std::string> pin = terminalPIN(false, 2, false, "");
  ASSERT_TRUE(pin) << pin.error().text();
  EXPECT_EQ(*pin, "2468");
  // The newline after "PIN: " is written by ask: with echo off, the Enter that was typed moves no
  // line.
  EXPECT_EQ(Prompts(), pinIntro(false, 2, false, "") + "PIN: \n");

  // Precomposed against combining: the same PIN in NFC; the first as typed.
  Type(
      "caf\xC3\xA9\n"
      "cafe\xCC\x81\n");
  Result<std::string> fresh = terminalPIN(true, 8, false, "");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, "caf\xC3\xA9");

  Type("123456\n654321\n");
  Result<std::string> differ = terminalPIN(true, 8, false, "");
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().text(), "the two PINs differ: nothing was saved");

  Type("\n");
  Result<std::string> cancelled = terminalPIN(false, 2, false, "");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), signin::kErrPromptCancelled));
}

// Enter alone at either question of a new PIN, or at an existing PIN's,
// cancels with the sign-in layer's error; nothing after it is asked.
TEST_F(CliPinTerminal, EnterAloneCancels) {
  const struct {
    bool fresh;
    const char* typed;
    const char* asked;
  } cases[] = {{false, "\n", "PIN: \n"},
               {true, "\n", "PIN: \n"},
               {true, "135790\n\n", "PIN: \nThe same PIN again: \n"}};
  // The third case answers the first question with 135790 and the second with nothing, so the
  // cancellation has to come from the repeat, not from comparing two PINs.
  for (const auto& c : cases) {
    // Both steps are needed: ftruncate alone leaves the write position where it was, and the next
    // prompt would land after a gap of zero bytes.
    std::rewind(prompts_);
    ASSERT_EQ(::ftruncate(::fileno(prompts_), 0), 0);
    Type(c.typed);
    Result<std::string> got = terminalPIN(c.fresh, 4, false, "home");
    ASSERT_FALSE(got) << c.typed;
    EXPECT_TRUE(Is(got.error(), signin::kErrPromptCancelled)) << c.typed;
    EXPECT_EQ(got.error().text(), "signin: the passkey prompt was cancelled or timed out");
    EXPECT_EQ(Prompts(), pinIntro(c.fresh, 4, false, "home") + c.asked) << c.typed;
  }
}

// While end signals are held, Ctrl-C at the PIN question ends it as a
// cancellation, cancels the work's context and leaves the process going,
// with echo back on; a question after it isn't asked at all.
TEST_F(CliPinTerminal, AHeldCtrlCCancelsTheQuestionAndTheWork) {
  int shown[2];
  // A pipe instead of the temporary file lets the test block until the question has been shown by
  // the other thread.
  ASSERT_EQ(::pipe(shown), 0);
  std::FILE* out = ::fdopen(shown[1], "w");
  ASSERT_NE(out, nullptr);
  consoleOpener() = [&] { return openTerminal(slave_, out); };
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::promise<void> cancelled;
  ctx.OnCancel([&] { cancelled.set_value(); });
  {
    EndSignalsHeld held(cancel);
    std::optional<Result<std::string>> got;
    std::thread asker([&] { got = terminalPIN(false, 3, false, ""); });
    std::string text;
    char buf[256];
    // The introduction says "PIN." with a full stop, so "PIN: " matches the question alone. By
    // then echo is off and EchoOff's handlers are in, because readQuiet takes EchoOff before it
    // writes the prompt.
    while (text.find("PIN: ") == std::string::npos) {
      ssize_t n = ::read(shown[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      text.append(buf, size_t(n));
    }
    // restoreEcho turns echo on, reinstates holdEnd and raises the signal again; holdEnd then
    // keeps it and writes to the pipe that wakes both readQuiet and the watcher.
    ASSERT_EQ(::raise(SIGINT), 0);
    asker.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(Is(got->error(), signin::kErrPromptCancelled)) << got->error().text();
    // The cancel runs on the watcher's thread, which may lag behind the asker, so the test waits
    // for it before looking at ctx.
    cancelled.get_future().wait();
    EXPECT_TRUE(ctx.Done());
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo was left off";

    // The kept signal is still there, so terminalPIN returns before it opens the console.
    Result<std::string> again = terminalPIN(true, 3, false, "");
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), signin::kErrPromptCancelled));
  }
  // Closes shown[1] too, since out was opened over it.
  std::fclose(out);
  ::close(shown[0]);
}

// A pipe, a file and a device that is no terminal: each refused before any
// text is written, the PIN waiting in it never read.
TEST(CliPinPrompt, RefusesAnythingButATerminalBeforeAnyText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "2468\n", 5), 5);
  std::FILE* file = std::tmpfile();
  std::fputs("2468\n", file);
  std::rewind(file);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  const struct {
    const char* what;
    int fd;
  } cases[] = {{"pipe", fds[0]}, {"file", ::fileno(file)}, {"/dev/null", null}};
  for (const auto& c : cases) {
    std::FILE* prompts = std::tmpfile();
    ConsoleOpener saved = consoleOpener();
    consoleOpener() = [&] { return openTerminal(c.fd, prompts); };
    for (bool fresh : {false, true}) {
      Result<std::string> got = terminalPIN(fresh, 3, false, "work");
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(),
                "the passkey PIN is typed at the keyboard: stdin must be a terminal (never a pipe "
                "or a file)")
          << c.what;
    }
    consoleOpener() = saved;
    // Position zero shows that not even the introduction went out: terminalPIN opens the console
    // before it writes.
    EXPECT_EQ(std::ftell(prompts), 0) << c.what;
    std::fclose(prompts);
  }
  // All five bytes, newline included, must still be in the pipe after both the existing-PIN and
  // the new-PIN call.
  char left[8] = {};
  EXPECT_EQ(::read(fds[0], left, sizeof left), 5) << "the piped PIN was read";
  EXPECT_EQ(std::ftell(file), 0) << "the file's PIN was read";
  std::fclose(file);
  ::close(null);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvel::cli

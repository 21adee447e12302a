// Test-only: one run of the real korvel client at a pseudo-terminal, as a
// person types at it: the terminal is its standard input and error, its
// standard output goes to a file. The test reads what the terminal shows
// and types answers when a question appears, never by the clock. Or the
// same run with standard input a pipe that already holds what is typed.
// Used from the test's thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/spawn.h"
#include "signer/testing/harness.h"

namespace korvel::cli::testing {

// Variables added to the parent's environment; none removes one.
using KorvelEnv = korvel::testing::EnvChanges;

class TerminalKorvel {
 public:
  // Starts `korvel <words>` at a new pseudo-terminal, or with standard
  // input a pipe holding piped (then its standard error goes to a file).
  static std::unique_ptr<TerminalKorvel> Start(const std::vector<std::string>& words,
                                               const std::string& dir, const KorvelEnv& env,
                                               std::optional<std::string> piped = std::nullopt) {
    std::vector<std::string> args{signer::testing::KorvelBinary()};
    args.insert(args.end(), words.begin(), words.end());
    return StartLine(std::move(args), dir, env, std::move(piped));
  }
  // The same for a whole command line (a shell that runs korvel, say).
  static std::unique_ptr<TerminalKorvel> StartLine(
      std::vector<std::string> args, const std::string& dir, const KorvelEnv& env,
      std::optional<std::string> piped = std::nullopt) {
    auto t = std::unique_ptr<TerminalKorvel>(new TerminalKorvel());
    static int runs = 0;
    ++runs;
    t->out_path_ = dir + "/terminal-" + std::to_string(runs) + ".out";
    t->err_path_ = dir + "/terminal-" + std::to_string(runs) + ".err";
    korvel::testing::ExecLine line(std::move(args), env);
    const int out = ::open(t->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return t;
    if (piped) {
      int in[2];
      if (::pipe2(in, O_CLOEXEC) != 0) return t;
      const ssize_t n = ::write(in[1], piped->data(), piped->size());
      ::close(in[1]);
      const int err = ::open(t->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (n != static_cast<ssize_t>(piped->size()) || err < 0) return t;
      t->pid_ = ::fork();
      if (t->pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(line.argv()[0], line.argv(), line.envp());
        ::_exit(127);
      }
      ::close(in[0]);
      ::close(err);
    } else {
      t->pid_ = ::forkpty(&t->master_, nullptr, nullptr, nullptr);
      if (t->pid_ == 0) {
        ::dup2(out, 1);
        ::execve(line.argv()[0], line.argv(), line.envp());
        ::_exit(127);
      }
    }
    ::close(out);
    return t;
  }
  ~TerminalKorvel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads the terminal until text shows after what earlier waits took;
  // false when the terminal closed first (the process ended).
  bool WaitFor(std::string_view text) {
    for (;;) {
      if (size_t at = shown_.find(text, taken_); at != std::string::npos) {
        taken_ = at + text.size();
        return true;
      }
      if (!ReadMore()) return false;
    }
  }

  // Types text at the terminal.
  void Type(std::string_view text) {
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Answers every PIN question the terminal shows with pin, in turn, until
  // the terminal closes: the questions answered.
  int AnswerPINs(std::string_view pin) {
    int answered = 0;
    for (;;) {
      size_t first = shown_.find("PIN: ", taken_), again = shown_.find("PIN again: ", taken_);
      size_t at = std::min(first, again);
      if (at != std::string::npos) {
        taken_ = at + (at == again ? 11 : 5);
        Type(std::string(pin) + "\n");
        ++answered;
        continue;
      }
      if (!ReadMore()) return answered;
    }
  }

  // The exit code, once the process ends (128 + the signal when killed).
  int Wait() {
    if (master_ >= 0)
      while (ReadMore()) {
      }
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends sig to the process.
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Whether the terminal echoes what is typed, as its settings stand now
  // (they outlive the process that changed them).
  bool Echoes() const {
    termios t{};
    return master_ >= 0 && ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  // What the terminal showed, its line ends as "\n".
  std::string Shown() const {
    std::string s = shown_;
    std::erase(s, '\r');
    return s;
  }
  // Standard output; standard error when it went to a file.
  std::string Out() const { return Slurp(out_path_); }
  std::string Err() const { return Slurp(err_path_); }

 private:
  TerminalKorvel() = default;
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // One read of the terminal; false at its end. A run that shows nothing
  // for two minutes has hung: it counts as ended, and the test fails on
  // what it waited for.
  bool ReadMore() {
    if (master_ < 0) return false;
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, 120'000);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO once every holder of the terminal closed it
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  size_t taken_ = 0;
  std::string out_path_, err_path_;
};

}  // namespace korvel::cli::testing

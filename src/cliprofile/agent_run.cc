/*
 * Runs the agent as a child process and hands its standard output, line by line, to a callback.
 * RunAgent picks the executable, sets up the pipes, spawns the child and works out the deadline;
 * exchange then moves input and output in one poll loop, so neither side can stall the other. The
 * child is reaped before RunAgent returns, and its exit status isn't reported.
 */
#include "cliprofile/agent_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "signin/lab_authenticator.h"

extern char** environ;

namespace korvel::cliprofile {
namespace agent_run {

// Counted without the newline: a line of exactly 1048576 bytes still passes, one byte more is too
// long.
constexpr size_t kMaxLine = 1 << 20;

Error outputError(int errnum) {
  return Error::New(fmt::format("the agent's output: {}", std::strerror(errnum)));
}

// Holds SIGPIPE on this thread while the agent's input is written, so that
// an agent that stops reading can't end this process; one that came is
// taken before the mask is put back.
class pipeSignalHeld {
 public:
  pipeSignalHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~pipeSignalHeld() {
    // A zero timeout makes sigtimedwait take what is pending and return at once when nothing is.
    timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  pipeSignalHeld(const pipeSignalHeld&) = delete;
  pipeSignalHeld& operator=(const pipeSignalHeld&) = delete;

 private:
  sigset_t set_, old_;
};

// Feeds input to fd_in (-1: none) and reads fd_out to its end, the
// deadline or ctx's end.
AgentRunEnd exchange(const Context& ctx, int fd_in, std::string_view input, int fd_out,
                     Context::TimePoint deadline, bool skip_long,
                     const std::function<void(std::string_view)>& line) {
  // fd_in belongs to this function, which closes it on every path; fd_out stays the caller's to
  // close.
  AgentRunEnd end;
  auto take = [&line](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  };
  std::string buf;
  bool skipping = false;  // inside a long line, skipped whole
  bool draining = false;  // after a long line that ended the reading
  char chunk[64 * 1024];
  for (;;) {
    // Checked on every round, so an agent that keeps writing can't outlast its limit.
    auto now = Context::Clock::now();
    if (ctx.Done() || now >= deadline) {
      end.timed_out = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{fd_out, POLLIN, 0}, {fd_in, POLLOUT, 0}};
    const nfds_t n_fds = fd_in >= 0 ? 2 : 1;
    // At most 50 ms a wait, so that ctx's end is noticed soon. The cast rounds down: with 0.4 ms
    // left it gives 0, and the added 1 keeps poll from spinning.
    int n = ::poll(p, n_fds, static_cast<int>(std::min<int64_t>(left + 1, 50)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end.error = outputError(errno);
      break;
    }
    if (fd_in >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(fd_in, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // An agent that stopped reading isn't a failure: the rest of the input is dropped and its
      // output is still read.
      if (w < 0 && errno != EINTR && errno != EAGAIN) input = {};
      // Closing the pipe is what tells the agent its input has ended; empty input gets here after
      // a write of 0 bytes.
      if (input.empty()) {
        ::close(fd_in);
        fd_in = -1;
      }
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fd_out, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      end.error = outputError(errno);
      break;
    }
    if (got == 0) break;
    // Reading on and discarding keeps the agent from blocking on a full pipe before it can exit.
    if (draining) continue;
    buf.append(chunk, static_cast<size_t>(got));
    // A line is too long as soon as its unfinished part is, and also when
    // it ends within the read that took it past the limit.
    auto tooLong = [&] {
      if (skip_long) return;
      draining = true;
      end.error = Error::New("the agent's output: a line is longer than 1 MiB");
    };
    size_t start = 0;
    // With "ab\ncd" in buf, "ab" is handed on and "cd" stays for the next read to complete.
    for (size_t nl; !draining && (nl = buf.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      // This newline ends the skipped line; what follows it is handled as usual.
      if (skipping) {
        skipping = false;
      } else if (nl - start > kMaxLine) {
        tooLong();
      } else {
        take(std::string_view(buf).substr(start, nl - start));
      }
    }
    buf.erase(0, start);
    if (!draining && buf.size() > kMaxLine) {
      skipping = skip_long;
      tooLong();
    }
    if (draining || skipping) buf.clear();
  }
  // A last line without a newline counts only when the output ended cleanly; one cut off by the
  // deadline is dropped.
  if (!end.timed_out && !end.error && !skipping && !buf.empty()) take(buf);
  if (fd_in >= 0) ::close(fd_in);
  return end;
}

}  // namespace agent_run

std::string InstalledAgentExe() {
  if (!signin::LabBuild()) return "";
  const char* v = std::getenv(kLabAgentEnv);
  return v ? v : "";
}

Result<AgentRunEnd> RunAgent(const Context& ctx, const std::string& exe,
                             const std::vector<std::string>& args, std::chrono::milliseconds limit,
                             const AgentRunOptions& opts,
                             const std::function<void(std::string_view)>& line) {
  using namespace agent_run;
  std::vector<std::string> words = {exe.empty() ? InstalledAgentExe() : exe};
  std::error_code ec;
  if (words[0].empty() || words[0][0] != '/' || !std::filesystem::exists(words[0], ec))
    return Fail(kErrNoAgent);
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of words, which must not change from here on.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2];
  // Close-on-exec keeps the child from holding the pipes' other ends; with a write end of its own
  // input open it would never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(outputError(errno));
  if (opts.input && ::pipe2(in, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(outputError(err));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.input)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent gives up the child's ends: a write end kept here would hold off the end of the
  // output forever.
  if (opts.input) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (opts.input) ::close(in[1]);
    return Fail(kErrNoAgent);
  }

  auto deadline = Context::Clock::now() + limit;
  if (std::optional<Context::TimePoint> d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  AgentRunEnd end;
  // A blocking write of a large input could hang while the agent itself waits for its output to be
  // read.
  if (opts.input) {
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    pipeSignalHeld held;
    end = exchange(ctx, in[1], *opts.input, out[0], deadline, opts.skip_long_lines, line);
  } else {
    end = exchange(ctx, -1, {}, out[0], deadline, opts.skip_long_lines, line);
  }
  // Killed before the wait below, which would otherwise last as long as the agent does.
  if (end.timed_out) ::kill(pid, SIGKILL);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

}  // namespace korvel::cliprofile

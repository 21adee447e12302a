/*
 * Runs a program to completion and hands back its combined output with any failure as text.
 * RunChild resolves the name through LookPath, wires a pipe and an input file into the spawn, then
 * reads until end of file before reaping the child. Failures before the spawn return early,
 * releasing the descriptors opened so far, so the outcome carries either a setup error or the
 * child's own ending.
 */
#include "base/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gotext.h"

extern char** environ;

namespace korvel {
namespace {

// Lowers an ASCII capital at the start so the text reads on after a prefix: ENOENT's "No such file
// or directory" becomes "no such file or directory".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Loops because write may take only part of the data; on failure errno is left for the caller to
// read.
bool WriteAllTo(int fd, std::string_view s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The program's path as the PATH search finds it.
Result<std::string> LookPath(const std::string& file) {
  // A name with a slash skips the search and isn't checked here; a bad one surfaces as the spawn's
  // error.
  if (file.find('/') != std::string::npos) return file;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current directory: "/bin::/opt" tries /bin, then ".", then /opt. An
    // unset PATH counts as one empty entry.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + file;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return Fail(Error::New(fmt::format("exec: {}: executable file not found in $PATH", Quote(file))));
}

ChildOutcome RunChild(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args,
                      const std::optional<std::vector<std::string>>& env,
                      std::optional<std::string_view> input) {
  ChildOutcome out;
  Result<std::string> path = LookPath(program);
  if (!path) {
    out.err = path.error();
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error::New("pipe: " + ErrnoText(errno));
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The input from a memory file, so that a large one can't block on a pipe.
  int in = -1;
  if (input) {
    in = ::memfd_create("child-input", MFD_CLOEXEC);
    // Writing leaves the offset at the end, and the child shares it, so without the rewind it
    // would read nothing.
    if (in < 0 || !WriteAllTo(in, *input) || ::lseek(in, 0, SEEK_SET) != 0) {
      // Saved first, since the closes below may overwrite errno.
      const int e = errno;
      if (in >= 0) ::close(in);
      ::close(fds[0]);
      ::close(fds[1]);
      posix_spawn_file_actions_destroy(&fa);
      out.err = Error::New("input: " + ErrnoText(e));
      return out;
    }
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (env)
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  // An env that is present but empty gives the child no variables at all; only an absent one
  // passes on environ.
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go before the loop, or the read would never see end of file.
  if (in >= 0) ::close(in);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number, so rc is used and not errno.
    out.err = Error::New(fmt::format("fork/exec {}: {}", *path, ErrnoText(rc)));
    return out;
  }
  bool killed = false;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The 50 ms timeout lets the context be checked while the child is silent.
    int n = ::poll(&p, 1, 50);
    if (n > 0) {
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got > 0) {
        out.output.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      // Signalled once; the loop then goes on to end of file, keeping output already in the pipe.
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.err = Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    out.err = Error::New(fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig)));
  }
  return out;
}

}  // namespace korvel

/*
 * Builds network namespaces by running ip through the shell, and drives processes inside them over
 * a pair of pipes. NsLab::Make writes one setup script and runs it, and the destructor deletes
 * what the script made. NsChild forks a process into a namespace; its queries send one line and
 * read the reply through Line, which keeps unread bytes in buf_ between calls. Replies are matched
 * to commands by order alone.
 */
#include "dadaze/engine/testing/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace korvel::dadaze::engine::testing {

namespace fs = std::filesystem;

int Shell(const std::string& cmd) {
  const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  // A shell ended by a signal, or one that never started, has no exit status and gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::optional<std::string> NetnsUnavailable(const std::string& probe) {
  if (Shell("command -v ip") != 0) return "the ip command isn't installed (package iproute2)";
  if (Shell("ip netns add " + probe) != 0) return "no network namespace can be made here";
  const bool tun = Shell("ip netns exec " + probe + " test -c /dev/net/tun") == 0;
  Shell("ip netns del " + probe);
  if (!tun) return "/dev/net/tun is missing";
  return std::nullopt;
}

NsChild::NsChild(const std::string& ns, const std::string& exe,
                 const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the program run; only the copies dup2 puts at 0
  // and 1 survive. A stray copy of the write end would keep the node from seeing end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> all = {"ip", "netns", "exec", ns, exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into the strings of all, which must stay unchanged until execvp.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

NsChild::~NsChild() {
  if (to_ >= 0) ::close(to_);
  if (pid_ > 0) {
    // End of input stops the node; a node that does not stop is killed.
    for (int i = 0; i < 50; ++i) {
      // Fifty tries 100 ms apart make up the 5 s.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(100000);
    }
    if (pid_ > 0) Kill(SIGKILL);
  }
  if (from_ >= 0) ::close(from_);
}

void NsChild::Kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the pid may go to another process, so it is forgotten and later calls do nothing.
  pid_ = -1;
}

void NsChild::Send(const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(to_, l.data(), l.size());
}

std::optional<std::string> NsChild::Line(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // One read may bring several lines, so the buffer is searched before the deadline is checked:
    // after "logs 2\nfirst\n" the next call returns "first" without polling.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || from_ < 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char b[512];
    const ssize_t n = ::read(from_, b, sizeof b);
    if (n <= 0) return std::nullopt;
    buf_.append(b, static_cast<size_t>(n));
  }
}

std::string NsChild::Ask(const std::string& cmd, int ms) {
  Send(cmd);
  return Line(ms).value_or("(no answer)");
}

std::pair<int, std::string> NsChild::Logs(const std::string& text) {
  Send("logs " + text);
  // The fallback has the same shape as a real answer, so substr(5) yields a count either way:
  // "logs 3" gives 3, a timeout -1.
  const std::string head = Line(4000).value_or("logs -1");
  const int n = std::stoi(head.substr(5));
  // The node sends a second line only for a count above 0; waiting for one otherwise would use up
  // the 4 s.
  return {n, n > 0 ? Line(4000).value_or("") : ""};
}

int64_t NsChild::Metric(const std::string& name) {
  const std::string l = Ask("metric " + name);
  const size_t sp = l.rfind(' ');
  return l.ends_with(" none") || sp == std::string::npos ? -1 : std::stoll(l.substr(sp + 1));
}

bool NsLab::Make(const std::string& prefix, const std::vector<std::string>& nodes,
                 std::string* why) {
  prefix_ = prefix;
  nodes_ = nodes;
  dir_ = fs::temp_directory_path() / ("korvel-netns-" + prefix);
  fs::create_directories(dir_);
  const std::string hub = Ns("hub");
  // With set -e the first failing command ends the script with its status, which is how Make
  // learns of it.
  std::string script = "set -e\nip netns add " + hub + "\nip -n " + hub +
                       " link add br0 type bridge\nip -n " + hub + " link set br0 up\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    // The hub's end of the pair is named prefix plus node, and Linux allows interface names of at
    // most 15 characters.
    const std::string ns = Ns(nodes[i]), v = prefix + nodes[i];
    script += "ip netns add " + ns + "\n";
    script += "ip -n " + hub + " link add " + v + " type veth peer name eth0 netns " + ns + "\n";
    script += "ip -n " + hub + " link set " + v + " master br0 up\n";
    script += "ip -n " + ns + " addr add " + Addr(i) + "/24 dev eth0\n";
    script += "ip -n " + ns + " link set eth0 up\nip -n " + ns + " link set lo up\n";
  }
  std::ofstream(dir_ / "setup.sh") << script;
  // Set before the script runs, so that the destructor also clears away a setup that failed
  // halfway.
  made_ = true;
  if (Shell("sh " + (dir_ / "setup.sh").string()) == 0) return true;
  *why = script;
  return false;
}

NsLab::~NsLab() {
  if (!made_) return;
  for (const std::string& n : nodes_) Shell("ip netns del " + Ns(n));
  Shell("ip netns del " + Ns("hub"));
  fs::remove_all(dir_);
}

std::string NsLab::Write(const std::string& name, const std::string& text) const {
  const fs::path p = dir_ / name;
  std::ofstream(p) << text;
  return p.string();
}

}  // namespace korvel::dadaze::engine::testing

// Network namespaces for the engine's tests that run real nodes: a hub
// namespace holding a bridge, and one namespace per node joined to it by a
// veth pair (node i at 10.71.0.(i+1)/24 on its eth0), and the child
// processes that run inside them, spoken to line by line over their
// standard input and output. Nothing leaves the namespaces. One thread at
// a time per object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::dadaze::engine::testing {

// Runs cmd through sh with its output discarded: its exit status, or -1.
int Shell(const std::string& cmd);

// Why the namespaces cannot be made here (no ip command, no namespace, no
// /dev/net/tun), or nullopt when they can; probe names the namespace it
// makes and deletes.
std::optional<std::string> NetnsUnavailable(const std::string& probe);

// A process inside a namespace (`ip netns exec NS EXE ARGS...`).
class NsChild {
 public:
  NsChild(const std::string& ns, const std::string& exe, const std::vector<std::string>& args);
  // Closes its input (a node stops on end of input) and waits up to 5 s,
  // then kills it.
  ~NsChild();
  NsChild(const NsChild&) = delete;
  NsChild& operator=(const NsChild&) = delete;

  void Send(const std::string& line);
  // The next line, or nullopt after ms.
  std::optional<std::string> Line(int ms);
  // Sends cmd and answers the next line ("(no answer)" after ms).
  std::string Ask(const std::string& cmd, int ms = 8000);
  // The node's log records holding text: their count, then the first.
  std::pair<int, std::string> Logs(const std::string& text);
  // A metric of the node's engine, or -1 when it has none of that name.
  int64_t Metric(const std::string& name);
  // Kills it with sig at once and reaps it.
  void Kill(int sig);
  // The process (the node itself: the namespace's exec replaces itself).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// The hub and the node namespaces, named prefix + "-" + name; deleted with
// the object.
class NsLab {
 public:
  NsLab() = default;
  ~NsLab();
  NsLab(const NsLab&) = delete;
  NsLab& operator=(const NsLab&) = delete;

  // Makes them, and a scratch folder; false (with the script in *why) when
  // a step fails.
  bool Make(const std::string& prefix, const std::vector<std::string>& nodes, std::string* why);
  std::string Ns(const std::string& node) const { return prefix_ + "-" + node; }
  // The underlay address of the i-th node given to Make.
  static std::string Addr(size_t i) { return "10.71.0." + std::to_string(i + 1); }
  // Writes a file in the scratch folder; its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string prefix_;
  std::vector<std::string> nodes_;
  std::filesystem::path dir_;
  bool made_ = false;
};

}  // namespace korvel::dadaze::engine::testing

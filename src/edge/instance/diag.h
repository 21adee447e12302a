// The hosted instance's diagnostics. EdgeCounters builds the counters
// record sent in every check-in's health record from the overlay engine's
// metrics and the process's own figures. A DiagWindow, opened when the
// configuration's "korvel_diag" asks for one, writes a counters line, a
// peers line and a tasks line every 30 s until its end, never longer than
// one hour after it opened and never more than 600 lines.
//
// Tasks are the process's threads: the tasks line counts /proc/self/task
// and groups the threads by their names (the kernel keeps no stack of
// ours to group by), busiest first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "dadaze/engine/engine.h"
#include "protocol/records.h"

namespace korvel::edge::instance {

inline constexpr int64_t kCounterMax = int64_t{1} << 53;

// The engine-independent figures, replaceable for tests.
struct ProcessFigures {
  int64_t tasks = 0, fds = 0, mem_bytes = 0;
};
ProcessFigures ReadProcessFigures();

// The record for an engine state (0 without engine); every value after
// "state" clamped to 0..2^53, "state" to 0..4.
protocol::EdgeInstanceCounters EdgeCounters(int64_t state, Time started,
                                            const ProcessFigures& figures);

// "base ..." on the first tick (last absent), "counters ..." afterwards,
// with the signed changes of the eight counters.
std::string CountersLine(const protocol::EdgeInstanceCounters& now,
                         const std::optional<protocol::EdgeInstanceCounters>& last);
// "peers main=%d pending=%d[ shown=50] <addr>/<local>/<remote>/<counter>/<m|p>..."
std::string PeersLine(const std::vector<dadaze::engine::HostRecord>& main,
                      const std::vector<dadaze::engine::HostRecord>& pending);
// "goroutines total=%d" and the ten busiest thread names as " %d:%s".
std::string TasksLine(const std::string& task_dir = "/proc/self/task");

// The requested end of a configuration's "korvel_diag"."until" (a YAML
// timestamp or RFC 3339 text); none without a request.
std::optional<Time> DiagOf(std::string_view config_yaml);

struct DiagSettings {
  Duration every = std::chrono::seconds(30);
  Duration cap = std::chrono::hours(1);
  int budget = 600;
};

// What the window reads, on its own thread: the engine's state (0 without
// one) and tunnels (main, pending; read only while the state is not 0), and
// the process's figures and task line.
class DiagSource {
 public:
  using Tunnels =
      std::pair<std::vector<dadaze::engine::HostRecord>, std::vector<dadaze::engine::HostRecord>>;
  virtual ~DiagSource() = default;
  virtual int64_t State() const = 0;
  virtual Tunnels Peers() const = 0;
  virtual ProcessFigures Figures() const = 0;
  virtual std::string Tasks() const = 0;
};

// This process without an engine: state 0, no tunnels, and the process's
// own figures and task line. An engine's source derives from it.
class ProcessDiagSource : public DiagSource {
 public:
  int64_t State() const override { return 0; }
  Tunnels Peers() const override { return {}; }
  ProcessFigures Figures() const override { return ReadProcessFigures(); }
  std::string Tasks() const override { return TasksLine(); }
};

// The instance's one window at most: Set opens, moves or closes it. Lines
// go to write whole, one call per line, as "diag <placement> <time> <line>".
class Diag {
 public:
  Diag(std::string placement, std::shared_ptr<const DiagSource> src,
       std::function<void(const std::string&)> write, DiagSettings s = {});
  ~Diag();  // closes the window without a line
  // until absent, or not after now: close ("closed"); otherwise open, or
  // move the end (never past the open window's cap).
  void Set(std::optional<Time> until);
  bool Open() const;

 private:
  struct Window;
  void Close(const std::shared_ptr<Window>& w, const std::string& reason);
  bool Line(const std::shared_ptr<Window>& w, const std::string& text);
  void Loop(std::shared_ptr<Window> w);
  void Emit(const std::string& text);

  std::string placement_;
  std::shared_ptr<const DiagSource> src_;
  std::function<void(const std::string&)> write_;
  DiagSettings s_;
  Time started_;
  mutable Mutex mu_;
  std::shared_ptr<Window> cur_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // joined at destruction
};

}  // namespace korvel::edge::instance

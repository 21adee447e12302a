/*
 * Turns engine metrics and process figures into text lines, and runs the timed window that writes
 * them. The line builders keep no state; Diag holds at most one current window and starts a thread
 * for it, which writes a group of lines per tick until the end, the budget or a stop. Set, the
 * destructor and that thread meet through two locks, and where both are held mu_ is taken before
 * the window's mu. Code that holds only the window's lock must therefore release it before it
 * calls Close.
 */
#include "edge/instance/diag.h"

#include <dirent.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/mutex.h"
#include "dadaze/engine/metrics.h"

namespace korvel::edge::instance {
namespace {

// For example -5 becomes 0, and a value above kCounterMax becomes kCounterMax.
int64_t Clamp(int64_t v) { return std::clamp<int64_t>(v, 0, kCounterMax); }

// A name without a metric reads 0, so the record can be built before an engine has registered
// anything.
int64_t MetricOf(std::string_view name) {
  auto m = dadaze::engine::LookupMetric(name);
  return m ? m->value : 0;
}

// A directory that can't be opened gives an empty list, the same as one without entries, so
// callers see a count of 0 and no error.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  f.tasks = static_cast<int64_t>(Entries("/proc/self/task").size());
  // The count includes the descriptor that the listing itself holds open.
  f.fds = static_cast<int64_t>(Entries("/proc/self/fd").size());
  if (Result<std::string> mem = ReadFile("/sys/fs/cgroup/memory.current")) {
    std::string t = *mem;
    // The blanks must go first, since from_chars would stop at the final newline and the check for
    // a full match would then fail. "4096\n" gives 4096; a text that isn't wholly a number leaves
    // mem_bytes at 0, as does an unreadable file.
    size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) f.mem_bytes = v;
  }
  return f;
}

// The metrics are read one after another, not as one snapshot, so values in a record can be
// slightly apart in time. The goroutines field carries the number of threads.
protocol::EdgeInstanceCounters EdgeCounters(int64_t state, Time started, const ProcessFigures& f) {
  namespace m = dadaze::engine::metric;
  return {
      .state = std::clamp<int64_t>(state, 0, 4),
      .hosts_main = Clamp(MetricOf(m::kHostsMain)),
      .hosts_pending = Clamp(MetricOf(m::kHostsPending)),
      .handshakes_initiated = Clamp(MetricOf(m::kHandshakesInitiated)),
      .handshakes_timed_out = Clamp(MetricOf(m::kHandshakesTimedOut)),
      .handshakes_scope_dropped = Clamp(MetricOf("handshake_manager.korvel_peer_networks_dropped")),
      .dropped_no_rule = Clamp(MetricOf(m::kDroppedNoRule)),
      .dropped_local_addr = Clamp(MetricOf(m::kDroppedLocalAddr)),
      .dropped_remote_addr = Clamp(MetricOf(m::kDroppedRemoteAddr)),
      .conntrack = Clamp(MetricOf(m::kConntrack)),
      .tun_rx = Clamp(MetricOf(m::kRxMessage)),
      .tun_tx = Clamp(MetricOf(m::kTxMessage)),
      .goroutines = Clamp(f.tasks),
      .fds = Clamp(f.fds),
      .mem_bytes = Clamp(f.mem_bytes),
      .started_at = Clamp(UnixSeconds(started)),
  };
}

std::string CountersLine(const protocol::EdgeInstanceCounters& c,
                         const std::optional<protocol::EdgeInstanceCounters>& last) {
  // Without an earlier record the changes are taken against zeros, so the "base" line shows
  // totals: 10 handshakes print as +10.
  protocol::EdgeInstanceCounters z = last.value_or(protocol::EdgeInstanceCounters{});
  std::string out = fmt::format(
      "{} state={} hosts_main={} hosts_pending={} conntrack={} goroutines={} fds={} mem_bytes={}",
      last ? "counters" : "base", c.state, c.hosts_main, c.hosts_pending, c.conntrack, c.goroutines,
      c.fds, c.mem_bytes);
  // A change is negative when a counter restarted, for instance 100 then 90 gives -10. Records
  // from EdgeCounters lie in 0..2^53, so the subtraction can't overflow.
  const std::pair<const char*, int64_t> deltas[] = {
      {"hs_initiated", c.handshakes_initiated - z.handshakes_initiated},
      {"hs_timed_out", c.handshakes_timed_out - z.handshakes_timed_out},
      {"hs_scope_dropped", c.handshakes_scope_dropped - z.handshakes_scope_dropped},
      {"dropped_no_rule", c.dropped_no_rule - z.dropped_no_rule},
      {"dropped_local_addr", c.dropped_local_addr - z.dropped_local_addr},
      {"dropped_remote_addr", c.dropped_remote_addr - z.dropped_remote_addr},
      {"tun_rx", c.tun_rx - z.tun_rx},
      {"tun_tx", c.tun_tx - z.tun_tx},
  };
  for (const auto& [name, d] : deltas) out += fmt::format(" {}={:+d}", name, d);
  return out;
}

std::string PeersLine(const std::vector<dadaze::engine::HostRecord>& main,
                      const std::vector<dadaze::engine::HostRecord>& pending) {
  struct Row {
    std::string key, addr;
    char mp;
    uint32_t local, remote;
    uint64_t counter;
  };
  std::vector<Row> rows;
  auto add = [&](const std::vector<dadaze::engine::HostRecord>& hs, char mp) {
    for (const auto& h : hs) {
      Row r{
          .mp = mp, .local = h.local_index, .remote = h.remote_index, .counter = h.message_counter};
      // A host without an address keeps an empty key and so sorts ahead of all the others. Of
      // several addresses only the first is used.
      if (h.vpn_addrs.empty()) {
        r.addr = "-";
      } else {
        const IPAddr& a = h.vpn_addrs.front();
        r.addr = a.String();
        r.key.assign(reinterpret_cast<const char*>(a.data()), a.BitLen() / 8);
      }
      rows.push_back(std::move(r));
    }
  };
  add(main, 'm');
  add(pending, 'p');
  // 'm' is less than 'p', which places a main tunnel before a pending one with the same address.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.key, a.mp, a.local) < std::tie(b.key, b.mp, b.local);
  });
  std::string out = fmt::format("peers main={} pending={}", main.size(), pending.size());
  // The cut comes after the sort, so the lowest addresses stay, and the header still gives the
  // full numbers.
  if (rows.size() > 50) {
    out += " shown=50";
    rows.resize(50);
  }
  for (const Row& r : rows)
    out += fmt::format(" {}/{}/{}/{}/{}", r.addr, r.local, r.remote, r.counter, r.mp);
  return out;
}

std::string TasksLine(const std::string& task_dir) {
  std::map<std::string, int64_t> by_name;
  int64_t total = 0;
  for (const std::string& t : Entries(task_dir)) {
    // A thread may exit between the listing and the read of its comm file. It is then in the total
    // but under no name, so the named counts can add up to less.
    ++total;
    std::string name = ReadFile(task_dir + "/" + t + "/comm").value_or("");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty()) ++by_name[name];
  }
  // The map hands over the names in alphabetical order and the stable sort keeps that order among
  // equal counts, as in "1:a 1:b 1:main".
  std::vector<std::pair<std::string, int64_t>> sorted(by_name.begin(), by_name.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // At least one thread is running this code, so an unreadable directory still reports 1.
  std::string out = fmt::format("goroutines total={}", std::max<int64_t>(total, 1));
  for (size_t i = 0; i < sorted.size() && i < 10; ++i)
    out += fmt::format(" {}:{}", sorted[i].second, sorted[i].first);
  return out;
}

std::optional<Time> DiagOf(std::string_view config_yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(config_yaml));
    // The map checks come before the lookups, so a list or a scalar under the key counts as no
    // request.
    if (!root.IsMap() || !root["korvel_diag"] || !root["korvel_diag"].IsMap()) return std::nullopt;
    YAML::Node until = root["korvel_diag"]["until"];
    if (!until || !until.IsScalar()) return std::nullopt;
    std::string text = until.Scalar();
    // A YAML timestamp may separate date and time by a blank.
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    Result<NanoTime> t = ParseRFC3339Nano(text);
    if (!t) return std::nullopt;
    // Digits finer than a microsecond are cut off.
    return std::chrono::time_point_cast<std::chrono::microseconds>(*t);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The state shared by a window's thread and its Diag. The cap is set once at opening, and end is
// the earlier of until and cap. The flag closed bars further lines; stop tells the thread to
// return. Both cur_ and the thread hold a shared pointer, so the window outlives its replacement
// in cur_.
struct Diag::Window {
  Mutex mu;
  CondVar cv;
  Time until GUARDED_BY(mu){};
  Time opened GUARDED_BY(mu){};
  Time cap GUARDED_BY(mu){};
  Time end GUARDED_BY(mu){};
  bool closed GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  int lines GUARDED_BY(mu) = 0;
  std::optional<protocol::EdgeInstanceCounters> last GUARDED_BY(mu);
};

Diag::Diag(std::string placement, std::shared_ptr<const DiagSource> src,
           std::function<void(const std::string&)> write, DiagSettings s)
    : placement_(std::move(placement)),
      src_(std::move(src)),
      write_(std::move(write)),
      s_(s),
      started_(Now()) {}

Diag::~Diag() {
  // The threads are moved out and joined after mu_ is released, because one of them may be waiting
  // for mu_ in Close and a join under the lock would never finish. With cur_ reset, that Close
  // returns without writing.
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    if (cur_) {
      MutexLock wl(cur_->mu);
      cur_->stop = cur_->closed = true;
      cur_->cv.NotifyAll();
    }
    cur_.reset();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Diag::Open() const {
  MutexLock lock(mu_);
  return cur_ != nullptr;
}

// Callers hold mu_ or the window's lock here, so write_ must not call back into Set or Open.
void Diag::Emit(const std::string& text) {
  write_("diag " + placement_ + " " + FormatRFC3339(Now()) + " " + text + "\n");
}

void Diag::Set(std::optional<Time> until) {
  const Time now = Now();
  std::shared_ptr<Window> w;
  Time end;
  {
    ReleasableMutexLock lock(mu_);
    // Close takes mu_ itself, so the lock is released first. Should another thread end the window
    // in between, Close notices that w is no longer current and does nothing.
    if (!until || *until <= now) {
      w = cur_;
      lock.Release();
      if (w) Close(w, "closed");
      return;
    }
    if (cur_) {
      MutexLock wl(cur_->mu);
      // Repeating the same request changes nothing. A new end wakes the thread, which would
      // otherwise sleep towards the old one; with a cap at 11:00, a request for 12:00 still ends
      // at 11:00.
      if (cur_->until != *until) {
        cur_->until = *until;
        cur_->end = std::min(*until, cur_->cap);  // the cap never moves
        cur_->cv.NotifyAll();
      }
      return;
    }
    w = std::make_shared<Window>();
    {
      MutexLock wl(w->mu);
      w->until = *until;
      w->opened = now;
      w->cap = now + std::chrono::duration_cast<std::chrono::microseconds>(s_.cap);
      w->end = end = std::min(w->until, w->cap);
    }
    cur_ = w;
  }
  // The opening line is written before the thread exists, so it precedes the first tick, and it
  // counts against the budget. It runs without mu_ because Line may call Close.
  if (!Line(w, "open until " + FormatRFC3339(end))) return;
  MutexLock lock(mu_);
  threads_.emplace_back([this, w] { Loop(w); });
}

void Diag::Close(const std::shared_ptr<Window>& w, const std::string& reason) {
  // The reason is written before the window reads as closed, so whoever
  // sees it closed also sees why.
  MutexLock lock(mu_);
  // Whoever comes first closes the window; a later caller finds another cur_ and writes no second
  // reason. Setting closed before Emit ensures that no line follows the reason.
  if (cur_ != w) return;
  {
    MutexLock wl(w->mu);
    w->stop = w->closed = true;
    w->cv.NotifyAll();
  }
  Emit(reason);
  cur_.reset();
}

bool Diag::Line(const std::shared_ptr<Window>& w, const std::string& text) {
  ReleasableMutexLock wl(w->mu);
  if (w->closed) return false;
  // With a budget of 5 the sixth call writes "budget spent" instead of its text, so six lines
  // appear in all.
  if (w->lines >= s_.budget) {
    wl.Release();
    Close(w, "budget spent");
    return false;
  }
  ++w->lines;
  Emit(text);
  return true;
}

void Diag::Loop(std::shared_ptr<Window> w) {
  for (;;) {
    // One tick.
    const int64_t state = src_->State();
    // The source is read without a lock, so a slow read doesn't hold up Set. The state is read
    // once per tick, which keeps the counters line and the choice of peers line consistent.
    protocol::EdgeInstanceCounters c = EdgeCounters(state, started_, src_->Figures());
    std::optional<protocol::EdgeInstanceCounters> last;
    {
      MutexLock wl(w->mu);
      // Stores the new record and takes the old one in a single step; on the first tick there is
      // none, which makes the line a "base" line.
      last = std::exchange(w->last, c);
    }
    bool ok = Line(w, CountersLine(c, last));
    if (ok) {
      if (state == 0) {
        ok = Line(w, "peers: no fork running");
      } else {
        auto [main, pending] = src_->Peers();
        ok = Line(w, PeersLine(main, pending));
      }
    }
    if (ok) ok = Line(w, src_->Tasks());
    // Until the next tick, the window's end or a stop.
    ReleasableMutexLock wl(w->mu);
    // The interval starts after the tick's work, so a slow tick delays the next one instead of
    // causing a burst.
    const auto next = std::chrono::system_clock::now() + s_.every;
    // Every wake-up checks again from the start, since Set may have moved the end or the wake-up
    // may have no cause. Stop comes first, which also ends the thread after a spent budget, and
    // the end comes before the next tick, so no tick starts in a window that is over.
    for (;;) {
      if (w->stop) return;
      const auto end = w->end;
      if (std::chrono::system_clock::now() >= end) {
        wl.Release();
        Close(w, "window over");
        return;
      }
      if (std::chrono::system_clock::now() >= next) break;
      w->cv.WaitUntil(w->mu, std::min<std::chrono::system_clock::time_point>(next, end));
    }
  }
}

}  // namespace korvel::edge::instance

// Host: the edge host role. It enrols once as a device of kind "edgehost"
// with a single-use code, then loops: report the placed instances in the
// check-in's health record, accept the signed placement document (a refused
// one keeps the last good one), make the runtime match it, and long-poll
// between passes. Per placement it keeps a folder with the instance's
// identity, parameters, countersigned join code and restart record, and
// carries out the restarts control asks for.
//
// Run, Tick, Enrol, Reconcile and the apply step run on Run's one thread;
// the mutex guards the document, the last refusal and the restart under
// way, and is held only to copy or set them, so Doc and Report may be
// called from any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "edge/device/device.h"
#include "edge/host/runtime.h"
#include "edge/instance/files.h"
#include "protocol/placement.h"
#include "protocol/records.h"

namespace korvel::edge::host {

// Run's error when the host is not enrolled and its code file is missing;
// the read error is wrapped too.
inline const Error kErrNoInfraCode = NewError("host: no device and no infra code");
// ReadFileSafe's refusal of a link, folder or device.
inline const Error kErrNotRegular = NewError("not a regular file");

struct Config {
  std::string ControlURL, InstanceControlURL, Org, AnchorKid, ControllerID, CodeFile, Name,
      StateDir;
  protocol::EdgeHostReport Report;  // the declaration
  int64_t UIDBase = 0;              // 0: 300000
  Duration Interval{}, RolloutWait{};
  std::shared_ptr<Runtime> RT;
  std::shared_ptr<const net::HttpClient> HTTP;
  std::FILE* Log = nullptr;  // null: standard output
  std::string MemInfo = "/proc/meminfo";
};

// The restart record of a placement folder ("restart.json").
struct RestartRecord {
  int64_t seq = 0;
  std::string at;
  std::string result;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"at"};
  bool operator==(const RestartRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(RestartRecord, (), (seq, at, result))

// The folder files the instance reads.
using instance::CodeFile;
using instance::IdentityFile;
using instance::Params;

class Host {
 public:
  static Result<std::unique_ptr<Host>> New(Config cfg);

  Status Run(const Context& ctx);
  // One pass; true when the instances' reported state changed.
  bool Tick(const Context& ctx);
  Status Enrol(const Context& ctx);
  Result<protocol::EdgeHostReport> Report(const Context& ctx);
  Status Reconcile(const Context& ctx);
  protocol::PlacementDoc Doc() const;
  // The last refusal of a placement document; empty after an accepted one.
  std::string LastRefusal() const;
  device::Device& Dev() { return *dev_; }

 private:
  Host() = default;
  Status Apply(const std::map<std::string, protocol::Doc>& docs,
               const std::map<std::string, Bytes>& contents);
  Status ReconcileOne(const Context& ctx, const std::map<std::string, State>& records,
                      const protocol::Placement& p);
  Status SweepDirs(const std::set<std::string>& placed);
  Result<bool> Prepare(const std::string& dir, int64_t uid, const protocol::Placement& p);
  Result<bool> RestartDue(const std::string& dir, int64_t uid, bool present,
                          const protocol::Placement& p);
  Status DoRestart(const Context& ctx, const std::string& dir, int64_t uid,
                   const protocol::Placement& p);
  bool WaitListening(const Context& ctx, const protocol::Placement& p);
  Status WriteRestart(const std::string& dir, int64_t uid, int64_t seq, const std::string& result);
  std::string DirOf(const std::string& id) const;
  void Logf(const std::string& line) const;

  Config cfg_;
  std::unique_ptr<device::Device> dev_;
  mutable Mutex mu_;
  protocol::PlacementDoc doc_ GUARDED_BY(mu_);
  bool have_doc_ GUARDED_BY(mu_) = false;
  std::string refused_ GUARDED_BY(mu_);
  std::string restarting_ GUARDED_BY(mu_);
};

// (MemTotal - MemAvailable) * 100 / MemTotal of a meminfo file; 0 when it
// can't be read or MemTotal is 0.
int64_t MemPct(const std::string& path);

// Refuses a placement list with a bad or repeated id, a bad kind, a port
// outside lo..hi, or two placements on one port or one static address.
Status CheckPlacements(const std::vector<protocol::Placement>& ps, int64_t lo, int64_t hi,
                       const Addresser* addresses);

// Reads at most 1 MiB of a regular file; a link or any other kind of file
// gives "<path>: not a regular file".
Result<std::string> ReadFileSafe(const std::string& path);
// Replaces path with a new file of the given mode, owned by uid when this
// process may hand it over.
Status WriteFileSafe(const std::string& path, std::string_view data, unsigned mode, int64_t uid);

}  // namespace korvel::edge::host

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::host::RestartRecord);

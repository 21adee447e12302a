// Instance: one hosted lighthouse or relay of one org on an edge host. It
// enrols as a machine of the org with the placement code the host left in
// its folder, checks in at a fixed interval, and runs the overlay engine in
// process with exactly the configuration and certificate control delivers,
// falling back to the last pair that worked when a new one fails. Its state
// goes to "run/status.json" for the host to read.
//
// Run's thread does the check-ins, the apply step and resumption. The mutex
// guards the engine handles, the running triple, the fingerprints in force
// and the last apply; it is taken before the device client's and never held
// while the engine is created, started, reloaded, tested or stopped.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sleeper.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/engine.h"
#include "edge/device/device.h"
#include "edge/instance/diag.h"
#include "edge/instance/files.h"
#include "protocol/records.h"

namespace korvel::edge::instance {

// "run/status.json".
struct StatusRecord {
  std::string state;  // "starting", "listening" or "failed"
  int64_t port = 0;
  std::string dev, error, config, cert;
  std::string at;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"dev", "error", "config", "cert"};
};
BOOST_DESCRIBE_STRUCT(StatusRecord, (), (state, port, dev, error, config, cert, at))

struct Config {
  std::string Dir;
  std::string Kind;     // the kind the caller expects
  Duration Interval{};  // 0: 300 s
  std::shared_ptr<const net::HttpClient> HTTP;
  // Where the instance's lines go, one call per line; empty: standard output.
  std::function<void(const std::string&)> Log;
  std::string ListenHost;  // the address the engine must listen on; empty: as delivered
  // The waits between checks-ins and enrolment attempts; by default SleepFor.
  Sleeper Sleep;
  DiagSettings Diag;
};

// The enrolment retry wait after the n-th failure (1-based): 2 s doubling,
// at most 60 s.
Duration EnrolWait(int n);

// True when no UDP socket can be opened on host:port.
bool Bound(std::string_view host, int64_t port);

// The record's JSON to path + ".new" with mode, renamed over path; no
// flush (the status file is advisory).
Status WriteJSONText(const std::string& path, const std::string& json, unsigned mode);
template <class T>
Status WriteJSON(const std::string& path, const T& v, unsigned mode) {
  return WriteJSONText(path, json::Marshal(v), mode);
}

// How a running engine takes a new configuration text.
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual Status Reload(dadaze::engine::Config& c, std::string_view text) const = 0;
};

// The engine's own reload.
class EngineReload final : public Reloader {
 public:
  Status Reload(dadaze::engine::Config& c, std::string_view text) const override {
    return c.Reload(text);
  }
};

class Instance {
 public:
  static Result<std::unique_ptr<Instance>> Open(Config cfg);
  ~Instance();  // stops the engine

  // Until ctx ends; stops the engine on return. Always Ok.
  Status Run(const Context& ctx);

  // The device client's apply step.
  Status Apply(const std::map<std::string, protocol::Doc>& docs,
               const std::map<std::string, Bytes>& contents);
  // The only way a configuration reaches the engine.
  Status Swap(const Bytes& config, const Bytes& cert, const std::string& config_fp,
              const std::string& cert_fp);
  // Starts again from the pair accepted before a restart.
  void Resume();
  void Report();
  protocol::Health HealthRecord() const;
  std::optional<protocol::LastApply> LastApplied() const;
  // True while an engine runs and its own listener holds the placement's port.
  bool Listening() const;
  bool Running() const;
  const Params& Parameters() const { return params_; }
  device::Device& Dev() { return *dev_; }

  // The live reload step.
  std::shared_ptr<const Reloader> Reload = std::make_shared<EngineReload>();

 private:
  struct Triple {
    Bytes config, cert;
    std::string text;
  };
  struct Built {
    std::shared_ptr<dadaze::engine::Config> cfg;
    std::string text;
  };
  Instance() = default;
  Result<Built> Build(const Bytes& config, const Bytes& cert, const std::string& cert_path) const;
  Status Start(const Triple& t);
  void Stop();
  Status Restore(const Triple& t);
  Status Enrol(const Context& ctx);
  void Record(const std::string& fp, const Status& st);
  void WriteStatus(const std::string& state, const std::string& err);
  void Line(const std::string& s) const;
  std::string PKI(const std::string& name) const;

  Config cfg_;
  Params params_;
  std::unique_ptr<device::Device> dev_;
  dadaze::engine::Logger logger_;
  // The running engine as the diagnostic window reads it.
  class DiagView;
  std::unique_ptr<Diag> diag_;

  mutable Mutex mu_;
  std::unique_ptr<dadaze::engine::Control> ctl_ GUARDED_BY(mu_);
  std::shared_ptr<dadaze::engine::Config> ecfg_ GUARDED_BY(mu_);
  std::optional<Triple> running_ GUARDED_BY(mu_);
  std::string config_fp_ GUARDED_BY(mu_);
  std::string cert_fp_ GUARDED_BY(mu_);
  std::optional<protocol::LastApply> last_ GUARDED_BY(mu_);
};

}  // namespace korvel::edge::instance

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::edge::instance::StatusRecord);
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::instance::StatusRecord);

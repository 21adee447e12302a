// InProcess: the development runtime. Every placement's instance runs as a
// thread of the edge host's own process, without isolation and as the
// host's own user, listening on 127.0.0.1. It knows only the instances it
// started since the process began.
//
// The mutex guards the records and the counter; it is never held while an
// instance is opened, run or waited for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/gotext.h"
#include "base/mutex.h"
#include "edge/host/runtime.h"
#include "net/client.h"

namespace korvel::edge::host {

class InProcess final : public Runtime {
 public:
  // Where each instance's lines go; empty: nowhere.
  using LogFn = std::function<void(const std::string&)>;
  InProcess(std::shared_ptr<const net::HttpClient> http, Duration interval, LogFn log);
  ~InProcess() override;  // StopAll

  // Never fails: an instance that can't be opened is listed as not running
  // with exit code 1.
  Status Ensure(const Context& ctx, const Spec& spec) override;
  Result<std::map<std::string, State>> List(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& id) override;
  Status Restart(const Context& ctx, const std::string& id) override;
  void StopAll();

 private:
  struct Proc {
    Spec spec;
    State state;
    std::function<void()> cancel;
    std::thread task;
  };
  void Stop(const std::string& id);

  std::shared_ptr<const net::HttpClient> http_;
  Duration interval_;
  LogFn log_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Proc>> procs_ GUARDED_BY(mu_);
  int64_t pid_ GUARDED_BY(mu_) = 0;
};

}  // namespace korvel::edge::host

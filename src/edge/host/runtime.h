// Runtime: how an edge host runs its hosted instances, keyed by placement
// id. A runtime keeps no record of its own on disk.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "protocol/placement.h"

namespace korvel::edge::host {

struct Spec {
  protocol::Placement Placement;
  std::string Dir;  // the placement folder
  int64_t UID = 0;  // the instance's user: the host's UIDBase plus the port
};

struct State {
  std::string ID;  // the runtime's own id of the instance
  bool Running = false;
  std::string Image;  // the placement image the instance was made for
  Time Started{};
  int64_t Pid = 0;
  int64_t Exit = 0;
  int64_t Restarts = 0;
  bool operator==(const State&) const = default;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Makes the placement's instance run on the placement's image.
  virtual Status Ensure(const Context& ctx, const Spec& spec) = 0;
  // Every instance of this host, running or not.
  virtual Result<std::map<std::string, State>> List(const Context& ctx) = 0;
  // Success when there is none.
  virtual Status Remove(const Context& ctx, const std::string& id) = 0;
  virtual Status Restart(const Context& ctx, const std::string& id) = 0;
};

// Runtimes that give each instance its own addresses.
class Addresser {
 public:
  virtual ~Addresser() = default;
  virtual std::vector<std::string> StaticIPs(int64_t port) const = 0;
};
class RangeChecker {
 public:
  virtual ~RangeChecker() = default;
  virtual Status CheckRange(int64_t low, int64_t high) const = 0;
};

}  // namespace korvel::edge::host

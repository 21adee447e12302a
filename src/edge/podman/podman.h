// Client: the calls of Podman's REST API (path version "v4.0.0") that an
// edge host's container runtime needs, over Podman's local socket. Every
// request, a pull included, is bounded by 600 s. A status of 300 or more is
// an Error ("podman: <status>: <message>") unless the call takes it as
// success (304 of Start, 404 of Remove, of ImageExists and of the network
// lookup). A Client holds only its HTTP client and may serve several
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/client.h"

namespace korvel::edge::podman {

// An answer with a status of 300 or more, read with As<Error>.
struct Error {
  int Status = 0;
  std::string Message;
};
// The status of a Podman error answer; 0 for any other error.
int StatusOf(const korvel::Error& err);

struct Namespace {
  std::string nsmode;
  bool operator==(const Namespace&) const = default;
};
BOOST_DESCRIBE_STRUCT(Namespace, (), (nsmode))

struct PortMapping {
  std::string host_ip;
  uint16_t container_port = 0;
  uint16_t host_port = 0;
  std::string protocol;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"host_ip"};
  bool operator==(const PortMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(PortMapping, (), (host_ip, container_port, host_port, protocol))

struct Mount {
  std::string destination, type, source;
  std::vector<std::string> options;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"options"};
  bool operator==(const Mount&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mount, (), (destination, type, source, options))

struct Limit {
  int64_t limit = 0;
  bool operator==(const Limit&) const = default;
};
BOOST_DESCRIBE_STRUCT(Limit, (), (limit))
struct Limits {
  std::optional<Limit> memory, pids;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"memory", "pids"};
  bool operator==(const Limits&) const = default;
};
BOOST_DESCRIBE_STRUCT(Limits, (), (memory, pids))

// A process limit ("nofile", ...).
struct RLimit {
  std::string type;
  uint64_t hard = 0, soft = 0;
  bool operator==(const RLimit&) const = default;
};
BOOST_DESCRIBE_STRUCT(RLimit, (), (type, hard, soft))

// The settings of a container on one network ("static_ips", ...).
struct NetworkSettings {
  std::vector<std::string> static_ips;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"static_ips"};
  bool operator==(const NetworkSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(NetworkSettings, (), (static_ips))

// A container to create.
struct Spec {
  std::string name, image;
  std::vector<std::string> command;
  std::map<std::string, std::string> env, labels;
  std::string user;
  std::vector<std::string> cap_drop;
  bool no_new_privileges = false;
  bool read_only_filesystem = false;
  Namespace netns;
  std::map<std::string, NetworkSettings> Networks;
  std::vector<PortMapping> portmappings;
  std::vector<Mount> mounts;
  std::string restart_policy;
  std::optional<Limits> resource_limits;
  std::string hostname;
  std::vector<RLimit> r_limits;
  static constexpr std::array<std::string_view, 12> kJsonOmitEmpty{
      "command",  "env",          "labels", "user",           "cap_drop",
      "Networks", "portmappings", "mounts", "restart_policy", "resource_limits",
      "hostname", "r_limits"};
  bool operator==(const Spec&) const = default;
};
BOOST_DESCRIBE_STRUCT(Spec, (),
                      (name, image, command, env, labels, user, cap_drop, no_new_privileges,
                       read_only_filesystem, netns, Networks, portmappings, mounts, restart_policy,
                       resource_limits, hostname, r_limits))

struct Subnet {
  std::string subnet, gateway;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"gateway"};
  bool operator==(const Subnet&) const = default;
};
BOOST_DESCRIBE_STRUCT(Subnet, (), (subnet, gateway))

struct Network {
  std::string name, driver;
  bool ipv6_enabled = false;
  std::vector<Subnet> subnets;
  std::map<std::string, std::string> labels;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"labels"};
  bool operator==(const Network&) const = default;
};
BOOST_DESCRIBE_STRUCT(Network, (), (name, driver, ipv6_enabled, subnets, labels))

// What Inspect and List return.
struct Container {
  std::string ID, Name;
  std::map<std::string, std::string> Labels;
  bool Running = false;
  std::string Status;
  int64_t Pid = 0;
  Time Started{};
  int64_t Exit = 0;
  int64_t Restarts = 0;
  bool operator==(const Container&) const = default;
};

// The readers of libpod's answers: a container's inspect document, and the
// container list (an empty body reads as an empty record or list); a
// network's (an empty body reads as an empty network); an answer of status
// 300 or more as its Error, "podman: <status>: <message>" (the message
// member of a JSON object, else the body without surrounding white space);
// and a pull's stream of progress objects, which succeeds when the status
// is under 300 and some object names an image, and fails at the first
// object that reports an error ("podman: pull <ref>: ...").
Result<Container> InspectOf(std::string_view body);
Result<std::vector<Container>> ListOf(std::string_view body);
Result<Network> NetworkOf(std::string_view body);
korvel::Error ErrorOf(int status, const std::string& body);
Status PullOutcome(int status, std::string_view body, const std::string& ref);

class Client {
 public:
  // Every connection goes to the local socket at socket_path.
  explicit Client(const std::string& socket_path);

  Status Ping(const Context& ctx) const;
  // Creates the network when missing; an existing one must have the same
  // subnets (compared in masked form, in any order).
  Status EnsureNetwork(const Context& ctx, const Network& wanted) const;
  Result<bool> ImageExists(const Context& ctx, const std::string& ref) const;
  Status Pull(const Context& ctx, const std::string& ref) const;
  Result<std::string> Create(const Context& ctx, const Spec& spec) const;
  Status Start(const Context& ctx, const std::string& id) const;
  Status Restart(const Context& ctx, const std::string& id) const;
  Status Remove(const Context& ctx, const std::string& id) const;
  Result<Container> Inspect(const Context& ctx, const std::string& id) const;
  // The containers, stopped ones too, whose label key has the value.
  Result<std::vector<Container>> List(const Context& ctx, const std::string& key,
                                      const std::string& value) const;

 private:
  using Query = std::map<std::string, std::string>;  // sorted keys
  Result<std::string> Do(const Context& ctx, const std::string& method, const std::string& path,
                         const Query& query, const std::optional<std::string>& body) const;

  std::unique_ptr<net::HttpClient> http_;
};

// A URL path segment with everything but the unreserved characters
// percent-encoded.
std::string EscapePath(std::string_view s);

}  // namespace korvel::edge::podman

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::edge::podman::Network);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::podman::Spec);

// The edge role launchers: `korvel edge --mode host|instance|node`. Each
// turns its flags (and, for the host, KORVEL_ environment defaults) into the
// settings of one edge runtime object, builds it through the runtime
// factory and runs it until the process receives the interrupt or the
// terminate signal. Flags stop at the first word that is not a flag; the
// launchers' own messages go to standard error as "korvel edge: <error>",
// the runtime objects log to standard output.
//
// Exit codes: 0 when the runtime ended because the signal came; 2 when the
// edge host's Run failed with kErrHostNotEnrolled; 1 for everything else.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "edge/ignition/ignition.h"
#include "protocol/records.h"

namespace korvel::edge {

// The edge host's Run error when it is not enrolled and its enrolment code
// file is missing.
extern const Error kErrHostNotEnrolled;

// The container runtime of an edge host: the Podman API on a local socket.
struct PodmanSettings {
  std::string Socket;
  Duration RequestTimeout = std::chrono::seconds(600);
  std::string Host;  // a label naming this host (sanitizeLabel of --name)
  std::string Network;
  std::string Repo;
};
// The development runtime: hosted instances as tasks of the host process,
// no isolation.
struct InProcessSettings {
  std::FILE* Log = nullptr;
};

struct HostConfig {
  std::string ControlURL, InstanceControlURL, Org, AnchorKid, ControllerID, CodeFile, Name,
      StateDir;
  protocol::EdgeHostReport Report;  // role, public addresses, ports, cap
  Duration Interval{}, RolloutWait{};
  std::variant<PodmanSettings, InProcessSettings> Runtime;
  std::FILE* Log = nullptr;
};

struct InstanceConfig {
  std::string Dir, Kind;
  Duration Interval{};
  std::FILE* Log = nullptr;
};

// The node parameter file's keys.
// The node parameter file's record: the one its Ignition document writes.
using NodeParams = ignition::Params;

struct NftSettings {
  std::string Bin;      // the nft program
  std::string Dir;      // the state directory
  std::string Profile;  // the render profile name
};
struct ForwardSwitch {
  std::string Path;
};
struct Nat64Settings {
  std::string Dir, ConfDir;
};
struct FrontSettings {
  std::string KeyPath;  // the TLS holder's key file
};

struct NodeConfig {
  NodeParams Params;
  std::string StateDir, CodeFile;
  Duration Interval{};
  std::FILE* Log = nullptr;
  // A gateway's; a relay has none of them.
  std::optional<NftSettings> Nft;
  std::optional<ForwardSwitch> Forward;
  std::optional<Nat64Settings> Nat64;
  std::optional<ForwardSwitch> Forward6;
  std::optional<FrontSettings> Front;
  std::string FrontListen;
};

// A built runtime object.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs until ctx ends (Ok), or fails.
  virtual Status Run(const Context& ctx) = 0;
};

// The edge runtime: builds the objects the launchers run.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Checks the Podman socket and the network prefixes and creates the
  // bridge network when missing.
  virtual Status SetupPodman(const Context& ctx, const PodmanSettings& p, std::string_view v4,
                             std::string_view v6) = 0;
  virtual Result<std::unique_ptr<Runner>> NewHost(const HostConfig& cfg) = 0;
  virtual Result<std::unique_ptr<Runner>> OpenInstance(const InstanceConfig& cfg) = 0;
  virtual Result<std::unique_ptr<Runner>> OpenNode(const NodeConfig& cfg) = 0;
};

// The runtime of this build: the edge host over Podman or in process, the
// hosted instance, and the site node with its nft and NAT64 appliers, its
// forwarding switches and, on a NAT64 gateway, its HTTPS front.
Runtime* BuiltRuntime();

// The splash server's settings, as `korvel edge --mode splash` reads them.
struct SplashSettings {
  std::string ControlURL, Org, AnchorKid, ControllerID, CodeFile, Name, StateDir, Listen,
      HealthListen, Suffix;
  Duration Interval{};
};
// Runs the splash server until the interrupt or terminate signal (0); 1
// when it can't be made, 2 when its run fails, each after "korvel edge:"
// and the error on err.
int RunSplash(const SplashSettings& s, std::FILE* out, std::FILE* err);

// Each takes the words after the mode words; rt null is the unset runtime.
int RunEdgeHost(const std::vector<std::string>& words, std::FILE* out, std::FILE* err, Runtime* rt);
int RunEdgeInstance(const std::vector<std::string>& words, std::FILE* out, std::FILE* err,
                    Runtime* rt);
int RunEdgeNode(const std::vector<std::string>& words, std::FILE* out, std::FILE* err, Runtime* rt);

// The machine's host name; "edge-host" when the lookup fails or is empty.
std::string hostname();

// Lower-cased, each character other than a-z, 0-9, "-" and "_" made "-",
// cut to 40 characters. Characters are UTF-8 ones, an invalid byte counting
// as one, so a letter of several bytes gives a single "-".
std::string sanitizeLabel(std::string_view s);

// The node parameter file's text, decoded leniently (unknown keys ignored,
// key names matched without regard to case, an exact spelling winning).
Result<NodeParams> DecodeNodeParams(std::string_view text);

}  // namespace korvel::edge

/*
 * Turns command words into the settings of an edge host, instance or node, has the Runtime passed
 * in build the matching Runner, and runs it. The launchers share one path: locals hold the
 * defaults, a FlagSet overwrites them, a config struct collects them, and Run gets the context of
 * an InterruptWatch. Only the host reads environment defaults and sets up Podman; only the node
 * reads a parameter file. Flags and settings are checked before a null Runtime is reported, so a
 * user's mistake shows up first even when there is nothing to run.
 */
#include "edge/launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/device_state.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/gotext.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "render/profile/korvel.h"

namespace korvel::edge {
namespace launch {

// Writes by length, so the view needs no terminating NUL, and flushes so that the message is out
// before the launcher returns.
void Print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Returns the code it was given, which lets a launcher report and leave in one statement.
// RunEdgeHost is the one caller that passes something other than the default 1.
int Failed(std::FILE* err, const Error& e, int code = 1) {
  Print(err, fmt::format("korvel edge: {}\n", e.text()));
  return code;
}

// The variable's value when set and not empty, else def.
std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// The launchers' answer to a null Runtime; mode only fills in the message.
Error NoRuntime(std::string_view mode) {
  return Error::New(fmt::format("the {} runtime isn't part of this build", mode));
}

// A decimal port; anything unreadable is 0.
int64_t Port(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be digits: "4242x", " 4242", an empty string and a number too large for
  // int64_t all give 0. A literal "0" gives the same result, so the caller can treat 0 as "no
  // port".
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace launch

// RunEdgeHost tests the error from Run against this value with Is to choose exit code 2, so a host
// runtime has to return an error that Is matches to it.
const Error kErrHostNotEnrolled =
    NewError("host: not enrolled and the enrolment code file is missing");

std::string hostname() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the result ends in NUL
  // even if the name was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "edge-host";
  return buf;
}

// Works on decoded characters rather than bytes: "Edge_01.Zürich" becomes "edge_01-z-rich", the
// two bytes of "ü" giving one dash. An empty name gives an empty label.
std::string sanitizeLabel(std::string_view s) {
  std::string out;
  // Each character read adds exactly one byte to the output, so testing its size before each step
  // stops at exactly 40. The index moves by the width of the decoded character, inside the body.
  for (size_t i = 0; i < s.size() && out.size() < 40;) {
    auto [r, n] = ::korvel::detail::DecodeRune(s, i);
    i += n;
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
  }
  return out;
}

// Takes its keys from the described public members of NodeParams, so a new described string member
// is decoded with no change here. The first value of the wrong type, in member order, fails the
// whole decode.
Result<NodeParams> DecodeNodeParams(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object())
    return Fail("json: cannot unmarshal non-object into value of type node.Params");
  NodeParams p;
  std::vector<std::pair<std::string_view, std::string*>> keys;
  // Pairs each member's name with a pointer into p, so p must stay where it is until the loop
  // below has filled it. Each public member must be a std::string, or this doesn't compile.
  boost::mp11::mp_for_each<
      boost::describe::describe_members<NodeParams, boost::describe::mod_public>>(
      [&](auto d) { keys.emplace_back(d.name, &(p.*d.pointer)); });
  for (auto& [key, field] : keys) {
    const boost::json::value* chosen = json::FoldedMember(v->get_object(), key);
    // A missing key and an explicit null are alike: the member keeps its initial value, and
    // nothing is reported.
    if (!chosen || chosen->is_null()) continue;
    // For example, {"kind": 7} fails with "json: cannot unmarshal number into field Params.kind of
    // type string".
    if (!chosen->is_string())
      return Fail(fmt::format("json: cannot unmarshal {} into field Params.{} of type string",
                              chosen->is_number()  ? "number"
                              : chosen->is_bool()  ? "bool"
                              : chosen->is_array() ? "array"
                                                   : "object",
                              key));
    *field = std::string(chosen->get_string());
  }
  return p;
}

// A flag wins over its environment variable, and that wins over the built-in default. Checks run
// from the cheapest to the costliest: flags, required values, port range, then the container
// runtime, and only then is the host built and run.
int RunEdgeHost(const std::vector<std::string>& words, std::FILE* out, std::FILE* err,
                Runtime* rt) {
  using launch::EnvOr;
  // The environment is read here, before Parse, so that a flag can still replace what it supplied.
  // The flags write through pointers to these locals, which must therefore outlive fs.
  std::string control_url = EnvOr("KORVEL_CONTROL_URL", ""),
              instance_control_url = EnvOr("KORVEL_EDGE_INSTANCE_CONTROL_URL", ""),
              org = EnvOr("KORVEL_EDGE_ORG", ""), anchor = EnvOr("KORVEL_EDGE_ANCHOR", ""),
              controller_id = EnvOr("KORVEL_EDGE_CONTROLLER_ID", ""),
              code_file = "/etc/korvel/infra-code", name = hostname(),
              state_dir = "/var/lib/korvel-edge", role = EnvOr("KORVEL_EDGE_ROLE", "lighthouse"),
              public_v4 = EnvOr("KORVEL_EDGE_PUBLIC_V4", ""),
              public_v6 = EnvOr("KORVEL_EDGE_PUBLIC_V6", ""),
              ports = EnvOr("KORVEL_EDGE_PORTS", "4242-4400"), runtime = "podman",
              podman_socket = "/run/podman/podman.sock", image_repo = "ghcr.io/korvel/korvel-edge",
              network = "korvel-edge", network_v4 = "10.89.240.0/22",
              network_v6 = "fd7a:7e57:e2::/64";
  int64_t cap = 150;
  Duration interval = std::chrono::seconds(30), rollout_wait = std::chrono::minutes(2);
  FlagSet fs("korvel edge --mode host");
  fs.SetOutput([err](std::string_view t) { launch::Print(err, t); });
  fs.String("control-url", &control_url, "control, as this host reaches it");
  fs.String("instance-control-url", &instance_control_url,
            "control, as instances reach it (default --control-url)");
  fs.String("org", &org, "the host operator's org id");
  fs.String("anchor", &anchor, "that org's anchor kid (the pin)");
  fs.String("controller-id", &controller_id, "the controller id (aud)");
  fs.String("enrol-code-file", &code_file, "the single-use infra code (deleted after enrolment)");
  fs.String("name", &name, "the hostname reported at enrolment");
  fs.String("state-dir", &state_dir,
            "the host's state and every instance directory (same path on the host)");
  fs.String("role", &role, "lighthouse | relay (row 74: never both on one host)");
  fs.String("public-v4", &public_v4, "the declared public v4 (row 224)");
  fs.String("public-v6", &public_v6, "the declared public v6");
  fs.String("ports", &ports, "the declared port range lo-hi (row 225)");
  fs.Int("cap", &cap, "the placement cap (§13.3)");
  fs.Duration("interval", &interval, "the longest wait between check-ins");
  fs.Duration("rollout-wait", &rollout_wait,
              "how long a restarted instance has to listen before the next restart");
  fs.String("runtime", &runtime, "podman (inprocess: development only, no isolation)");
  fs.String("podman-socket", &podman_socket, "the Podman API socket");
  fs.String("image-repo", &image_repo,
            "the edge image repository (images are repo@<placement digest>)");
  fs.String("network", &network, "the instances' bridge network");
  fs.String("network-v4", &network_v4, "its v4 subnet");
  fs.String("network-v6", &network_v6, "its v6 subnet (empty: v4 only)");
  if (!fs.Parse(words)) return 1;

  // Tested after parsing, so a value from either the environment or a flag will do. An empty
  // instance control URL isn't refused here; it goes into the config as it is.
  if (control_url.empty() || org.empty() || anchor.empty() || controller_id.empty()) {
    launch::Print(err,
                  "korvel edge: --control-url, --org, --anchor and --controller-id are required\n");
    return 1;
  }
  size_t dash = ports.find('-');
  // Splits at the first dash: "4242-4400" gives 4242 and 4400. With no dash both ends are 0, and
  // in "1-2-3" the upper part "2-3" is unreadable and also gives 0, so the check below refuses
  // both.
  int64_t lo =
      dash == std::string::npos ? 0 : launch::Port(std::string_view(ports).substr(0, dash));
  int64_t hi =
      dash == std::string::npos ? 0 : launch::Port(std::string_view(ports).substr(dash + 1));
  if (lo == 0 || hi == 0) {
    launch::Print(err, fmt::format("korvel edge: --ports {}: want lo-hi\n", Quote(ports)));
    return 1;
  }

  // Created before the Podman setup because SetupPodman takes its context as well as Run; the
  // other two launchers need a context only for Run.
  InterruptWatch stop(true);
  HostConfig cfg{.ControlURL = control_url,
                 .InstanceControlURL = instance_control_url,
                 .Org = org,
                 .AnchorKid = anchor,
                 .ControllerID = controller_id,
                 .CodeFile = code_file,
                 .Name = name,
                 .StateDir = state_dir,
                 .Report = {.role = role,
                            .public_v4 = public_v4,
                            .public_v6 = public_v6,
                            .port_lo = lo,
                            .port_hi = hi,
                            .cap = cap},
                 .Interval = interval,
                 .RolloutWait = rollout_wait,
                 .Log = out};
  if (runtime == "podman") {
    // Only the label is sanitized; cfg.Name keeps the name as given. RequestTimeout isn't set
    // here, so it keeps its default of 600 seconds.
    PodmanSettings p{.Socket = podman_socket,
                     .Host = sanitizeLabel(name),
                     .Network = network,
                     .Repo = image_repo};
    if (!rt) return launch::Failed(err, launch::NoRuntime("host"));
    // Must come before the move below, which empties p into the config.
    if (Status st = rt->SetupPodman(stop.ctx(), p, network_v4, network_v6); !st)
      return launch::Failed(err, st.error());
    cfg.Runtime = std::move(p);
  } else if (runtime == "inprocess") {
    cfg.Runtime = InProcessSettings{.Log = out};
  } else {
    launch::Print(err, fmt::format("korvel edge: --runtime {}\n", Quote(runtime)));
    return 1;
  }
  // Only the in-process choice can get here with a null rt, since the Podman branch has already
  // returned.
  if (!rt) return launch::Failed(err, launch::NoRuntime("host"));
  Result<std::unique_ptr<Runner>> host = rt->NewHost(cfg);
  if (!host) return launch::Failed(err, host.error());
  // A missing enrolment gets its own exit code, so whatever started the process can tell it from
  // other failures, which give 1.
  if (Status st = (*host)->Run(stop.ctx()); !st)
    return launch::Failed(err, st.error(), Is(st.error(), kErrHostNotEnrolled) ? 2 : 1);
  return 0;
}

// Reads no environment and doesn't check kind: an empty or unknown one goes to OpenInstance as it
// is.
int RunEdgeInstance(const std::vector<std::string>& words, std::FILE* out, std::FILE* err,
                    Runtime* rt) {
  std::string kind, dir = "/var/lib/korvel-instance";
  Duration interval = std::chrono::minutes(5);
  FlagSet fs("korvel edge --mode instance");
  fs.SetOutput([err](std::string_view t) { launch::Print(err, t); });
  fs.String("kind", &kind, "lighthouse | fedlighthouse | relay");
  fs.String("dir", &dir, "the instance directory its host prepared");
  fs.Duration("interval", &interval, "check-in interval (renewal is by pull)");
  if (!fs.Parse(words)) return 1;

  if (!rt) return launch::Failed(err, launch::NoRuntime("instance"));
  Result<std::unique_ptr<Runner>> inst =
      rt->OpenInstance({.Dir = dir, .Kind = kind, .Interval = interval, .Log = out});
  if (!inst) return launch::Failed(err, inst.error());
  InterruptWatch stop(true);
  if (Status st = (*inst)->Run(stop.ctx()); !st) return launch::Failed(err, st.error());
  return 0;
}

// What the node is comes from the parameter file, while the flags give local paths and the
// interval. The file is read and decoded before anything is built, and its kind decides which
// optional settings are filled in.
int RunEdgeNode(const std::vector<std::string>& words, std::FILE* out, std::FILE* err,
                Runtime* rt) {
  std::string params = "/etc/korvel/node.json", code_file = "/etc/korvel/infra-code",
              state_dir = "/var/lib/korvel-node", nft = "nft", nft_profile = "korvel",
              ip_forward = "/proc/sys/net/ipv4/ip_forward", nat64_dir = "/var/lib/korvel-nat64",
              ip6_forward = "/proc/sys/net/ipv6/conf/all/forwarding";
  Duration interval = std::chrono::minutes(5);
  FlagSet fs("korvel edge --mode node");
  fs.SetOutput([err](std::string_view t) { launch::Print(err, t); });
  fs.String("params", &params,
            "the node's params (Ignition): control, org, anchor, kind, name, site");
  fs.String("enrol-code-file", &code_file, "the single-use infra code (deleted after enrolment)");
  fs.String("state-dir", &state_dir, "identity, keys, doc state and the last good nft");
  fs.Duration("interval", &interval, "check-in interval (renewal is by pull)");
  fs.String("nft", &nft, "the nft binary (gateways)");
  fs.String("nft-profile", &nft_profile, "korvel | v0compat");
  fs.String("ip-forward-path", &ip_forward,
            "the host's IPv4 forwarding switch, as mounted in the container");
  fs.String("nat64-dir", &nat64_dir,
            "a NAT64 gateway's translator config directory (shared with "
            "korvel-nat64.container)");
  fs.String("ip6-forward-path", &ip6_forward,
            "the host's IPv6 forwarding switch, as mounted in the container (NAT64)");
  if (!fs.Parse(words)) return 1;

  Result<std::string> text = ReadFile(params);
  // Reading and decoding errors get the same "params" prefix, so either one points to the
  // parameter file.
  if (!text) return launch::Failed(err, Error::Prefix("params", text.error()));
  Result<NodeParams> p = DecodeNodeParams(*text);
  if (!p) return launch::Failed(err, Error::Prefix("params", p.error()));

  NodeConfig cfg{
      .Params = *p, .StateDir = state_dir, .CodeFile = code_file, .Interval = interval, .Log = out};
  // For another kind the optional settings stay empty, and the nft and forwarding flags have no
  // effect. A gateway gets nft and IPv4 forwarding; the NAT64 parts follow only if the parameters
  // also name a nat64 image.
  if (ParseDeviceKind(p->kind) == DeviceKind::kGateway) {
    cfg.Nft = NftSettings{.Bin = nft, .Dir = state_dir, .Profile = nft_profile};
    cfg.Forward = ForwardSwitch{.Path = ip_forward};
    if (!p->nat64_image.empty()) {
      // Loaded only for the front's port, whatever --nft-profile says. A profile that can't be
      // loaded stops the launch, but only on a NAT64 gateway.
      Result<render::profile::KorvelProfile> prof = render::profile::Korvel();
      if (!prof) return launch::Failed(err, prof.error());
      cfg.Nat64 = Nat64Settings{.Dir = state_dir, .ConfDir = nat64_dir};
      cfg.Forward6 = ForwardSwitch{.Path = ip6_forward};
      cfg.Front = FrontSettings{.KeyPath = state_dir + "/tls.key"};
      // "[::]" is the IPv6 wildcard address, bracketed to keep its colons apart from the port's:
      // port 8443 would give "[::]:8443".
      cfg.FrontListen = fmt::format("[::]:{}", prof->nat64.front_port);
    }
  }
  if (!rt) return launch::Failed(err, launch::NoRuntime("node"));
  Result<std::unique_ptr<Runner>> node = rt->OpenNode(cfg);
  if (!node) return launch::Failed(err, node.error());
  InterruptWatch stop(true);
  if (Status st = (*node)->Run(stop.ctx()); !st) return launch::Failed(err, st.error());
  return 0;
}

}  // namespace korvel::edge

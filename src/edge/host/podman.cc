/*
 * Maps each placement to one Podman container through the client C. Setup comes first: it checks
 * the socket, stores the masked prefixes and ensures the network, and StaticIPs and CheckRange
 * compute from those prefixes. List, Ensure, Remove and Restart begin by listing this host's
 * containers by label, so nothing about them is remembered between calls. Ensure resolves the
 * image, replaces a container whose image label differs and starts the new one from the settings
 * SpecFor builds.
 */
#include "edge/host/podman.h"

#include "base/gotext.h"

namespace korvel::edge::host {
namespace {

constexpr int64_t kDefaultMemory = 268435456;
constexpr int64_t kPids = 128;
constexpr uint64_t kNoFile = 1024;

// 2^(32 - bits): the addresses of an IPv4 prefix.
int64_t Size4(const IPPrefix& p) { return int64_t{1} << (32 - p.Bits()); }

}  // namespace

Status Podman::Setup(const Context& ctx, std::string_view v4, std::string_view v6) {
  if (Network.empty()) Network = "korvel-edge";
  if (Status st = C->Ping(ctx); !st) return Fail(Error::Prefix("podman socket", st.error()));
  Result<IPPrefix> p4 = IPPrefix::Parse(v4);
  if (!p4 || !p4->Addr().Is4() || p4->Bits() > 22)
    return Fail("network v4 " + Quote(v4) + ": want an IPv4 prefix of /22 or wider");
  v4_ = p4->Masked();
  podman::Network net{.name = Network, .driver = "bridge", .labels = {{"korvel.edge", "1"}}};
  net.subnets.push_back({.subnet = v4_->String()});
  if (!v6.empty()) {
    Result<IPPrefix> p6 = IPPrefix::Parse(v6);
    // A /112 leaves 16 bits free, just enough for StaticIPs to write a whole port number there.
    if (!p6 || p6->Addr().Is4() || p6->Bits() > 112)
      return Fail("network v6 " + Quote(v6) + ": want an IPv6 prefix of /112 or wider");
    v6_ = p6->Masked();
    net.ipv6_enabled = true;
    net.subnets.push_back({.subnet = v6_->String()});
  }
  return C->EnsureNetwork(ctx, net);
}

// The address depends only on the port and the prefixes, so a container made again for the same
// port gets the same one. Before Setup the list is empty.
std::vector<std::string> Podman::StaticIPs(int64_t port) const {
  if (!v4_) return {};
  std::vector<std::string> out;
  // Offsets 0, 1 and the last (network, gateway, broadcast) are never given.
  const int64_t size = Size4(*v4_);
  std::array<uint8_t, 4> b = v4_->Addr().As4();
  uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  n += static_cast<uint32_t>(2 + port % (size - 3));
  out.push_back(
      IPAddr::V4({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}).String());
  if (v6_) {
    std::array<uint8_t, 16> a = v6_->Addr().As16();
    a[14] = static_cast<uint8_t>(port >> 8);
    a[15] = static_cast<uint8_t>(port);
    out.push_back(IPAddr::V6(a).String());
  }
  return out;
}

Status Podman::CheckRange(int64_t low, int64_t high) const {
  if (!v4_) return Ok();
  // Consecutive ports have different remainders until the modulus is used up, so two ports of the
  // range share an address only when it holds more than size - 3. Both ends count.
  const int64_t distinct = Size4(*v4_) - 3, ports = high - low + 1;
  if (distinct < ports)
    return Fail("ports " + std::to_string(low) + "-" + std::to_string(high) + ": " +
                std::to_string(ports) + " ports, but network " + v4_->String() + " gives only " +
                std::to_string(distinct) + " distinct addresses");
  return Ok();
}

std::string Podman::Name(const std::string& id) const { return "korvel-edge-" + Host + "-" + id; }

podman::Spec Podman::SpecFor(const Spec& spec, const std::string& image,
                             const std::vector<std::string>& command) const {
  const protocol::Placement& p = spec.Placement;
  // The image label holds the placement's own digest, not the reference in image, which may carry
  // a repository: Ensure compares the label with p.image later.
  podman::Spec s{
      .name = Name(p.id),
      .image = image,
      .command = command,
      .labels = {{std::string(kLabelHost), Host},
                 {std::string(kLabelPlacement), p.id},
                 {std::string(kLabelImage), p.image},
                 {std::string(kLabelPort), std::to_string(p.port)}},
      .user = std::to_string(spec.UID) + ":" + std::to_string(spec.UID),
      .cap_drop = {"ALL"},
      .no_new_privileges = true,
      .read_only_filesystem = true,
      .netns = {"bridge"},
      .Networks = {{Network, {.static_ips = StaticIPs(p.port)}}},
      .portmappings = {{.container_port = static_cast<uint16_t>(p.port),
                        .host_port = static_cast<uint16_t>(p.port),
                        .protocol = "udp"}},
      .mounts = {{.destination = std::string(kInstanceMount),
                  .type = "bind",
                  .source = spec.Dir,
                  .options = {"rw", "z"}}},
      .restart_policy = "always",
      .resource_limits = podman::Limits{.memory = podman::Limit{Memory ? Memory : kDefaultMemory},
                                        .pids = podman::Limit{kPids}},
      .hostname = p.name,
  };
  if (ProcessLimits) {
    s.r_limits.push_back({.type = "nofile", .hard = kNoFile, .soft = kNoFile});
    s.r_limits.push_back({.type = "nproc", .hard = kPids, .soft = kPids});
  }
  return s;
}

Result<std::map<std::string, State>> Podman::List(const Context& ctx) {
  std::vector<podman::Container> all = KORVEL_TRY(C->List(ctx, std::string(kLabelHost), Host));
  std::map<std::string, State> out;
  for (const podman::Container& c : all) {
    auto id = c.Labels.find(std::string(kLabelPlacement));
    if (id == c.Labels.end() || id->second.empty()) continue;
    auto img = c.Labels.find(std::string(kLabelImage));
    out[id->second] = State{.ID = c.ID,
                            .Running = c.Status == "running",
                            .Image = img == c.Labels.end() ? "" : img->second,
                            .Started = c.Started,
                            .Pid = c.Pid,
                            .Exit = c.Exit,
                            .Restarts = c.Restarts};
  }
  return out;
}

// Matches by label, not by name. An empty optional means no such container; a failed listing is an
// error, so callers don't take one for the other.
Result<std::optional<podman::Container>> Podman::Find(const Context& ctx,
                                                      const std::string& id) const {
  std::vector<podman::Container> all = KORVEL_TRY(C->List(ctx, std::string(kLabelHost), Host));
  for (podman::Container& c : all) {
    auto it = c.Labels.find(std::string(kLabelPlacement));
    if (it != c.Labels.end() && it->second == id) return std::optional(std::move(c));
  }
  return std::optional<podman::Container>();
}

Result<std::string> Podman::Image(const Context& ctx, const std::string& digest) const {
  if (!Repo.empty()) {
    std::string ref = Repo + "@" + digest;
    if (KORVEL_TRY(C->ImageExists(ctx, ref))) return ref;
  }
  // An image stored locally without the repository's name is found by its bare digest, which saves
  // a pull.
  if (KORVEL_TRY(C->ImageExists(ctx, digest))) return digest;
  if (Repo.empty()) return Fail("image " + digest + " isn't local and no repository is set");
  std::string ref = Repo + "@" + digest;
  KORVEL_TRY(C->Pull(ctx, ref));
  return ref;
}

Status Podman::Ensure(const Context& ctx, const Spec& spec) {
  const protocol::Placement& p = spec.Placement;
  std::optional<podman::Container> old = KORVEL_TRY(Find(ctx, p.id));
  if (old) {
    auto img = old->Labels.find(std::string(kLabelImage));
    if (img != old->Labels.end() && img->second == p.image) {
      if (old->Running || old->Status == "running") return Ok();
      return C->Start(ctx, old->ID);
    }
  }
  // The new image first: a failed resolution or pull leaves the old
  // container running.
  std::string ref = KORVEL_TRY(Image(ctx, p.image));
  // Old and new share the name from Name(p.id), so the old one has to go before Create.
  if (old) KORVEL_TRY(C->Remove(ctx, old->ID));
  std::vector<std::string> command{
      "edge", "--mode", "instance", "--kind", p.kind, "--dir", std::string(kInstanceMount)};
  std::string id = KORVEL_TRY(C->Create(ctx, SpecFor(spec, ref, command)));
  // If this start fails the container stays, already labelled with the new image, and the next
  // Ensure only starts it.
  return C->Start(ctx, id);
}

Status Podman::Remove(const Context& ctx, const std::string& id) {
  std::optional<podman::Container> c = KORVEL_TRY(Find(ctx, id));
  // Removing what is already gone succeeds, so the call can be repeated.
  if (!c) return Ok();
  return C->Remove(ctx, c->ID);
}

Status Podman::Restart(const Context& ctx, const std::string& id) {
  std::optional<podman::Container> c = KORVEL_TRY(Find(ctx, id));
  if (!c) return Fail("no container for placement " + id);
  // The same container is kept; its image and settings aren't looked at again.
  return C->Restart(ctx, c->ID);
}

}  // namespace korvel::edge::host

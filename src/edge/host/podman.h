// Podman: every placement as one container on this host's bridge network,
// under the placement's own user with every capability dropped, a read-only
// root, the placement folder bind-mounted, and restarted by Podman itself
// when it exits. Containers are found by their labels; Podman's state is
// the truth. No mutable state after Setup: calls may overlap.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "edge/host/runtime.h"
#include "edge/podman/podman.h"

namespace korvel::edge::host {

inline constexpr std::string_view kLabelHost = "korvel.edge.host";
inline constexpr std::string_view kLabelPlacement = "korvel.edge.placement";
inline constexpr std::string_view kLabelImage = "korvel.edge.image";
inline constexpr std::string_view kLabelPort = "korvel.edge.port";
// Where the placement folder appears inside the container.
inline constexpr std::string_view kInstanceMount = "/var/lib/korvel-instance";

class Podman final : public Runtime, public Addresser, public RangeChecker {
 public:
  Podman(std::shared_ptr<const podman::Client> c, std::string host, std::string network,
         std::string repo, int64_t memory = 0)
      : C(std::move(c)),
        Host(std::move(host)),
        Network(std::move(network)),
        Repo(std::move(repo)),
        Memory(memory) {}

  // Checks the socket and ensures the bridge network with the IPv4 prefix
  // (/22 or wider) and the optional IPv6 one (/112 or wider).
  Status Setup(const Context& ctx, std::string_view v4, std::string_view v6);

  std::vector<std::string> StaticIPs(int64_t port) const override;
  Status CheckRange(int64_t low, int64_t high) const override;

  Status Ensure(const Context& ctx, const Spec& spec) override;
  Result<std::map<std::string, State>> List(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& id) override;
  Status Restart(const Context& ctx, const std::string& id) override;

  std::string Name(const std::string& id) const;
  podman::Spec SpecFor(const Spec& spec, const std::string& image,
                       const std::vector<std::string>& command) const;

  std::shared_ptr<const podman::Client> C;
  std::string Host, Network, Repo;
  int64_t Memory = 0;  // 0: 256 MiB
  // The containers' open-file (1024) and process (128, as the pids limit)
  // limits, set explicitly: left to Podman, a container asks for Podman's
  // own defaults, which a service under lower hard limits can't grant, and
  // it doesn't start.
  bool ProcessLimits = true;

 private:
  Result<std::optional<podman::Container>> Find(const Context& ctx, const std::string& id) const;
  Result<std::string> Image(const Context& ctx, const std::string& digest) const;

  std::optional<IPPrefix> v4_, v6_;
};

}  // namespace korvel::edge::host

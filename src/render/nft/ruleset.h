// The native gateway nftables document: it replaces only the table
// inet dadaze_nat (add, delete, define anew, in one nft -f run) and leaves
// every other table of the host alone. Every document written here passes
// OwnTableOnly. Pure: the same inputs always give the same bytes.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace korvel::render::nft {

// One IPv4 one-to-one NAT mapping (a wire record).
struct Mapping {
  std::string nat_ip;          // the NAT IP
  std::string lan_ip;          // the LAN host
  std::vector<int64_t> ports;  // empty: every port and protocol
  bool operator==(const Mapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mapping, (), (nat_ip, lan_ip, ports))

struct NAT64Mapping {
  IPAddr Addr;                 // IPv6 address standing for the LAN host
  IPAddr LANIP;                // IPv4
  std::vector<int64_t> Ports;  // empty: every port
  bool HTTPS = false;          // served through the local HTTPS front
};

struct NAT64Rules {
  IPPrefix Pool;        // IPv4 source addresses of the translator
  std::string Tun;      // the translator interface
  std::string Overlay;  // the overlay interface as NAT64 traffic sees it
  int64_t FrontPort = 0;
  std::vector<NAT64Mapping> Mappings;
};

// One egress destination and the overlay sources allowed to reach it.
struct Egress {
  IPPrefix Prefix;
  std::vector<IPPrefix> Sources;
};

// The document, or the first failed check ("nft: ..."). NAT64 rules without
// mappings are ignored entirely.
Result<std::string> BuildKorvelRulesetEgress(const std::optional<IPPrefix>& saddr,
                                             std::string_view lan_iface,
                                             const std::vector<Mapping>& nat,
                                             const std::optional<NAT64Rules>& nat64,
                                             std::string_view egress_iface,
                                             const std::vector<Egress>& egress);

// "egress_" and the prefix text with "." and "/" as "_".
std::string EgressCounter(const IPPrefix& dest);

}  // namespace korvel::render::nft

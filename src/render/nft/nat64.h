// The NAT64 document of a site gateway: its NAT64 /96, the translator's IPv4
// pool, interface and MTU, and the HTTPS fronts. Control writes it and the
// edge node reads it through the one check, so whatever is written is read.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"

namespace korvel::render::nft {

// One HTTPS front (a wire record).
struct NAT64Front {
  std::string addr;      // canonical IPv6 address inside the prefix
  int64_t lan_port = 0;  // 1 to 65535
  std::string upstream;  // "http" or "https"
  bool operator==(const NAT64Front&) const = default;
};
BOOST_DESCRIBE_STRUCT(NAT64Front, (), (addr, lan_port, upstream))

// The validated document.
struct NAT64 {
  IPPrefix Prefix;
  IPPrefix Pool;
  std::string Tun;
  int64_t MTU = 0;
  std::vector<NAT64Front> Fronts;
  bool operator==(const NAT64&) const = default;
};

// The document as it travels (a wire record); `fronts` is left out when empty.
struct NAT64Doc {
  std::string prefix;
  std::string pool;
  std::string tun;
  int64_t mtu = 0;
  std::vector<NAT64Front> fronts;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"fronts"};

  // The validated form, or the first failed rule.
  Result<NAT64> Check() const;
};
BOOST_DESCRIBE_STRUCT(NAT64Doc, (), (prefix, pool, tun, mtu, fronts))

constexpr int64_t kNAT64MinMTU = 1280;  // IPv6's minimum link MTU
constexpr int64_t kNAT64MaxMTU = 9000;

// Compact JSON. The fronts are copied, their addresses made canonical where
// they parse, and sorted; then Check, whose error comes back unchanged.
Result<std::string> BuildNAT64Doc(const IPPrefix& prefix, const IPPrefix& pool, int64_t mtu,
                                  std::string_view tun, const std::vector<NAT64Front>& fronts);

// One JSON object with member names matched exactly, the last repeat
// counting, unknown members and anything after the object refused
// ("nft: nat64 doc: ..."); then Check.
Result<NAT64> ParseNAT64Doc(std::string_view doc);

// Address order where both texts parse as addresses, else byte order.
bool AddrLess(std::string_view a, std::string_view b);

}  // namespace korvel::render::nft

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(FromValue, korvel::render::nft::NAT64Doc);
KORVEL_JSON_EXTERN(Marshal, korvel::render::nft::NAT64Doc);

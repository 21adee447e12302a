// The native render profile, read from the embedded "profiles/korvel.json":
// the ports, timers, adapter names and file paths of the native overlay
// configuration and the NAT64 constants that the gateway renders and the
// edge runtime share. A loaded profile is a plain value nothing changes: one
// may serve any number of threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "render/profile/paths.h"

namespace korvel::render::profile {

struct MobileProfile {
  int64_t lighthouse_interval = 0;  // seconds
  std::string punchy_delay;         // a duration text such as "1s"
};
BOOST_DESCRIBE_STRUCT(MobileProfile, (), (lighthouse_interval, punchy_delay))

struct NAT64Profile {
  IPPrefix region;         // where NAT64 prefixes are taken from
  IPPrefix pool;           // the translator's IPv4 pool on site gateways
  std::string tun;         // the translator's adapter name
  int64_t front_port = 0;  // local HTTPS front that NAT64 TCP 443 goes to
};
BOOST_DESCRIBE_STRUCT(NAT64Profile, (), (region, pool, tun, front_port))

struct KorvelProfile {
  std::string name;  // "korvel"
  int64_t listen_port = 0;
  int64_t lighthouse_interval = 0;  // seconds
  std::string tun_dev;
  int64_t tun_mtu = 0;
  std::map<std::string, PKIPaths> platforms;
  std::string default_platform;
  PKIPaths edge_pki;
  MobileProfile mobile;
  NAT64Profile nat64;
};
BOOST_DESCRIBE_STRUCT(KorvelProfile, (),
                      (name, listen_port, lighthouse_interval, tun_dev, tun_mtu, platforms,
                       default_platform, edge_pki, mobile, nat64))

// Loads the embedded profile anew. Errors: "korvel profile: %w" when it does
// not decode, "korvel profile: incomplete" when a member the renders need is
// missing or wrong.
Result<KorvelProfile> Korvel();

// The loader's checks over the bytes of a profile file; for tests of a
// broken file.
Result<KorvelProfile> LoadKorvelProfile(std::string_view json);

}  // namespace korvel::render::profile

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::render::profile::KorvelProfile);

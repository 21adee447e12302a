// Signed discovery: control's answer at "/.well-known/korvel", a "disc"
// envelope signed by a controller key that carries the controller's id and
// keys and the org trust documents naming it. VerifyDiscovery accepts it
// only under a trust document that passes the caller's pinned state and
// names both the signing key and the controller id. Pure; safe from any
// thread (the state is taken by value).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/trust.h"

namespace korvel::protocol {

inline const Error kErrDiscovery =
    NewError("protocol: discovery doesn't verify against the pinned anchor");

struct DiscoveryController {
  std::string id;
  std::vector<TrustKey> keys;
  bool operator==(const DiscoveryController&) const = default;
};
BOOST_DESCRIBE_STRUCT(DiscoveryController, (), (id, keys))

// The body of a "disc" envelope.
struct Discovery {
  std::vector<int64_t> pv;
  DiscoveryController controller;
  std::string build;
  std::vector<std::string> features;
  int64_t server_ts = 0;             // Unix milliseconds
  std::vector<json::RawJson> trust;  // complete "trust" envelopes, byte for byte
  bool same_tpm_chain = false;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"build", "features",
                                                                  "same_tpm_chain"};
  bool operator==(const Discovery&) const = default;
};
BOOST_DESCRIBE_STRUCT(Discovery, (),
                      (pv, controller, build, features, server_ts, trust, same_tpm_chain))

// A verified discovery: its fields, the trust document it verified under,
// and the state accepting that document leads to (the caller decides whether
// to keep it).
struct VerifiedDiscovery : Discovery {
  TrustDoc Doc;
  TrustState Trust;
};

// Every error reads "protocol: discovery doesn't verify against the pinned
// anchor: <cause>" and matches both kErrDiscovery and the cause.
Result<VerifiedDiscovery> VerifyDiscovery(std::string_view raw, Time now, TrustState state);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Discovery);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Discovery);

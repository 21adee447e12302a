// Placement documents: what control tells an edge host to run (the content
// of the "placement" document), and the host's countersignature of a hosted
// instance's key for one placement, which the instance carries when it
// enrols with the placement's code. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace korvel::protocol {

// One instance the host must run.
struct Placement {
  std::string id;
  std::string org;
  std::string kind;
  std::string name;
  std::string addr;     // overlay IPv6 address
  std::string v4_addr;  // overlay IPv4 address, when it has one
  int64_t port = 0;     // UDP port on the host, 1024 to 65535
  std::string image;    // "sha256:" and 64 lower-case hex digits
  std::string code;     // join code the instance enrols with
  std::string anchor;   // key id of the org's trust anchor; set exactly when code is
  int64_t restart_seq = 0;

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"v4_addr", "code", "anchor",
                                                                  "restart_seq"};
  bool operator==(const Placement&) const = default;
};
BOOST_DESCRIBE_STRUCT(Placement, (),
                      (id, org, kind, name, addr, v4_addr, port, image, code, anchor, restart_seq))

// The content of a "placement" document; placements are sorted by id.
struct PlacementDoc {
  std::string host;  // the edge host's device id
  std::vector<Placement> placements;
  bool operator==(const PlacementDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlacementDoc, (), (host, placements))

// Strict decode (4 MiB), then each placement's bounds in order; the first
// one out of bounds gives "protocol: placement %q is malformed" with its id.
Result<PlacementDoc> ParsePlacementDoc(std::span<const uint8_t> data);
inline Result<PlacementDoc> ParsePlacementDoc(std::string_view data) {
  return ParsePlacementDoc(AsBytes(data));
}

// "korvel/1/placement-countersign", the org, kind, name, key algorithm and
// the raw key in base64url, joined by line feeds.
std::string PlacementCountersignInput(std::string_view org, std::string_view kind,
                                      std::string_view name, std::string_view alg,
                                      std::span<const uint8_t> raw_key);

// The host's signature over the countersign input; the signer's error
// unchanged.
Result<PlacementProof> CountersignPlacement(const Signer& host, std::string_view org,
                                            std::string_view kind, std::string_view name,
                                            std::string_view alg, std::span<const uint8_t> raw_key);

// True iff sig is the host key's signature of the countersign input.
bool VerifyPlacementCountersig(const PublicKey& host, std::span<const uint8_t> sig,
                               std::string_view org, std::string_view kind, std::string_view name,
                               std::string_view alg, std::span<const uint8_t> raw_key);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::PlacementDoc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Placement);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::PlacementDoc);

// The KEK reseal ceremony's two files, shared by the signer host (TPMKEK)
// and the offline ceremony. Both are JSON objects written with the project's
// JSON writer; byte strings are padded standard base64. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"

namespace korvel::signer {

inline constexpr std::string_view kResealRequestType = "korvel-reseal-request";
inline constexpr std::string_view kResealBundleType = "korvel-reseal-bundle";

// Written on the signer host: what the offline ceremony needs to seal the
// KEK to this host's reseal transport key.
struct ResealRequest {
  int64_t v = 1;
  std::string type;
  std::string pcr_map;  // the image label the host runs under; for the record
  Bytes recovery_pub;   // the recovery key kek.recovery is wrapped to
  Bytes recovery_wrap;  // kek.recovery
  Bytes transport_pub;  // the reseal transport public key (32 bytes)
  bool operator==(const ResealRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResealRequest, (),
                      (v, type, pcr_map, recovery_pub, recovery_wrap, transport_pub))

// Written offline: the KEK sealed by WrapTo to the request's transport key
// under "korvel/1/reseal\n" + the transport code.
struct ResealBundle {
  int64_t v = 1;
  std::string type;
  Bytes transport_pub;  // copied from the request
  Bytes sealed;
  bool operator==(const ResealBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResealBundle, (), (v, type, transport_pub, sealed))

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::ResealRequest);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::ResealBundle);

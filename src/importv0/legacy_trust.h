// The imported org's one epoch-1 trust document, signed offline by the
// predecessor's root: PrepareLegacy builds and records the body the
// ceremony signs; ImportSigned checks the signed envelope against that body,
// the root and the current controller keys, and stores it as the org's
// current document. Each asks the signer first, then does all its store
// work in one org transaction. Safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::core {
struct Core;
}

namespace korvel::importv0 {

// The envelope size the agents accept; the body's estimate must stay within.
inline constexpr int64_t kLegacyEnvelopeCap = 16384;

struct Prepared {
  std::string org;
  int64_t epoch = 1;
  std::string body;       // unpadded base64url
  std::string body_sha;   // lower-case hex SHA-256
  std::string body_hash;  // SHA-256, unpadded base64url
  std::string signing_input;
  std::string root_kid;
  std::string anchor_next;
  std::string path;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"path"};
};
BOOST_DESCRIBE_STRUCT(Prepared, (),
                      (org, epoch, body, body_sha, body_hash, signing_input, root_kid, anchor_next,
                       path))

// Refusals ("refused by policy: ...") for every fault of the inputs or the
// org; the signer's and the store's errors unchanged. The URL and key
// checks run before the signer is asked. actor empty: "operator:trust".
Result<Prepared> PrepareLegacy(const Context& ctx, core::Core& c, std::string_view org,
                               std::span<const uint8_t> root_pub,
                               const std::vector<std::string>& urls, Time now,
                               std::string_view actor = {});

// The stored document's epoch (1). The envelope is stored as received.
Result<int64_t> ImportSigned(const Context& ctx, core::Core& c, std::string_view org,
                             std::span<const uint8_t> envelope, Time now, std::string_view actor);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::Prepared);

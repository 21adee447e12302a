// The wire records of PublicKeys, apart from the operation so that control
// can decode the answer without the signer's server headers. Plain values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids_json.h"
#include "base/json.h"
#include "signer/custody/key.h"

namespace korvel::signer {

struct PublicKeysReq {
  std::optional<OrgID> org;  // the org whose anchor is wanted, if any
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"org"};
};
BOOST_DESCRIBE_STRUCT(PublicKeysReq, (), (org))

struct PublicKeysResp {
  std::vector<KeyResp> controller;  // always exactly one
  std::optional<KeyResp> allocator;
  std::optional<KeyResp> dnsauth;
  std::optional<KeyResp> anchor;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"allocator", "dnsauth", "anchor"};
};
BOOST_DESCRIBE_STRUCT(PublicKeysResp, (), (controller, allocator, dnsauth, anchor))

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in
// signer/rpc/json_codecs.cc (both sides of the call link it): a unit that
// calls them compiles none.
extern template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                       korvel::signer::PublicKeysResp*);
extern template std::string korvel::json::Marshal(korvel::signer::PublicKeysReq const&);

// PublicKeys: the public halves of the instance's keys and, when asked, of
// one org's anchor, for control to publish. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "signer/custody/key.h"
#include "signer/service.h"

namespace korvel::signer {

struct PublicKeysReq {
  std::string org;  // the org whose anchor is wanted; empty: none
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

// The controller key (its absence is the error); the allocator and DNS
// keys when configured and the org's anchor when named, each left out when
// it can't be read.
Result<PublicKeysResp> PublicKeys(const Service& s, const Context& ctx, const PublicKeysReq& req);

}  // namespace korvel::signer

// CreateCA: a new CA key for an org and its self-signed CA certificate. The
// signer does not store the CA row: the caller keeps the answer as the org's
// staged CA and makes it active later.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "signer/service.h"

namespace korvel::signer {

struct CreateCAReq {
  std::string org;
  std::string request_id;
  std::string v4_prefix;  // an IPv4 range to add to the org; empty for none
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"v4_prefix"};
};
BOOST_DESCRIBE_STRUCT(CreateCAReq, (), (org, request_id, v4_prefix))

struct CreateCAResp {
  std::string ca_sha;
  std::string pem;
  std::string key_ref;
  std::vector<IPPrefix> networks;
  Time not_before{};
  Time not_after{};
  bool operator==(const CreateCAResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(CreateCAResp, (), (ca_sha, pem, key_ref, networks, not_before, not_after))

// A CA lives 1825 days from the moment it is made.
inline constexpr std::chrono::seconds kCALifetime{1825LL * 24 * 3600};

// The custody gate and the deletion freeze first, then the org's checks (a
// /48, no staged CA, the IPv4 range), and only then a new "ca" key, signed
// for through lambda; one "CreateCA" audit row. A key made before a later
// failure stays, named by nothing.
Result<CreateCAResp> CreateCA(const Service& s, const Context& ctx, const CreateCAReq& req);

}  // namespace korvel::signer

// The wire records of CreateAnchor and CreateCA, apart from the operations
// so that control can call them without the signer's server headers. Plain
// values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/timefmt.h"

namespace korvel::signer {

struct CreateAnchorReq {
  std::string org;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(CreateAnchorReq, (), (org, request_id))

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

}  // namespace korvel::signer

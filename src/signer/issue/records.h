// The wire records of CreateAnchor, CreateCA and IssueCert, apart from the operations
// so that control can call them without the signer's server headers. Plain
// values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::signer {

struct CreateAnchorReq {
  std::optional<OrgID> org;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(CreateAnchorReq, (), (org, request_id))

struct CreateCAReq {
  std::optional<OrgID> org;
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

struct IssueCertReq {
  std::optional<OrgID> org;
  NamedDevice device;  // as the caller named it; the lookup answers a text of no id's form
  Bytes host_pub;      // the X25519 host key to certify
  std::string path;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(IssueCertReq, (), (org, device, host_pub, path, request_id))

struct IssueCertResp {
  std::string fp;
  std::string pem;
  Time not_after{};
  std::string ca_id;
  std::vector<std::string> groups;
  std::string path;
  bool operator==(const IssueCertResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueCertResp, (), (fp, pem, not_after, ca_id, groups, path))

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::CreateAnchorReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::CreateCAReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::IssueCertReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::CreateCAResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::IssueCertResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::CreateCAResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::IssueCertResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::CreateAnchorReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::CreateCAReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::IssueCertReq);

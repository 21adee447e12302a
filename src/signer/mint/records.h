// The tech mint's request as control sends it to the signer, and the
// signer's answer.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/timefmt.h"

namespace korvel::signer {

// Carries one tech mint to the signer and its result back, as plain data with no checks of its
// own. Beside the tech's signed envelope, the request holds two parallel sets of home material,
// one for the tech and one for a deciding Admin, each made of an approval, a trust document, a
// question and a statement. Both structs describe their members to Boost.Describe, so code that
// walks a description sees just the members named there.
struct IssueTechCertReq {
  std::optional<OrgID> org;
  Bytes request;  // the tech's signed "dev-req" envelope
  std::string mint;
  std::string v6_addr;
  std::string v4_addr;
  std::string request_id;
  std::string home_source;  // "signed", "carried" or empty
  Bytes home_approval;
  Bytes home_trust;
  Bytes home_request;
  Bytes approver_home_approval;
  Bytes approver_home_trust;
  Bytes approver_home_request;
  Bytes home_statement;
  Bytes approver_home_statement;
  // These are plain strings, so renaming a field leaves its entry here stale and the compiler
  // doesn't object. The array size has to grow with the list: an eleventh name doesn't compile at
  // 10.
  static constexpr std::array<std::string_view, 10> kJsonOmitEmpty{"v4_addr",
                                                                   "home_source",
                                                                   "home_approval",
                                                                   "home_trust",
                                                                   "home_request",
                                                                   "approver_home_approval",
                                                                   "approver_home_trust",
                                                                   "approver_home_request",
                                                                   "home_statement",
                                                                   "approver_home_statement"};
  bool operator==(const IssueTechCertReq&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueTechCertReq, (),
                      (org, request, mint, v6_addr, v4_addr, request_id, home_source, home_approval,
                       home_trust, home_request, approver_home_approval, approver_home_trust,
                       approver_home_request, home_statement, approver_home_statement))

struct IssueTechCertResp {
  std::string fp;
  std::string pem;
  Time not_after{};
  std::string user;
  std::string approval;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"approval"};
  bool operator==(const IssueTechCertResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueTechCertResp, (), (fp, pem, not_after, user, approval))

}  // namespace korvel::signer

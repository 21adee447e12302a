// IssueCert: a device's overlay certificate under its org's active CA. The
// signer trusts none of control's reasoning: it re-reads every row the
// decision rests on in one org transaction, runs the issuance decision
// itself, re-derives a gateway's unsafe networks and refuses (never
// narrows) anything else, signs through lambda, and stores the certificate
// as staged.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "signer/service.h"

namespace korvel::signer {

struct IssueCertReq {
  std::string org;
  std::string device;
  Bytes host_pub;  // the X25519 host key to certify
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

// A refusal by the decision or by the unsafe-network check writes one
// "IssueCert.refused" audit row (and no certificate row); a signed
// certificate is stored as staged (an existing row of the same fingerprint
// is kept) and audited as "IssueCert".
Result<IssueCertResp> IssueCert(const Service& s, const Context& ctx, const IssueCertReq& req);

}  // namespace korvel::signer

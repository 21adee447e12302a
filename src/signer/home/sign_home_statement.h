// SignHomeStatement: the statement a person's device carries to other orgs:
// the key (and the linked second key of the same computer), what each
// stands approved for at home and how, the person's sign-in identities and
// the home's policy. Lives one hour. Thread-safe; takes no lock.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/json.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

struct SignHomeStatementReq {
  std::string home;
  NamedKey kid;     // the device key that asks for its statement
  std::string sub;  // the person; required for a key that is not an admin key
  std::string request_id;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"sub", "request_id"};
};
BOOST_DESCRIBE_STRUCT(SignHomeStatementReq, (), (home, kid, sub, request_id))

Result<EnvelopeResp> SignHomeStatement(const Service& s, const Context& ctx,
                                       const SignHomeStatementReq& req);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignHomeStatementReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignHomeStatementReq);

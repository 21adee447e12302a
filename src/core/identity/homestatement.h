// The home side of carried statements and visits: at a person's own home
// org, a home statement about one of their keys and a visit voucher for a
// first visit elsewhere. Control signs neither itself: the signer checks the
// request against its own records and signs; this side checks that the
// person is at home, opens what the signer returned and hands out only what
// answers the question asked. Safe from any thread; each call runs its own
// short transactions.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "protocol/home_statement.h"

namespace korvel::core {

// No error when org is the person's own home here (their account's home,
// and the account is no visiting one); else the statement refusal "a home
// statement comes from your home org, not this one", or a read error.
Status atOwnHome(Core& c, const Context& ctx, const OrgID& org, const PersonID& user);
// That refusal: also the answer to an org or person text not of its form,
// which is no person at their own home here.
Error notAtOwnHome();

// Runs one signer operation whose answer is one envelope (request_json is
// the request's JSON) and returns the envelope's bytes. Errors: "core: no
// signer for <op>" without a signer client; a home refusal of the signer
// becomes the statement refusal "the home won't state it: <its text>";
// every other error is returned as it is.
Result<Bytes> signerCall(Core& c, const Context& ctx, std::string_view op,
                         std::string request_json);

// The signed statement envelope about kid, a key of user at their home org
// (the caller's org), with the statement it carries; only an approved key
// gets one. An answer about another key or person is an internal error. The
// signer answers a key it holds no row of, or none (a request naming no
// key), with its own refusal.
Result<HomeStatementAnswer> HomeStatement(Core& c, const Context& ctx, const OrgID& org,
                                          const PersonID& user, const std::optional<KeyID>& kid);

// The org's current trust document envelope, read in the org's transaction.
Result<Bytes> HomeTrust(Core& c, const Context& ctx, const OrgID& org);

// The home statement a statement envelope (at most 4 MiB) carries, parsed
// strictly; its signature is not checked.
Result<protocol::HomeStatement> openHomeStatement(std::span<const uint8_t> envelope);

// A visit voucher and the home's trust document for the client to carry
// to the org it visits: both strict unpadded base64url; not_after in Unix
// milliseconds (the voucher's iat plus two minutes).
struct HomeVoucherResult {
  std::string voucher;
  std::string home_trust;
  int64_t not_after = 0;
};
BOOST_DESCRIBE_STRUCT(HomeVoucherResult, (), (voucher, home_trust, not_after))

// The home's voucher that kid, a key of user at home org, holds the new
// passkey its home proof names and signed in elsewhere as (iss, sub). The
// proof and the assertion of the person's home passkey over it go to the
// signer as received. Records that the home issued an approval for the
// visited org only once every check has passed.
Result<HomeVoucherResult> HomeVisitVoucher(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user, const KeyID& kid,
                                           std::span<const uint8_t> proof,
                                           std::string_view assertion, std::string_view iss,
                                           std::string_view sub);

// The home federation of an instance that holds home orgs: it answers
// HomeStatement for this instance's own people and every other call as the
// default (no federation). The federation engine builds on it. c outlives
// it.
class AtHomeFederation : public ports::DefaultHomeFederation {
 public:
  explicit AtHomeFederation(Core& c) : c_(c) {}
  Result<HomeStatementAnswer> HomeStatement(const Context& ctx, const OrgID& org,
                                            const PersonID& user, const KeyID& kid) const override;

 protected:
  Core& c_;
};

// Installs an AtHomeFederation when Core still holds the default port.
void InstallHomeStatements(Core& c);

}  // namespace korvel::core

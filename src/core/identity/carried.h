// A home statement carried with a request: kept in the request context,
// checked once per question through the HomeCarried hook, and the first
// refusal and the clip recorded for the API layer to report. Safe from any
// thread: the request's record has its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "protocol/home_approval.h"

namespace korvel::core {

// The context carrying a statement and its home's trust document (both
// unpadded base64url texts); an empty statement leaves it unchanged.
Context WithHomeStatement(const Context& ctx, std::string_view statement, std::string_view trust);

// Whether a carried statement decides about a person of home acting in org
// (org none named: at home). Sign-in asks it of the org its request names,
// whose form nothing checked before: any text other than the home's is
// another org.
bool decidesByStatement(Core& c, const Context& ctx, const NamedOrg& org,
                        const std::optional<OrgID>& home);

// The carried statement's verdict word for ask; "none" when it can't give
// one (the refusal is recorded).
std::string carriedStatus(Core& c, const Context& ctx, const HomeAsk& ask);

// The policy of the carried statement that passed for home; else none.
std::optional<protocol::HomeApprovalPolicy> carriedPolicy(const Context& ctx, const OrgID& home);

// The clip and the first refusal recorded for the request.
struct CarriedOutcome {
  Duration Clip{0};
  std::optional<Error> Refusal;
};
CarriedOutcome CarriedVerdict(const Context& ctx);

// A statement that can't be used, verified or is refused: its text is the
// message; it matches kErrRefused and kErrStatementRefused.
Error statementRefusal(std::string text);
// A statement older than the acting org's clip allows: it matches
// kErrRefused and kErrStatementTooOld.
Error statementTooOld(std::string text);

// Whether err is (or wraps) kErrStatementRefused or kErrStatementTooOld.
bool carriedRefusal(const Error& err);

// For an outside person (home set and not org) whose request carries no
// home statement: the statement refusal "update Korvel on this computer:
// ..." when HomeOldClients answers "refuse"; else none. A request's org
// text not of the form is none here: no home is such an org.
Status OldClientRefused(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                        const std::optional<OrgID>& home);

// What the tech mint sends the signer for a carried statement of home: the
// statement, and the home's trust document: for a home held here its own
// current document read from this database (none when that read, or the
// lookup whether it is held here, fails), else the document as carried.
// Both empty when the request carries no usable statement.
struct CarriedForSigner {
  Bytes statement;
  Bytes trust;
};
CarriedForSigner carriedForSigner(Core& c, const Context& ctx, const OrgID& home);

// The expiry of the carried verdict on a tech device; zero when none.
Time carriedUntil(const Context& ctx);

// The instance's home_old_clients now: "serve" or "refuse". A failed read
// answers the last value read, or "refuse" when none ever was.
std::string HomeOldClients(Core& c, const Context& ctx);

}  // namespace korvel::core

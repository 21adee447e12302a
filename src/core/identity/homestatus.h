// The verdict on an outside person's device: whether their home org still
// approves it, from the evidence this instance trusts (a carried statement,
// the home's signed answer, or the home's rows here), with this org's local
// approvals standing in while the home can't answer. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The home's signed answer through the HomeApproval hook: the status
// (blocked, retired and revoked read revoked), its issue time, and the error
// (none with kErrSignedHomeUnavailable without the hook).
struct SignedHomeVerdict {
  HomeStatus Status = HomeStatus::kNone;
  Time Iat{};
  std::optional<Error> Err;
};
SignedHomeVerdict signedHomeAnswer(Core& c, const Context& ctx, HomeAsk ask);

// A holder a caller puts into the context (WithAnswerSink) so that
// signedHomeAnswer leaves there the answer it obtained (the last one, when
// it was asked more than once); the tech mint passes it on to the signer.
struct AnswerSink {
  Mutex mu;
  std::optional<HomeAnswer> answer GUARDED_BY(mu);
};
Context WithAnswerSink(const Context& ctx, std::shared_ptr<AnswerSink> sink);

// The verdict for one outside device ("approved", "revoked", "pending",
// "expired" or "none"); local gives the home org's own rows' word. A missing
// or failed answer is never an approval.
std::string homeStatus(Core& c, const Context& ctx, const std::function<std::string()>& local,
                       HomeAsk ask);

// Whether the home's own word decides in org: source "signed", or a carried
// statement decides. org as decidesByStatement takes it.
bool homeHeard(Core& c, const Context& ctx, const NamedOrg& org, const std::optional<OrgID>& home);

// The org's local approval of an outside person's device.
struct LocalRow {
  // The device row's status as the local verdict it gives: pending,
  // approved or revoked; none for a tech device's other states.
  std::optional<HomeStatus> status;
  std::string mark;  // "home-unreachable", "home-unregistered" or "home-revoked"
  std::optional<Time> until;
  Time changed{};
};
// The org's local-approval row for the key when it belongs to the person
// and carries a mark; kind kAdmin (admin devices) or kTech.
Result<std::optional<LocalRow>> readLocal(const Context& ctx, store::Tx& tx, const OrgID& org,
                                          const KeyID& kid, const PersonID& user_id,
                                          HomeAskKind kind);

// Whether the org's admin-device row for the key and person is marked
// "home-revoked" (false on any error).
bool homeRevokedHere(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                     const PersonID& user_id);

}  // namespace korvel::core

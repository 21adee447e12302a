// The home checks shared by the home answers and the tech mint: the home
// refusal, where a person lives, a key's standing at its home, the home's
// policy, and the first-visit evidence (home proof plus home passkey).
// All only read; thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "protocol/home_approval.h"
#include "protocol/home_proof.h"
#include "signer/custody/errors.h"
#include "signer/service.h"
#include "store/store.h"

namespace korvel::signer {

// "signer: home approval refused: <detail>" (kErrHomeApprovalRefused).
template <class... Args>
Error homeRefuse(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(kErrHomeApprovalRefused, fmt::format(format, std::forward<Args>(args)...));
}

// The home org of a present (not removed) user; empty for no such user or
// one without a home.
Result<std::string> liveHome(const Service& s, const Context& ctx, std::string_view user);
// The same, removed users included.
Result<std::string> userHome(const Service& s, const Context& ctx, std::string_view user);

// The question homeStanding answers: the standing of key `kid` of person
// `sub` for work of `kind` at `home`.
struct StandingAsk {
  OrgID home;
  NamedKey kid;
  std::string sub;
  HomeAskKind kind = HomeAskKind::kAdmin;
};

struct HomeStanding {
  HomeStatus status = HomeStatus::kNone;
  std::string by;  // with approved: oidc-auto, invite, manual or empty
};

// The key's standing inside the caller's transaction of the home; `now`
// ends a pending admin device's invitation. Read errors other than no row.
Result<HomeStanding> homeStanding(const Context& ctx, store::Tx& tx, const StandingAsk& ask,
                                  Time now);

// The policy the home sends with its answers and statements. Only the SSO
// rules' read fails it.
Result<protocol::HomeApprovalPolicy> homePolicy(const Context& ctx, store::Tx& tx,
                                                const OrgID& org);

// What the first-visit evidence proved.
struct VisitEvidence {
  protocol::HomeProof proof;
  std::string user;  // the home passkey's person
};

// The home proof of `kid` for (home, aud) at now, the home passkey's tap over
// it, that person living at home, and the SSO identity `idp` linked to them.
// Refusals are home refusals; database errors are returned as they are.
Result<VisitEvidence> visitChecks(Service& s, const Context& ctx, std::string_view home,
                                  std::string_view aud, std::string_view kid,
                                  const protocol::HomeIdentity& idp, std::string_view home_proof,
                                  std::string_view assertion, Time now);

}  // namespace korvel::signer

// The home federation of the core service: what only a person's home org
// on another controller can answer (its signed approval answers and
// policy, carried home statements, whether it can be asked, home
// statements for a person's key), the notices to the orgs that rely on a
// home's answers, and the revocation of an org's cross-org grants when it
// starts its deletion. Core holds one, never null: InitAccess installs
// the home statements at home (core/identity/homestatement.h), and the control
// role the grants engine's (grants/home_federation.h) at start-up.
// HomeFederation is the interface; DefaultHomeFederation, the default,
// answers every call as an instance without federation does (see each
// method): a caller that words the missing federation itself tells the
// default's refusals by kErrNotBuilt (core/service/errors.h), and the
// optional parts that callers must know of before they start (Signed,
// Vouchers) by their null. Every method
// may be called from any task at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "protocol/home_approval.h"
#include "protocol/keys.h"

namespace korvel::protocol {
struct HomeStatement;
struct HomeVisitVoucher;
}  // namespace korvel::protocol

namespace korvel::core {

// One question to a person's home org. The ids are none until the ask is
// addressed: an ask made from a signed request names the key and the person
// first, and the orgs are added where the question is put (a call that still
// takes them as text reads none as "").
struct HomeAsk {
  std::optional<OrgID> Org;   // the asking org
  std::optional<OrgID> Home;  // the home org
  std::optional<KeyID> Kid;   // the person's computer's key
  std::optional<PersonID> UserID;
  HomeAskKind Kind = HomeAskKind::kAdmin;
  std::string HomeSub;  // the person's subject at a home on another controller
  Bytes Proof;          // the request's proof
  bool Fresh = false;   // ask anew rather than accept a stored answer
  bool Quick = false;   // don't wait long: the home already failed in this pass
  bool Listing = false;
};

// The ids of an ask that names all four: what a question to a home on
// another org is about, once it is addressed.
struct HomeAskIDs {
  OrgID Org;
  OrgID Home;
  KeyID Kid;
  PersonID UserID;
};
// None unless the ask names its org, home, key and person.
inline std::optional<HomeAskIDs> IDsOf(const HomeAsk& ask) {
  if (!ask.Org || !ask.Home || !ask.Kid || !ask.UserID) return std::nullopt;
  return HomeAskIDs{.Org = *ask.Org, .Home = *ask.Home, .Kid = *ask.Kid, .UserID = *ask.UserID};
}

// A text that tells asks apart by their org, home, key, person ("" for one
// that is none) and kind, for the maps that join or remember identical
// asks; never stored or shown.
std::string AskKey(const HomeAsk& ask);

// A home's signed answer.
struct HomeAnswer {
  std::string Sub;
  HomeStatus Status = HomeStatus::kNone;
  Bytes Envelope;
  Bytes Trust;
  Bytes Request;
  Time Iat{};
  Time NotAfter{};
  std::optional<protocol::HomeApprovalPolicy> Policy;
  int64_t Rev = 0;
  int64_t Epoch = 0;
  Time Asked{};
};

// What a carried home statement gives.
struct CarriedAnswer {
  HomeStatus Status = HomeStatus::kNone;
  Time Until{};
  std::optional<protocol::HomeApprovalPolicy> Policy;
};

// A home statement the signer made for a person's key: the envelope as
// sent, and the statement it carries.
struct HomeStatementAnswer {
  Bytes envelope;
  std::shared_ptr<const protocol::HomeStatement> statement;
};

// The home's word asked for a first visit from a computer.
struct HomeVisitAsk {
  NamedOrg Org;                // the visited org
  std::string Home;            // the person's home org
  std::string Kind;            // "admin" or "tech"
  protocol::PublicKey Key;     // the computer's key, from the verified request
  protocol::HomeIdentity Idp;  // iss and sub of the verified ID token
  Bytes HomeProof;
  Bytes Assertion;
};

// What a visit voucher must answer for.
struct VoucherAsk {
  NamedOrg Org;  // the visited org
  std::string Home;
  protocol::HomeIdentity Idp;
  NamedKey Kid;         // the key that signed the visit's request
  std::string Passkey;  // the body hash of the new passkey's registration
  std::string Nonce;    // the visit request's nonce
  int64_t SeenEpoch = 0;
};

// What RevokeGrants did: grants revoked, revokes not yet acknowledged.
struct RevokedGrants {
  int64_t revoked = 0;
  int64_t unacked = 0;
};

namespace ports {

// The signed path to the homes on other controllers, an optional part of
// HomeFederation.
class SignedHomes {
 public:
  virtual ~SignedHomes() = default;
  // Asks a person's home org elsewhere for its signed answer.
  virtual Result<HomeAnswer> HomeApproval(const Context& ctx, const HomeAsk& ask) const = 0;
};

// The check of the visit vouchers a client brings, an optional part of
// HomeFederation.
class VisitVouchers {
 public:
  virtual ~VisitVouchers() = default;
  // Verifies a home's visit voucher (trust empty: none carried) for ask:
  // the visited org and the home as the visit named them (the home may be a
  // handle, and the visit's audit line records the text).
  virtual Result<protocol::HomeVisitVoucher> HomeVoucher(const Context& ctx, const NamedOrg& org,
                                                         const NamedOrg& home,
                                                         std::span<const uint8_t> voucher,
                                                         std::span<const uint8_t> trust,
                                                         const VoucherAsk& ask) const = 0;
};

class HomeFederation {
 public:
  virtual ~HomeFederation() = default;

  // The signed path to homes on other controllers, where one runs here.
  // Default: none (null): the signed answer's status is "none" with
  // kErrSignedHomeUnavailable, and neither the shadow comparison nor the
  // home audit runs.
  virtual const SignedHomes* Signed() const = 0;

  // Verifies a carried home statement. Default: "core: HomeCarried isn't
  // built in this build" (the caller: status "none", "this control doesn't
  // verify home statements").
  virtual Result<CarriedAnswer> HomeCarried(const Context& ctx, const HomeAsk& ask,
                                            std::span<const uint8_t> statement,
                                            std::span<const uint8_t> trust) const = 0;

  // The three below send to other controllers, so a dry run (store::IsDryRun)
  // sends nothing: checked here, once, before the implementation's private
  // member is called, and answered as if sent.
  //
  // Tells the orgs relying on home's answers that one changed: the answers
  // about kid and the person sub (none: any). Run in a background task of
  // at most 120 s unless Core::HomeShadowSync. Default: nothing is sent.
  void HomeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                  const std::optional<PersonID>& sub) const;
  // Tells the orgs holding answers from a purged org that they are gone.
  // Default: nothing is sent.
  Status PurgeNotices(const Context& ctx, const OrgID& org) const;

  // Revokes every cross-org grant of an org starting its deletion; an error
  // after some revokes carries the RevokedGrants so far as its payload. A
  // dry run revokes none (an empty RevokedGrants). Default: "core:
  // RevokeGrants isn't built in this build" (the grants are left alone).
  Result<RevokedGrants> RevokeGrants(const Context& ctx, const OrgID& org) const;

  // The home org's signed approval policy; an error counts as no policy.
  // Default: "core: HomePolicy isn't built in this build" (no policy).
  virtual Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                          const OrgID& home) const = 0;

  // Whether a home org can be asked. Default: "core: HomeAskable isn't
  // built in this build" (a trust rule naming a home elsewhere is refused,
  // and the home audit skips the test).
  virtual Status HomeAskable(const Context& ctx, const OrgID& home) const = 0;

  // "db", "signed" or "carried"; any other answer counts as "db". Default:
  // "db".
  virtual std::string HomeSource(const Context& ctx) const = 0;

  // Asks the home org elsewhere whether it vouches for a first visit.
  // Default: "no federation on this instance" (Is kErrNotBuilt: the visit
  // is refused with that why).
  virtual Result<HomeAnswer> HomeVisit(const Context& ctx, const HomeVisitAsk& ask) const = 0;

  // The check of visit vouchers brought by a client, where one runs here.
  // Default: none (null), and a voucher is refused "no federation on this
  // instance".
  virtual const VisitVouchers* Vouchers() const = 0;

  // A home statement for the person's key, only at the person's own home
  // org. Default: "core: HomeStatement isn't built in this build", matching
  // kErrRefused.
  virtual Result<HomeStatementAnswer> HomeStatement(const Context& ctx, const OrgID& org,
                                                    const PersonID& user,
                                                    const KeyID& kid) const = 0;

 private:
  virtual void homeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                          const std::optional<PersonID>& sub) const = 0;
  virtual Status purgeNotices(const Context& ctx, const OrgID& org) const = 0;
  virtual Result<RevokedGrants> revokeGrants(const Context& ctx, const OrgID& org) const = 0;
};

// The default: no federation (see each method above). AtHomeFederation
// (core/identity/homestatement.h) builds on it.
class DefaultHomeFederation : public HomeFederation {
 public:
  const SignedHomes* Signed() const override;
  Result<CarriedAnswer> HomeCarried(const Context& ctx, const HomeAsk& ask,
                                    std::span<const uint8_t> statement,
                                    std::span<const uint8_t> trust) const override;
  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                  const OrgID& home) const override;
  Status HomeAskable(const Context& ctx, const OrgID& home) const override;
  std::string HomeSource(const Context& ctx) const override;
  Result<HomeAnswer> HomeVisit(const Context& ctx, const HomeVisitAsk& ask) const override;
  const VisitVouchers* Vouchers() const override;
  Result<HomeStatementAnswer> HomeStatement(const Context& ctx, const OrgID& org,
                                            const PersonID& user, const KeyID& kid) const override;

 private:
  void homeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                  const std::optional<PersonID>& sub) const override;
  Status purgeNotices(const Context& ctx, const OrgID& org) const override;
  Result<RevokedGrants> revokeGrants(const Context& ctx, const OrgID& org) const override;
};

// The one shared DefaultHomeFederation.
std::shared_ptr<const HomeFederation> NoHomeFederation();

}  // namespace ports
}  // namespace korvel::core

/*
 * Answers where a person lives, how a key stands at its home, what policy the home states, and
 * whether first-visit evidence holds. homeStanding and homePolicy read inside the caller's
 * transaction, while the home lookups and visitChecks open their own. visitChecks builds on
 * liveHome for its residence check. A missing row mostly becomes a plain answer such as an empty
 * home or kNone, and other database errors are passed on.
 */
#include "signer/home/home_helpers.h"

#include <algorithm>
#include <optional>

#include "base/admin_device_state.h"
#include "base/encoding.h"
#include "base/tech_device_state.h"
#include "protocol/keys.h"
#include "settings/registry.h"
#include "signer/tech/tech_policy.h"
#include "signer/tech/verifiers.h"
#include "store/db/access.h"
#include "store/db/instance.h"
#include "store/db/registry.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// Runs unscoped because the org is the answer here, not an input. live picks the query that leaves
// out removed users.
Result<std::string> homeOf(const Service& s, const Context& ctx, std::string_view user, bool live) {
  std::string home;
  KORVEL_TRY(s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    Result<std::optional<std::string>> h =
        (live ? db::SignerUserLiveHome : db::SignerUserHome)(ctx, tx, std::string(user));
    // No such user is not an error: home stays empty, the same as for a user whose home column is
    // null. Callers can't tell the two apart.
    if (!h && Is(h.error(), store::kErrNoRows)) return Ok();
    if (!h) return Fail(h.error());
    home = h->value_or("");
    return Ok();
  }));
  return home;
}

// How an approved device was approved, from its approved_by.
std::string approvedBy(const std::optional<std::string>& by) {
  // A null or empty approved_by gives no origin. Otherwise the prefix decides: "owner-bind:x"
  // gives "invite", and a text that matches none of the known forms gives "manual".
  if (!by || by->empty()) return "";
  if (by->starts_with("oidc-auto:")) return "oidc-auto";
  if (*by == "first-owner" || by->starts_with("owner-bind:")) return "invite";
  return "manual";
}

// A dormant tech device counts as pending. Only an approved one carries its origin in by.
HomeStanding fromStatus(TechDeviceStatus status, const std::optional<std::string>& by) {
  switch (status) {
    case TechDeviceStatus::kPending:
    case TechDeviceStatus::kDormant:
      return {.status = HomeStatus::kPending};
    case TechDeviceStatus::kRevoked:
      return {.status = HomeStatus::kRevoked};
    case TechDeviceStatus::kApproved:
      return {.status = HomeStatus::kApproved, .by = approvedBy(by)};
  }
  // Reached only by a value outside the enum's cases, which then stands for nothing.
  return {.status = HomeStatus::kNone};
}

HomeStanding fromStatus(AdminDeviceStatus status, const std::optional<std::string>& by) {
  switch (status) {
    case AdminDeviceStatus::kPending:
      return {.status = HomeStatus::kPending};
    case AdminDeviceStatus::kRevoked:
      return {.status = HomeStatus::kRevoked};
    case AdminDeviceStatus::kApproved:
      return {.status = HomeStatus::kApproved, .by = approvedBy(by)};
  }
  return {.status = HomeStatus::kNone};
}

// The org's value of a setting in its shown form; the registry's fallback
// when a stored value doesn't read.
std::string shownSetting(const Context& ctx, store::Tx& tx, const OrgID& org,
                         std::string_view key) {
  // An unset value is shown through Show with false as its second argument, so the row can tell it
  // from a stored empty text.
  const settings::Setting& row = settings::Lookup(key).first;
  std::optional<std::string> v = orgSetting(ctx, tx, org, key);
  if (v && !row.Parse(*v)) return row.Fallback;
  return row.Show(v.value_or(""), v.has_value());
}

}  // namespace

Result<std::string> liveHome(const Service& s, const Context& ctx, std::string_view user) {
  return homeOf(s, ctx, user, true);
}

Result<std::string> userHome(const Service& s, const Context& ctx, std::string_view user) {
  return homeOf(s, ctx, user, false);
}

Result<HomeStanding> homeStanding(const Context& ctx, store::Tx& tx, const StandingAsk& ask,
                                  Time now) {
  db::OrgAndKid key{.org_id = ask.home, .kid = ask.kid.Text()};
  // The order matters: a block wins over retirement, and both win over the device row, so a
  // blocked key reports kBlocked even while its device is still approved.
  if (ask.kind == HomeAskKind::kTech) {
    if (KORVEL_TRY(db::SignerTechDeviceBlocked(ctx, tx, key)))
      return HomeStanding{.status = HomeStatus::kBlocked};
    if (KORVEL_TRY(db::SignerTechKeyRetired(ctx, tx, key)))
      return HomeStanding{.status = HomeStatus::kRetired};
    // The person is part of this lookup, so a key held by someone else finds no row and stands as
    // kNone.
    Result<db::TechDevice> dev = db::SignerGetTechDevice(
        ctx, tx, {.org_id = ask.home, .kid = ask.kid.Text(), .user_id = ask.sub});
    if (!dev && Is(dev.error(), store::kErrNoRows))
      return HomeStanding{.status = HomeStatus::kNone};
    if (!dev) return Fail(dev.error());
    return fromStatus(dev->status, dev->approved_by);
  }
  Result<db::AdminDevice> dev =
      db::SignerGetAdminDevice(ctx, tx, {.org_id = ask.home, .kid = ask.kid});
  if (!dev && Is(dev.error(), store::kErrNoRows)) return HomeStanding{.status = HomeStatus::kNone};
  if (!dev) return Fail(dev.error());
  // The admin lookup goes by org and key alone, so the owner is compared here. Another person's
  // key gets the same kNone as an unknown one.
  if (dev->user_id != ask.sub) return HomeStanding{.status = HomeStatus::kNone};
  // An invitation that has run out stands for nothing.
  if (dev->status == AdminDeviceStatus::kPending && dev->expires_at && now >= *dev->expires_at)
    return HomeStanding{.status = HomeStatus::kNone};
  // Only a pending row is held to expires_at. An approved row whose expires_at has passed still
  // comes out as kApproved.
  return fromStatus(dev->status, dev->approved_by);
}

Result<protocol::HomeApprovalPolicy> homePolicy(const Context& ctx, store::Tx& tx,
                                                const OrgID& org) {
  protocol::HomeApprovalPolicy p{
      .session_length = shownSetting(ctx, tx, org, "session_length"),
      .write_window = shownSetting(ctx, tx, org, "write_window"),
      .write_window_browser = shownSetting(ctx, tx, org, "write_window_browser"),
      .sso_max_auth_age = shownSetting(ctx, tx, org, "oidc_max_auth_age")};
  // Looks only at settings with a window class and a list of values. A key goes into ask when its
  // shown value equals the first of that list, so reordering Values changes the policy.
  for (const settings::Setting& row : settings::Registry()) {
    if (row.WindowClass.empty() || row.Values.empty()) continue;
    if (shownSetting(ctx, tx, org, row.Key) == row.Values.front()) p.ask.push_back(row.Key);
  }
  // Sorted so that the list doesn't depend on the registry's order.
  std::sort(p.ask.begin(), p.ask.end());
  std::vector<db::OidcTrustRule> rules = KORVEL_TRY(db::SignerOIDCRules(ctx, tx, org));
  // Several rules may share an issuer and client id; each pair is listed once.
  for (const db::OidcTrustRule& r : rules) {
    bool seen = std::any_of(p.sso.begin(), p.sso.end(), [&](const protocol::HomeIssuer& i) {
      return i.iss == r.issuer && i.client_id == r.client_id;
    });
    if (!seen) p.sso.push_back({.iss = r.issuer, .client_id = r.client_id});
  }
  // Issuer, then client id, in byte order: the order of "iss\0client_id".
  std::sort(p.sso.begin(), p.sso.end(),
            [](const protocol::HomeIssuer& a, const protocol::HomeIssuer& b) {
              return std::tie(a.iss, a.client_id) < std::tie(b.iss, b.client_id);
            });
  // The cut comes after the sort, so the same rules always keep the same 16 entries: of 20 pairs,
  // the last 4 in that order are dropped.
  if (p.sso.size() > 16) p.sso.resize(16);
  return p;
}

// Each step feeds the next: the registered key verifies the proof, the proof's hash is the
// passkey's challenge, the passkey names the person, and that person's home and linked identities
// are checked last. Keep this order, since user is known only after the tap.
Result<VisitEvidence> visitChecks(Service& s, const Context& ctx, std::string_view home,
                                  std::string_view aud, std::string_view kid,
                                  const protocol::HomeIdentity& idp, std::string_view home_proof,
                                  std::string_view assertion, Time now) {
  db::GetIdentityKeyRow key;
  Status read = s.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    key = KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(kid)));
    return Ok();
  });
  // A missing key or org refuses the visit; other read errors go back unwrapped, so a database
  // failure isn't reported as a refusal.
  if (!read && Is(read.error(), store::kErrNoRows))
    return Fail(homeRefuse("the proof's key isn't registered here"));
  if (!read && Is(read.error(), store::kErrNoOrg))
    return Fail(homeRefuse("{} isn't an org of this instance", home));
  if (!read) return Fail(read.error());

  Result<protocol::HomeProof> proof = protocol::VerifyHomeProof(
      home_proof, protocol::PublicKey{.Alg = key.alg, .Raw = key.pub}, home, aud, now);
  if (!proof) return Fail(homeRefuse("{}", proof.error().text()));
  // The tap must answer the hash of this very proof, so an assertion made over another proof
  // doesn't fit. The hash is base64url text and the verifier is given its raw bytes.
  Result<std::string> hash = protocol::HomeProofHash(home_proof);
  if (!hash) return Fail(homeRefuse("{}", hash.error().text()));
  std::optional<Bytes> challenge = B64UrlDecode(*hash);
  if (!challenge) return Fail(homeRefuse("the proof's challenge: not base64url"));

  // Has to stay ahead of the use of s.Passkeys on the next step.
  techVerifiers(s);
  Result<std::string> user = s.Passkeys->VerifyAssertion(ctx, home, AsBytes(assertion), *challenge);
  if (!user) return Fail(homeRefuse("the home passkey: {}", user.error().text()));

  // liveHome gives an empty text for a removed person or one without a home, which can't equal a
  // home that has a name.
  if (KORVEL_TRY(liveHome(s, ctx, *user)) != home)
    return Fail(homeRefuse("the passkey's person isn't {}'s", home));

  // Issuer and subject must match in the same row; one row with the issuer and another with the
  // subject don't add up to a link.
  bool linked = false;
  KORVEL_TRY(s.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    for (const db::SignerUserIdentitiesRow& r :
         KORVEL_TRY(db::SignerUserIdentities(ctx, tx, *user)))
      linked = linked || (r.issuer == idp.iss && r.subject == idp.sub);
    return Ok();
  }));
  if (!linked)
    return Fail(homeRefuse("the home's rows don't link that sign-in identity to the person"));
  return VisitEvidence{.proof = std::move(*proof), .user = std::move(*user)};
}

}  // namespace korvel::signer
